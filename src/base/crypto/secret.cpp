/*
 * Overwrites secrets before their memory is freed or reused, and compares them without revealing
 * where they differ. UniqueSecretText buffers are also counted in one process-wide atomic: From
 * adds one when it allocates, reset takes one off when it frees, and empty text is never counted.
 */
#include "base/crypto/secret.h"

#include "base/crypto/unique_secret.h"

#include <atomic>
#include <cstring>

#include <openssl/crypto.h>

namespace qb::crypto {

void Wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void Wipe(Bytes& bytes) {
  // Must precede clear(), which sets the size to zero and would leave the span nothing to cover.
  Wipe(std::span<std::uint8_t>(bytes));
  bytes.clear();
}

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

namespace {
// Relaxed order is enough, because the count guards no other memory.
std::atomic<std::size_t> liveSecrets{0};
}  // namespace

namespace detail {
void countSecret(int delta) {
  if (delta > 0) {
    liveSecrets.fetch_add(1, std::memory_order_relaxed);
  } else {
    liveSecrets.fetch_sub(1, std::memory_order_relaxed);
  }
}
}  // namespace detail

UniqueSecretText UniqueSecretText::From(std::string_view text) {
  UniqueSecretText s;
  if (text.empty()) return s;
  s.bytes_ = std::make_unique_for_overwrite<char[]>(text.size());
  std::memcpy(s.bytes_.get(), text.data(), text.size());
  s.size_ = text.size();
  detail::countSecret(1);
  return s;
}

UniqueSecretText UniqueSecretText::Adopt(std::string& text) {
  UniqueSecretText s = From(text);
  Wipe(text);
  return s;
}

bool UniqueSecretText::Equals(std::string_view text) const {
  return ConstantTimeEqual(ByteView(reinterpret_cast<const std::uint8_t*>(view().data()), size_),
                           ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void UniqueSecretText::reset() {
  // Without a buffer nothing was counted, so a repeated reset cannot subtract twice.
  if (!bytes_) return;
  if (size_ != 0) OPENSSL_cleanse(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
  detail::countSecret(-1);
}

std::size_t LiveUniqueSecrets() { return liveSecrets.load(std::memory_order_relaxed); }

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes SecretBytes::Adopt(Bytes&& data) {
  SecretBytes s;
  s.bytes_ = std::move(data);
  // A moved-from vector is valid but unspecified; clearing makes it surely empty.
  data.clear();
  return s;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  // On self-assignment the wipe would destroy the very bytes about to be copied.
  if (this != &other) {
    // Vector assignment may free or partly reuse the old buffer without zeroing it.
    Wipe(bytes_);
    bytes_ = other.bytes_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    Wipe(bytes_);
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

}  // namespace qb::crypto
