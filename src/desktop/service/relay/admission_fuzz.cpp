// What the device API and the control channel say of a relay admission: the
// notice a control frame carries, and the answer to a request, through the
// shape check, the strict decoder and the checks against the command that
// asked. An accepted notice or answer holds canonical identities, a version
// in range and a state whose reason fits it; the time an answer's expiry
// leaves is never negative, whatever the years of it and of the Date.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/service/relay/relay_admission_client.h"

namespace {

using namespace qb;
using namespace qb::desktop::service;

relayAdmissionCommand commandFor(std::string_view operation) {
  relayAdmissionCommand c;
  c.operation = std::string(operation);
  c.snapshot.RoomID = "0190f3a2-6b1c-7d4e-8f00-112233445566";
  c.peer = relayPeerIdentity{.Kind = "DEVICE", .ID = "0190f3a2-6b1c-7d4e-8f00-aabbccddeeff"};
  c.attemptID = "0190f3a2-6b1c-7d4e-8f00-000000000001";
  return c;
}

bool reasonFits(std::string_view state, bool has_reason, std::string_view reason) {
  if (state == kAdmissionActive || state == kAdmissionPreparing) return !has_reason;
  if (state == kAdmissionDenied) return has_reason && validRelayDenialReason(reason);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const encoding::ByteView bytes(data, size);
  if (auto notice = unmarshalRelayAdmissionNotice(bytes)) {
    if (notice->version < 1 || !reasonFits(notice->state, !notice->reason.empty(), notice->reason)) std::abort();
  }
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto status = decodeRelayAdmissionStatus(body);
  if (!status) return 0;
  // An expiry of any year against a service Date at either end of time.
  if (status->ExpiresAt) {
    for (Time date : {Time::min(), Time::max()}) {
      if (relayAdmissionRemaining(*status->ExpiresAt, date, Duration::max()) < Duration::zero()) std::abort();
    }
  }
  for (std::string_view op : {kRelayOpCreate, kRelayOpGet, kRelayOpRenew, kRelayOpRelease}) {
    if (validateRelayAdmissionStatus(*status, commandFor(op))) continue;
    if (status->ResourceVersion < 1 ||
        !reasonFits(status->State, status->Reason.has_value(), status->Reason.value_or(""))) {
      std::abort();
    }
  }
  return 0;
}
