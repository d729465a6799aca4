// Peer path measurement: the validity of a record, the stored results, the
// background worker with its restarts after a network change, and the
// explicit measurement jobs the desktop application asks for.
#include <algorithm>
#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "desktop/ipc/messages_room.h"
#include "desktop/service/network/network_actor.h"

namespace qb::desktop::service {

// Measures the paths to peers through the driver, filters the results against a network snapshot,
// stores them and reports them as events. Background workers and explicit jobs share one slot
// under mutex_: measurementDone_, measurementCancel_ and the snapshot, routes and correlation that
// a restart reuses. A new run needs the old one to have ended: the background start checks for
// that under the lock, while an explicit job waits in its own task. Task bodies here touch the
// stored results only under measurementResultMutex_, so code that holds mutex_ can wait for them
// to finish.
struct SnapshotNetworkActor::activeMeasurementJob {
  std::string jobID;
  encoding::Bytes correlationID;
  sync::Signal done;        // the terminal event has been published
  sync::Signal workerDone;  // the job's task has ended
  // Cancels the job's context with ErrMeasurementTimeout when it fires; the task stops it on its
  // way out.
  std::shared_ptr<Timer> deadline;
  Time startedAt{};
  log::Logger logger;
};

namespace {

constexpr std::string_view kPathDirect = "DIRECT";
constexpr std::string_view kPathRelay = "HOPX";
constexpr std::string_view kPathUnreachable = "UNREACHABLE";
constexpr std::string_view kAvailable = "AVAILABLE";
constexpr std::string_view kUnavailable = "UNAVAILABLE";
constexpr std::string_view kKindDevice = "DEVICE";
constexpr std::string_view kKindGameHost = "GAME_HOST";

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool validPath(std::string_view path) { return oneOf(path, {kPathDirect, kPathRelay, kPathUnreachable}); }

// The first 16 bytes of the SHA-256 sum, which is the length a correlation ID must have here. The
// same text gives the same ID.
encoding::Bytes digestPrefix(std::string_view text) {
  const auto digest = crypto::Sha256Sum(encoding::AsBytes(text));
  return encoding::Bytes(digest.begin(), digest.begin() + 16);
}

// Compares identity, not whether the signals are closed. Copies of a signal share one channel, so
// this tells whether the worker somebody waited for is still the one in the slot.
bool sameSignal(const sync::Signal& a, const sync::Signal& b) { return a.Chan() == b.Chan(); }

void logMeasurementDrainTimeout(const log::Logger& logger, std::string_view stage) {
  logger.Warn("连接测量排空超时，已隔离测量任务并保留当前网络服务",
              {{"component", "windows_service"},
               {"event_name", "peer_measurement_drain_timeout"},
               {"stage", stage},
               {"result", "isolated"},
               {"error_id", "MEASUREMENT_WORKER_DRAIN_TIMEOUT"}});
}

struct terminalOutcome {
  std::string_view state;
  std::string_view code;
};

// The cause of the cancellation separates the two endings. The deadline timer cancels with
// ErrMeasurementTimeout, which gives FAILED and the caller's code for that stage; another cause,
// such as ErrMeasurementCanceled, gives CANCELED with an empty code.
terminalOutcome measurementCanceledTerminal(const Context& ctx, std::string_view timeoutCode) {
  if (Is(Cause(ctx), ErrMeasurementTimeout)) return {"FAILED", timeoutCode};
  return {"CANCELED", ""};
}

// Runs f when the scope ends, whichever way.
template <typename F>
struct atExit {
  F f;
  // f must not throw: destructors are noexcept by default, so an escaping exception would
  // terminate the process.
  ~atExit() { f(); }
};
template <typename F>
atExit(F) -> atExit<F>;

}  // namespace

// Checks each field against its allowed values first, then whether the fields agree with each
// other. Matching is exact and case sensitive, and an unknown value rejects the record.
bool validPeerMeasurement(const PeerPathMeasurement& m) {
  if (!validPath(m.Path) || !validPath(m.DiscoveryPath)) return false;
  if (!oneOf(m.HandshakeState, {"ESTABLISHED", "HANDSHAKING", "NOT_ESTABLISHED", "EXPIRED", "PEER_NOT_CREATED"})) {
    return false;
  }
  if (!oneOf(m.DiagnosticCode, {"OK", "PATH_UNCONFIRMED", "DISCOVERY_UNREACHABLE", "HANDSHAKE_FAILED",
                                "SESSION_EXPIRED", "PEER_NOT_CREATED", "DATA_PLANE_TIMEOUT"})) {
    return false;
  }
  const bool dataPlane = m.DataPlaneState == kAvailable;
  if (!dataPlane && m.DataPlaneState != kUnavailable) return false;
  // The system stack may be AVAILABLE only on top of a working data plane, and NOT_VERIFIED only
  // without one. For UNAVAILABLE, an ICMP timeout needs the data plane, whereas
  // LOCAL_NETWORK_UNAVAILABLE fits either state.
  if (m.SystemStackState == "AVAILABLE") {
    if (m.SystemDiagnosticCode != "OK" || !dataPlane) return false;
  } else if (m.SystemStackState == "UNAVAILABLE") {
    const bool localDown = m.SystemDiagnosticCode == "LOCAL_NETWORK_UNAVAILABLE";
    const bool icmpTimeout = m.SystemDiagnosticCode == "SYSTEM_ICMP_TIMEOUT" && dataPlane;
    if (!localDown && !icmpTimeout) return false;
  } else if (m.SystemStackState == "NOT_VERIFIED") {
    if (m.SystemDiagnosticCode != "WIREGUARD_UNAVAILABLE" || dataPlane) return false;
  } else {
    return false;
  }
  // With a data plane, both paths must tell the same story. Path and DiscoveryPath both "HOPX"
  // with "OK" pass; "DIRECT" beside "HOPX" with "OK" fails; both "UNREACHABLE" pass only with
  // "PATH_UNCONFIRMED".
  if (dataPlane) {
    if (m.HandshakeState != "ESTABLISHED") return false;
    if (m.DiagnosticCode == "OK") return m.Path == m.DiscoveryPath && m.Path != kPathUnreachable;
    return m.DiagnosticCode == "PATH_UNCONFIRMED" && m.Path == kPathUnreachable &&
           m.DiscoveryPath == kPathUnreachable;
  }
  // Without a data plane there is no usable path and no round trip time, but DiscoveryPath may
  // still be "DIRECT" or "HOPX". That value separates the codes below: an "ESTABLISHED" handshake
  // with discovery "HOPX" fits "DATA_PLANE_TIMEOUT", and with discovery "UNREACHABLE" it fits
  // "DISCOVERY_UNREACHABLE".
  if (m.Path != kPathUnreachable || m.RTTBucketMilliseconds != 0) return false;
  const bool discovered = m.DiscoveryPath != kPathUnreachable;
  const std::string_view hs = m.HandshakeState;
  // An expired session and a missing peer depend on the handshake state alone, whatever discovery
  // found.
  if (m.DiagnosticCode == "SESSION_EXPIRED") return hs == "EXPIRED";
  if (m.DiagnosticCode == "HANDSHAKE_FAILED") return discovered && (hs == "HANDSHAKING" || hs == "NOT_ESTABLISHED");
  if (m.DiagnosticCode == "PEER_NOT_CREATED") return hs == "PEER_NOT_CREATED";
  if (m.DiagnosticCode == "DATA_PLANE_TIMEOUT") return discovered && hs == "ESTABLISHED";
  if (m.DiagnosticCode == "DISCOVERY_UNREACHABLE") {
    return !discovered && oneOf(hs, {"ESTABLISHED", "HANDSHAKING", "NOT_ESTABLISHED"});
  }
  return false;  // "OK" and "PATH_UNCONFIRMED" need a data plane
}

// Drops records that are invalid or name an ID outside the snapshot, without reporting them. The
// order of the rest is kept, and so are duplicates. Only the ID is compared with the snapshot, not
// PeerKind.
std::vector<PeerPathMeasurement> sanitizeMeasurements(const std::vector<PeerPathMeasurement>& measurements,
                                                      const SignedNetworkSnapshot& snapshot) {
  // The views point into the snapshot's own strings, so the set must not outlive it.
  std::set<std::string_view> authorised;
  for (const auto& peer : snapshot.Peers) authorised.insert(peer.DeviceID);
  for (const auto& host : snapshot.GameHosts) authorised.insert(host.HostID);
  std::vector<PeerPathMeasurement> kept;
  for (const auto& m : measurements) {
    if (authorised.contains(m.PeerID) && validPeerMeasurement(m)) kept.push_back(m);
  }
  return kept;
}

// An empty list selects everything and returns the snapshot unchanged, with game hosts still in
// their own list. Otherwise the chosen entries, game hosts included, end up in Peers and GameHosts
// is empty. One unknown ID fails the whole request instead of shrinking it.
Result<SignedNetworkSnapshot> selectMeasurementPeers(const std::vector<std::string>& peerIDs,
                                                     const SignedNetworkSnapshot& snapshot) {
  if (peerIDs.empty()) return snapshot;
  std::map<std::string_view, SnapshotPeer> candidates;
  for (const auto& host : snapshot.GameHosts) {
    candidates.emplace(host.HostID, SnapshotPeer{.DeviceID = host.HostID,
                                                 .NetworkPublicKey = host.NetworkPublicKey,
                                                 .DiscoPublicKey = host.DiscoPublicKey,
                                                 .VirtualIPv4 = host.VirtualIPv4,
                                                 .AllowedIPv4 = host.AllowedIPv4,
                                                 .resourceKind = std::string(kKindGameHost)});
  }
  // A device listed under the same identifier as a game host wins, as the
  // peers come first in the snapshot.
  for (const auto& peer : snapshot.Peers) {
    SnapshotPeer device = peer;
    device.resourceKind = std::string(kKindDevice);
    candidates.insert_or_assign(peer.DeviceID, std::move(device));
  }
  // Copying the whole snapshot first carries over the fields other than the two lists.
  SignedNetworkSnapshot selected = snapshot;
  selected.Peers.clear();
  selected.GameHosts.clear();
  std::set<std::string_view> taken;
  for (const auto& id : peerIDs) {
    auto found = candidates.find(id);
    if (found == candidates.end()) return Fail(ErrMeasurementTargetsChanged);
    // Repeated IDs are taken once, in the order of first mention: a request for a, b, a selects a,
    // b.
    if (taken.insert(found->first).second) selected.Peers.push_back(found->second);
  }
  return selected;
}

// ---- stored results

peerMeasurementResults SnapshotNetworkActor::measurementResults() const {
  // All three values are copied under one lock, so the times returned belong to the measurements
  // returned.
  sync::ReaderLock lock(measurementResultMutex_);
  return peerMeasurementResults{
      .measurements = lastMeasurements_, .measuredAt = lastMeasuredAt_, .peerMeasuredAt = lastPeerMeasuredAt_};
}

// Replaces the complete result set: a peer absent from the list loses its earlier result and time.
// An empty list still moves lastMeasuredAt_ forward.
void SnapshotNetworkActor::storeMeasurements(const std::vector<PeerPathMeasurement>& measurements) {
  const Time now = now_.Now();
  std::map<relayPeerIdentity, Time> times;
  for (const auto& m : measurements) times[relayPeerIdentity{.Kind = m.PeerKind, .ID = m.PeerID}] = now;
  sync::WriterLock lock(measurementResultMutex_);
  lastMeasurements_ = measurements;
  lastMeasuredAt_ = now;
  lastPeerMeasuredAt_ = std::move(times);
}

// Updates or adds the given peers and leaves the others alone. Entries match on ID and kind
// together, so one ID under two kinds makes two entries. lastMeasuredAt_ does not move, as it
// stands for a full replacement; only the times of the given peers do.
void SnapshotNetworkActor::mergeMeasurements(const std::vector<PeerPathMeasurement>& measurements) {
  const Time now = now_.Now();
  sync::WriterLock lock(measurementResultMutex_);
  for (const auto& m : measurements) {
    auto same = std::find_if(lastMeasurements_.begin(), lastMeasurements_.end(), [&](const PeerPathMeasurement& e) {
      return e.PeerID == m.PeerID && e.PeerKind == m.PeerKind;
    });
    if (same != lastMeasurements_.end()) {
      *same = m;
    } else {
      lastMeasurements_.push_back(m);
    }
    lastPeerMeasuredAt_[relayPeerIdentity{.Kind = m.PeerKind, .ID = m.PeerID}] = now;
  }
}

// Lets a single result through the same filter as a finished run, so that progress reports cannot
// store what the final pass would drop.
void SnapshotNetworkActor::recordPeerMeasurement(const SignedNetworkSnapshot& snapshot,
                                                 const PeerPathMeasurement& measurement) {
  if (sanitizeMeasurements({measurement}, snapshot).empty()) return;
  mergeMeasurements({measurement});
}

void SnapshotNetworkActor::publishPeerMeasurement(RoomEventPublisher* publisher,
                                                  encoding::ByteView correlationID,
                                                  const PeerPathMeasurement& measurement) const {
  if (!publisher) return;
  publisher->PublishRoomEvent(ipc::QueuedEvent{
      .Type = ipc::EventPeerPathChanged,
      .ResourceID = measurement.PeerID,
      .CorrelationID = encoding::Bytes(correlationID.begin(), correlationID.end()),
      .Sequence = 0,
      .Payload = ipc::MarshalPeerPathEvent(ipc::PeerPathEvent{.PeerID = measurement.PeerID,
                                                              .Path = measurement.Path,
                                                              .RTTBucketMilliseconds =
                                                                  measurement.RTTBucketMilliseconds}),
  });
}

void SnapshotNetworkActor::publishMeasurementStateRefresh(RoomEventPublisher* publisher,
                                                          encoding::ByteView correlationID) const {
  if (!publisher) return;
  encoding::Bytes correlation(correlationID.begin(), correlationID.end());
  // Without a 16 byte ID from the caller, one is derived from the current time in nanoseconds, so
  // refreshes sent at different times get different IDs.
  if (correlation.size() != 16) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now_.Now().time_since_epoch()).count();
    correlation = digestPrefix("network-state:" + std::to_string(nanos));
  }
  publisher->PublishRoomEvent(ipc::QueuedEvent{
      .Type = ipc::EventServiceStateChanged,
      .ResourceID = "",
      .CorrelationID = std::move(correlation),
      .Sequence = 0,
      .Payload = ipc::MarshalStateChangeEvent(
          ipc::StateChangeEvent{.Type = ipc::EventServiceStateChanged, .ResourceID = "", .State = "UPDATED"}),
  });
}

