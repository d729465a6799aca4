// ASCII-only case folding: for protocol tokens, header names, identifiers and
// codes, where only A-Z and a-z fold and every other byte (UTF-8 included)
// stays as it is. Unicode case folding lives in base/unicode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qb::encoding {

constexpr char ToLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ToUpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// Equal after folding A-Z to a-z; other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// A 64-bit hash of the text with A-Z folded to a-z: texts EqualFoldASCII
// finds equal hash the same. For tables in memory only (not stable across
// versions, not for anything an attacker chooses to collide with a cost).
std::uint64_t HashFoldASCII(std::string_view s);

}  // namespace qb::encoding
