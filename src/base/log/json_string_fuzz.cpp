// Any input, valid UTF-8 or not, becomes one well-formed JSON string: valid
// UTF-8, no raw control byte, no quote that is not escaped, and nothing after
// the closing quote.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding/utf8.h"
#include "base/log/json_string.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string out;
  qb::log::appendJSONString(out, text);
  if (!qb::encoding::ValidUTF8(out) || out.size() < 2 || out.front() != '"' || out.back() != '"') {
    std::abort();
  }
  for (size_t i = 1; i + 1 < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20) std::abort();
    if (c == '\\') {
      ++i;  // the escaped character
      if (i + 1 >= out.size()) std::abort();
    } else if (c == '"') {
      std::abort();
    }
  }
  if (text.find_first_of("\"\\") == std::string_view::npos && qb::encoding::ValidUTF8(text) &&
      text.find("\xe2\x80\xa8") == std::string_view::npos &&
      text.find("\xe2\x80\xa9") == std::string_view::npos) {
    bool plain = true;
    for (unsigned char c : text) plain = plain && c >= 0x20;
    if (plain && out != "\"" + std::string(text) + "\"") std::abort();
  }
  return 0;
}