// ---- the background worker

bool SnapshotNetworkActor::waitMeasurementTask(const sync::Signal& done) {
  Timer limit = now_.NewTimer(kMeasurementLimit);
  chan::Select(sync::SignalCase(done), TimerCase(limit));
  limit.Stop();
  // Asks the signal itself and not which case won the select, so a task that ends just as the
  // timer fires still counts as ended.
  return done.Closed();
}

// The caller holds mutex_ and has already drained the earlier worker. If that worker is still
// running, nothing is started and the slot stays as it is, since replacing measurementDone_ would
// lose track of it.
void SnapshotNetworkActor::startMeasurementsLocked(const SignedNetworkSnapshot& snapshot,
                                                   const std::vector<OwnedRoute>& routes,
                                                   encoding::ByteView correlationID) {
  if (measurementDone_) {
    if (!measurementDone_->Closed()) {
      logMeasurementDrainTimeout(logger_, "automatic_start_invariant");
      return;
    }
    // The worker closes its signal shortly before it leaves the wait group; this covers the gap
    // between the two.
    measurementWorkers_.Wait();
  }
  // Clears the slot before the checks below, so that an early return leaves no snapshot behind for
  // a network change to restart from. The stored results survive.
  resetMeasurementWorkerLocked(false);
  if (closed_ || !events_ || (snapshot.Peers.empty() && snapshot.GameHosts.empty())) return;
  encoding::Bytes correlation(correlationID.begin(), correlationID.end());
  // Falls back to a digest of the snapshot ID, which gives runs over the same snapshot the same
  // correlation.
  if (correlation.size() != 16) correlation = digestPrefix(snapshot.SnapshotID);

  // The context hangs from Background and not from a caller, because the worker outlives this
  // call. Its bounds are the timer and measurementCancel_.
  auto [ctx, cancel] = WithCancelCause(Background());
  auto limit = std::make_shared<Timer>(now_.AfterFunc(kMeasurementLimit, [cancel] { cancel(ErrMeasurementTimeout); }));
  sync::Signal done;
  measurementCancel_ = cancel;
  measurementSnapshot_ = snapshot;
  measurementCorrelation_ = correlation;
  measurementRoutes_ = routes;
  measurementDone_ = done;
  // Counted before the task starts; counting inside the task would let a Wait slip past before the
  // worker had registered.
  measurementWorkers_.Add(1);
  // Everything the worker needs is captured by value, since the members may be reset or replaced
  // while it runs.
  goTask([this, ctx, snapshot, routes, correlation, publisher = events_, limit, done] {
    runMeasurementWorker(ctx, snapshot, routes, correlation, publisher, limit, done);
  });
}

