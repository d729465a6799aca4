#include "base/unicode/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

namespace qb::unicode {

namespace {

Error checkUTF8(std::string_view text) {
  if (encoding::ValidUTF8(text)) return {};
  auto decoded = encoding::DecodeUTF8(text);  // names the offending offset
  if (!decoded) return decoded.error();
  return Errorf("%w", ErrInvalidUTF8);
}

Result<const icu::Normalizer2*> nfc() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || n == nullptr) {
    return Fail(Errorf("load Unicode normalisation data: %s", u_errorName(status)));
  }
  return n;
}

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

bool IsMark(char32_t c) {
  return isCodePoint(c) &&
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_MN_MASK | U_GC_MC_MASK)) != 0;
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

}  // namespace qb::unicode
