/*
 * Answers two desktop requests about the local game host: which running servers a planned change
 * would stop, and the job that then stops them. A preflight works out the owner, hashes the facts
 * it read and leaves one snapshot in the drain state. A drain request must match that snapshot,
 * consumes it and starts a background job, which compares the same hashes again before it stops
 * the listed instances one by one. The drain state's mutex guards the snapshot, the done signal
 * and the cancel function, so a preflight and a drain exclude each other while a request is being
 * handled. The job itself works without that mutex and takes it only at its end, to clear the
 * state and wake those who wait.
 */
#include "desktop/service/gamehost/gamehost_lifecycle.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "base/json/bind.h"
#include "base/sqlite/sqlite.h"
#include "base/time/time.h"
#include "base/uuid/uuid.h"
#include "desktop/ipc/messages_room.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/gamehost/gamehost_inventory.h"
#include "desktop/service/gamehost/gamehost_node_keys.h"
#include "desktop/service/ipchandler/error_mapping.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/journal_encoding.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/data/maintenance/occurrence_rows.h"
#include "gamehost/nodestate/node/desktop_repository.h"
#include "gamehost/running/runtime/journal_store.h"

namespace qb::desktop::service {
namespace {

using gamehost::ErrStaleRevision;

constexpr std::string_view kJobRunning = "RUNNING";
constexpr std::string_view kJobSucceeded = "SUCCEEDED";
constexpr std::string_view kJobFailed = "FAILED";

ipc::Envelope notAuthorized() {
  return errorEnvelope(ipc::ErrorAuthorization, "GAME_HOST_IMPACT_NOT_AUTHORIZED", "error.conflict", false);
}
ipc::Envelope drainBusy() {
  return errorEnvelope(ipc::ErrorConflict, "GAME_HOST_DRAIN_BUSY", "error.conflict", false);
}
// One answer covers every mismatch with the stored snapshot, so the caller learns that a new
// preflight is needed but not which field differed.
ipc::Envelope impactStale() {
  return errorEnvelope(ipc::ErrorConflict, "GAME_HOST_IMPACT_STALE", "error.conflict", false);
}
// Shared by the preflight's failures in the authority, the facts and the random numbers; the
// logged stage tells them apart.
ipc::Envelope preflightFailed() {
  return errorEnvelope(ipc::ErrorInternal, "SESSION_ID_UNAVAILABLE", "error.internal", false);
}

// Changes ASCII letters only, so the result does not depend on a locale. Snapshots store the
// caller's SID in this form, which lets HandleDrain compare with a plain inequality.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A deterministic encoding under the facts and authority digests: every
// field as its length and bytes, so that no two sequences of fields meet.
class digestWriter {
 public:
  void field(std::string_view bytes) {
    std::uint8_t length[8];
    std::uint64_t n = bytes.size();
    // Writes the length big-endian, lowest byte last: 300 becomes six zero bytes, then 0x01 and
    // 0x2C. With the length in front, the fields "ab", "c" and "a", "bc" hash differently although
    // their bytes joined are the same.
    for (int i = 7; i >= 0; --i, n >>= 8) length[i] = static_cast<std::uint8_t>(n);
    h_.Update(encoding::ByteView(length, sizeof length));
    h_.Update(bytes);
  }
  // Hashes the decimal text, so 12 goes in as a field of length 2 with the bytes "12".
  void number(std::uint64_t v) { field(std::to_string(v)); }
  // Keeps whole milliseconds; two times within the same millisecond give the same digest.
  void time(Time t) { number(static_cast<std::uint64_t>(UnixMilli(t))); }
  void digest(encoding::ByteView d) { field(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())); }

  // Covers the binding state, the secret references and the credential epoch as well as the IDs,
  // so a change to one of them between preflight and drain changes both the authority and the
  // facts digest.
  void identity(const gamehost::NodeIdentity& id) {
    for (const std::string* s : {&id.Kind, &id.InstallationID, &id.NodeID, &id.HostID, &id.OwnerAccountID,
                                 &id.OwnerProfileID, &id.BindingState, &id.AuthenticationSecretRef,
                                 &id.SigningSecretRef, &id.AgreementSecretRef}) {
      field(*s);
    }
    number(id.CredentialEpoch);
    // The raw tick count keeps the clock's full precision, unlike time().
    field(std::to_string(id.CreatedAt.time_since_epoch().count()));
    field(std::to_string(id.UpdatedAt.time_since_epoch().count()));
  }

