// A sequential reader over a text, the whole of a reader and the SHA-256 of a text, for the tests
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

// Everything a reader yields up to its end; its first other error.
inline Result<std::string> readAll(ports::Reader& reader) {
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = reader.Read(buf);
    if (!n) {
      if (Is(n.error(), ports::ErrEndOfStream)) return out;
      return Fail(n.error());
    }
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// Lower-case hexadecimal, as a domain::Digest holds it.
inline std::string sha256Hex(std::string_view text) {
  auto d = crypto::Sha256Sum(text);
  return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
}

}  // namespace qb::modmanager::executor::streamtest
