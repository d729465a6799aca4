// SHA-256, HMAC-SHA256 and HKDF-SHA256 (RFC 5869).
//
//   Sha256Digest d = Sha256Sum(canonical_json);
//   Sha256 h; h.Update(a); h.Update(b); Sha256Digest d2 = h.Final();
//   Sha256 p; p.Update(a); Sha256 q = p.Clone(); q.Update(b);  // p has seen a, q a then b
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/error/error.h"

struct evp_md_ctx_st;

namespace qb::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

Sha256Digest Sha256Sum(ByteView data);
inline Sha256Digest Sha256Sum(std::string_view data) { return Sha256Sum(encoding::AsBytes(data)); }

// Streaming SHA-256. Final returns the digest of everything written since
// construction (or the previous Final) and starts over.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(ByteView data);
  void Update(std::string_view data) { Update(encoding::AsBytes(data)); }
  Sha256Digest Final();
  // A second hash that has seen what this one has; each goes on alone.
  Sha256 Clone() const;

 private:
  evp_md_ctx_st* ctx_;
};

Sha256Digest HmacSha256(ByteView key, ByteView data);

inline const Error ErrHkdfLength = Error::New("hkdf: requested length exceeds 255 blocks");

// HKDF-Extract: the pseudorandom key. An empty salt means HashLen zero bytes.
SecretBytes HkdfSha256Extract(ByteView salt, ByteView ikm);
// HKDF-Expand: length bytes of output keying material (at most 255 * 32).
Result<SecretBytes> HkdfSha256Expand(ByteView prk, ByteView info, std::size_t length);
// Extract then expand.
Result<SecretBytes> HkdfSha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

}  // namespace qb::crypto