  Error desired(const std::optional<gamehost::DesiredSnapshot>& s) {
    // An absent snapshot still writes a field. Skipping it would let the following fields move
    // into its place.
    if (!s) return field("none"), Error{};
    field(QB_TRY(gamehost::MarshalDesiredSnapshot(*s)));
    return {};
  }
  Error actual(const std::optional<gamehost::ActualSnapshot>& s) {
    if (!s) return field("none"), Error{};
    field(QB_TRY(gamehost::MarshalActualSnapshot(*s)));
    return {};
  }

  template <typename T>
  Error optionalJSON(const std::optional<T>& v) {
    if (!v) return field("none"), Error{};
    field(QB_TRY(json::Marshal(*v)));
    return {};
  }

  Digest32 Final() { return h_.Final(); }

 private:
  crypto::Sha256 h_;
};

Error writeRuntimeStates(digestWriter& w, const std::vector<gamehost::runtime::RuntimeState>& states) {
  // The count comes first so that the end of the list is marked and the fields after it cannot be
  // read as one more record. The other list writers do the same.
  w.number(states.size());
  for (const auto& s : states) {
    w.field(s.InstanceID);
    w.number(s.CommittedMemoryBytes);
    QB_CHECK(w.optionalJSON(s.Ports));
    w.field(QB_TRY(json::Marshal(s.Circuit)));
    QB_CHECK(w.optionalJSON(s.Process));
    QB_CHECK(w.optionalJSON(s.Firewall));
    w.number(s.DeletionFenceRevision);
  }
  return {};
}

// Receipt and checkpoint are hashed along with the command, so mere progress of a command changes
// the digest.
Error writeCommands(digestWriter& w, const std::vector<gamehost::JournalRecord>& records) {
  w.number(records.size());
  for (const auto& r : records) {
    gamehost::EncodedCommand encoded = QB_TRY(gamehost::marshalCommand(r.Command));
    w.field(encoded.Document);
    w.number(static_cast<std::uint64_t>(r.Receipt));
    if (r.Checkpoint) {
      w.field(r.Checkpoint->StageKey);
      w.number(r.Checkpoint->Progress);
      w.number(r.Checkpoint->Irreversible ? 1 : 0);
      w.digest(r.Checkpoint->StateSHA256);
      w.time(r.Checkpoint->ReachedAt);
    } else {
      w.field("none");
    }
  }
  return {};
}

void writeOccurrences(digestWriter& w, const std::vector<gamehost::OccurrenceJournalEntry>& entries) {
  w.number(entries.size());
  for (const auto& e : entries) {
    for (const std::string* s : {&e.OccurrenceID, &e.ScheduleID, &e.InstanceID, &e.State}) w.field(*s);
    w.number(e.ScheduleRevision);
    w.digest(e.ActionSHA256);
    w.digest(e.Payload);
    if (e.TerminalAt) w.time(*e.TerminalAt);
    else w.field("none");
    w.time(e.UpdatedAt);
    w.number(e.RowRevision);
  }
}

void writeSelection(digestWriter& w, const std::optional<gamehost::DesktopRepositorySelection>& s) {
  if (!s) return w.field("none");
  for (const std::string* f : {&s->RepositoryID, &s->OwnerSID, &s->OwnerAccountID, &s->HostID, &s->State,
                               &s->OperationID}) {
    w.field(*f);
  }
  w.number(s->Revision);
  w.digest(s->RequestSHA256);
}

// 8 random bytes as a number of 1 to 2^53 - 1.
Result<std::uint64_t> randomRevision(crypto::RandomSource& random) {
  std::array<std::uint8_t, 8> b{};
  QB_CHECK(random.Fill(b));
  std::uint64_t v = 0;
  // Joins the bytes big-endian; the mask then keeps the low 53 bits, a range in which a double
  // holds every integer exactly.
  for (std::uint8_t x : b) v = (v << 8) | x;
  v &= (std::uint64_t{1} << 53) - 1;
  // Zero becomes 1, so a revision of 0 cannot belong to a snapshot.
  return v == 0 ? 1 : v;
}

}  // namespace

std::string_view actualStateName(std::uint8_t state) {
  switch (state) {
    case gamehost::ActualProvisioning: return "PROVISIONING";
    case gamehost::ActualStopped: return "STOPPED";
    case gamehost::ActualStarting: return "STARTING";
    case gamehost::ActualRunning: return "RUNNING";
    case gamehost::ActualStopping: return "STOPPING";
    case gamehost::ActualFailed: return "FAILED";
    case gamehost::ActualDeleted: return "DELETED";
    // Covers ActualUnknown as well as values that have no case above.
    default: return "UNKNOWN";
  }
}

