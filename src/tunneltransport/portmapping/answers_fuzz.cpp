// What a gateway on the local network answers a port mapping with, and any
// host there can send in its place: a NAT-PMP response, a PCP MAP response,
// and the external address a UPnP gateway gives as text (its SSDP and SOAP
// are read by libminiupnpc), chosen by the first byte. No crash; a NAT-PMP
// answer is a response opcode in that answer's size (12 bytes for the
// external address, 16 for a mapping), a PCP answer whole words within
// 1100 bytes, and an address read from text reads back the same from its
// own form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/netip/netip.h"
#include "tunneltransport/portmapping/port_mapping.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qb;
  using namespace qb::tunneltransport::portmapping;
  if (size == 0) return 0;
  const std::span<const std::uint8_t> packet(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (auto r = decodeNATPMPResponse(packet);
          r && (r->opcode < 128 || packet.size() != (r->opcode == 128 ? 12u : 16u))) {
        std::abort();
      }
      break;
    case 1:
      if (decodePCPMapResponse(packet) && (packet.size() % 4 != 0 || packet.size() > 1100)) std::abort();
      break;
    default: {
      const std::string_view text(reinterpret_cast<const char*>(packet.data()), packet.size());
      if (auto addr = netip::ParseAddr(text)) {
        auto again = netip::ParseAddr(addr->String());
        if (!again || !(*again == *addr)) std::abort();
      }
      break;
    }
  }
  return 0;
}
