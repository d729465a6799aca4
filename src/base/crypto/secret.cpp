#include "base/crypto/secret.h"

#include "base/crypto/unique_secret.h"

#include <atomic>

#include <openssl/crypto.h>

namespace qb::crypto {

void Wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void Wipe(Bytes& bytes) {
  Wipe(std::span<std::uint8_t>(bytes));
  bytes.clear();
}

void Wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

namespace {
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

std::size_t LiveUniqueSecrets() { return liveSecrets.load(std::memory_order_relaxed); }

bool ConstantTimeEqual(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SecretBytes SecretBytes::Adopt(Bytes&& data) {
  SecretBytes s;
  s.bytes_ = std::move(data);
  data.clear();
  return s;
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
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
