// Arbitrary console text a game writes through the sanitiser every entry
// passes: no crash, and what comes out is valid UTF-8 of at most
// MaxLineBytes without control characters other than tab.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding/utf8.h"
#include "gamehost/running/console/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = gamehost::console::sanitize(in);
  if (out.size() > gamehost::console::MaxLineBytes || !encoding::ValidUTF8(out)) std::abort();
  for (std::string_view rest = out; !rest.empty();) {
    const encoding::DecodedRune d = encoding::DecodeRune(rest);
    if (d.rune != U'\t' && encoding::IsControl(d.rune)) std::abort();
    rest.remove_prefix(d.size);
  }
  return 0;
}
