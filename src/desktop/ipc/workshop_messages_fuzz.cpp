// Arbitrary payloads through the decoder of the Workshop acquisition records
// (operations 40 to 45, requests and answers): the first byte picks the
// operation and direction, the rest is the payload. None may crash; whatever
// decodes passes its own checks, encodes, and decodes again to the same
// record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop/ipc/messages_workshop.h"

namespace {

using qb::desktop::ipc::ByteView;
using qb::desktop::ipc::Operation;
using qb::desktop::ipc::UnmarshalWorkshopAcquisition;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const Operation op = static_cast<Operation>(40 + (data[0] >> 1) % 6);
  const bool response = (data[0] & 1) != 0;
  auto message = UnmarshalWorkshopAcquisition(op, ByteView(data + 1, size - 1), response);
  if (!message) return 0;
  check(!validateWorkshopMessage(op, *message, response));
  auto written = MarshalWorkshopAcquisition(op, *message, response);
  check(written.has_value());
  auto again = UnmarshalWorkshopAcquisition(op, *written, response);
  check(again && *again == *message);
  return 0;
}
