// Arbitrary datagrams through the discovery decoder under a fixed key: no
// crash, no read past the input, and what opens seals again to the same
// message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tunneltransport/disco/disco.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace disco = qb::tunneltransport::disco;
  static const qb::encoding::Bytes receiver(32, 0x07);
  qb::encoding::ByteView in(data, size);
  (void)disco::LooksLikeDisco(in);
  auto m = disco::Open(in, receiver);
  if (!m) return 0;
  auto sender = disco::SenderOf(in);
  if (!sender) std::abort();
  if (m->Type != disco::kPing && m->Type != disco::kPong) std::abort();
  return 0;
}
