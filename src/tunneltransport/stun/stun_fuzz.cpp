// Arbitrary datagrams through the STUN reader: no crash, no read past the
// input, and whatever parses is a message by IsMessage with a valid mapped
// address. A mutation rarely keeps a FINGERPRINT right, which would leave
// the attributes behind it unexplored: an input that ends in a FINGERPRINT
// attribute is also read once more with its CRC made to match.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tunneltransport/stun/stun.h"

namespace {

namespace stun = qb::tunneltransport::stun;

void check(stun::ByteView in) {
  auto r = stun::ParseBindingResponse(in);
  if (r && (!stun::IsMessage(in) || !r->mapped.IsValid())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  stun::ByteView in(data, size);
  check(in);
  if (size >= stun::kHeaderSize + 8 && data[size - 8] == 0x80 && data[size - 7] == 0x28 && data[size - 6] == 0 &&
      data[size - 5] == 4) {
    std::vector<std::uint8_t> fixed(data, data + size);
    const auto crc = static_cast<std::uint32_t>(crc32(0, fixed.data(), static_cast<uInt>(size - 8))) ^ 0x5354554eu;
    for (int i = 0; i < 4; ++i) fixed[size - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    check(fixed);
  }
  // The request the engine writes for the first twelve bytes as its ID is
  // a message, and no response.
  if (size >= 12) {
    stun::TransactionID id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = data[i];
    const auto request = stun::BindingRequest(id);
    if (!stun::IsMessage(request) || stun::ParseBindingResponse(request)) std::abort();
  }
  return 0;
}
