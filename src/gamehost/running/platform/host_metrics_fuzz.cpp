// The host's /proc/stat and /proc/meminfo as the host metrics read them:
// the kernel's text, given here as any bytes. A memory reading is whole
// kibibytes, at most 2^53 of them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gamehost/running/platform/adapter_internal.h"
#include "support/fuzz_fault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace qb::gamehost::hostplatform;
  if (auto memory = parseMemInfo(text)) {
    for (std::uint64_t bytes : {memory->first, memory->second}) {
      if (bytes % 1024 != 0 || bytes / 1024 > (std::uint64_t{1} << 53)) qb::test::FuzzFault("memory out of its unit");
    }
  }
  (void)parseCPUTimes(text);
  return 0;
}
