// UUIDs as the service uses them: canonical lower-case text on JSON and in the
// database, 16 raw bytes on binary wires, version 4 for random identifiers and
// version 7 (time-ordered) for new ones.
//
//   QB_TRY(auto id, uuid::NewV7());      // "018f3a4e-7b1c-7d2e-9f00-..."
//   auto parsed = uuid::Parse(text);     // refuses upper case, braces, no hyphens
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/random.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/time.h"

namespace qb::uuid {

inline const Error ErrInvalidUUID = Error::New("invalid UUID");

enum class Variant : uint8_t {
  NCS,        // top bit 0
  RFC4122,    // top bits 10: the standard variant of RFC 4122 and RFC 9562
  Microsoft,  // top bits 110
  Future,     // top bits 111
};

class UUID {
 public:
  // The nil UUID (all zero).
  UUID() = default;
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Exactly 16 bytes, else ErrInvalidUUID.
  static Result<UUID> FromBytes(std::span<const uint8_t> bytes);

  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }

  // The 36-character canonical lower-case text, 8-4-4-4-12.
  std::string String() const;

  // The four version bits (high nibble of byte 6).
  int Version() const { return bytes_[6] >> 4; }
  Variant GetVariant() const;
  // Version 7 with the standard variant.
  bool IsV7() const { return Version() == 7 && GetVariant() == Variant::RFC4122; }
  bool IsNil() const { return *this == UUID(); }

  friend bool operator==(const UUID&, const UUID&) = default;
  // Byte order, which for version 7 is creation order.
  friend std::strong_ordering operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// True for canonical lower-case text: 36 characters, hyphens at 8, 13, 18 and
// 23, lower-case hexadecimal digits elsewhere. Any version and variant.
bool ValidCanonical(std::string_view text);

// The one check of version-7 identifier text: canonical lower-case text
// (ValidCanonical) of version 7 and the RFC 4122 variant (top bits 10, so
// the 20th character is one of 8, 9, a, b).
bool ValidCanonicalV7(std::string_view text);
// The same without the variant: canonical lower-case text whose version
// digit is 7, whatever its variant digit. The identifier rule of the game
// host's instance storage, port preflight and query messages, and of the
// desktop operations that carry their identifiers (instance storage, the
// console, the install and mod directories).
bool ValidCanonicalV7AnyVariant(std::string_view text);

// Parses canonical lower-case text only (see ValidCanonical); upper case,
// braces, a "urn:uuid:" prefix or missing hyphens give ErrInvalidUUID.
Result<UUID> Parse(std::string_view text);

// A random version-4 UUID with the standard variant. Fails only when the
// random source fails.
Result<UUID> NewV4(crypto::RandomSource& random = crypto::SystemRandom());

// Makes version-7 UUIDs that are strictly increasing for this generator even
// within one millisecond and when the clock steps back: a 42-bit counter that
// follows the 48-bit millisecond timestamp (the fixed-length counter method of
// RFC 9562) is seeded at random each new millisecond and counts up within
// it; the remaining 32 bits are random for every UUID. Safe for concurrent use
// when the random source is (the system's is); the source must outlive the
// generator.
class V7Generator {
 public:
  explicit V7Generator(std::function<Time()> now = systemNow,
                       crypto::RandomSource& random = crypto::SystemRandom());

  Result<UUID> New();

 private:
  static Time systemNow();

  std::function<Time()> now_;
  crypto::RandomSource* random_;
  sync::Mutex mu_;
  int64_t last_ms_ GUARDED_BY(mu_) = -1;
  uint64_t counter_ GUARDED_BY(mu_) = 0;
};

// A version-7 UUID from the process's one generator (system clock, system
// random), so identifiers made anywhere in the process keep their order.
Result<UUID> NewV7();

}  // namespace qb::uuid
