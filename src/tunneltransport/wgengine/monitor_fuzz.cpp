// What the network monitor reads from the kernel: the messages of one
// receive on its rtnetlink multicast socket (does it tell a change?) and
// /proc/net/route (the default gateway). A gateway read is the address of
// a default route's line, an IPv4 address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/fuzz_fault.h"
#include "tunneltransport/wgengine/monitor_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)qb::tunneltransport::wgengine::TellsNetworkChange(bytes);
  if (auto gateway = qb::tunneltransport::wgengine::DefaultIPv4Gateway(bytes); gateway && !gateway->Is4()) {
    qb::test::FuzzFault("a gateway that is no IPv4 address");
  }
  return 0;
}
