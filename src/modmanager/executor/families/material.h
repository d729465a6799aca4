// What the family preparers share of a family material document: the read-
// only file access they are handed (file_reader.h) and the staging layout
// its "strip_prefix", "mappings" and "allowed_extensions" describe.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"
#include "modmanager/executor/families/file_reader.h"
#include "modmanager/executor/staging/layout.h"
#include "modmanager/ports/streams.h"

namespace qb::modmanager::executor::families {

// The layout of a family document's first four keys, with no exact files;
// MOD_INVALID_INPUT when they are missing or of the wrong JSON type. The
// layout's own rules are checked when it is staged.
Result<staging::Layout> layoutOf(const json::Value& family);

// An absolute path of this system in its clean form: begins with "/", is
// not "/" alone, has no empty, "." or ".." segment and no trailing "/", and
// holds no control character.
bool cleanAbsolutePath(std::string_view path);

// A stream over bytes the families computed; closing it does nothing.
class textStream final : public ports::ReadCloser {
 public:
  explicit textStream(std::string text) : text_(std::move(text)) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override {
    if (at_ >= text_.size()) return Fail(ports::ErrEndOfStream);
    std::size_t n = std::min(buffer.size(), text_.size() - at_);
    std::memcpy(buffer.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }
  Error Close() override { return {}; }

 private:
  std::string text_;
  std::size_t at_ = 0;
};

}  // namespace qb::modmanager::executor::families
