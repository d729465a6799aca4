// Secrets with exactly one owner, beside the wiping of secret.h: a fixed-size
// secret and a secret text that cannot be copied, the count of those alive
// (for tests over an owner's lifetime), and the wiping of secret text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto/secret.h"

namespace qb::crypto {

// Overwrites the text with zeros in a way the compiler cannot elide, then
// empties it.
void Wipe(std::string& text);

namespace detail {
void countSecret(int delta);
}  // namespace detail

// How many UniqueSecret and UniqueSecretText objects hold a value right now, in the whole process.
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


// Secret text of any length with exactly one owner (a bearer token): as
// UniqueSecret, it cannot be copied, moving it empties the source, it wipes
// itself when destroyed or reset, and it counts among LiveUniqueSecrets. Its
// buffer is made once at its full size, so no growth leaves a stale copy.
// Holders that share it share its owner:
//
//   auto token = std::make_shared<const crypto::UniqueSecretText>(crypto::UniqueSecretText::Adopt(answer.token));
//   request.bearer = token->view();
class UniqueSecretText {
 public:
  UniqueSecretText() = default;
  // A copy of the text; an empty secret for empty text.
  static UniqueSecretText From(std::string_view text);
  // The text, which is wiped and emptied: what arrived as a plain string
  // (a decoded answer) is left nowhere but here.
  static UniqueSecretText Adopt(std::string& text);

  UniqueSecretText(const UniqueSecretText&) = delete;
  UniqueSecretText& operator=(const UniqueSecretText&) = delete;
  UniqueSecretText(UniqueSecretText&& other) noexcept
      : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
  UniqueSecretText& operator=(UniqueSecretText&& other) noexcept {
    if (this != &other) {
      reset();
      bytes_ = std::move(other.bytes_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~UniqueSecretText() { reset(); }

  bool has_value() const { return bytes_ != nullptr; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return bytes_ ? std::string_view(bytes_.get(), size_) : std::string_view(); }
  // Constant-time comparison with other text (the lengths are not secret).
  bool Equals(std::string_view text) const;
  void reset();

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

}  // namespace qb::crypto