void SnapshotNetworkActor::runMeasurementWorker(Context ctx, SignedNetworkSnapshot snapshot,
                                                std::vector<OwnedRoute> routes, encoding::Bytes correlationID,
                                                RoomEventPublisher* publisher,
                                                std::shared_ptr<Timer> limit, sync::Signal done) {
  // Runs on every way out. The signal closes before the wait group is released, and code that sees
  // the signal closed then calls Wait for the remainder.
  atExit finish{[&] {
    limit->Stop();
    done.Close();
    measurementWorkers_.Done();
  }};
  Result<std::vector<PeerPathMeasurement>> measured;
  if (roles_.progressMeasurement != nullptr) {
    // With progress support, each valid result is merged as it arrives, so readers see it before
    // the run is over. The full list replaces the stored set at the end.
    measured = roles_.progressMeasurement->MeasurePeersWithProgress(
        ctx, snapshot, routes, [&](const PeerPathMeasurement& m) {
          if (!ctx.Err()) recordPeerMeasurement(snapshot, m);
        });
  } else {
    measured = driver_->MeasurePeers(ctx, snapshot, routes);
  }
  // A failed or cancelled run stores no final set and publishes nothing. Results already merged
  // through progress remain.
  if (!measured || ctx.Err()) return;
  const std::vector<PeerPathMeasurement> kept = sanitizeMeasurements(*measured, snapshot);
  storeMeasurements(kept);
  for (const auto& m : kept) {
    // Checked before each event, so a cancellation stops the rest of them although the results are
    // already stored.
    if (ctx.Err()) return;
    publishPeerMeasurement(publisher, correlationID, m);
  }
  publishMeasurementStateRefresh(publisher, correlationID);
}

