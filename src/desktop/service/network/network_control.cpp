// Control events and resynchronisation of the selected room, and the
// endpoint candidates exchanged through the control channel.
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/network/network_actor.h"
#include "desktop/service/stateactor/state_actor.h"
#include "desktop/storage/store.h"

namespace qb::desktop::service {

namespace {

using sqlite::Connection;

// The device API refused the room to this device.
bool accessDenied(const Error& err) {
  // Matched by the code carried in the error, wherever As finds it, not by the HTTP status. Other
  // failures count as ordinary errors and leave the selection as it is.
  const auto* response = As<deviceAPIResponseError>(err);
  return response != nullptr && response->code == "ROOM_ACCESS_DENIED";
}

bool connectedPhase(std::string_view phase) { return phase == kPhaseActive || phase == kPhaseRestored; }

}  // namespace

// The selection can be worked on for this caller if a profile and room are chosen, the profile is
// the caller's own and the foreground was not revoked. DISCONNECTED passes on purpose: it is the
// phase a cold start leaves behind, and Resynchronize has to bring such a room back.
bool SnapshotNetworkActor::controlSelection::synchronisableFor(const DeviceIdentity& identity) const {
  return !profileID.empty() && !roomID.empty() && profileID == identity.ProfileID &&
         phase != kPhaseForegroundRevoked;
}

// Reads the single active_profile row; the caller holds mutex_. The answer is a copy that holds
// just as long as the lock does, which is why both callers read it again after their download.
Result<SnapshotNetworkActor::controlSelection> SnapshotNetworkActor::readActiveControlProfileLocked(
    const Context& ctx) {
  auto row = database_.DB.With(ctx, [&](Connection& conn) {
    return conn.QueryOne<std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>,
                         std::string>(
        "SELECT profile_id,room_id,config_version,phase FROM active_profile WHERE singleton_id=1");
  });
  if (!row) return Fail(row.error());
  auto& [profile, room, version, phase] = *row;
  controlSelection selection{.phase = phase};
  // Profile and room are taken together or not at all. A row with one of them NULL leaves both
  // strings empty, and synchronisableFor then rejects it.
  if (profile && room) {
    selection.profileID = *profile;
    selection.roomID = *room;
  }
  // NULL or a negative version stays unset, meaning nothing to compare with. Cast unchecked, -1
  // would become 18446744073709551615 and every download would look older than what is applied.
  if (version && *version >= 0) selection.configVersion = static_cast<std::uint64_t>(*version);
  return selection;
}

// Runs in three steps: note the selection and lease generation under the lock, download without
// it, then lock again and check that nothing moved before applying. Returns the room that remains
// selected, or an empty string when there is none to report; being closed or having nothing to
// synchronise is not an error.
Result<std::string> SnapshotNetworkActor::Resynchronize(const Context& ctx, const DeviceIdentity& identity) {
  std::uint64_t generation = 0;
  controlSelection selection;
  {
    sync::MutexLock lock(mutex_);
    if (closed_) return std::string();
    generation = leaseGeneration_;
    auto read = readActiveControlProfileLocked(ctx);
    if (!read) return Fail(Wrap(read.error(), "read active snapshot profile: %w"));
    selection = std::move(*read);
  }
  if (!selection.synchronisableFor(identity)) return std::string();

  // The lock is free here, so a slow download does not hold up a disconnect or a room switch. The
  // price is that everything read above may be outdated afterwards.
  auto prepared = prepareSynchronization(ctx, selection.roomID, identity);
  // A refusal is kept for later rather than returned: it must lead to a disconnect, which needs
  // the lock and a selection that is still the same.
  const bool denied = !prepared && accessDenied(prepared.error());
  if (!prepared && !denied) return Fail(prepared.error());

  sync::MutexLock lock(mutex_);
  auto again = readActiveControlProfileLocked(ctx);
  if (!again) return Fail(Wrap(again.error(), "revalidate active snapshot profile: %w"));
  if (closed_ || again->profileID != identity.ProfileID || again->roomID.empty() ||
      again->phase == kPhaseForegroundRevoked) {
    return std::string();
  }
  // The lease moved meanwhile (a commit, rollback, disconnect or revocation
  // ran): what was downloaded is no longer wanted.
  if (leaseGeneration_ != generation) return connectedPhase(again->phase) ? again->roomID : std::string();
  if (again->roomID != selection.roomID) return again->roomID;
  // Reached with the lease and room unchanged, so the refusal concerns the room selected now. An
  // earlier exit keeps a late refusal for an old room from disconnecting a new one.
  if (denied) {
    if (Error err = disconnectProfileLocked(ctx, identity.ProfileID, kPhaseDisconnected); err) {
      return Fail(Join(prepared.error(), err));
    }
    return std::string();
  }
  // Past the denied branch prepared holds a bundle. Equal versions go on, since the snapshot may
  // still carry a newer revision: with 7 applied, 6 stops here while 7 and 8 continue.
  if (again->configVersion && prepared->bundle.Snapshot.ConfigVersion < *again->configVersion) {
    return again->roomID;  // older than what is applied
  }
  if (Error err = synchronizePreparedLocked(ctx, again->roomID, prepared->start, identity, prepared->bundle); err) {
    return Fail(err);
  }
  return again->roomID;
}

// Same lock, download, lock sequence as Resynchronize, with the event filtered first so that a
// foreign, stale or refused one costs no download. The result also says whether the profile
// changed, was merely refreshed or stayed as it was.
controlNetworkResult SnapshotNetworkActor::handleControlEvent(const Context& ctx, const DeviceIdentity& identity,
                                                              const ControlEvent& event) {
  std::uint64_t generation = 0;
  controlSelection selection;
  bool configChange = false;
  {
    sync::MutexLock lock(mutex_);
    if (closed_) return {};
    generation = leaseGeneration_;
    auto read = readActiveControlProfileLocked(ctx);
    if (!read) return {.err = Wrap(read.error(), "read active control profile: %w")};
    selection = std::move(*read);
    if (!selection.synchronisableFor(identity)) return {};
    // An event without a room is taken to concern the selected one.
    if (!event.RoomID.empty() && event.RoomID != selection.roomID) return {.activeRoomID = selection.roomID};
    if (event.EventType == kEventRelayAdmissionChanged && !acceptRelayNoticeLocked(event.RelayAdmission, identity)) {
      return {.activeRoomID = selection.roomID};
    }
    // Handled after the room check, so losing another room does not disconnect this one, and
    // before the version check, so a revocation is not dropped as stale. The lock is still held
    // from reading the selection.
    if (event.EventType == kEventRoomAccessRevoked) {
      if (Error err = disconnectProfileLocked(ctx, selection.profileID, kPhaseDisconnected); err) {
        return {.activeRoomID = selection.roomID, .err = err};
      }
      return {.change = controlNetworkProfileChanged};
    }
    // Version 0 means the event names none and skips this test. With 7 stored, an event for 6 ends
    // here; one for 7 goes on and refreshes.
    if (selection.configVersion && event.ConfigVersion != 0 && *selection.configVersion > event.ConfigVersion) {
      return {.activeRoomID = selection.roomID};  // stale
    }
    // Decided by the announced version against the one stored before the download: 7 stored and 8
    // announced is a change, 8 and 8 is not, and nothing stored with 8 announced is.
    configChange = event.ConfigVersion != 0 && (!selection.configVersion || *selection.configVersion < event.ConfigVersion);
  }

  // The delay is spent without the lock and before the download; a cancelled context ends the
  // event here with nothing fetched.
  if (event.EventType == kEventRoomConfigChanged) {
    if (Error err = waitSnapshotJitter(ctx); err) return {.activeRoomID = selection.roomID, .err = err};
  }
  auto prepared = prepareSynchronization(ctx, selection.roomID, identity);
  const bool denied = !prepared && accessDenied(prepared.error());
  if (!prepared && !denied) return {.activeRoomID = selection.roomID, .err = prepared.error()};

  sync::MutexLock lock(mutex_);
  auto again = readActiveControlProfileLocked(ctx);
  if (!again) return {.err = Wrap(again.error(), "revalidate active control profile: %w")};
  if (closed_ || again->profileID != identity.ProfileID || again->roomID.empty() ||
      again->phase == kPhaseForegroundRevoked) {
    return {};
  }
  if (leaseGeneration_ != generation) {
    return {.activeRoomID = connectedPhase(again->phase) ? again->roomID : std::string()};
  }
  // The bundle was fetched for the room selected at the start and must not be applied to another.
  if (again->roomID != selection.roomID || (!event.RoomID.empty() && event.RoomID != again->roomID)) {
    return {.activeRoomID = again->roomID};
  }
  if (denied) {
    if (Error err = disconnectProfileLocked(ctx, identity.ProfileID, kPhaseDisconnected); err) {
      return {.activeRoomID = again->roomID, .err = Join(prepared.error(), err)};
    }
    return {.change = controlNetworkProfileChanged};
  }
  if (again->configVersion && prepared->bundle.Snapshot.ConfigVersion < *again->configVersion) {
    return {.activeRoomID = again->roomID};
  }
  if (Error err = synchronizePreparedLocked(ctx, again->roomID, prepared->start, identity, prepared->bundle); err) {
    return {.activeRoomID = again->roomID, .err = err};
  }
  return {.change = configChange ? controlNetworkProfileChanged : controlNetworkStateRefreshed,
          .activeRoomID = again->roomID};
}

// Reduces the result to the room. The kind of change is dropped, and on failure so is the room
// that was still active.
Result<std::string> SnapshotNetworkActor::HandleControlEvent(const Context& ctx, const DeviceIdentity& identity,
                                                             const ControlEvent& event) {
  controlNetworkResult result = handleControlEvent(ctx, identity, event);
  if (result.err) return Fail(result.err);
  return result.activeRoomID;
}

LocalEndpointSubscription SnapshotNetworkActor::SubscribeLocalEndpointUpdates(std::string_view profileID) {
  return endpointBroker_->subscribe(profileID);
}

Error SnapshotNetworkActor::ApplyPeerEndpointUpdate(const Context& ctx, const DeviceIdentity& identity,
                                                    const PeerEndpointUpdate& update) {
  return applyPeerEndpointUpdate(ctx, identity.ProfileID, update);
}

// Arguments are checked before the driver role, so a malformed update is reported even where no
// role would take it. Exactly maximumEndpointCandidates candidates are accepted, and so is an
// empty list.
Error SnapshotNetworkActor::applyPeerEndpointUpdate(const Context& ctx, std::string_view profileID,
                                                    const PeerEndpointUpdate& update) {
  if (ctx.Err()) return Cause(ctx);
  if (profileID.empty() || update.RoomID.empty() || update.PeerDeviceID.empty() ||
      update.Candidates.size() > maximumEndpointCandidates) {
    return ErrPeerEndpointUpdateInvalid;
  }
  // Without a driver role for peer endpoints the update counts as handled and nothing is measured.
  if (roles_.peerEndpoints == nullptr) return {};
  bool applied = false;
  {
    sync::MutexLock lock(mutex_);
    if (closed_) return {};
    auto result = roles_.peerEndpoints->UpdatePeerEndpoints(profileID, update);
    if (!result) return result.error();
    applied = *result;
    // Runs whether or not the driver reported a change; a driver error has already returned above.
    markRelayPeerCandidatesLocked(profileID, update);
  }
  // New paths to the peer: measure again, with the lock taken anew.
  if (applied) handleNetworkChange();
  return {};
}

}  // namespace qb::desktop::service
