// Hexadecimal text of bytes. The service writes lower case only; digests,
// key identifiers and fingerprints in its documents must be lower case, so
// HexDecodeLower is the decoder for those, and HexDecode (which, like Go's
// encoding/hex, takes either case) is for inputs where case does not matter.
#pragma once

#include <string>
#include <string_view>

#include "base/encoding/bytes.h"
#include "base/error/error.h"

namespace qb::encoding {

// Every decoding failure wraps this sentinel; the text says what and where.
inline const Error ErrInvalidHex = Error::New("invalid hex");

// Two lower-case digits per byte.
std::string HexEncode(ByteView data);
inline std::string HexEncode(std::string_view data) { return HexEncode(AsBytes(data)); }

// Strict: even length, nothing but hex digits (no prefix, no white space).
// Accepts upper and lower case.
Result<Bytes> HexDecode(std::string_view text);

// As HexDecode, but refuses upper-case digits.
Result<Bytes> HexDecodeLower(std::string_view text);

// True when text is an even number of lower-case hex digits (the empty text
// included).
bool IsLowerHex(std::string_view text);

// True for the text of a SHA-256 digest: exactly 64 lower-case hex digits.
// The one check of that shape; use it rather than writing the test again.
inline bool IsSHA256Hex(std::string_view text) { return text.size() == 64 && IsLowerHex(text); }

}  // namespace qb::encoding