// The initialisers read options_ because options has already been moved from; that relies on
// options_ being declared before the references. Likewise ownState_ must be declared before
// drain_, which may refer to it.
GameHostLifecycle::GameHostLifecycle(GameHostLifecycleOptions options)
    : options_(std::move(options)),
      random_(options_.random ? *options_.random : crypto::SystemRandom()),
      clock_(RequiredClock(options_.clock, "local game host lifecycle")),
      drain_(options_.drainState ? *options_.drainState : ownState_) {}

GameHostLifecycle::~GameHostLifecycle() {
  {
    // The mutex is released before Join. A running job needs it to finish in runJob, so joining
    // while holding it would deadlock.
    sync::MutexLock lock(drain_.mutex);
    if (drain_.cancelSet) drain_.cancel();
  }
  jobs_.Join();
}

Result<std::unique_ptr<GameHostLifecycle>> NewGameHostLifecycle(GameHostLifecycleOptions options) {
  if (!options.state) return Fail(Error::New("state actor is required"));
  // Without a runtime the drain state may be missing: the object then uses its own, and both
  // handlers refuse before they touch it.
  if (options.runtime && !options.drainState) return Fail(Error::New("local game host drain state is required"));
  if (options.clock == nullptr) return Fail(Error::New("local game host lifecycle clock is required"));
  return std::make_unique<GameHostLifecycle>(std::move(options));
}

// ---- owner, authority and facts

Result<LifecycleOwner> GameHostLifecycle::lifecycleOwner(const Context& ctx, const std::string& callerSID) {
  // Held until the return, also across view(), so the foreground user and control profile cannot
  // change between the checks. This follows the lock order of state actor first, then runtime.
  StateActorReadLock lock(*options_.state);
  if (!options_.identities || callerSID.empty() || !encoding::EqualFoldASCII(callerSID, lock.ForegroundSID()) ||
      lock.ControlProfileID().empty()) {
    return Fail(ErrIdentityAuthorization);
  }
  Result<DeviceIdentity> profile = options_.identities->OwnedProfile(ctx, callerSID, lock.ControlProfileID());
  if (!profile) return Fail(Join(ErrIdentityAuthorization, profile.error()));
  // Must come before view(), which dereferences the runtime pointer.
  if (!options_.runtime) return Fail(ErrIdentityAuthorization);
  const gamehost::NodeIdentity identity = view().identity;
  // An unclaimed host has no owner to compare with, so the foreground user's control profile is
  // accepted. The empty host ID makes the later steps skip the host's snapshots.
  if (identity.BindingState == gamehost::NodeUnclaimed) return LifecycleOwner{profile->ProfileID, ""};
  // A bound host needs both the profile and the account to match. A binding state other than these
  // two is refused below.
  if (identity.BindingState == gamehost::NodeBound && identity.OwnerProfileID == profile->ProfileID &&
      identity.OwnerAccountID == profile->AccountID) {
    return LifecycleOwner{profile->ProfileID, identity.HostID};
  }
  return Fail(ErrIdentityAuthorization);
}

// Hashes only the node identity and the desired snapshot, not the actual states. The drain can
// therefore compare it between stops, while its own stops change the actual states and with them
// the facts digest.
Result<Digest32> GameHostLifecycle::lifecycleAuthority(const Context& ctx, const std::string& hostID) {
  LifecycleRuntimeView v = view();
  if (!v.journal) return Fail(gamehost::ErrJournalUnavailable);
  std::optional<gamehost::DesiredSnapshot> desired;
  if (!hostID.empty()) {
    Result<gamehost::CurrentSnapshotPair> pair = gamehost::guardSnapshots(*v.journal, ctx, hostID);
    if (pair) {
      // If the host has no record, desired stays empty and is hashed as "none"; other read errors
      // end the call.
      desired = pair->first;
    } else if (!Is(pair.error(), gamehost::ErrRecordNotFound)) {
      return Fail(pair.error());
    }
  }
  digestWriter w;
  w.identity(v.identity);
  QB_CHECK(w.desired(desired));
  return w.Final();
}