// Cancels the current run, background or explicit, and waits until it ends, ctx ends or
// kMeasurementLimit passes. When the run has not ended, an error is returned and the slot and
// stored results stay untouched, which keeps a second worker from starting beside it.
Error SnapshotNetworkActor::cancelMeasurementWorkerLocked(const Context& ctx, bool clearMeasurements) {
  if (measurementCancel_) (*measurementCancel_)(ErrMeasurementCanceled);
  if (measurementDone_ && !measurementDone_->Closed()) {
    Timer limit = now_.NewTimer(kMeasurementLimit);
    bool ctxEnded = false;
    chan::Select(sync::SignalCase(*measurementDone_), DoneCase(ctx, [&] { ctxEnded = true; }), TimerCase(limit));
    limit.Stop();
    // The signal decides even if another case won the select: a worker that ended at the same
    // moment as ctx counts as drained.
    if (!measurementDone_->Closed()) {
      if (ctxEnded) return Wrap(Cause(ctx), "wait for peer measurement worker: %w");
      logMeasurementDrainTimeout(logger_, "actor_transition");
      return ErrMeasurementWorkerDrainTimeout;
    }
  }
  if (measurementDone_) measurementWorkers_.Wait();
  resetMeasurementWorkerLocked(clearMeasurements);
  return {};
}

