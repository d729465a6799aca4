// Repeated INI value records, which reach the node from an adapter's
// defaults and from the control server's config values (a user's text):
// each record must stay inside its value. Records accepted are the text's
// lines in order, each a single line (so it cannot start a key or a section
// of its own in the rendered file) that passes the record check alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gamehost/adapter/ini_values.h"
#include "support/fuzz_fault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb::gamehost::adapter;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = ParseINIValues(text);
  if (!records) return 0;
  std::string joined;
  for (std::size_t i = 0; i < records->size(); ++i) {
    const std::string& r = (*records)[i];
    if (r.empty() || r.find_first_of("\r\n") != std::string::npos) qb::test::FuzzFault("a record spans lines");
    if (qb::Error err = validateINIValue(r)) qb::test::FuzzFault("an accepted record fails alone", err);
    if (i > 0) joined += '\n';
    joined += r;
  }
  if (joined != text) qb::test::FuzzFault("the records are not the text's lines");
  return 0;
}
