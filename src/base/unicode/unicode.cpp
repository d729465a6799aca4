/*
 * Checks, normalises, classifies, quotes and case-folds UTF-8 text on top of ICU's character data.
 * IsNFC, NFC and the text form of SimpleFold refuse malformed input with an error, while Quote,
 * ToLower and FoldKey accept any bytes and step through them with DecodeRune. FoldKey builds a
 * comparison key: it repairs the text, normalises it, then replaces each code point by the
 * smallest one that shares its case folding, taken from a table built on first use.
 */
#include "base/unicode/unicode.h"

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include "base/encoding/utf8.h"

namespace qb::unicode {

namespace {

// The quick validation settles the usual case; the full decode runs for bad text, to get an error
// with the offset. The last line keeps such text refused even if the decode succeeds.
Error checkUTF8(std::string_view text) {
  if (encoding::ValidUTF8(text)) return {};
  auto decoded = encoding::DecodeUTF8(text);  // names the offending offset
  if (!decoded) return decoded.error();
  return Errorf("%w", ErrInvalidUTF8);
}

// ICU owns the returned instance, a shared singleton, so callers must not delete it.
Result<const icu::Normalizer2*> nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || n == nullptr) {
    return Fail(Errorf("load Unicode normalisation data: %s", u_errorName(status)));
  }
  return n;
}

// Guards the casts to ICU's signed UChar32: a value such as 0xFFFFFFFF would turn negative.
// Surrogates pass.
bool isCodePoint(char32_t c) { return c <= 0x10FFFF; }

}  // namespace

Result<bool> IsNFC(std::string_view text) {
  QB_CHECK(checkUTF8(text));
  const icu::Normalizer2* n = QB_TRY(nfc());
  UErrorCode status = U_ZERO_ERROR;
  bool ok = n->isNormalizedUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                                status);
  if (U_FAILURE(status)) return Fail(Errorf("check normalisation: %s", u_errorName(status)));
  return ok;
}

Result<std::string> NFC(std::string_view text) {
  QB_CHECK(checkUTF8(text));
  const icu::Normalizer2* n = QB_TRY(nfc());
  std::string out;
  // The sink appends to out; the size is a capacity hint, not a limit, as normalised text can be
  // longer than its source.
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                   nullptr, status);
  if (U_FAILURE(status)) return Fail(Errorf("normalise text: %s", u_errorName(status)));
  return out;
}

bool IsLetter(char32_t c) {
  return isCodePoint(c) && (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool IsDigit(char32_t c) {
  return isCodePoint(c) && (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_ND_MASK) != 0;
}

// Covers nonspacing and spacing marks but not enclosing ones, which IsPrint does accept through
// the wider U_GC_M_MASK.
bool IsMark(char32_t c) {
  return isCodePoint(c) &&
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_MN_MASK | U_GC_MC_MASK)) != 0;
}

bool IsPrint(char32_t c) {
  if (c == U' ') return true;
  return isCodePoint(c) && (U_GET_GC_MASK(static_cast<UChar32>(c)) &
                            (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Writes exactly the given number of digits, highest first: 0x7f with 2 digits takes shifts 4
  // and 0 and gives "7f".
  auto hex = [&](std::string& out, std::uint32_t v, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 15];
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    encoding::DecodedRune r = encoding::DecodeRune(text.substr(i));
    // A size of 1 marks a byte that does not decode, since a real U+FFFD in the text takes three
    // bytes. The byte 0xff comes out as \xff, while a real U+FFFD is copied as it stands.
    if (r.rune == 0xFFFD && r.size == 1 && c >= 0x80) {
      out += "\\x";
      hex(out, c, 2);
      ++i;
      continue;
    }
    switch (r.rune) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (r.rune < 0x20 || r.rune == 0x7f) {
          out += "\\x";
          hex(out, r.rune, 2);
        } else if (IsPrint(r.rune)) {
          out.append(text.substr(i, r.size));
        } else if (r.rune <= 0xFFFF) {
          out += "\\u";
          hex(out, r.rune, 4);
        } else {
          out += "\\U";
          hex(out, r.rune, 8);
        }
    }
    i += r.size;
  }
  out += '"';
  return out;
}

char32_t SimpleFold(char32_t c) {
  if (!isCodePoint(c)) return c;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

Result<std::string> SimpleFold(std::string_view text) {
  std::u32string runes = QB_TRY(encoding::DecodeUTF8(text));
  std::string out;
  out.reserve(text.size());
  for (char32_t c : runes) encoding::AppendUTF8(out, SimpleFold(c));
  return out;
}

namespace {

// Each simple-folding target mapped to the smallest code point folding to it.
// Built once; about 1,500 entries.
const std::unordered_map<char32_t, char32_t>& orbitMinimums() {
  // The first call scans the whole code space; initialisation of a function-local static runs once
  // even when threads race for it.
  static const std::unordered_map<char32_t, char32_t> table = [] {
    std::unordered_map<char32_t, char32_t> m;
    for (char32_t c = 0; c <= encoding::kMaxCodePoint; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      char32_t f = SimpleFold(c);
      if (f == c) continue;
      // The entry starts at the target itself and drops to the smallest source seen. For the
      // target s, the sources S (U+0053) and U+017F leave S.
      auto [it, inserted] = m.try_emplace(f, f);
      it->second = std::min(it->second, c);
    }
    return m;
  }();
  return table;
}

char32_t orbitMinimum(char32_t c) {
  // Gives what the table would give for ASCII, without building it. FoldKey's ASCII path relies on
  // the same rule, so a change here must be made there too.
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  char32_t f = SimpleFold(c);
  const auto& table = orbitMinimums();
  auto it = table.find(f);
  // A target missing from the table has no other code point folding to it and is its own minimum.
  return it == table.end() ? f : it->second;
}

}  // namespace

// Maps code point by code point with ICU's simple, locale-independent lower case. A byte that does
// not decode becomes U+FFFD, three bytes for one, so the result can outgrow the reserve.
std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    encoding::DecodedRune r = encoding::DecodeRune(text.substr(i));
    encoding::AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.rune))));
    i += r.size;
  }
  return out;
}

std::string FoldKey(std::string_view text) {
  // ASCII is in Normalization Form C already and folds byte by byte; the
  // names under an install mostly are ASCII, and a walk folds every name it
  // meets.
  // ASCII letters fold to their upper case, the smallest of each pair.
  if (encoding::ASCIIPrefix(text) == text.size()) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  // Undecodable bytes are replaced by U+FFFD first, because NFC refuses malformed text and this
  // function has no way to report an error.
  std::string valid;
  valid.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    encoding::DecodedRune r = encoding::DecodeRune(text.substr(i));
    encoding::AppendUTF8(valid, r.rune);
    i += r.size;
  }
  // Valid UTF-8 always normalises.
  std::string normal = NFC(valid).value_or(valid);
  // Folding follows normalisation so that both spellings of an accented letter meet: e with U+0301
  // composes to U+00E9, whose minimum is U+00C9, the same key as for a precomposed capital.
  std::string out;
  out.reserve(normal.size());
  for (std::size_t i = 0; i < normal.size();) {
    encoding::DecodedRune r = encoding::DecodeRune(std::string_view(normal).substr(i));
    encoding::AppendUTF8(out, orbitMinimum(r.rune));
    i += r.size;
  }
  return out;
}

}  // namespace qb::unicode