Result<LifecycleFacts> GameHostLifecycle::lifecycleFacts(const Context& ctx, ipc::GameHostImpactReason reason,
                                                         const std::string& targetRoomID,
                                                         const std::string& hostID) {
  // The runtime's identity, layout and jobs, read once under its mutex.
  const LifecycleRuntimeView v = view();
  if (!v.journal) return Fail(gamehost::ErrJournalUnavailable);
  gamehost::Journal& journal = *v.journal;
  // A set drops repeated codes and keeps them sorted, so the same findings give the same blocker
  // list and the same digest.
  std::set<std::string, std::less<>> blockers;

  std::optional<gamehost::DesiredSnapshot> desired;
  std::optional<gamehost::ActualSnapshot> actual;
  if (!hostID.empty()) {
    Result<gamehost::CurrentSnapshotPair> pair = gamehost::guardSnapshots(journal, ctx, hostID);
    if (pair) {
      desired = pair->first;
      actual = pair->second;
      if (!actual) blockers.emplace(kBlockerStateUnknown);
    } else if (!Is(pair.error(), gamehost::ErrRecordNotFound)) {
      // A read error becomes a blocker here, where lifecycleAuthority would return it as an error.
      blockers.emplace(kBlockerStateUnknown);
    }
  }

  std::vector<gamehost::runtime::RuntimeState> records =
      QB_TRY(gamehost::runtime::JournalStateStore(journal).RuntimeStates(ctx));

  if (v.storageRootJobRunning || v.exportJobRunning) blockers.emplace(kBlockerBusy);

  ipc::GameHostImpact impact;
  std::vector<std::string> inventoryLines;
  Result<ManagedDataInventory> inventory = lifecycleManagedSummary(ctx, v.layout.get(), &journal, v.repositories);
  if (inventory) {
    impact.ManagedData = inventory->Summary;
    inventoryLines = std::move(inventory->Lines);
  } else {
    // A failed inventory does not fail the preflight: the impact goes out without a summary, but
    // the blocker keeps it from being drained.
    blockers.emplace(kBlockerManagedDataUnknown);
  }

  std::optional<gamehost::DesktopRepositorySelection> selection;
  if (Result<gamehost::DesktopRepositorySelection> s = gamehost::DesktopRepository(journal, ctx); s) {
    selection = *s;
  } else if (!Is(s.error(), gamehost::ErrRecordNotFound)) {
    return Fail(s.error());
  }

  // Managed data matters for an unbind only. Either a non-zero count of blocking items or an
  // authorised repository selection is enough to block.
  if (reason == ipc::ImpactUnbind &&
      ((impact.ManagedData && impact.ManagedData->BlockingItemCount != 0) ||
       (selection && selection->State == "AUTHORIZED"))) {
    blockers.emplace(kBlockerManagedDataNotEmpty);
  }

  std::vector<gamehost::JournalRecord> commands = QB_TRY(gamehost::ActiveCommandRecords(journal, ctx, hostID));
  std::vector<gamehost::OccurrenceJournalEntry> occurrences = QB_TRY(gamehost::ListOccurrenceJournal(&journal, ctx));
  if (!commands.empty()) blockers.emplace(kBlockerBusy);
  for (const auto& o : occurrences) {
    if (o.State == "RUNNING" || o.State == "AWAITING_CONFIRMATION") blockers.emplace(kBlockerBusy);
  }

  // Returns null if the runtime store has no record of the instance; the pointer is valid as long
  // as records is not changed.
  auto recordOf = [&](std::string_view instance) -> const gamehost::runtime::RuntimeState* {
    for (const auto& r : records) {
      if (r.InstanceID == instance) return &r;
    }
    return nullptr;
  };
  std::set<std::string, std::less<>> impactedIDs;
  if (actual) {
    for (const gamehost::ActualInstance& instance : actual->Instances) {
      if (instance.State == gamehost::ActualStopped || instance.State == gamehost::ActualDeleted) continue;
      // A failed instance counts as impacted only while its runtime record still has a process.
      // Without one there is nothing to stop.
      if (instance.State == gamehost::ActualFailed) {
        const auto* r = recordOf(instance.InstanceID);
        if (!r || !r->Process) continue;
      }
      // The instance is blocked and still listed, so the user sees which one has the unclear
      // state.
      if (instance.State == gamehost::ActualUnknown) blockers.emplace(kBlockerStateUnknown);
      impact.Instances.push_back(ipc::ImpactedGameInstance{.InstanceID = instance.InstanceID,
                                                           .Name = instance.InstanceID,
                                                           .HostDisplayName = hostID,
                                                           .ActualState = std::string(actualStateName(instance.State)),
                                                           .Effect = "STOP_LOCAL"});
      impactedIDs.insert(instance.InstanceID);
    }
  }
  // Finds processes that the actual snapshot does not account for. If it says STOPPED but the
  // record still has a process, the instance was skipped above, and the impact is blocked instead
  // of leaving that process out unnoticed.
  for (const auto& r : records) {
    if (r.Process && !impactedIDs.contains(r.InstanceID)) blockers.emplace(kBlockerStateUnknown);
  }
  // Runtime records without a host ID cannot be matched to a host's snapshot, so they block.
  if (hostID.empty() && !records.empty()) blockers.emplace(kBlockerStateUnknown);

  // Sorting before the cut makes the shortened list the same whatever order the snapshot had. The
  // drain later stops the instances in this order.
  std::sort(impact.Instances.begin(), impact.Instances.end(),
            [](const auto& a, const auto& b) { return a.InstanceID < b.InstanceID; });
  // With 51 instances, 50 are shown and the blocker is set. CanProceed is then false, so a
  // shortened list cannot reach the drain.
  if (impact.Instances.size() > kMaximumImpactedInstances) {
    impact.Instances.resize(kMaximumImpactedInstances);
    blockers.emplace(kBlockerImpactTooLarge);
  }

  if (reason == ipc::ImpactRoomSwitch) {
    Result<ipc::NetworkStateResponse> network =
        options_.state->CurrentNetworkState(ctx, options_.state->ForegroundSID());
    if (!network) {
      blockers.emplace(kBlockerStateUnknown);
    } else if (network->ActiveRoomID == targetRoomID) {
      // A switch to the room that is already active stops nothing. Blockers found so far stay, so
      // the answer can have no instances and still refuse to proceed.
      impact.Instances.clear();
    }
  }
  // Read for every reason, not just a room switch, because the active room goes into the digest:
  // changing rooms between preflight and drain makes the snapshot stale.
  std::string activeRoomID;
  if (Result<ipc::NetworkStateResponse> network =
          options_.state->CurrentNetworkState(ctx, options_.state->ForegroundSID());
      network) {
    activeRoomID = network->ActiveRoomID;
  } else {
    blockers.emplace(kBlockerStateUnknown);
  }

  impact.Blockers.assign(blockers.begin(), blockers.end());
  // Sorted so that the digest depends on the inventory's content and not on the order in which it
  // was listed.
  std::sort(inventoryLines.begin(), inventoryLines.end());
  // Must follow the last place that adds a blocker.
  impact.CanProceed = impact.Blockers.empty();

  // The drain job runs this function again and compares the digests, so fields and order must be
  // the same for the same facts. Intent, revision and times are added after this and stay out;
  // they would make every comparison fail.
  digestWriter w;
  w.identity(v.identity);
  QB_CHECK(w.desired(desired));
  QB_CHECK(w.actual(actual));
  QB_CHECK(writeRuntimeStates(w, records));
  w.number(inventoryLines.size());
  for (const std::string& line : inventoryLines) w.field(line);
  writeSelection(w, selection);
  QB_CHECK(writeCommands(w, commands));
  writeOccurrences(w, occurrences);
  w.number(reason);
  w.field(targetRoomID);
  w.number(impact.Blockers.size());
  for (const std::string& b : impact.Blockers) w.field(b);
  w.field(activeRoomID);
  return LifecycleFacts{.impact = std::move(impact), .digest = w.Final()};
}

