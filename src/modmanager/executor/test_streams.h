// A sequential reader over a text and the SHA-256 of a text, for the tests
// of the managed file ports and of their callers.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/ports/streams.h"

namespace qb::modmanager::executor::streamtest {

class stringReader final : public ports::Reader {
 public:
  explicit stringReader(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (pos_ == data_.size()) return Fail(ports::ErrEndOfStream);
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Lower-case hexadecimal, as a domain::Digest holds it.
inline std::string sha256Hex(std::string_view text) {
  auto d = crypto::Sha256Sum(text);
  return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
}

}  // namespace qb::modmanager::executor::streamtest
