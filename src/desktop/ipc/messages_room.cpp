/*
 * Decodes the device identity, room, measurement and job requests and encodes their answers and
 * events. Each decoder gives lenientFields a table of its field numbers and wire kinds, a policy
 * for unlisted fields and a callback that stores one field at a time. Values are mostly checked
 * after that pass, when a missing field shows as an empty text or a zero. A single-valued field
 * handed over twice keeps the later value; only the peer list accumulates.
 */
#include "desktop/ipc/messages_room.h"

#include <array>
#include <limits>

#include "base/crypto/unique_secret.h"
#include "desktop/ipc/message_fields.h"

namespace qb::desktop::ipc {

namespace {

// Makes an owned copy, so that a decoded request does not depend on the payload buffer.
std::string roomText(const MessageField& f) { return std::string(f.text); }

}  // namespace

Result<EnsureDeviceIdentityRequest> UnmarshalEnsureDeviceIdentityRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 3> kTable{
      {{1, FieldWire::Text}, {2, FieldWire::Text}, {3, FieldWire::Text}}};
  EnsureDeviceIdentityRequest r;
  QB_CHECK(lenientFields(
      payload, UnlistedFields::IgnoreLengthDelimited, kTable, [&](const MessageField& f) -> Error {
        // A grant given again replaces the earlier one, which goes wiped.
        if (f.number == 2) crypto::Wipe(r.EnrollmentGrant);
        (f.number == 1 ? r.AccountID : f.number == 2 ? r.EnrollmentGrant : r.DeviceName) = roomText(f);
        return {};
      }));
  // A missing account ID or device name is caught here as well, because it is still empty. Both
  // grant limits are inclusive.
  if (!hasUUIDTextLength(r.AccountID) || r.EnrollmentGrant.size() < minimumEnrollmentGrantBytes ||
      r.EnrollmentGrant.size() > maximumEnrollmentGrantBytes || r.DeviceName.empty() ||
      r.DeviceName.size() > maximumDeviceNameBytes) {
    // Must come before the return: r goes out of scope there, and nothing could reach the grant
    // afterwards to wipe it.
    crypto::Wipe(r.EnrollmentGrant);
    // The message is wrapped around ErrMalformedEnvelope, whereas the checks after reading in the
    // other decoders here return plain errors with only a message.
    return Fail(Errorf("%w: invalid device identity request", ErrMalformedEnvelope));
  }
  return r;
}

Bytes MarshalDeviceIdentityResponse(const DeviceIdentityResponse& r) {
  Bytes out;
  appendBytes(out, 1, r.ProfileID);
  appendBytes(out, 2, r.DeviceID);
  appendBytes(out, 3, r.AuthenticationFingerprint);
  appendBytes(out, 4, r.TunnelFingerprint);
  appendVarint(out, 5, r.CredentialEpoch);
  appendBytes(out, 6, r.State);
  return out;
}

Bytes MarshalListDeviceProfilesResponse(std::span<const DeviceProfile> profiles) {
  Bytes out;
  // Entries follow the order of the span, and no profiles give an empty payload. Active is written
  // only when true, while the last-used time is written even at 0, so no entry is ever empty.
  for (const DeviceProfile& p : profiles) {
    Bytes entry;
    appendBytes(entry, 1, p.ProfileID);
    appendBytes(entry, 2, p.AccountID);
    appendBytes(entry, 3, p.DeviceID);
    appendBytes(entry, 4, p.DeviceName);
    appendBytes(entry, 5, p.State);
    if (p.Active) appendVarint(entry, 6, 1);
    appendVarint(entry, 7, static_cast<std::uint64_t>(p.LastUsedUnixMilliseconds));
    appendMessage(out, 1, entry);
  }
  return out;
}

Result<RemoveDeviceIdentityRequest> UnmarshalRemoveDeviceIdentityRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 2> kTable{{{1, FieldWire::Text}, {2, FieldWire::Text}}};
  RemoveDeviceIdentityRequest r;
  // The two-way choice in the callback relies on the table listing just fields 1 and 2. A third
  // text field added to the table alone would land in ExpectedDeviceID.
  QB_CHECK(lenientFields(payload, UnlistedFields::IgnoreLengthDelimited, kTable,
                       [&](const MessageField& f) -> Error {
                         (f.number == 1 ? r.ProfileID : r.ExpectedDeviceID) = roomText(f);
                         return {};
                       }));
  if (!hasUUIDTextLength(r.ProfileID) || !hasUUIDTextLength(r.ExpectedDeviceID)) {
    return Fail(Error::New("device identity removal identifiers are invalid"));
  }
  return r;
}

// Uses the same field numbers as UnmarshalJobResponse; the two must change together.
Bytes MarshalJobResponse(std::string_view job_id, std::string_view state) {
  Bytes out;
  appendBytes(out, 1, job_id);
  appendBytes(out, 2, state);
  return out;
}

Result<JobResponse> UnmarshalJobResponse(ByteView payload) {
  static constexpr std::array<FieldRule, 2> kTable{{{1, FieldWire::Text}, {2, FieldWire::Text}}};
  JobResponse r;
  // No value is checked afterwards, so a missing job ID or state comes back as an empty string and
  // is left to the caller.
  QB_CHECK(lenientFields(payload, UnlistedFields::Skip, kTable, [&](const MessageField& f) -> Error {
    (f.number == 1 ? r.JobID : r.State) = roomText(f);
    return {};
  }));
  return r;
}

