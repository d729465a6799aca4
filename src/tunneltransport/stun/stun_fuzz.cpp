// Arbitrary datagrams through the STUN reader: no crash, no read past the
// input, and whatever parses is a message by IsMessage.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tunneltransport/stun/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qb::tunneltransport::stun::ByteView in(data, size);
  auto r = qb::tunneltransport::stun::ParseBindingResponse(in);
  if (r && (!qb::tunneltransport::stun::IsMessage(in) || !r->mapped.IsValid())) std::abort();
  return 0;
}
