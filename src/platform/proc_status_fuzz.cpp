// /proc/<pid>/status of a process the service weighs (a peer's ids and
// capabilities before it is served, its own capabilities) and a pidfd's
// fdinfo: lines of "Key:<tab>value" the kernel writes, where a process's
// own name stands too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/proc_text.h"
#include "platform/process_rights.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qb::platform::ParseProcStatus(text);
  (void)qb::platform::ParseFdinfoPid(text);
  (void)qb::platform::ProcessCapabilities::Parse(text);
  return 0;
}