Result<ActivateRoomRequest> UnmarshalActivateRoomRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 4> kTable{
      {{1, FieldWire::Text}, {2, FieldWire::Text}, {3, FieldWire::Varint}, {4, FieldWire::Varint}}};
  ActivateRoomRequest r;
  QB_CHECK(lenientFields(payload, UnlistedFields::Skip, kTable, [&](const MessageField& f) -> Error {
    switch (f.number) {
      case 1: r.ProfileID = roomText(f); break;
      case 2: r.RoomID = roomText(f); break;
      case 3: r.ExpectedConfigVersion = f.value; break;
      case 4: {
        // Refuses anything but 0 and 1, so a value such as 2 is never read as a confirmed
        // takeover. Without the field the takeover stays unconfirmed.
        if (f.value > 1) return ErrMalformedEnvelope;
        r.TakeoverConfirmed = f.value == 1;
        break;
      }
    }
    return {};
  }));
  // Version 0 and a missing version look alike at this point, and both are refused.
  if (!hasUUIDTextLength(r.ProfileID) || !hasUUIDTextLength(r.RoomID) ||
      r.ExpectedConfigVersion == 0) {
    return Fail(Error::New("room activation identifiers or version are invalid"));
  }
  return r;
}

Result<DisconnectRoomRequest> UnmarshalDisconnectRoomRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 2> kTable{{{1, FieldWire::Text}, {2, FieldWire::Text}}};
  DisconnectRoomRequest r;
  QB_CHECK(lenientFields(payload, UnlistedFields::IgnoreLengthDelimited, kTable,
                       [&](const MessageField& f) -> Error {
                         (f.number == 1 ? r.ProfileID : r.Reason) = roomText(f);
                         return {};
                       }));
  // The reason must equal one of the two known texts exactly; any other text is refused and not
  // passed on.
  if (!hasUUIDTextLength(r.ProfileID) ||
      (r.Reason != DisconnectReasonUserRequest && r.Reason != DisconnectReasonAccountLogout)) {
    return Fail(Error::New("room disconnect request is invalid"));
  }
  return r;
}

Result<MeasurePeersRequest> UnmarshalMeasurePeersRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 4> kTable{
      {{1, FieldWire::Text}, {2, FieldWire::Text}, {3, FieldWire::Text}, {4, FieldWire::Varint}}};
  MeasurePeersRequest r;
  QB_CHECK(lenientFields(payload, UnlistedFields::Skip, kTable, [&](const MessageField& f) -> Error {
    switch (f.number) {
      case 1: r.ProfileID = roomText(f); break;
      case 2: r.RoomID = roomText(f); break;
      case 3:
        // Counted right after each append, so decoding stops at the first ID over the limit and a
        // long payload cannot grow the list further. Exactly maximumMeasurePeerIDs entries still
        // pass.
        r.PeerIDs.push_back(roomText(f));
        if (r.PeerIDs.size() > maximumMeasurePeerIDs) {
          return Error::New("measure peers request exceeds peer limit");
        }
        break;
      case 4:
        // The deadline is signed in the request. Without this bound 2^63 would turn negative in
        // the cast; 2^63 - 1 is the largest value that gets through.
        if (f.value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return ErrMalformedEnvelope;
        }
        r.DeadlineUnixMilliseconds = static_cast<std::int64_t>(f.value);
        break;
    }
    return {};
  }));
  // Uses isCanonicalUUID where the other requests in this file use hasUUIDTextLength. A deadline
  // below 1 covers both an explicit 0 and a missing field.
  if (!isCanonicalUUID(r.ProfileID) || !isCanonicalUUID(r.RoomID) ||
      r.DeadlineUnixMilliseconds < 1) {
    return Fail(Error::New("measure peers request identifiers or deadline are invalid"));
  }
  // One bad ID refuses the whole request. An empty list passes this loop, and repeated IDs are
  // kept as they came.
  for (const std::string& peer : r.PeerIDs) {
    if (!isCanonicalUUID(peer)) return Fail(Error::New("measure peer identifier is invalid"));
  }
  return r;
}

Result<CancelJobRequest> UnmarshalCancelJobRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 1> kTable{{{1, FieldWire::Text}}};
  CancelJobRequest r;
  QB_CHECK(lenientFields(payload, UnlistedFields::IgnoreLengthDelimited, kTable,
                       [&](const MessageField& f) -> Error {
                         r.JobID = roomText(f);
                         return {};
                       }));
  // An absent job ID is still empty here and fails this check, so no cancel request goes out
  // without one.
  if (!hasUUIDTextLength(r.JobID)) return Fail(Error::New("job identifier is invalid"));
  return r;
}

Bytes MarshalRoomSwitchEvent(const RoomSwitchEvent& e) {
  Bytes out;
  appendBytes(out, 1, e.JobID);
  appendBytes(out, 2, e.State);
  // Written even at 0, while an empty error code leaves field 4 out.
  appendVarint(out, 3, e.Progress);
  appendBytes(out, 4, e.ErrorCode);
  return out;
}

Bytes MarshalPeerPathEvent(const PeerPathEvent& e) {
  Bytes out;
  appendBytes(out, 1, e.PeerID);
  appendBytes(out, 2, e.Path);
  // A bucket of 0 is still written, so field 3 is present in each path event.
  appendVarint(out, 3, e.RTTBucketMilliseconds);
  return out;
}

}  // namespace qb::desktop::ipc
