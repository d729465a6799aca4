// Parse accepts exactly canonical text, and what it accepts formats back to
// the same text.
#include <cstdlib>
#include <string_view>

#include "base/uuid/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto id = qb::uuid::Parse(text);
  if (id.has_value() != qb::uuid::ValidCanonical(text)) std::abort();
  if (id && id->String() != text) std::abort();
  return 0;
}
