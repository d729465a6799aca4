// Arbitrary bytes through every decoder of the identity, room and diagnostics
// requests. None may crash; a refusal is the envelope error or one of the
// request's own rule texts; whatever decodes keeps its request's rules and
// decodes again to the same record from a canonical re-encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "desktop/ipc/message_fields.h"
#include "desktop/ipc/messages_diagnostics.h"
#include "desktop/ipc/messages_room.h"

namespace {

using namespace qb::desktop::ipc;

// Ends the process with abort rather than assert, so the rules below are still tested in a build
// that defines NDEBUG, and libFuzzer reports the input as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Matched against the whole message, so the first entry carries the envelope prefix, and a text
// reworded or wrapped in a decoder aborts here until this set follows.
const std::set<std::string> kRuleTexts{
    "malformed IPC envelope: invalid device identity request",
    "device identity removal identifiers are invalid",
    "room activation identifiers or version are invalid",
    "room disconnect request is invalid",
    "measure peers request exceeds peer limit",
    "measure peers request identifiers or deadline are invalid",
    "measure peer identifier is invalid",
    "job identifier is invalid",
    "diagnostic request is invalid",
    "diagnostic target identifier is invalid",
    "repair request is invalid",
    "diagnostic part request is invalid",
    "diagnostic selection is invalid",
};

// Refusals are the envelope error itself or a known rule text, never a
// partial record.
template <typename T>
bool decoded(const qb::Result<T>& r) {
  // Success says nothing about the record's contents; the rules are checked in the caller's block.
  if (r) return true;
  check(r.error().Message() == "malformed IPC envelope" ||
        kRuleTexts.contains(r.error().Message()));
  return false;
}

void text(Bytes& out, std::uint32_t field, const std::string& s) {
  appendMessage(out, field, qb::encoding::AsBytes(s));
}

// Compares records rather than bytes, since two different encodings may decode to the same record.
// The result is tested before it is dereferenced, so a refused re-encoding aborts in check.
template <typename T, typename Decode>
void again(const Bytes& bytes, const T& want, Decode decode) {
  auto r = decode(ByteView(bytes));
  check(r && *r == want);
}

}  // namespace

// Each decoder gets the same input on its own: a refusal skips only that decoder's block, and the
// ones after it still run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);

  if (auto r = UnmarshalEnsureDeviceIdentityRequest(in); decoded(r)) {
    // Only the length of the account ID is held to here, while the measure request's IDs must be
    // in canonical form. The grant is unchecked but must survive the round trip.
    check(hasUUIDTextLength(r->AccountID) && !r->DeviceName.empty());
    Bytes b;
    text(b, 1, r->AccountID);
    text(b, 2, r->EnrollmentGrant);
    text(b, 3, r->DeviceName);
    again(b, *r, UnmarshalEnsureDeviceIdentityRequest);
  }
  if (auto r = UnmarshalRemoveDeviceIdentityRequest(in); decoded(r)) {
    Bytes b;
    text(b, 1, r->ProfileID);
    text(b, 2, r->ExpectedDeviceID);
    again(b, *r, UnmarshalRemoveDeviceIdentityRequest);
  }
  if (auto r = UnmarshalActivateRoomRequest(in); decoded(r)) {
    check(r->ExpectedConfigVersion != 0);
    Bytes b;
    text(b, 1, r->ProfileID);
    text(b, 2, r->RoomID);
    appendVarint(b, 3, r->ExpectedConfigVersion);
    appendVarint(b, 4, r->TakeoverConfirmed ? 1 : 0);
    again(b, *r, UnmarshalActivateRoomRequest);
  }
  if (auto r = UnmarshalDisconnectRoomRequest(in); decoded(r)) {
    Bytes b;
    text(b, 1, r->ProfileID);
    text(b, 2, r->Reason);
    again(b, *r, UnmarshalDisconnectRoomRequest);
  }
  if (auto r = UnmarshalMeasurePeersRequest(in); decoded(r)) {
    check(r->PeerIDs.size() <= maximumMeasurePeerIDs && r->DeadlineUnixMilliseconds >= 1);
    check(isCanonicalUUID(r->ProfileID) && isCanonicalUUID(r->RoomID));
    Bytes b;
    text(b, 1, r->ProfileID);
    text(b, 2, r->RoomID);
    // One field 3 goes out per peer, in list order: two peers give the fields 1, 2, 3, 3, 4. No
    // minimum is checked, so an empty list writes no field 3 and must decode again too.
    for (const std::string& peer : r->PeerIDs) {
      check(isCanonicalUUID(peer));
      text(b, 3, peer);
    }
    // The cast keeps the value, as the deadline was checked to be at least 1.
    appendVarint(b, 4, static_cast<std::uint64_t>(r->DeadlineUnixMilliseconds));
    again(b, *r, UnmarshalMeasurePeersRequest);
  }
  if (auto r = UnmarshalCancelJobRequest(in); decoded(r)) {
    Bytes b;
    text(b, 1, r->JobID);
    again(b, *r, UnmarshalCancelJobRequest);
  }
  if (auto r = UnmarshalRunDiagnosticsRequest(in); decoded(r)) {
    check(IsDiagnosticScope(r->Scope) && r->TargetIDs.size() <= maximumDiagnosticTargets);
    Bytes b;
    text(b, 1, r->Scope);
    for (const std::string& target : r->TargetIDs) text(b, 2, target);
    // The sign is not checked here. The cast wraps modulo 2^64, so -1 would go out as
    // 18446744073709551615 and have to come back as -1.
    appendVarint(b, 3, static_cast<std::uint64_t>(r->DeadlineUnixMilliseconds));
    again(b, *r, UnmarshalRunDiagnosticsRequest);
  }
  if (auto r = UnmarshalRepairOwnedNetworkResourcesRequest(in); decoded(r)) {
    check(r->Confirmed && IsRepairScope(r->Scope));
    Bytes b;
    text(b, 1, r->Scope);
    // A constant will do, since check has just required Confirmed to be true.
    appendVarint(b, 2, 1);
    again(b, *r, UnmarshalRepairOwnedNetworkResourcesRequest);
  }
  if (auto r = UnmarshalBuildServiceDiagnosticPartRequest(in); decoded(r)) {
    check(!r->Selections.empty() && r->Selections.size() <= maximumDiagnosticSelections);
    check(r->MaximumBytes >= 1 && r->MaximumBytes <= MaximumDiagnosticBytes);
    Bytes b;
    text(b, 1, r->DiagnosticID);
    for (const std::string& selection : r->Selections) text(b, 2, selection);
    appendVarint(b, 3, static_cast<std::uint64_t>(r->StartUnixMilliseconds));
    appendVarint(b, 4, r->MaximumBytes);
    again(b, *r, UnmarshalBuildServiceDiagnosticPartRequest);
  }
  // The record is itself a bool: decoded tests whether decoding succeeded, *r is the mode, so a
  // decoded false still enters the block.
  if (auto r = UnmarshalSetSupportModeRequest(in); decoded(r)) {
    Bytes b;
    appendVarint(b, 1, *r ? 1 : 0);
    again(b, *r, UnmarshalSetSupportModeRequest);
  }
  return 0;
}
