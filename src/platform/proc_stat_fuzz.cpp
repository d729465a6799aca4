// /proc/<pid>/stat of a process the service watches (a game server, a tool,
// a peer on its socket): the command name in it is whatever the process
// set, parentheses, spaces and line feeds included, so the fields after it
// are found from its last ")" and a name can never stand in for them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/proc_text.h"
#include "support/fuzz_fault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = qb::platform::ParseProcStat(text);
  if (!st) return 0;
  // The name is all between the first "(" and the last ")".
  const std::size_t open = text.find('('), close = text.rfind(')');
  if (st->Name != text.substr(open + 1, close - open - 1)) qb::test::FuzzFault("a command name cut short");
  return 0;
}
