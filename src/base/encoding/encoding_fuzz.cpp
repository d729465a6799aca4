// Strict decoders accept exactly the texts their encoders write: whatever
// decodes must encode back to the same bytes.
#include <cstdlib>
#include <string_view>

#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"

using namespace qb::encoding;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const Base64* enc : {&StdEncoding, &RawStdEncoding, &URLEncoding, &RawURLEncoding}) {
    if (auto r = enc->Decode(text); r && enc->Encode(*r) != text) std::abort();
  }
  if (auto r = HexDecodeLower(text); r.has_value() != IsLowerHex(text) || (r && HexEncode(*r) != text)) {
    std::abort();
  }
  auto runes = DecodeUTF8(text);
  if (runes.has_value() != ValidUTF8(text)) std::abort();
  if (runes && (EncodeUTF8(*runes) != text || CountCodePoints(text) != runes->size())) std::abort();
  return 0;
}
