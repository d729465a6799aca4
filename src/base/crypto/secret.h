// Handling of secret bytes: a buffer that wipes itself, wiping of other
// buffers, and comparison whose time does not depend on where inputs differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"

namespace qb::crypto {

using encoding::ByteView;
using encoding::Bytes;

// Overwrites the bytes with zeros in a way the compiler cannot elide.
void Wipe(std::span<std::uint8_t> bytes);
void Wipe(Bytes& bytes);  // wipes, then empties

// True when a and b hold the same bytes. The time taken depends only on the
// lengths (which are not treated as secret), not on the contents.
[[nodiscard]] bool ConstantTimeEqual(ByteView a, ByteView b);

// Owned secret bytes (keys, shared secrets, decrypted plaintexts), wiped when
// destroyed or overwritten. Its size never changes after construction, so no
// stale copy is left behind by a reallocation.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(ByteView data) : bytes_(data.begin(), data.end()) {}
  // Takes over the buffer (no copy is left in `data`).
  static SecretBytes Adopt(Bytes&& data);

  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { Wipe(bytes_); }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  ByteView view() const { return bytes_; }
  std::span<std::uint8_t> span() { return bytes_; }
  std::string_view text() const { return encoding::AsText(bytes_); }

  // An ordinary copy, for handing to code that takes Bytes; the copy is the
  // caller's to protect.
  Bytes Copy() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace qb::crypto
