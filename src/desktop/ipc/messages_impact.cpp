/*
 * Decodes the two impact requests and encodes the impact record and the progress event. Each
 * decoder lets storageFields walk the payload and hand over fields one by one, then checks the
 * collected values as a whole, since a field that never came shows only as its default. The
 * encoders append fields in ascending number and build each nested record in a buffer of its own
 * first.
 */
#include "desktop/ipc/messages_impact.h"

#include "desktop/ipc/message_fields.h"

namespace qb::desktop::ipc {

namespace {

constexpr std::uint64_t maximumImpactRevision = (1ull << 53) - 1;

// Takes the raw 64-bit value on purpose: cast to the 32-bit reason first, 2^32 + 1 would turn into
// 1 and pass as a room switch.
bool validReason(std::uint64_t reason) { return reason >= ImpactRoomSwitch && reason <= ImpactUnbind; }

}  // namespace

Result<PreflightGameHostImpactRequest> UnmarshalPreflightGameHostImpactRequest(ByteView payload) {
  std::uint64_t reason = 0;
  std::string target;
  QB_CHECK(storageFields(payload, 2, {1}, [&](const MessageField& f) -> Error {
    if (f.number == 1) reason = f.value;
    if (f.number == 2) target = std::string(f.text);
    return {};
  }));
  if (!validReason(reason)) return Fail(ErrMalformedEnvelope);
  // An explicitly empty target counts as an absent one, because both leave the string empty.
  if (reason == ImpactRoomSwitch ? !isCanonicalUUID(target) : !target.empty()) return Fail(ErrMalformedEnvelope);
  return PreflightGameHostImpactRequest{static_cast<GameHostImpactReason>(reason), std::move(target)};
}

Result<DrainGameHostInstancesRequest> UnmarshalDrainGameHostInstancesRequest(ByteView payload) {
  DrainGameHostInstancesRequest r;
  std::uint64_t reason = 0;
  QB_CHECK(storageFields(payload, 3, {1, 2, 3}, [&](const MessageField& f) -> Error {
    switch (f.number) {
      case 1: r.ImpactRevision = f.value; break;
      case 2: reason = f.value; break;
      case 3:
        // Only 0 and 1 are flags; an absent field leaves Confirmed false.
        if (f.value > 1) return ErrMalformedEnvelope;
        r.Confirmed = f.value == 1;
        break;
    }
    return {};
  }));
  // Zero also stands for a missing revision or reason, so both fields are in effect required.
  if (r.ImpactRevision == 0 || r.ImpactRevision > maximumImpactRevision || !validReason(reason)) {
    return Fail(ErrMalformedEnvelope);
  }
  r.Reason = static_cast<GameHostImpactReason>(reason);
  return r;
}

Bytes MarshalGameHostImpact(const GameHostImpact& impact) {
  Bytes out;
  appendBytes(out, 1, impact.IntentID);
  appendVarint(out, 2, impact.Revision);
  for (const ImpactedGameInstance& instance : impact.Instances) {
    Bytes nested;
    appendBytes(nested, 1, instance.InstanceID);
    appendBytes(nested, 2, instance.Name);
    appendBytes(nested, 3, instance.HostDisplayName);
    appendBytes(nested, 4, instance.ActualState);
    appendBytes(nested, 5, instance.Effect);
    // An instance with no text at all still becomes an entry, so the list keeps its length; an
    // empty blocker below is dropped.
    appendMessage(out, 3, nested);
  }
  if (impact.ManagedData) appendMessage(out, 4, marshalManagedDataSummary(*impact.ManagedData));
  if (impact.CanProceed) appendVarint(out, 5, 1);
  for (const std::string& blocker : impact.Blockers) appendBytes(out, 6, blocker);
  appendVarint(out, 7, static_cast<std::uint64_t>(impact.ObservedAtUnixMS));
  appendVarint(out, 8, static_cast<std::uint64_t>(impact.ExpiresAtUnixMS));
  return out;
}

Bytes MarshalGameHostProgress(const GameHostProgress& progress) {
  Bytes out;
  appendVarint(out, 1, EventGameHostProgress);
  appendBytes(out, 2, progress.JobID);
  appendBytes(out, 3, progress.State);
  // Written even at 0, so a job that has just begun still reports its progress.
  appendVarint(out, 4, progress.Progress);
  appendBytes(out, 5, progress.ErrorCode);
  return out;
}

}  // namespace qb::desktop::ipc