// ---- operation 20

ipc::Envelope GameHostLifecycle::HandlePreflight(const Context& ctx, const std::string& callerSID,
                                                 const ipc::Envelope& request) {
  const std::string correlation = encoding::HexEncode(request.CorrelationID);
  // Logs the stage and the underlying error, then hands the answer back unchanged. The error text
  // goes to the log and not into the answer.
  auto refuse = [&](std::string_view stage, const Error& err, ipc::Envelope answer) {
    options_.logger.Warn("本机游戏主机影响预检未完成",
                         {{"event_name", "local_host_impact_preflight"},
                          {"stage", std::string(stage)},
                          {"error_code", answer.Error ? answer.Error->Code : std::string()},
                          {"error", err ? err.Message() : std::string()},
                          {"correlation_id", correlation}});
    return answer;
  };
  Result<ipc::PreflightGameHostImpactRequest> decoded = ipc::UnmarshalPreflightGameHostImpactRequest(request.Payload);
  if (!decoded) return refuse("decode", decoded.error(), requestInvalid("GAME_HOST_IMPACT_INVALID"));
  if (!options_.runtime) return refuse("runtime", {}, operationNotReady());
  Result<LifecycleOwner> owner = lifecycleOwner(ctx, callerSID);
  if (!owner) return refuse("owner", owner.error(), notAuthorized());

  // Held while the facts are read, so a drain cannot start between reading them and storing the
  // snapshot.
  sync::MutexLock lock(drain_.mutex);
  // The signal is present from the start of a job until runJob clears it.
  if (drain_.done) return refuse("drain_running", {}, drainBusy());
  Result<Digest32> authority = lifecycleAuthority(ctx, owner->hostID);
  if (!authority) return refuse("authority", authority.error(), preflightFailed());
  Result<LifecycleFacts> facts = lifecycleFacts(ctx, decoded->Reason, decoded->TargetRoomID, owner->hostID);
  if (!facts) return refuse("facts", facts.error(), preflightFailed());
  // Reading the facts takes time in which the session or the binding may change. Without this
  // second look the snapshot could be stored for someone who is no longer the owner.
  Result<LifecycleOwner> again = lifecycleOwner(ctx, callerSID);
  if (!again || *again != *owner) return refuse("owner_changed", again ? Error{} : again.error(), notAuthorized());

  ipc::GameHostImpact impact = std::move(facts->impact);
  Result<std::uint64_t> revision = randomRevision(random_);
  if (!revision) return refuse("random", revision.error(), preflightFailed());
  Result<std::string> intent = randomOpaqueIdentifier(random_);
  if (!intent) return refuse("random", intent.error(), preflightFailed());
  impact.Revision = *revision;
  impact.IntentID = *intent;
  impact.ObservedAtUnixMS = UnixMilli(clock_.Now());
  // An impact observed at 1000000 ms expires at 1120000 ms; a drain in exactly that millisecond is
  // already refused.
  impact.ExpiresAtUnixMS = impact.ObservedAtUnixMS + kLifecycleSnapshotLifetimeMilliseconds;

  // Replaces the former snapshot, so only the latest preflight can be drained and an older
  // revision is answered as stale.
  drain_.snapshot = std::make_shared<lifecycleSnapshot>(lifecycleSnapshot{.sid = upper(callerSID),
                                                                         .profile = owner->profileID,
                                                                         .hostID = owner->hostID,
                                                                         .request = *decoded,
                                                                         .impact = impact,
                                                                         .authority = *authority,
                                                                         .digest = facts->digest});
  ipc::Envelope response;
  response.Status = ipc::StatusOK;
  response.PayloadField = ipc::responsePayloadField(ipc::OperationPreflightGameHostImpact);
  response.Payload = ipc::MarshalGameHostImpact(impact);
  return response;
}

