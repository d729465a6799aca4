// BLAKE2s (RFC 7693): the plain 32-byte hash, the keyed hash with a chosen
// output length, and HMAC over BLAKE2s. The WireGuard handshake builds its
// chaining key, its MACs and its key derivation on these three.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto/secret.h"

namespace qb::crypto {

inline constexpr std::size_t kBlake2sSize = 32;
using Blake2sDigest = std::array<std::uint8_t, kBlake2sSize>;

// BLAKE2s-256 of a || b (b may be empty): hashing the two halves of a
// concatenation without building it.
Blake2sDigest Blake2s256(ByteView a, ByteView b = {});

// Keyed BLAKE2s (key of 1 to 32 bytes) with an output of out.size() bytes
// (1 to 32). The output length is part of the hash's parameters, so a
// 16-byte result is not the first half of a 32-byte one.
void Blake2sKeyed(ByteView key, ByteView data, std::span<std::uint8_t> out);

// HMAC (RFC 2104) with BLAKE2s-256 as its hash (block size 64) over a || b.
Blake2sDigest HmacBlake2s(ByteView key, ByteView a, ByteView b = {});

}  // namespace qb::crypto
