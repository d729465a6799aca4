// The small checks every catalog object uses: the identifier patterns,
// canonical base64, UTC times to the second, https URLs of certificates and
// artifacts, safe relative paths, decimal integers and version ranges. The
// patterns are compiled once and shared read-only by every thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::distribution {

// The whole-text patterns of catalog fields.
enum class Pattern {
  OfficialSourceID,  // ^[A-Za-z_][A-Za-z0-9_-]{0,127}$
  SigningKeyID,      // ^[A-Za-z0-9._-]{1,128}$
  StableID,          // ^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$
  PlatformID,        // ^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$
  GameID,            // ^[a-z0-9][a-z0-9._-]{0,63}$
  SHA256Hex,         // ^[a-f0-9]{64}$
  UTCSecond,         // ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$
  UUIDv7,            // ^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$
  Uint32Decimal,     // ^(0|[1-9][0-9]{0,9})$
  Uint64Decimal,     // ^(0|[1-9][0-9]{0,19})$
  VersionComponent,  // ^[0-9]+(\.[0-9]+){0,3}$
  Filename,          // ^[A-Za-z0-9][A-Za-z0-9._-]{0,254}$
};

bool Matches(Pattern pattern, std::string_view text);

// Canonical standard padded base64 whose decoded length is size (any length
// when negative); else ErrInvalid.
Result<encoding::Bytes> decodeBase64(std::string_view text, std::ptrdiff_t size);

// "YYYY-MM-DDThh:mm:ssZ" naming a real instant after year 0; else ErrInvalid.
Result<Time> parseUTCSecond(std::string_view text);

// An https URL of 1 to 2,048 bytes with a lower-case host, no user
// information, query or fragment, and a clean printable-ASCII path.
bool validHTTPSCertificateURL(std::string_view text);

// The path with empty and "." segments dropped (".." segments stay), a
// leading "/" kept.
std::string pathCleanASCII(std::string_view text);

// 1 to 512 bytes, not absolute, no backslash or colon, non-empty segments
// other than "." and "..", each of ASCII letters, digits and "._+-".
bool safeRelativePath(std::string_view path);

bool validUint32Decimal(std::string_view text);
bool validUint64Decimal(std::string_view text);

// Dotted versions compared numerically, a missing component counting as 0
// (1.2 equals 1.2.0.0): -1, 0 or 1.
int compareVersionComponents(std::string_view left, std::string_view right);

// Both bounds are versions and minimum < exclusive maximum.
bool validVersionRange(std::string_view minimum, std::string_view exclusiveMaximum);

// The length in Unicode code points.
std::size_t codePoints(std::string_view text);

}  // namespace qb::gamehost::distribution
