// /proc/<pid>/status of a process the service weighs (a peer's ids and
// capabilities before it is served) and a pidfd's fdinfo: lines of
// "Key:<tab>value" the kernel writes, where a process's own name stands
// too. An id list is all numbers or nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/proc_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qb::platform::ParseProcStatus(text);
  (void)qb::platform::ParseFdinfoPid(text);
  return 0;
}