// The relay work is stopped and drained before the measurement results are cleared, so it does not
// meet an emptied result set while it is still running.
Error SnapshotNetworkActor::cancelMeasurementsLocked(const Context& ctx) {
  QB_CHECK(stopPathTelemetryLocked(ctx));
  QB_CHECK(stopRelayRuntimeLocked(ctx));
  QB_CHECK(drainRelayTelemetryLocked(ctx));
  return cancelMeasurementWorkerLocked(ctx, true);
}

// Only forgets the slot; it neither cancels nor waits. Callers must know that the worker has
// ended, because once measurementDone_ is gone nothing else here would notice it running. The
// result lock is taken while mutex_ is held, so code holding the result lock must not go for
// mutex_.
void SnapshotNetworkActor::resetMeasurementWorkerLocked(bool clearMeasurements) {
  if (clearMeasurements) {
    sync::WriterLock lock(measurementResultMutex_);
    lastMeasurements_.clear();
    lastMeasuredAt_ = Time{};
    lastPeerMeasuredAt_.clear();
  }
  measurementCancel_.reset();
  measurementSnapshot_.reset();
  measurementCorrelation_.clear();
  measurementRoutes_.clear();
  measurementDone_.reset();
  measurementRestartFor_.reset();
  explicitMeasurement_.reset();
}

// Measures again with the remembered snapshot, routes and correlation. A running worker is waited
// for in a separate task, so that mutex_ is not held meanwhile; with no snapshot remembered there
// is nothing to do.
void SnapshotNetworkActor::handleNetworkChange() {
  sync::MutexLock lock(mutex_);
  if (closed_ || !measurementSnapshot_) return;
  if (measurementDone_ && !measurementDone_->Closed()) {
    // One restart per worker is enough: three changes during the same run lead to a single new
    // run.
    if (measurementRestartFor_ && sameSignal(*measurementRestartFor_, *measurementDone_)) return;
    measurementRestartFor_ = *measurementDone_;
    // An explicit job is never cut short by a network change: the restart
    // waits for it.
    const bool explicitJob = explicitMeasurement_ && sameSignal(explicitMeasurement_->workerDone, *measurementDone_);
    if (!explicitJob && measurementCancel_) (*measurementCancel_)(ErrMeasurementCanceled);
    goTask([this, worker = *measurementDone_] { restartMeasurementsAfter(worker); });
    return;
  }
  if (measurementDone_) measurementWorkers_.Wait();
  // These must be copies. The start function takes references and resets the members itself, so
  // passing the members directly would leave it reading emptied values.
  const SignedNetworkSnapshot snapshot = *measurementSnapshot_;
  const encoding::Bytes correlation = measurementCorrelation_;
  const std::vector<OwnedRoute> routes = measurementRoutes_;
  resetMeasurementWorkerLocked(false);
  startMeasurementsLocked(snapshot, routes, correlation);
}