// ---- operation 21

ipc::Envelope GameHostLifecycle::HandleDrain(const Context& ctx, const std::string& callerSID,
                                             const ipc::Envelope& request) {
  const std::string correlation = encoding::HexEncode(request.CorrelationID);
  auto refuse = [&](std::string_view stage, const Error& err, ipc::Envelope answer) {
    options_.logger.Warn("本机游戏主机排空未受理",
                         {{"event_name", "local_host_drain"},
                          {"stage", std::string(stage)},
                          {"error_code", answer.Error ? answer.Error->Code : std::string()},
                          {"error", err ? err.Message() : std::string()},
                          {"correlation_id", correlation}});
    return answer;
  };
  Result<ipc::DrainGameHostInstancesRequest> decoded = ipc::UnmarshalDrainGameHostInstancesRequest(request.Payload);
  // The operation ID must have the 16 bytes of a UUID because it becomes the job's ID below.
  if (!decoded || request.ClientOperationID.size() != 16) {
    return refuse("decode", decoded ? Error{} : decoded.error(), requestInvalid("GAME_HOST_DRAIN_INVALID"));
  }
  // Refused before the snapshot is looked at. This and the refusals below leave it in place, so a
  // corrected request can still use it until it expires.
  if (!decoded->Confirmed) {
    return refuse("confirmation", {},
                  errorEnvelope(ipc::ErrorConflict, "GAME_HOST_CONFIRMATION_REQUIRED", "error.conflict", false));
  }
  if (!options_.runtime) return refuse("runtime", {}, operationNotReady());
  Result<LifecycleOwner> owner = lifecycleOwner(ctx, callerSID);
  if (!owner) return refuse("owner", owner.error(), notAuthorized());

  sync::MutexLock lock(drain_.mutex);
  if (drain_.done) return refuse("drain_running", {}, drainBusy());
  const std::shared_ptr<lifecycleSnapshot> snapshot = drain_.snapshot;
  // The snapshot must belong to this caller, profile and host, carry the same reason and revision,
  // be unexpired and have no blockers.
  if (!snapshot || snapshot->sid != upper(callerSID) || snapshot->profile != owner->profileID ||
      snapshot->hostID != owner->hostID || snapshot->request.Reason != decoded->Reason ||
      snapshot->impact.Revision != decoded->ImpactRevision ||
      UnixMilli(clock_.Now()) >= snapshot->impact.ExpiresAtUnixMS || !snapshot->impact.CanProceed) {
    return refuse("snapshot", {}, impactStale());
  }
  Result<uuid::UUID> id = uuid::UUID::FromBytes(request.ClientOperationID);
  if (!id) return refuse("decode", id.error(), requestInvalid("GAME_HOST_DRAIN_INVALID"));
  const LifecycleRuntimeView v = view();
  if (!v.started || !v.controlReady || !v.journal) return refuse("runtime", {}, operationNotReady());

  // Derived from the runtime's run context and not from the request's, so the job goes on after
  // this answer and ends when the runtime's context does.
  auto [jobCtx, cancel] = WithCancel(v.runContext);
  job j{.callerSID = callerSID,
        .owner = *owner,
        .consumed = *snapshot,
        .id = id->String(),
        .correlationID = request.CorrelationID,
        .ctx = jobCtx,
        .cancel = cancel,
        .done = sync::Signal()};
  // Set before the thread starts and under the mutex that runJob needs to clear it, so even a job
  // that ends at once cannot have its cleanup overwritten.
  drain_.done = j.done;
  drain_.cancel = cancel;
  drain_.cancelSet = true;
  // Makes the confirmation good for one job: a second drain with the same revision is stale, even
  // if this job fails.
  drain_.snapshot.reset();
  // The lambda owns a copy of the job, since j ends with this call.
  jobs_.Go([this, j] { runJob(j); });

  ipc::Envelope response;
  response.Status = ipc::StatusAccepted;
  response.PayloadField = ipc::JobResponsePayloadField;
  response.Payload = ipc::MarshalJobResponse(j.id, kJobRunning);
  return response;
}

