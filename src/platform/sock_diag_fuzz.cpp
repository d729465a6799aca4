// The kernel's NETLINK_SOCK_DIAG answer to the look-up of one loopback TCP
// connection, as the proof of a game's listener reads it before a secret is
// sent there: the bytes of one receive. The ports are those of the
// connection the seeds were taken from. A socket is reported only from a
// message that names both of its ports, and only with the answer ended.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/sock_diag_answer.h"
#include "support/fuzz_fault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto answer = qb::platform::ReadSockDiagAnswer(bytes, 42153, 51568);
  if (answer && answer->Socket && !answer->Ended) qb::test::FuzzFault("a socket from an answer not ended");
  return 0;
}
