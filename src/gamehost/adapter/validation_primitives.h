// The text rules every manifest check shares: the identifier grammars
// (compiled once, matched against the whole text) and the predicates for
// timestamps, version ranges, URL-like references, official source
// identifiers, overlapping paths and the texts a manifest may show to users
// or pass to a game process. All are pure and safe from any thread; texts
// are UTF-8 bytes and lengths count bytes.
#pragma once

#include <initializer_list>
#include <string_view>

namespace qb::gamehost::adapter {

enum class Pattern {
  gameIDPattern,                    // game_id, platform_id
  sha256Pattern,                    // lower-case hex digests
  uuidPattern,                      // evidence identifiers
  base64URLSignaturePattern,        // 64 bytes in unpadded URL-safe base64
  asciiIdentifierPattern,           // profile, port, artifact and field identifiers
  localeKeyPattern,                 // localized message keys
  artifactReferencePattern,         // artifact_reference
  officialSourceIdentifierPattern,  // through safeOfficialSourceID
  destinationKeyPattern,            // render destination keys
  indexedINIKeyPattern,             // Name[3]
  iniSectionPattern,                // INI section names
  localePattern,                    // locale tags: en, zh-Hans-CN, es-419
};

// Whether text is one of the closed set of names.
inline bool oneOf(std::string_view text, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (s == text) return true;
  }
  return false;
}

// Whether the whole text matches the grammar.
bool matches(Pattern pattern, std::string_view text);

// Ends in "Z" and reads as an RFC 3339 date-time (fraction allowed).
bool validUTCTimestamp(std::string_view text);
// left is strictly later than right; true when either does not parse, so
// callers check both with validUTCTimestamp first.
bool timestampAfter(std::string_view left, std::string_view right);
// Both parse as versions and minimum < maximumExclusive.
bool versionRangeValid(std::string_view minimum, std::string_view maximumExclusive);
// The text before its first ":" is one of the schemes a fetchable or
// embeddable reference would carry.
bool looksLikeURL(std::string_view text);
// The grammar holds and the identifier names no community, fallback, mirror
// or wine source, in any letter case.
bool safeOfficialSourceID(std::string_view text);
// Equal, or one lies inside the other, ignoring letter case; compared as
// written, without cleaning.
bool relativePathsOverlap(std::string_view a, std::string_view b);
// Valid UTF-8 in form C without markup brackets, control characters or
// bidirectional overrides; the empty text passes.
bool safeLocalizedText(std::string_view text);
// 1 to 512 bytes of "/"-separated ASCII segments of letters, digits, ".",
// "_" and "-", none empty, "." or "..", nothing absolute.
bool safeRelativePath(std::string_view path);
// At most 256 bytes of valid UTF-8 without control characters; the empty
// text passes.
bool safeArgvFragment(std::string_view text);

}  // namespace qb::gamehost::adapter