void GameHostLifecycle::runJob(const job& j) {
  Error err;
  if (!j.owner.hostID.empty()) {
    // The host's commands are shut out first, then the desktop lifecycle mutex is taken, and both
    // are held for the whole work.
    err = options_.runtime->WithHostMaintenance(j.ctx, j.owner.hostID, [&](const Context& hostCtx) {
      return options_.runtime->WithDesktopDrain(hostCtx, [&](const Context& c) { return drainWork(c, j); });
    });
  } else {
    // Without a host there is nothing to lock, so the ended context that the two wrappers would
    // catch is checked here. The impact has no instances in this case, and drainWork only repeats
    // its checks.
    err = j.ctx.Err() ? Cause(j.ctx) : drainWork(j.ctx, j);
  }
  std::string_view state = kJobSucceeded;
  std::string_view code;
  if (err) {
    state = kJobFailed;
    // Changed facts, a changed authority and expiry are reported as stale. Cancellation, a changed
    // owner and a failed stop get the general code.
    code = Is(err, ErrStaleRevision) ? "GAME_HOST_IMPACT_STALE" : "GAME_HOST_DRAIN_FAILED";
    options_.logger.Warn("本机游戏主机排空失败", {{"event_name", "local_host_drain"},
                                                 {"stage", "work"},
                                                 {"error_code", std::string(code)},
                                                 {"error", err.Message()},
                                                 {"job_id", j.id},
                                                 {"correlation_id", encoding::HexEncode(j.correlationID)}});
  }
  // Sent before the signal closes, so whoever waits in Drain returns after the final event was
  // handled. Failure also reports 100, so the state and not the progress tells the outcome.
  publishDrainProgress(j, state, 100, code);
  {
    // Clearing the fields and closing the signal under one lock means that a waiter who wakes up
    // and takes the mutex finds no trace of this job, and a new drain may begin.
    sync::MutexLock lock(drain_.mutex);
    drain_.done.reset();
    drain_.cancel = CancelFunc();
    drain_.cancelSet = false;
    sync::Signal done = j.done;  // copies share the signal
    done.Close();
  }
  j.cancel();
}

