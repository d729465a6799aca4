// Secrets with exactly one owner, beside the wiping of secret.h: a fixed-size
// secret that cannot be copied, the count of those alive (for tests over an
// owner's lifetime), and the wiping of secret text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/crypto/secret.h"

namespace qb::crypto {

// Overwrites the text with zeros in a way the compiler cannot elide, then
// empties it.
void Wipe(std::string& text);

namespace detail {
void countSecret(int delta);
}  // namespace detail

// How many UniqueSecret objects hold a value right now, in the whole process.
// Lets a test check over an owner's lifetime that no key or ticket it held is
// left anywhere once it is gone.
std::size_t LiveUniqueSecrets();

// A secret of fixed size with exactly one owner: it cannot be copied, only
// moved (which wipes the source), and it wipes itself when destroyed. Holders
// that need the secret refer to its owner instead of keeping a copy, so the
// bytes exist once and go with the owner.
//
//   auto key = std::make_shared<const crypto::UniqueSecret<32>>(crypto::UniqueSecret<32>::From(bytes));
//   use(key->view());
template <std::size_t N>
class UniqueSecret {
 public:
  UniqueSecret() = default;
  // The bytes must be N long; an empty secret otherwise.
  static UniqueSecret From(ByteView bytes) {
    UniqueSecret s;
    if (bytes.size() != N) return s;
    for (std::size_t i = 0; i < N; ++i) s.bytes_[i] = bytes[i];
    s.hold();
    return s;
  }

  UniqueSecret(const UniqueSecret&) = delete;
  UniqueSecret& operator=(const UniqueSecret&) = delete;
  UniqueSecret(UniqueSecret&& other) noexcept { take(other); }
  UniqueSecret& operator=(UniqueSecret&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  ~UniqueSecret() { reset(); }

  // False for a default-made, moved-from or reset secret (all zeros).
  bool has_value() const { return held_; }
  const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
  ByteView view() const { return ByteView(bytes_.data(), N); }
  // Writable bytes, for filling the secret in place (a random source); the
  // secret counts as held from then on.
  std::span<std::uint8_t, N> fill() {
    hold();
    return std::span<std::uint8_t, N>(bytes_);
  }
  void reset() {
    Wipe(std::span<std::uint8_t>(bytes_));
    if (held_) detail::countSecret(-1);
    held_ = false;
  }

 private:
  void hold() {
    if (!held_) detail::countSecret(1);
    held_ = true;
  }
  void take(UniqueSecret& other) {
    bytes_ = other.bytes_;
    held_ = other.held_;
    other.held_ = false;
    Wipe(std::span<std::uint8_t>(other.bytes_));
  }

  std::array<std::uint8_t, N> bytes_{};
  bool held_ = false;
};

}  // namespace qb::crypto
