// Whatever the parsers accept is a real instant that survives formatting and
// parsing again unchanged.
#include <cstdlib>
#include <string_view>

#include "base/time/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = qb::ParseRFC3339(text)) {
    for (auto offset : {std::chrono::seconds(0), std::chrono::seconds(-(23 * 3600 + 59 * 60))}) {
      auto back = qb::ParseRFC3339(qb::FormatRFC3339Nano(*t, offset));
      if (!back || *back != *t) std::abort();
    }
  }
  if (auto t = qb::ParseHTTPDate(text)) {
    auto back = qb::ParseHTTPDate(qb::FormatHTTPDate(*t));
    if (!back || *back != *t) std::abort();
  }
  return 0;
}
