/*
 * Keeps a relay admission per peer in step with what the peers need: it obtains, polls, renews and
 * releases admissions through the device API and publishes a per-peer state for the host to show.
 * Update starts a runtime for a profile and snapshot or refreshes the running one, and a
 * self-rearming tick then drives it. A tick feeds measurements to the peers' fallback machines,
 * sends at most one command, applies the answer and arms the next tick. State is guarded by
 * mutex_, which tick drops around host and client calls, so it must check afterwards that its
 * runtime is still current. Stopping releases held admissions on a background thread.
 */
#include "desktop/service/relay/relay_admission_runtime.h"

#include <algorithm>
#include <array>
#include <random>

#include "desktop/service/device/device_api_client.h"
#include "desktop/service/device/device_identity.h"

namespace qb::desktop::service {

namespace tt = qb::tunneltransport;

namespace {

// Indexed by the number of earlier failures in a row; counts past the end use the last entry.
constexpr std::array<Duration, 4> kBackoff = {std::chrono::seconds(5), std::chrono::seconds(10),
                                              std::chrono::seconds(20), std::chrono::seconds(30)};
constexpr Duration kBackoffCap = std::chrono::seconds(30);
constexpr Duration kFirstTick = std::chrono::seconds(1);
constexpr Duration kTickMin = std::chrono::milliseconds(100);
constexpr Duration kTickMax = std::chrono::seconds(2);

bool isZero(Time t) { return t == Time{}; }

// Decides what has to be released on stop or once a direct path holds. A preparing admission
// counts as well as an active one, since it already has an ID at the device API.
bool holdsAdmission(const relayAdmissionStatus& s) {
  return !s.AdmissionID.empty() && (s.State == kAdmissionActive || s.State == kAdmissionPreparing);
}

// HTTP 409: the command disagrees with the state at the API, so sending the same one again is
// pointless and it is dropped instead.
bool conflict(const Error& err) {
  const auto* failure = As<deviceAPIResponseError>(err);
  return failure != nullptr && failure->statusCode == 409;
}

Duration clampDuration(Duration d, Duration lo, Duration hi) { return std::min(hi, std::max(lo, d)); }

}  // namespace

// Maps a failed call to the reason stored in the peer state. The upgrade code is tested before the
// status, so a 403 carrying CLIENT_UPGRADE_REQUIRED reports the upgrade and not ROOM_UNAUTHORIZED.
// Anything else, including a 409, a 500 or an error that is not an API response, becomes the
// control-unavailable reason, which finishCommandLocked also uses to mark the peer as degraded.
std::string relayHTTPReason(const Error& err) {
  const auto* failure = As<deviceAPIResponseError>(err);
  if (failure != nullptr) {
    if (failure->code == "CLIENT_UPGRADE_REQUIRED") return "CLIENT_UPGRADE_REQUIRED";
    if (failure->statusCode == 401 || failure->statusCode == 403 || failure->statusCode == 404) {
      return "ROOM_UNAUTHORIZED";
    }
  }
  return std::string(tt::kFallbackControlUnavailable);
}

// Per-peer state, guarded by mutex_. The attempt ID ties answers and notices to the current try: a
// result for an older attempt is ignored.
struct RelayAdmissionRuntime::peer {
  relayPeerIdentity identity;
  tt::PeerFallback machine;
  std::string attempt;
  bool candidates = false;
  relayAdmissionStatus status;
  // Earliest time the next command for this peer may go out; the zero value means at once.
  Time nextAction{};
  std::uint32_t failures = 0;
  // The command last handed out and not yet settled. It is kept after most failures so that the
  // retry carries the same idempotency key.
  std::optional<command> pending;
  bool releaseRequested = false;
  bool forceGet = false;
  // Set when the last command failed with the control-unavailable reason. It makes the machine see
  // control as unusable, yet also keeps the peer eligible for commands, so retries go on until an
  // answer arrives or a path is observed.
  bool httpControlDegraded = false;
};

// One run for a profile, session and set of peers. It is held by shared_ptr because a tick may
// still be using it after stopLocked has detached it from current_.
struct RelayAdmissionRuntime::runtime {
  std::string profileID;
  SignedNetworkSnapshot snapshot;
  std::uint64_t generation = 0;
  Context ctx;
  CancelFunc cancel;
  std::function<void()> stop;
  std::vector<peer> peers;
  ipc::RelayPolicyNetworkState projection;
  Time measuredAt{};
  // Index of the peer looked at first when the next command is chosen.
  std::size_t cursor = 0;
};

RelayAdmissionRuntime::RelayAdmissionRuntime(relayAdmissionClient* client, relayRuntimeHost& host,
                                             relayScheduleFunc schedule, sameAuthorizationFunc sameAuthorization,
                                             const Clock& clock, log::Logger logger,
                                             RelayAdmissionRuntimeOptions options)
    : client_(client),
      host_(host),
      schedule_(std::move(schedule)),
      sameAuthorization_(std::move(sameAuthorization)),
      clock_(clock),
      logger_(std::move(logger)),
      options_(std::move(options)) {
  // Without this, a Close before the first clean-up would wait until its context ended.
  cleanupDone_.Close();  // no clean-up runs yet
  std::tie(requests_, cancelRequests_) = WithCancel(Background());
  if (!options_.uniform) {
    // The engine sits behind a shared_ptr so that the lambda stays copyable, as std::function
    // requires, and copies draw from one sequence.
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    options_.uniform = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
  if (!options_.newUUID) {
    options_.newUUID = [] {
      auto id = randomUUID();
      // Failure to make an ID is reported as an empty string, which nextCommandLocked treats as a
      // reason to send nothing.
      return id ? *id : std::string();
    };
  }
}

RelayAdmissionRuntime::~RelayAdmissionRuntime() {
  // An already cancelled context means Close does not wait for the clean-up to finish: it cancels
  // it and joins the thread.
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  Close(ended);
}

// Stops the runtime, ends requests in flight and gives the final releases until ctx ends to go
// out. The clean-up context does not derive from requests_, so cancelling that leaves the releases
// running.
void RelayAdmissionRuntime::Close(const Context& ctx) {
  sync::Signal done;
  {
    sync::MutexLock lock(mutex_);
    closed_ = true;
    stopLocked();
    cancelRequests_();
    done = cleanupDone_;
  }
  // Waiting must happen without mutex_, because the clean-up thread takes it before it closes the
  // signal.
  chan::Select(sync::SignalCase(done), DoneCase(ctx));
  std::thread cleanup;
  {
    sync::MutexLock lock(mutex_);
    cleanupCancel_();
    cleanup = std::move(cleanupThread_);
  }
  // Joined outside the lock for the same reason: the thread needs mutex_ to finish.
  if (cleanup.joinable()) cleanup.join();
}

// Takes only projectionMutex_, so readers are not held up by work under mutex_. Empty while no
// runtime is running.
std::optional<relayProjectionRecord> RelayAdmissionRuntime::Projection() const {
  sync::MutexLock lock(projectionMutex_);
  return projection_;
}

std::uint64_t RelayAdmissionRuntime::Generation() const {
  sync::MutexLock lock(mutex_);
  return current_ ? current_->generation : 0;
}

// Compares the pointer as well as the context, so a runtime that was replaced while a caller had
// the lock released is rejected.
bool RelayAdmissionRuntime::currentLocked(const std::shared_ptr<runtime>& rt) const {
  return rt && current_ == rt && !rt->ctx.Err() && !closed_;
}

std::string RelayAdmissionRuntime::newUUIDLocked() { return options_.newUUID(); }

// Adds up to 20% jitter so that retries spread out, then applies the cap. With failures = 0 the
// wait is 5 to 6 s, with 2 it is 20 to 24 s, and from 3 on it is exactly 30 s because the cap
// swallows the jitter.
Duration RelayAdmissionRuntime::backoffLocked(std::uint32_t failures) {
  const Duration base = kBackoff[std::min<std::size_t>(failures, kBackoff.size() - 1)];
  const auto jittered = std::chrono::duration_cast<Duration>(base * (1.0 + 0.2 * options_.uniform()));
  return std::min(kBackoffCap, jittered);
}

// Returns whether the published state changed. Input it cannot run with, such as another schema
// version, also stops a runtime that is already going.
bool RelayAdmissionRuntime::Update(std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  sync::MutexLock lock(mutex_);
  if (snapshot.SchemaVersion != 2 || client_ == nullptr || closed_ || !schedule_ || !sameAuthorization_) {
    if (snapshot.SchemaVersion == 2 && client_ != nullptr && !closed_) {
      logger_.Error("relay admission runtime is missing its scheduler or authorisation rule");
    }
    stopLocked();
    return false;
  }
  if (current_ && current_->profileID == profileID && sameAuthorization_(current_->snapshot, snapshot) &&
      current_->snapshot.SessionGeneration == snapshot.SessionGeneration) {
    // Same peers, same session: attempts, statuses and the timer carry on.
    current_->snapshot = snapshot;
    absorbSnapshotLocked(*current_);
    return publishLocked(*current_);
  }

  // The old runtime is stopped first, so its releases are queued with its own snapshot and attempt
  // IDs before the generation moves on.
  stopLocked();
  ++generation_;
  auto rt = std::make_shared<runtime>();
  rt->profileID = std::string(profileID);
  rt->snapshot = snapshot;
  rt->generation = generation_;
  std::tie(rt->ctx, rt->cancel) = WithCancel(Background());
  const Time now = clock_.Now();
  auto add = [&](std::string_view kind, const std::string& id) REQUIRES(mutex_) {
    peer p;
    p.identity = {.Kind = std::string(kind), .ID = id};
    p.machine = tt::NewPeerFallback(now);
    p.attempt = newUUIDLocked();
    rt->peers.push_back(std::move(p));
  };
  for (const auto& p : snapshot.Peers) add(kRelayPeerDevice, p.DeviceID);
  for (const auto& h : snapshot.GameHosts) add(kRelayPeerGameHost, h.HostID);
  // A fixed order by kind and ID keeps the published list independent of the order in the
  // snapshot; publishLocked compares peers by index.
  std::sort(rt->peers.begin(), rt->peers.end(), [](const peer& a, const peer& b) {
    return a.identity.Kind + "/" + a.identity.ID < b.identity.Kind + "/" + b.identity.ID;
  });
  rt->projection = ipc::RelayPolicyNetworkState{
      .RoomID = snapshot.RoomID, .RuntimeGeneration = rt->generation, .StateRevision = 1};
  current_ = rt;
  absorbSnapshotLocked(*rt);
  const bool changed = publishLocked(*rt);
  armTickLocked(*rt, kFirstTick);
  return changed;
}

// Merges the admissions listed in the snapshot into the peers. For the admission already known, an
// older resource version is skipped, so a late snapshot cannot undo a newer answer.
void RelayAdmissionRuntime::absorbSnapshotLocked(runtime& rt) {
  const Time now = clock_.Now();
  for (auto& p : rt.peers) {
    for (const auto& a : rt.snapshot.PeerAdmissions) {
      if (a.PeerKind != p.identity.Kind || a.PeerID != p.identity.ID) continue;
      if (a.AdmissionID == p.status.AdmissionID) {
        if (a.ResourceVersion < p.status.ResourceVersion) continue;
      } else {
        // An admission with another ID is adopted only while it is live. The peer then takes over
        // its attempt ID and drops the pending command, which was built for the previous attempt.
        if (a.State != kAdmissionActive && a.State != kAdmissionPreparing) continue;
        p.attempt = a.AttemptID;
        p.pending.reset();
        p.httpControlDegraded = false;
        ++p.machine.Revision;
      }
      p.status = relayAdmissionStatus{
          .AdmissionID = a.AdmissionID,
          .RoomID = rt.snapshot.RoomID,
          .AttemptID = p.attempt,
          .Peer = p.identity,
          .State = a.State,
          .Reason = a.Reason.empty() ? std::nullopt : std::optional<std::string>(a.Reason),
          .ScheduleEpoch = a.ScheduleEpoch,
          .RelayID = a.RelayID.empty() ? std::nullopt : std::optional<std::string>(a.RelayID),
          .ExpiresAt = a.ExpiresAt ? std::optional<Time>(FromUnixMilli(SnapshotUnixMilli(*a.ExpiresAt))) : std::nullopt,
          .ResourceVersion = a.ResourceVersion,
          .PolicyRevision = a.PolicyRevision};
      if (a.State == kAdmissionActive && a.ExpiresAt) {
        // The snapshot's instants span the signed milliseconds, past what a
        // Time holds: each is read within its years, and the span saturates.
        const Duration left = SaturatingSub(FromUnixMilli(SnapshotUnixMilli(*a.ExpiresAt)),
                                            FromUnixMilli(SnapshotUnixMilli(rt.snapshot.policyTime(now))));
        // Renew at half the remaining life, within 1 to 30 s: 40 s left gives 20 s, 90 s left
        // gives 30 s. The next action is only ever brought forward here, never put off.
        const Time renewal = now + clampDuration(left / 2, std::chrono::seconds(1), std::chrono::seconds(30));
        if (isZero(p.nextAction) || p.nextAction > renewal) p.nextAction = renewal;
      }
    }
  }
}

// Rebuilds the projection and raises its revision only when something other than that revision
// differs. Callers use the result to decide whether the host needs a refresh.
bool RelayAdmissionRuntime::publishLocked(runtime& rt) {
  ipc::RelayPolicyNetworkState next{.RoomID = rt.snapshot.RoomID,
                                    .RuntimeGeneration = rt.generation,
                                    .StateRevision = rt.projection.StateRevision};
  std::size_t reached = 0;
  for (const auto& p : rt.peers) {
    next.Peers.push_back(ipc::PeerRelayState{.PeerKind = p.identity.Kind,
                                             .PeerID = p.identity.ID,
                                             .AttemptID = p.attempt,
                                             .State = p.machine.State,
                                             .Reason = p.machine.Reason,
                                             .StateRevision = p.machine.Revision,
                                             .DirectAttemptCompleted = p.machine.DirectAttemptCompleted});
    reached += p.machine.State == tt::kFallbackDirect || p.machine.State == tt::kFallbackRelay;
  }
  // True only for a mix: with three peers, one or two reached gives true, none or all three gives
  // false.
  next.PartiallyAvailable = reached > 0 && reached < rt.peers.size();
  auto samePeers = [](const ipc::RelayPolicyNetworkState& a, const ipc::RelayPolicyNetworkState& b) {
    if (a.RoomID != b.RoomID || a.RuntimeGeneration != b.RuntimeGeneration ||
        a.PartiallyAvailable != b.PartiallyAvailable || a.Peers.size() != b.Peers.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.Peers.size(); ++i) {
      const auto& x = a.Peers[i];
      const auto& y = b.Peers[i];
      if (x.PeerKind != y.PeerKind || x.PeerID != y.PeerID || x.AttemptID != y.AttemptID || x.State != y.State ||
          x.Reason != y.Reason || x.StateRevision != y.StateRevision ||
          x.DirectAttemptCompleted != y.DirectAttemptCompleted) {
        return false;
      }
    }
    return true;
  };
  const bool changed = !samePeers(next, rt.projection);
  if (changed) {
    next.StateRevision = rt.projection.StateRevision + 1;
    rt.projection = next;
  }
  // The record is replaced even when the state is unchanged, so that its config version follows
  // the snapshot. Lock order is mutex_ first, then projectionMutex_.
  sync::MutexLock lock(projectionMutex_);
  projection_ = relayProjectionRecord{
      .profileID = rt.profileID, .configVersion = rt.snapshot.ConfigVersion, .state = rt.projection};
  return changed;
}

void RelayAdmissionRuntime::Stop() {
  sync::MutexLock lock(mutex_);
  stopLocked();
}

// Detaches the runtime before cancelling it, so a tick that gets the lock afterwards finds itself
// no longer current. The releases are built from the detached copy.
void RelayAdmissionRuntime::stopLocked() {
  if (!current_) return;
  std::shared_ptr<runtime> rt = std::move(current_);
  current_.reset();
  {
    sync::MutexLock lock(projectionMutex_);
    projection_.reset();
  }
  rt->cancel();
  if (rt->stop) rt->stop();
  if (client_ == nullptr) return;
  std::vector<command> releases;
  for (const auto& p : rt->peers) {
    if (!holdsAdmission(p.status)) continue;
    releases.push_back(command{.operation = std::string(kRelayOpRelease),
                               .snapshot = rt->snapshot,
                               .peer = p.identity,
                               .attemptID = p.attempt,
                               .admissionID = p.status.AdmissionID,
                               .version = 0,
                               .idempotencyKey = newUUIDLocked()});
  }
  cleanupLocked(rt->profileID, std::move(releases));
}

void RelayAdmissionRuntime::cleanupLocked(const std::string& profileID, std::vector<command> releases) {
  if (releases.empty() || client_ == nullptr) return;
  // One clean-up at a time; releases that find it busy are dropped. Those
  // of the stop that closes the runtime still go out.
  if (cleanupBusy_) return;
  cleanupBusy_ = true;
  if (cleanupThread_.joinable()) cleanupThread_.join();  // ended: it cleared the busy flag
  auto [ctx, cancel] = WithTimeout(Background(), kRelayCleanupLimit, clock_);
  cleanupCancel_ = cancel;
  cleanupDone_ = sync::Signal();
  // The thread owns copies of the profile and commands, since the runtime they came from may be
  // gone by the time they are sent.
  cleanupThread_ = std::thread([this, ctx, cancel, done = cleanupDone_, profileID, releases = std::move(releases)]() mutable {
    for (const auto& release : releases) {
      if (ctx.Err()) break;  // the rest is dropped
      auto result = client_->RelayAdmission(ctx, profileID, release);
      if (!result && !ctx.Err()) logger_.Debug("释放旧房间中继许可未确认");
    }
    cancel();
    // Flag and signal change under one lock. Whoever later sees the flag cleared while holding
    // mutex_ knows the thread no longer needs that lock, which is why cleanupLocked can join it
    // there without deadlock.
    sync::MutexLock lock(mutex_);
    cleanupBusy_ = false;
    done.Close();
  });
}

// Schedules a re-read of the admission a notice speaks of. It returns false for another profile or
// room, another admission, or a version not newer than the known one. A notice whose attempt
// matches no peer returns true and changes nothing.
bool RelayAdmissionRuntime::AcceptNotice(const std::optional<relayAdmissionNotice>& notice,
                                         std::string_view profileID) {
  sync::MutexLock lock(mutex_);
  if (!notice || !current_ || current_->profileID != profileID || current_->snapshot.RoomID != notice->roomID) {
    return false;
  }
  for (auto& p : current_->peers) {
    if (p.attempt != notice->attemptID) continue;
    if ((!p.status.AdmissionID.empty() && p.status.AdmissionID != notice->admissionID) ||
        p.status.ResourceVersion >= notice->version) {
      return false;
    }
    // The timer is not rearmed; the tick already armed picks this up. If no admission ID is known
    // yet, the flag stays set and a create for the same attempt may go first.
    p.forceGet = true;
    p.nextAction = clock_.Now();
    return true;
  }
  return true;
}

// Only the last profile reported is remembered, so a runtime of any other profile counts as
// offline and sends no commands.
void RelayAdmissionRuntime::SetControlOnline(std::string_view profileID, bool online) {
  sync::MutexLock lock(mutex_);
  controlProfile_ = std::string(profileID);
  controlOnline_ = online;
}

void RelayAdmissionRuntime::SetPeerCandidates(std::string_view profileID, const relayPeerIdentity& identity,
                                              bool candidates) {
  sync::MutexLock lock(mutex_);
  if (!current_ || current_->profileID != profileID) return;
  for (auto& p : current_->peers) {
    if (p.identity != identity) continue;
    // The flag is stored as well as passed on, because tick repeats it to the machine for as long
    // as it is set.
    p.candidates = candidates;
    if (candidates) p.machine.Candidates(clock_.Now());
  }
}

void RelayAdmissionRuntime::armTickLocked(runtime& rt, Duration delay) {
  const std::uint64_t generation = rt.generation;
  // The callback carries the generation rather than the runtime, so a timer that fires after a
  // replacement finds a different number in tick and returns.
  rt.stop = schedule_(delay, [this, generation] { tick(generation); });
}

// Picks the command by priority: an unsettled one, a release, a requested re-read, then whatever
// the admission's state calls for. The result is stored as pending until finishCommandLocked
// settles it.
std::optional<RelayAdmissionRuntime::command> RelayAdmissionRuntime::nextCommandLocked(runtime& rt, peer& p) {
  if (p.pending) return p.pending;
  std::string_view op;
  if (p.releaseRequested) {
    op = kRelayOpRelease;
  } else if (p.forceGet && !p.status.AdmissionID.empty()) {
    op = kRelayOpGet;
    p.forceGet = false;
  } else if (p.status.State == kAdmissionActive) {
    op = kRelayOpRenew;
  } else if (p.status.State == kAdmissionPreparing) {
    op = kRelayOpGet;
  } else {
    if (!p.status.State.empty()) {
      // A finished admission: the next one is a new attempt.
      p.attempt = newUUIDLocked();
      p.status = {};
      ++p.machine.Revision;
    }
    op = kRelayOpCreate;
  }
  command cmd{.operation = std::string(op),
              .snapshot = rt.snapshot,
              .peer = p.identity,
              .attemptID = p.attempt,
              .admissionID = p.status.AdmissionID,
              .version = p.status.ResourceVersion,
              .idempotencyKey = op == kRelayOpCreate ? p.attempt : newUUIDLocked()};
  if (cmd.attemptID.empty() || cmd.idempotencyKey.empty()) return std::nullopt;  // no random source
  // While control is degraded the peer keeps showing the failure reason instead of flipping to
  // pending on a retry.
  if (op == kRelayOpCreate && !p.httpControlDegraded) p.machine.SetState(tt::kFallbackRelayPending, "");
  p.pending = cmd;
  return cmd;
}

// Applies an answer or failure to the peer that sent the command. The attempt check drops results
// that a snapshot has overtaken by bringing in another attempt.
void RelayAdmissionRuntime::finishCommandLocked(runtime& rt, const command& cmd,
                                                const Result<relayAdmissionStatus>& result) {
  auto it = std::find_if(rt.peers.begin(), rt.peers.end(), [&](const peer& p) { return p.identity == cmd.peer; });
  if (it == rt.peers.end() || it->attempt != cmd.attemptID) return;
  peer& p = *it;
  const Time t = clock_.Now();
  const bool reached = p.machine.State == tt::kFallbackDirect || p.machine.State == tt::kFallbackRelay;
  const bool direct = p.machine.State == tt::kFallbackDirect;
  if (!result) {
    const std::string reason = relayHTTPReason(result.error());
    p.httpControlDegraded = reason == tt::kFallbackControlUnavailable;
    p.nextAction = t + backoffLocked(p.failures);
    ++p.failures;
    // A peer with a working path keeps its state: failing to reach the control side does not mean
    // the path is lost.
    if (!reached) p.machine.SetState(tt::kFallbackUnreachable, reason);
    // Only a conflict drops the pending command; other failures leave it for an identical retry.
    // If an admission is held, it is read again to learn its current version.
    if (conflict(result.error())) {
      p.pending.reset();
      if (holdsAdmission(p.status)) p.forceGet = true;
    }
    return;
  }
  const relayAdmissionStatus& answer = *result;
  p.httpControlDegraded = false;
  p.pending.reset();
  // Denials do not reset the count, so repeated ones wait longer each time up to the cap.
  if (answer.State != kAdmissionDenied) p.failures = 0;
  // An answer older than the known status settles the command but must not overwrite what a
  // snapshot brought in meanwhile.
  if (answer.ResourceVersion < p.status.ResourceVersion) return;
  p.status = answer;
  if (answer.State == kAdmissionActive) {
    // Half the remaining life, as for snapshots: 20 s left renews after 10 s, and zero left still
    // waits 1 s, which prevents a tight loop.
    p.nextAction = t + clampDuration(answer.remaining / 2, std::chrono::seconds(1), std::chrono::seconds(30));
    if (!reached) p.machine.SetState(tt::kFallbackRelayPending, "");
  } else if (answer.State == kAdmissionPreparing) {
    // Polls no faster than every 2 s: a RetryAfterMS of 500 gives 2 s, 5000 gives 5 s.
    p.nextAction = t + std::max<Duration>(std::chrono::seconds(2), std::chrono::milliseconds(answer.RetryAfterMS));
    if (!direct) p.machine.SetState(tt::kFallbackRelayPending, "");
  } else if (answer.State == kAdmissionDenied) {
    // The longer of the server's wait and the backoff wins: on a first denial, a RetryAfterMS of
    // 10000 gives 10 s, while 0 gives 5 to 6 s.
    p.nextAction = t + std::max<Duration>(std::chrono::milliseconds(answer.RetryAfterMS), backoffLocked(p.failures));
    ++p.failures;
    if (!direct) p.machine.SetState(tt::kFallbackRelayDenied, answer.Reason.value_or(""));
  } else {
    // The admission has ended, so a requested release has nothing left to do. A new attempt may
    // follow after 5 to 6 s.
    p.releaseRequested = false;
    p.nextAction = t + std::min<Duration>(kBackoffCap, std::chrono::duration_cast<Duration>(
                                                           std::chrono::seconds(5) +
                                                           std::chrono::seconds(1) * options_.uniform()));
    if (!direct) p.machine.SetState(tt::kFallbackUnreachable, "RELAY_UNAVAILABLE");
  }
}

// Runs one round for the given generation. The next tick is armed only at the end, so rounds of
// one runtime do not overlap, however long the request takes.
void RelayAdmissionRuntime::tick(std::uint64_t generation) {
  std::shared_ptr<runtime> rt;
  std::string profileID;
  SignedNetworkSnapshot snapshot;
  bool due = false;
  {
    sync::MutexLock lock(mutex_);
    if (!current_ || current_->generation != generation || !currentLocked(current_)) return;
    rt = current_;
    profileID = rt->profileID;
    snapshot = rt->snapshot;
    due = clock_.Now() - rt->measuredAt >= kRelayMeasurementInterval;
  }

  // The measurement results are the runtime's eyes; one measurement runs at
  // a time, started every 5 s.
  const relayMeasurementView view = host_.relayMeasurements();
  const bool started = host_.driveRelayMeasurement(rt->ctx, profileID, snapshot, due);

  std::optional<command> chosen;
  bool changed = false;
  {
    sync::MutexLock lock(mutex_);
    // The host calls ran without the lock, so the runtime may have been stopped or replaced in
    // between.
    if (!currentLocked(rt)) return;
    const Time now = clock_.Now();
    // The time moves on only if a measurement really started; otherwise it is still due on the
    // next tick.
    if (started) rt->measuredAt = now;
    const bool controlOnline = controlProfile_ == rt->profileID && controlOnline_;
    const std::size_t n = rt->peers.size();
    for (std::size_t k = 0; k < n; ++k) {
      // Round robin, so that one busy peer cannot starve the rest. With three peers and cursor 2
      // the order is 2, 0, 1; if peer 0 gets the command, the next round starts at 1.
      const std::size_t index = (rt->cursor + k) % n;
      peer& p = rt->peers[index];
      Time observed = view.measuredAt;
      // A peer's own measurement time takes precedence over that of the whole view. When the time
      // is zero or too old, the peer counts as having no observed path.
      if (auto at = view.peerMeasuredAt.find(p.identity); at != view.peerMeasuredAt.end()) observed = at->second;
      bool direct = false;
      bool relay = false;
      if (!isZero(observed) && now - observed <= kRelayObservationAge) {
        for (const auto& m : view.measurements) {
          if (m.PeerKind != p.identity.Kind || m.PeerID != p.identity.ID) continue;
          if (m.DataPlaneState != "AVAILABLE" || m.HandshakeState != "ESTABLISHED") continue;
          direct = m.Path == "DIRECT";
          relay = m.Path == "HOPX";
        }
      }
      if (p.candidates) p.machine.Candidates(now);
      const bool allowed =
          rt->snapshot.relayAllowedPeer(p.identity.Kind, p.identity.ID, rt->snapshot.policyTime(now));
      const bool usable = controlOnline && !p.httpControlDegraded;
      const auto outcome = p.machine.Observe(now, direct, relay, allowed, usable);
      if (p.machine.State == tt::kFallbackDirect || p.machine.State == tt::kFallbackRelay) {
        p.httpControlDegraded = false;
      }
      // With a direct path held, the relay admission is no longer needed. Setting the action time
      // to now lets the release be chosen in this very pass.
      if (outcome.directHeld && !p.releaseRequested && holdsAdmission(p.status)) {
        p.releaseRequested = true;
        p.nextAction = now;
      }
      // Skips only the choice of a command; the remaining peers have their machines updated even
      // after one has been chosen.
      if (chosen || now < p.nextAction || !controlOnline) continue;
      if (!(p.releaseRequested || outcome.relayWanted || p.httpControlDegraded || holdsAdmission(p.status) ||
            p.pending || p.forceGet)) {
        continue;
      }
      chosen = nextCommandLocked(*rt, p);
      if (chosen) rt->cursor = (index + 1) % n;
    }
    changed = publishLocked(*rt);
  }
  if (changed) host_.publishRelayStateRefresh();

  if (chosen) {
    // Not cut short by a stop of the runtime: the request may already have
    // won an admission at the device API, and only its answer names it for
    // the release below. Closing ends it.
    auto [requestCtx, cancelRequest] = WithTimeout(requests_, kRelayRequestLimit, clock_);
    Result<relayAdmissionStatus> result = client_->RelayAdmission(requestCtx, profileID, *chosen);
    cancelRequest();
    const bool wasConflict = !result && conflict(result.error());
    // An answer that is neither preparing nor denied, or a conflict, means the admissions at the
    // API may differ from the snapshot, so a new one is fetched before the result is applied.
    if (!rt->ctx.Err() && ((result && result->State != kAdmissionPreparing && result->State != kAdmissionDenied) ||
                           wasConflict)) {
      Error refreshed = host_.refreshRelaySnapshot(rt->ctx, profileID, snapshot);
      // A failed refresh turns success into failure, so the command normally stays pending and is
      // repeated with the same key.
      if (refreshed && result) result = Fail(std::move(refreshed));
    }
    {
      sync::MutexLock lock(mutex_);
      if (currentLocked(rt)) {
        finishCommandLocked(*rt, *chosen, result);
        changed = publishLocked(*rt);
      } else if (result && (result->State == kAdmissionActive || result->State == kAdmissionPreparing)) {
        // The admission belongs to a runtime that no longer exists.
        changed = false;
        // An admission won for a stopped runtime is unknown to stopLocked, so it has to be
        // released here from the answer's ID.
        cleanupLocked(profileID, {command{.operation = std::string(kRelayOpRelease),
                                          .snapshot = snapshot,
                                          .peer = chosen->peer,
                                          .attemptID = chosen->attemptID,
                                          .admissionID = result->AdmissionID,
                                          .idempotencyKey = newUUIDLocked()}});
      }
    }
    if (changed) host_.publishRelayStateRefresh();
  }

  sync::MutexLock lock(mutex_);
  if (!currentLocked(rt)) return;
  const Time now = clock_.Now();
  Duration delay = kTickMax;
  for (const auto& p : rt->peers) {
    // Peers already due are passed over, so they wait for whatever delay the others give, 2 s at
    // most. A peer due in 5 s also gives 2 s, and one due in 40 ms is raised to the 100 ms
    // minimum.
    if (p.nextAction > now) delay = std::min(delay, p.nextAction - now);
  }
  armTickLocked(*rt, std::max(kTickMin, delay));
}

}  // namespace qb::desktop::service
