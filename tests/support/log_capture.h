#pragma once

// A log handler that keeps every record it is given, for tests that check
// what a component logged and, as important, what it kept out of the log.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"

namespace qb::test {

struct CapturedRecord {
  log::Level level;
  std::string message;
  std::vector<std::pair<std::string, std::string>> attrs;
};

class LogCapture final : public log::Handler {
public:
  bool Enabled(log::Level) const override { return true; }
  Error Handle(const log::Record &r) const override {
    CapturedRecord c{r.level, std::string(r.message), {}};
    for (const auto &a : r.attrs) {
      std::string text;
      switch (a.value.kind()) {
      case log::Value::Kind::String:
        text = a.value.String();
        break;
      case log::Value::Kind::Int64:
        text = std::to_string(a.value.Int64());
        break;
      case log::Value::Kind::Error:
        text = a.value.Error().Message();
        break;
      default:
        text = "?";
        break;
      }
      c.attrs.emplace_back(a.key, text);
    }
    std::lock_guard lock(mu_);
    records_.push_back(std::move(c));
    return {};
  }
  std::shared_ptr<const log::Handler>
  WithAttrs(std::span<const log::Attr>) const override {
    return nullptr;
  }
  std::vector<CapturedRecord> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

private:
  mutable std::mutex mu_;
  mutable std::vector<CapturedRecord> records_;
};

} // namespace qb::test