void SnapshotNetworkActor::restartMeasurementsAfter(sync::Signal worker) {
  // Waits without mutex_, so the slot may have changed hands by the time the lock is taken. The
  // identity checks below cover that.
  const bool ended = waitMeasurementTask(worker);
  sync::MutexLock lock(mutex_);
  if (!measurementRestartFor_ || !sameSignal(*measurementRestartFor_, worker) || !measurementDone_ ||
      !sameSignal(*measurementDone_, worker)) {
    return;  // superseded by a later start, cancellation or job
  }
  // The slot is left as it was, so no new worker starts beside the one that is still running.
  if (!ended) {
    logMeasurementDrainTimeout(logger_, "network_change_restart");
    return;
  }
  measurementRestartFor_.reset();
  if (closed_ || !measurementSnapshot_) return;
  const SignedNetworkSnapshot snapshot = *measurementSnapshot_;
  const encoding::Bytes correlation = measurementCorrelation_;
  const std::vector<OwnedRoute> routes = measurementRoutes_;
  measurementWorkers_.Wait();
  resetMeasurementWorkerLocked(false);
  startMeasurementsLocked(snapshot, routes, correlation);
}

// ---- explicit measurement jobs

Result<std::string> SnapshotNetworkActor::MeasurePeers(const Context& ctx, const peerMeasurementRequest& request) {
  // A request never waits behind a synchronisation or a room commit.
  sync::UniqueLock lock(mutex_, std::defer_lock);
  if (!lock.TryLock()) return Fail(ErrMeasurementAdmissionBusy);
  std::string jobID;
  if (Error err = tryMeasurePeersLocked(ctx, request, jobID)) return Fail(err);
  return jobID;
}

