/*
 * Runs a background thread that samples the relay state on every tick, stores the answer,
 * publishes an event when it changed and lets a tracker decide whether a reachability report is
 * due. Start creates the thread; Drain and Stop cancel it and wait for it. Uploads run on threads
 * of their own, which the sampler joins before it ends. mutex_ covers the sampler's lifetime and
 * recordMutex_ the latest answer, so reading the answer does not wait for a start or a drain.
 */
#include "desktop/service/relay/relay_runtime_sampler.h"

#include <algorithm>

#include "base/crypto/sha256.h"
#include "desktop/ipc/event_queue.h"

namespace qb::desktop::service {

namespace {

bool isZero(Time t) { return t == Time{}; }

// The desktop application reads the values through the network state; the
// event only says that they changed. Its identifier is stable for one
// observation of one snapshot.
ipc::QueuedEvent relayRuntimeEvent(const SignedNetworkSnapshot& snapshot, const ipc::RelayRuntime& runtime) {
  crypto::Sha256 h;
  h.Update(encoding::AsBytes(std::string_view(snapshot.SnapshotID)));
  const std::uint8_t zero = 0;
  // The zero byte separates the hashed fields, so that moving characters from one field to the
  // next cannot give the same input.
  h.Update(encoding::ByteView(&zero, 1));
  h.Update(encoding::AsBytes(std::string_view("relay-runtime")));
  h.Update(encoding::ByteView(&zero, 1));
  h.Update(encoding::AsBytes(std::string_view(std::to_string(runtime.ObservedAtUnixMilliseconds))));
  const auto digest = h.Final();
  return ipc::QueuedEvent{
      .Type = ipc::EventServiceStateChanged,
      .CorrelationID = encoding::Bytes(digest.begin(), digest.begin() + 16),
      .Payload = ipc::MarshalStateChangeEvent(
          ipc::StateChangeEvent{.Type = ipc::EventServiceStateChanged, .ResourceID = "", .State = "UPDATED"})};
}

}  // namespace

std::string relayReachabilityTracker::observe(Time at, const ipc::RelayRuntime& runtime) {
  if (runtime.RelayID != relayID_) {
    relayID_ = runtime.RelayID;
    // A stretch and a pending recovery belong to one relay, so a new relay starts with neither.
    unreachableSince_ = Time{};
    awaitingRecovery_ = false;
  }
  if (relayID_.empty()) return "";
  if (runtime.State == "CONNECTED") {
    unreachableSince_ = Time{};
    // The flag is cleared only once the claim succeeds, so a recovery inside the window is tried
    // again on later samples: reported at 15 s and connected from 20 s, it returns REACHABLE at 30
    // s.
    if (awaitingRecovery_ && claimReport(relayID_, at)) {
      awaitingRecovery_ = false;
      return "REACHABLE";
    }
    return "";
  }
  // States other than CONNECTED and UNREACHABLE leave the stretch running, so a short reconnect
  // attempt does not reset the 15 s.
  if (runtime.State == "UNREACHABLE") {
    if (isZero(unreachableSince_)) unreachableSince_ = at;
    // claimReport records the time as a side effect, so it must come last, when a report is really
    // due.
    if (at - unreachableSince_ >= kRelayReachabilityWindow && claimReport(relayID_, at)) {
      awaitingRecovery_ = true;
      return "UNREACHABLE";
    }
  }
  return "";
}

bool relayReachabilityTracker::claimReport(const std::string& relayID, Time at) {
  // Dropping expired entries keeps the map small and also frees this relay's own entry, at exactly
  // 15 s.
  std::erase_if(lastReportAt_, [&](const auto& entry) { return at - entry.second >= kRelayReachabilityWindow; });
  if (lastReportAt_.contains(relayID)) return false;
  lastReportAt_[relayID] = at;
  return true;
}

std::uint32_t relayProbeMilliseconds(Duration rtt) {
  if (rtt < Duration::zero()) rtt = Duration::zero();
  // Rounding up and the lower bound of 1 keep 0 free to mean that there is no measured round trip:
  // 1001 us gives 2, and 0 us gives 1.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(rtt).count();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(ms, 1, 60000));
}

// The thread and the uploads hold references to this object, so it may be freed only after they
// have been joined.
struct RelayRuntimeSampling::sampler {
  std::string profileID;
  SignedNetworkSnapshot snapshot;
  std::shared_ptr<relayReachabilityTracker> tracker;
  Context ctx;
  CancelFunc cancel;
  sync::Signal done;
  std::thread thread;
  std::atomic<bool> reportBusy{false};  // the one upload slot
  std::vector<std::thread> uploads;     // the sampler's task only
  std::string probeRelayID;
  std::uint32_t probeRTTMilliseconds = 0;
};

RelayRuntimeSampling::RelayRuntimeSampling(RelayRuntimeSource& source, relayReachabilityReporter* reporter,
                                           relayProbeFunc probe, RoomEventPublisher* publisher, const Clock& clock,
                                           log::Logger logger)
    : source_(source),
      reporter_(reporter),
      probe_(std::move(probe)),
      publisher_(publisher),
      clock_(clock),
      logger_(std::move(logger)) {}

RelayRuntimeSampling::~RelayRuntimeSampling() {
  std::unique_ptr<sampler> s;
  {
    sync::MutexLock lock(mutex_);
    s = std::move(sampler_);
  }
  if (s) {
    s->cancel();
    // The join runs outside mutex_ and has no time limit; it also waits for a running upload.
    if (s->thread.joinable()) s->thread.join();
  }
}

bool RelayRuntimeSampling::Running() const {
  sync::MutexLock lock(mutex_);
  return sampler_ != nullptr;
}

std::optional<relayRuntimeRecord> RelayRuntimeSampling::Current() const {
  sync::MutexLock lock(recordMutex_);
  return record_;
}

void RelayRuntimeSampling::Start(std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  sync::MutexLock lock(mutex_);
  if (sampler_) return;
  // Reusing the tracker carries an unreachable stretch and the report limit across a restart for
  // the same profile and room.
  if (!tracker_ || tracker_->profileID() != profileID || tracker_->roomID() != snapshot.RoomID) {
    tracker_ = std::make_shared<relayReachabilityTracker>(std::string(profileID), snapshot.RoomID);
  }
  auto s = std::make_unique<sampler>();
  s->profileID = std::string(profileID);
  s->snapshot = snapshot;
  s->tracker = tracker_;
  std::tie(s->ctx, s->cancel) = WithCancel(Background());
  sampler* raw = s.get();
  // The thread reads the fields above without a lock, so they must be set before it starts.
  s->thread = std::thread([this, raw] {
    run(*raw);
    raw->done.Close();
  });
  sampler_ = std::move(s);
}

Error RelayRuntimeSampling::Drain(const Context& ctx) {
  sampler* s = nullptr;
  {
    sync::MutexLock lock(mutex_);
    s = sampler_.get();
    if (s == nullptr) return {};
    s->cancel();
  }
  bool ended = false;
  chan::Select(sync::SignalCase(s->done, [&] { ended = true; }), DoneCase(ctx));
  // If both cases were ready, the select may have taken the context's; the second check lets a
  // finished sampler win.
  if (!ended && !s->done.Closed()) return ctx.Err();
  std::unique_ptr<sampler> finished;
  {
    sync::MutexLock lock(mutex_);
    finished = std::move(sampler_);
  }
  if (finished && finished->thread.joinable()) finished->thread.join();
  return {};
}

Error RelayRuntimeSampling::Stop(const Context& ctx) {
  QB_CHECK(Drain(ctx));
  // The record is cleared only after the drain, because a live sampler could store a new one.
  sync::MutexLock lock(recordMutex_);
  record_.reset();
  return {};
}

bool RelayRuntimeSampling::store(const std::string& profileID, const std::string& roomID,
                                 const ipc::RelayRuntime& runtime) {
  relayRuntimeRecord next{.profileID = profileID, .roomID = roomID, .runtime = runtime};
  sync::MutexLock lock(recordMutex_);
  // The record is replaced even when nothing changed, so its observation time stays current.
  std::optional<relayRuntimeRecord> previous = std::exchange(record_, std::move(next));
  if (!previous) return true;
  const auto& a = previous->runtime;
  const auto& b = record_->runtime;
  return !(previous->profileID == profileID && previous->roomID == roomID && a.RelayID == b.RelayID &&
           a.State == b.State && a.RTTMilliseconds == b.RTTMilliseconds && a.ProbeRelayID == b.ProbeRelayID &&
           a.ProbeRTTMilliseconds == b.ProbeRTTMilliseconds);
}

void RelayRuntimeSampling::run(sampler& s) {
  Ticker ticker = clock_.NewTicker(kRelayRuntimeInterval);
  Time nextProbe{};
  const bool alone = s.snapshot.Peers.empty() && s.snapshot.GameHosts.empty();
  for (;;) {
    sample(s);
    if (probe_ && !s.snapshot.Relays.empty() && alone && !s.ctx.Err() && clock_.Now() >= nextProbe) {
      const SnapshotRelay& relay = s.snapshot.Relays.front();
      auto rtt = probe_(s.ctx, relay);
      s.probeRelayID = relay.RelayID;
      s.probeRTTMilliseconds = rtt ? relayProbeMilliseconds(*rtt) : 0;
      // The interval counts from the end of the probe, and a failed probe also waits the full 30
      // s.
      const Time next = clock_.Now() + kRelayProbeInterval;
      sample(s);  // store and publish the probe's result at once
      nextProbe = next;
    }
    bool stop = false;
    chan::Select(TimerCase(ticker), DoneCase(s.ctx, [&] { stop = true; }));
    if (stop) break;
  }
  ticker.Stop();
  // Uploads use s and contexts derived from s.ctx, so they must end before the caller closes done.
  for (auto& u : s.uploads) u.join();
}

void RelayRuntimeSampling::sample(sampler& s) {
  // A cancel that arrives during a probe is caught here, so its result is not stored.
  if (s.ctx.Err()) return;
  const Time now = clock_.Now();
  ipc::RelayRuntime runtime = source_.RelayRuntime(now);
  runtime.ProbeRelayID = s.probeRelayID;
  runtime.ProbeRTTMilliseconds = s.probeRTTMilliseconds;
  if (store(s.profileID, s.snapshot.RoomID, runtime) && publisher_ != nullptr) {
    publisher_->PublishRoomEvent(relayRuntimeEvent(s.snapshot, runtime));
  }
  if (reporter_ == nullptr) return;
  std::string state = s.tracker->observe(now, runtime);
  if (state.empty()) return;
  dispatchReport(s, relayReachabilityReport{
                        .RoomID = s.snapshot.RoomID, .RelayID = runtime.RelayID, .State = state, .ObservedAt = now});
}

void RelayRuntimeSampling::dispatchReport(sampler& s, relayReachabilityReport report) {
  bool idle = false;
  if (!s.reportBusy.compare_exchange_strong(idle, true)) {
    logDroppedReport(report.State, "in_flight");
    return;
  }
  // The slot was free, so the previous upload has ended or is ending.
  for (auto& u : s.uploads) u.join();
  s.uploads.clear();
  // The limit counts from the dispatch, not from when the task gets to run.
  auto [ctx, cancel] = WithTimeout(s.ctx, kRelayReportLimit, clock_);
  s.uploads.emplace_back([this, &s, ctx, cancel, report = std::move(report)] {
    Error err = reporter_->ReportRelayReachability(ctx, s.profileID, s.snapshot.TargetDeviceID, report);
    cancel();
    // A cancelled sampler makes the error expected; an upload that only ran into its own time
    // limit is still logged.
    if (err && !s.ctx.Err()) logDroppedReport(report.State, "failed");
    // Freed last, since the next dispatch joins this thread as soon as it gets the slot.
    s.reportBusy = false;
  });
}

void RelayRuntimeSampling::logDroppedReport(std::string_view state, std::string_view reason) const {
  logger_.Debug("relay reachability report dropped", {{"state", std::string(state)}, {"reason", std::string(reason)}});
}

}  // namespace qb::desktop::service
