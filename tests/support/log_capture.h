#pragma once

// A log handler that keeps every record it is given, for tests that check
// what a component logged and, as important, what it kept out of the log.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/sync/mutex.h"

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
    CapturedRecord c{r.level, std::string(r.message), prefix_};
    for (const auto &a : r.attrs) {
      std::string text;
      switch (a.value.kind()) {
      case log::Value::Kind::String:
        text = a.value.String();
        break;
      case log::Value::Kind::Int64:
        text = std::to_string(a.value.Int64());
        break;
      case log::Value::Kind::Uint64:
        text = std::to_string(a.value.Uint64());
        break;
      case log::Value::Kind::Bool:
        text = a.value.Bool() ? "true" : "false";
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
    {
      sync::MutexLock lock(shared_->mu);
      shared_->records.push_back(std::move(c));
    }
    shared_->added.NotifyAll();
    return {};
  }
  // A handler that puts attrs before each record's own and keeps its
  // records with this one's.
  std::shared_ptr<const log::Handler>
  WithAttrs(std::span<const log::Attr> attrs) const override {
    auto child = std::make_shared<LogCapture>(*this);
    log::Record r{{}, log::Level::Info, "", attrs};
    LogCapture collect;
    (void)collect.Handle(r);
    std::vector<CapturedRecord> collected = collect.Records();
    for (auto &kv : collected[0].attrs) child->prefix_.push_back(kv);
    return child;
  }
  std::vector<CapturedRecord> Records() const {
    sync::MutexLock lock(shared_->mu);
    return shared_->records;
  }
  // Waits until done(records) holds of the records kept so far, woken by
  // each new record, at most bound; whether it held. For a record that a
  // component's own thread writes once its work is over.
  template <class Done, class Rep, class Period>
  bool WaitFor(Done done, std::chrono::duration<Rep, Period> bound) const {
    sync::UniqueLock lock(shared_->mu);
    return shared_->added.WaitFor(lock, bound,
                                  [&]() REQUIRES(shared_->mu) { return done(std::as_const(shared_->records)); });
  }

private:
  struct State {
    sync::Mutex mu;
    sync::CondVar added;
    std::vector<CapturedRecord> records GUARDED_BY(mu);
  };
  std::shared_ptr<State> shared_ = std::make_shared<State>();
  std::vector<std::pair<std::string, std::string>> prefix_;
};

} // namespace qb::test