// The refusals come before the step that cancels the current run, so a rejected request does not
// disturb a measurement in progress. The caller holds mutex_.
Error SnapshotNetworkActor::tryMeasurePeersLocked(const Context& ctx, const peerMeasurementRequest& request,
                                                  std::string& jobID) {
  if (closed_) return ErrMeasurementUnavailable;
  if (request.correlationID.size() != 16 || !validCanonicalUUID(request.profileID) ||
      !validCanonicalUUID(request.roomID) || request.deadlineUnixMilliseconds < 1) {
    return ErrMeasureRequestInvalid;
  }
  // Only the foreground user may ask. The identifiers are compared after trimming and without
  // regard to ASCII case.
  if (!encoding::EqualFoldASCII(trimmedSID(request.callerSID), trimmedSID(foregroundSID_))) {
    return ErrMeasurementCallerMismatch;
  }
  if (ctx.Err()) return ErrMeasurementDeadlineExpired;
  auto active = readActiveSnapshot(ctx);
  if (!active) return Wrap(active.error(), "read active snapshot for peer measurement: %w");
  if (!active->snapshot || active->profileID != request.profileID || active->snapshot->RoomID != request.roomID) {
    return ErrNetworkNotActive;
  }
  // The two signals can close far apart: a job cancelled while waiting for its predecessor reports
  // its end at once, but its task lives on. Until the report the answer is "in progress", after it
  // "busy", and only when the task has ended is the job forgotten.
  if (explicitMeasurement_) {
    if (!explicitMeasurement_->done.Closed()) return ErrMeasurementInProgress;
    if (!explicitMeasurement_->workerDone.Closed()) return ErrMeasurementAdmissionBusy;
    explicitMeasurement_.reset();
  }
  const SignedNetworkSnapshot& snapshot = *active->snapshot;
  auto selected = selectMeasurementPeers(request.peerIDs, snapshot);
  if (!selected) return ErrMeasurementTargetsChanged;
  auto routes = queryOwnedRoutes(ctx, request.profileID);
  if (!routes) return Wrap(routes.error(), "read owned routes for peer measurement: %w");
  // Checked again because the reads above may have used up the caller's time.
  if (ctx.Err()) return ErrMeasurementDeadlineExpired;
  const Time now = now_.Now();
  Time deadline = FromUnixMilli(request.deadlineUnixMilliseconds);
  // A deadline beyond kMeasurementLimit is cut back to it, and one that equals the present moment
  // is refused: with now at 5000 ms, a request for 5000 fails and one for 5001 gets 1 ms.
  deadline = std::min(deadline, now + kMeasurementLimit);
  if (deadline <= now) return ErrMeasurementDeadlineExpired;
  auto id = randomUUID();
  if (!id) return Wrap(id.error(), "generate peer measurement job: %w");

  auto job = std::make_shared<activeMeasurementJob>();
  job->jobID = *id;
  job->correlationID = request.correlationID;
  job->startedAt = now;
  job->logger = logger_;
  // The gate is asked last, when every other condition holds and nothing has been cancelled yet.
  QB_CHECK(manualGate_->accept(request.callerSID, request.profileID,
                               manualMeasurementJob{.jobID = job->jobID, .workerDone = job->workerDone}));

  // Remembered before measurementDone_ is overwritten. The job waits for this signal in its own
  // task, so admission returns without waiting for the old run.
  const std::optional<sync::Signal> predecessor = measurementDone_;
  if (measurementCancel_) (*measurementCancel_)(ErrMeasurementCanceled);
  // Detached from the request's ctx, since the job goes on after the call has returned.
  auto [jobCtx, cancel] = WithCancelCause(Background());
  job->deadline = std::make_shared<Timer>(now_.AfterFunc(deadline - now, [cancel] { cancel(ErrMeasurementTimeout); }));
  measurementCancel_ = cancel;
  explicitMeasurement_ = job;
  measurementDone_ = job->workerDone;
  // Drops a pending restart: its task will find no match and give up, as this job takes the slot.
  measurementRestartFor_.reset();
  measurementSnapshot_ = snapshot;  // the whole snapshot: a later restart measures every peer
  measurementCorrelation_ = request.correlationID;
  measurementRoutes_ = *routes;

  // Each result keeps the kind of the snapshot entry it measures, also for
  // a game host the selection folded into the peers.
  std::map<std::string, std::string> kinds;
  for (const auto& host : snapshot.GameHosts) kinds[host.HostID] = std::string(kKindGameHost);
  // Devices are written after game hosts and so win a shared ID, in line with the selection.
  for (const auto& peer : snapshot.Peers) kinds[peer.DeviceID] = std::string(kKindDevice);
  measurementWorkers_.Add(1);
  goTask([this, jobCtx, job, predecessor, routes = *routes, selected = std::move(*selected),
              kinds = std::move(kinds), subset = !request.peerIDs.empty(), publisher = events_] {
    runExplicitMeasurement(jobCtx, job, predecessor, routes, selected, kinds, subset, publisher);
  });
  jobID = job->jobID;
  return {};
}

