// The cryptographic random source. Components that make keys, nonces or
// identifiers take a RandomSource so tests can supply fixed bytes; the
// service passes SystemRandom().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/encoding/bytes.h"
#include "base/error/error.h"

namespace qb::crypto {

inline const Error ErrRandomSource = Error::New("cryptographic random source failed");

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills out entirely or fails; never returns partial randomness as success.
  [[nodiscard]] virtual Error Fill(std::span<std::uint8_t> out) = 0;
};

// The kernel's generator (getrandom, which waits until the kernel's pool is
// initialised). Safe to share between threads.
RandomSource& SystemRandom();

// n fresh random bytes.
Result<encoding::Bytes> RandomBytes(std::size_t n, RandomSource& rng = SystemRandom());

}  // namespace qb::crypto