Error GameHostLifecycle::drainWork(const Context& ctx, const job& j) {
  auto ownerStill = [&]() -> Error {
    Result<LifecycleOwner> owner = lifecycleOwner(ctx, j.callerSID);
    if (!owner || *owner != j.owner) return ErrIdentityAuthorization;
    return {};
  };
  auto authorityStill = [&]() -> Error {
    Digest32 authority = QB_TRY(lifecycleAuthority(ctx, j.owner.hostID));
    if (authority != j.consumed.authority) return ErrStaleRevision;
    return {};
  };
  QB_CHECK(ownerStill());
  LifecycleFacts facts = QB_TRY(lifecycleFacts(ctx, j.consumed.request.Reason, j.consumed.request.TargetRoomID,
                                               j.owner.hostID));
  // The full digest is compared once, before the first stop, because the stops themselves change
  // the facts in it.
  if (!facts.impact.CanProceed || facts.digest != j.consumed.digest) {
    return Wrap(ErrStaleRevision, "%w: game host facts changed since the preflight");
  }
  // Checked again because waiting for the host's locks may have used up the remaining time. Once
  // the stops begin, expiry no longer ends the job.
  if (UnixMilli(clock_.Now()) >= j.consumed.impact.ExpiresAtUnixMS) {
    return Wrap(ErrStaleRevision, "%w: game host impact expired");
  }
  QB_CHECK(authorityStill());
  // Works from the list the user confirmed; the matching digest shows that the facts behind it are
  // unchanged.
  const std::vector<ipc::ImpactedGameInstance>& instances = j.consumed.impact.Instances;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    QB_CHECK(authorityStill());
    QB_CHECK(ownerStill());
    // Progress counts the instances already done: with three it reports 0, 33 and 66, and runJob
    // adds the 100. An empty list skips the loop and so the division.
    publishDrainProgress(j, kJobRunning, static_cast<std::uint32_t>(i * 100 / instances.size()), "");
    // A failure ends the job here; instances stopped before it are not started again.
    QB_CHECK(options_.runtime->DrainDesktopInstance(ctx, j.owner.hostID, instances[i].InstanceID));
  }
  // Catches a change of authority during the last stop, which no further pass of the loop would
  // notice.
  return authorityStill();
}

void GameHostLifecycle::publishDrainProgress(const job& j, std::string_view state, std::uint32_t progress,
                                             std::string_view code) {
  RoomEventPublisher* publisher = nullptr;
  {
    // The lock covers only the checks and the fetching of the publisher, and is released before
    // publishing. If another user or profile has taken over, the event is dropped and the job goes
    // on.
    StateActorReadLock lock(*options_.state);
    if (!encoding::EqualFoldASCII(lock.ForegroundSID(), j.callerSID) || lock.ControlProfileID() != j.owner.profileID) {
      return;
    }
    publisher = lock.EventPublisher();
  }
  if (!publisher) return;
  publisher->PublishRoomEvent(ipc::QueuedEvent{
      .Type = ipc::EventGameHostProgress,
      .ResourceID = j.id,
      .CorrelationID = j.correlationID,
      .Sequence = 0,
      .Payload = ipc::MarshalGameHostProgress(ipc::GameHostProgress{
          .JobID = j.id, .State = std::string(state), .Progress = progress, .ErrorCode = std::string(code)})});
}

bool GameHostLifecycle::DrainRunning() {
  sync::MutexLock lock(drain_.mutex);
  return drain_.cancelSet;
}

Error GameHostLifecycle::Drain(const Context& ctx) {
  std::optional<sync::Signal> done;
  {
    sync::MutexLock lock(drain_.mutex);
    // Cancelling only asks the job to end; its state stays set until runJob clears it.
    if (drain_.cancelSet) drain_.cancel();
    // Copies the signal so that the wait happens without the mutex, which the job needs in order
    // to close it.
    done = drain_.done;
  }
  if (!done) return {};
  bool finished = false;
  chan::Select(sync::SignalCase(*done, [&] { finished = true; }), sync::SignalCase(ctx.Done()));
  // If ctx ends first, the job may still be running, so an error here does not mean that it has
  // stopped.
  if (!finished) return Wrap(Cause(ctx), "wait for the game host drain job: %w");
  return {};
}

}  // namespace qb::desktop::service
