// Arbitrary configuration files, as a game's account can leave them, through
// the editors of the structured activation family: the first byte picks the
// format (INI, JSON, XML, Lua literal), the rest is the file. Each edit sets
// a fixed string, boolean and list field. No crash, no read past the input,
// and an edited file never exceeds the size limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "modmanager/executor/families/activation/internal.h"
#include "modmanager/executor/families/activation/activation_test_support.h"

namespace {

using namespace qb::modmanager::executor::families::activation;

// Small enough that an insertion can pass it.
constexpr std::int64_t kLimit = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view file(reinterpret_cast<const char*>(data + 1), size - 1);
  qb::Result<std::string> out = std::string();
  const std::vector<std::string> list{"m", "n"};
  switch (data[0] % 4) {
    case 0:
      out = renderINI(file, {testutil::field("Mods:Enabled", "true", "BOOLEAN"), testutil::field("Name", "\"x\"")}, kLimit);
      break;
    case 1:
      out = renderJSON(
          file, {testutil::field("a", "true", "BOOLEAN"), testutil::field("mods", encodeJSONValue(list), "STRING_LIST")},
          kLimit);
      break;
    case 2:
      out = renderXML(
          file, {testutil::field("enabled", "true", "BOOLEAN"), testutil::field("mods", *encodeXMLValue(list), "STRING_LIST")},
          kLimit);
      break;
    case 3:
      out = renderLua(file,
                      {testutil::field("name", encodeLuaValue(std::string("n"))),
                       testutil::field("mods", encodeLuaValue(list), "STRING_LIST")},
                      kLimit);
      break;
  }
  if (out && out->size() > static_cast<std::size_t>(kLimit)) std::abort();
  return 0;
}
