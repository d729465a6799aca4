// /proc/locks, where any user's lock has a line: the holder of the flock on
// one file (device fd:01, inode 131090, as a seed names it) is a positive
// pid of a line that names exactly that file, never a waiter's.
#include <sys/sysmacros.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/proc_text.h"
#include "support/fuzz_fault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto holder = qb::platform::ParseFlockHolder(text, makedev(0xfd, 0x01), 131090);
  if (holder && *holder <= 0) qb::test::FuzzFault("a holder that is no process");
  return 0;
}