void SnapshotNetworkActor::runExplicitMeasurement(Context ctx, std::shared_ptr<activeMeasurementJob> job,
                                                  std::optional<sync::Signal> predecessor,
                                                  std::vector<OwnedRoute> routes, SignedNetworkSnapshot selected,
                                                  std::map<std::string, std::string> kinds, bool subset,
                                                  RoomEventPublisher* publisher) {
  // Runs for success, failure and cancellation alike, so a state refresh also goes out when no
  // result was stored.
  atExit finish{[&] {
    job->deadline->Stop();
    job->workerDone.Close();
    measurementWorkers_.Done();
    publishMeasurementStateRefresh(publisher, job->correlationID);
  }};
  const std::size_t peerCount = selected.Peers.size() + selected.GameHosts.size();
  // The done signal closes after the event and the log entry, so whoever sees it closed knows that
  // the outcome has been published.
  auto terminal = [&](std::string_view state, std::string_view code, std::string_view stage, const Error& err) {
    publishExplicitMeasurementTerminal(publisher, *job, state, code);
    logExplicitMeasurementTerminal(*job, state, code, stage, peerCount, err);
    job->done.Close();
  };
  if (predecessor) {
    chan::Select(sync::SignalCase(*predecessor), DoneCase(ctx));
    if (!predecessor->Closed()) {
      // The outcome is reported immediately, even though the task must stay until the predecessor
      // is gone.
      const auto [state, code] = measurementCanceledTerminal(ctx, "MEASUREMENT_PREVIOUS_RUN_TIMEOUT");
      terminal(state, code, "previous_measurement_drain", Cause(ctx));
      // The job's task ends only after its predecessor, so that no two
      // measurements ever run at once.
      if (!waitMeasurementTask(*predecessor)) {
        logMeasurementDrainTimeout(job->logger, "explicit_predecessor");
        predecessor->Wait();
      }
      return;
    }
  }
  // Needed even after a closed predecessor, because the context may have ended at the same moment.
  // It also covers a job that had no predecessor.
  if (ctx.Err()) {
    const auto [state, code] = measurementCanceledTerminal(ctx, "MEASUREMENT_PREVIOUS_RUN_TIMEOUT");
    terminal(state, code, "previous_measurement_drain", Cause(ctx));
    return;
  }
  auto measured = driver_->MeasurePeers(ctx, selected, routes);
  // Looked at before the driver's result: measurements that arrive after the deadline are
  // discarded, and a driver error brought on by the cancellation is reported as a timeout or
  // cancellation, not as MEASUREMENT_UNAVAILABLE.
  if (Error cause = Cause(ctx); cause) {
    const auto [state, code] = measurementCanceledTerminal(ctx, "MEASUREMENT_TIMEOUT");
    terminal(state, code, "peer_probe", cause);
    return;
  }
  if (!measured) {
    terminal("FAILED", "MEASUREMENT_UNAVAILABLE", "driver_measurement", measured.error());
    return;
  }
  // Filtered against the selection and not the whole snapshot, so results for peers nobody asked
  // for are dropped.
  std::vector<PeerPathMeasurement> kept = sanitizeMeasurements(*measured, selected);
  // The kind must be set before merging, which matches on ID and kind. A game host measured as a
  // peer could otherwise be added as a second entry.
  for (auto& m : kept) {
    if (auto kind = kinds.find(m.PeerID); kind != kinds.end()) m.PeerKind = kind->second;
  }
  // A subset updates its own peers only: the others keep their results, so
  // that the relay admission runtime does not see them as unmeasured.
  if (subset) {
    mergeMeasurements(kept);
  } else {
    storeMeasurements(kept);
  }
  // Results are stored before any event leaves, and the terminal event comes last, so a client
  // that reacts to it can already read them.
  for (const auto& m : kept) publishPeerMeasurement(publisher, job->correlationID, m);
  publishMeasurementStateRefresh(publisher, job->correlationID);
  terminal("SUCCEEDED", "", "completed", {});
}

// Progress is 100 in every terminal state, so a client must read State to tell success from
// failure or cancellation.
void SnapshotNetworkActor::publishExplicitMeasurementTerminal(RoomEventPublisher* publisher,
                                                              const activeMeasurementJob& job,
                                                              std::string_view state, std::string_view code) const {
  if (!publisher) return;
  publisher->PublishRoomEvent(ipc::QueuedEvent{
      .Type = ipc::EventJobTerminal,
      .ResourceID = job.jobID,
      .CorrelationID = job.correlationID,
      .Sequence = 0,
      .Payload = ipc::MarshalRoomSwitchEvent(ipc::RoomSwitchEvent{
          .JobID = job.jobID, .State = std::string(state), .Progress = 100, .ErrorCode = std::string(code)}),
  });
}

void SnapshotNetworkActor::logExplicitMeasurementTerminal(const activeMeasurementJob& job, std::string_view state,
                                                          std::string_view code, std::string_view stage,
                                                          std::size_t peerCount, const Error& err) const {
  std::string result(state);
  // Goes through unsigned char because tolower is undefined for negative values other than EOF.
  // "SUCCEEDED" is logged as "succeeded".
  std::transform(result.begin(), result.end(), result.begin(), [](unsigned char c) { return std::tolower(c); });
  const auto duration =
      std::chrono::duration_cast<std::chrono::milliseconds>(SaturatingSub(now_.Now(), job.startedAt)).count();
  std::vector<log::Attr> attrs{{"component", "windows_service"},
                               {"event_name", "peer_measurement_terminal"},
                               {"job_id", job.jobID},
                               {"correlation_id", encoding::HexEncode(job.correlationID)},
                               {"stage", stage},
                               {"result", result},
                               {"peer_count", static_cast<std::int64_t>(peerCount)},
                               {"duration_ms", static_cast<std::int64_t>(duration)}};
  // Both attributes appear only when they carry something. A cancelled job has no error_id but
  // does log its cause as the error.
  if (!code.empty()) attrs.emplace_back("error_id", code);
  if (err) attrs.emplace_back("error", err);
  // Only FAILED is logged at error level; a cancellation counts as an ordinary end.
  const bool failed = state == "FAILED";
  job.logger.LogAttrs(failed ? log::Level::Error : log::Level::Info, failed ? "连接测量失败" : "连接测量结束", attrs);
}

}  // namespace qb::desktop::service
