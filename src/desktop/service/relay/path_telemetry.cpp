/*
 * Watches the overlay paths from one background thread and turns what it sees into events,
 * summaries and uploaded batches of path sessions. Start creates or resumes a sampler and launches
 * run, which makes a pass at once and then on each tick; a pass observes first, then summarises
 * and flushes when due. Concluded sessions wait in a ring until a short-lived thread uploads them.
 * Pause and Stop cancel the task and wait for it; Stop also concludes the open sessions. The task
 * owns the sampler's plain fields while it runs, so atomics carry what callers and upload threads
 * change.
 */
#include "desktop/service/relay/path_telemetry.h"

#include <algorithm>

namespace qb::desktop::service {

namespace {

std::string boolText(bool b) { return b ? "true" : "false"; }
std::string optionalText(const std::optional<bool>& b) { return b ? boolText(*b) : ""; }
// The explicit std::string keeps the variant on its text alternative; a bare literal is a pointer,
// which can also convert to bool.
pathEventValue boolOrUnknown(const std::optional<bool>& b) {
  if (b) return *b;
  return std::string("UNKNOWN");
}

}  // namespace

struct PathTelemetry::sampler {
  sampler(std::string profile, std::string roomID) : profileID(std::move(profile)), tracker(std::move(roomID)) {}

  std::string profileID;
  SignedNetworkSnapshot snapshot;
  pathSessionTracker tracker;
  // The queued sessions are the count slots from head on, wrapping at the end; head is the oldest.
  std::array<pathSampleSession, kPathSampleQueueSize> ring;
  std::size_t head = 0;
  std::size_t count = 0;
  std::uint64_t droppedOldest = 0;
  connectivityChangeDetector connectivity;
  PathEnvironment lastEnvironment;
  int directPeers = 0;
  int relayPeers = 0;
  std::uint64_t lastSampleDrops = 0;
  std::uint64_t lastLogDrops = 0;
  // Atomic because upload threads add to it while the task reads it for a summary; droppedOldest
  // is touched only by whoever runs the sampler.
  std::atomic<std::uint64_t> flushDropped{0};
  std::atomic<bool> reportBusy{false};  // the one upload slot
  std::atomic<bool> pauseOnStop{false};
  // The zero value marks a sampler that has never run. run then sets both times, and a resumed
  // sampler keeps its old ones.
  Time nextSummary{};
  Time nextFlush{};

  // The newest always enters; when full, the oldest is lost.
  void push(pathSampleSession session) {
    if (count == kPathSampleQueueSize) {
      ring[head] = {};
      head = (head + 1) % kPathSampleQueueSize;
      --count;
      ++droppedOldest;
    }
    // When the ring was full with head at 5, head is now 6 and count 511, so the session lands in
    // (6 + 511) % 512 = 5, the slot just freed.
    ring[(head + count) % kPathSampleQueueSize] = std::move(session);
    ++count;
  }
  std::vector<pathSampleSession> take(std::size_t n) {
    // Clamped to what is queued, so asking for too many returns all of them and an empty ring
    // gives an empty vector.
    n = std::min(n, count);
    std::vector<pathSampleSession> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(ring[head]));
      ring[head] = {};
      head = (head + 1) % kPathSampleQueueSize;
    }
    count -= n;
    return out;
  }
};

std::pair<bool, connectivityChangeDetector::key> connectivityChangeDetector::changed(
    const PathEnvironment& env) const {
  key k;
  k.udp = deriveLocalPathProfile(env).UDP;
  const auto& report = env.ConnectivityReport;
  const auto& info = env.NetInfo;
  if (report) {
    k.ipv4 = boolText(report->IPv4);
    k.ipv6 = boolText(report->IPv6);
    // With fewer than two regions the mapping result is left out of the key, so a flip of it then
    // causes no event.
    if (report->IPv4RegionLatencies >= 2) k.mapping = optionalText(report->MappingVariesByDestIP);
    k.upnp = optionalText(report->UPnP);
    k.pmp = optionalText(report->PMP);
    k.pcp = optionalText(report->PCP);
    k.regions = report->IPv4RegionLatencies;
  } else if (info) {
    // NetInfo feeds these key fields only while there is no report; once a report exists, its own
    // values decide whether an event is due.
    k.upnp = optionalText(info->UPnP);
    k.pmp = optionalText(info->PMP);
    k.pcp = optionalText(info->PCP);
  }
  // The first call is due whatever the key holds, because emitted_ is still false. Nothing is
  // stored here: the caller hands the key to written after the event is out.
  return {!emitted_ || k != last_, std::move(k)};
}

pathEventFields connectivityObservedFields(const PathEnvironment& env, Time now) {
  pathEventFields fields;
  if (env.NetInfo) {
    fields.emplace_back("udp", boolOrUnknown(env.NetInfo->UDP));
    fields.emplace_back("upnp", boolOrUnknown(env.NetInfo->UPnP));
    fields.emplace_back("pmp", boolOrUnknown(env.NetInfo->PMP));
    fields.emplace_back("pcp", boolOrUnknown(env.NetInfo->PCP));
  }
  if (const auto& report = env.ConnectivityReport) {
    fields.emplace_back("ipv4", report->IPv4);
    fields.emplace_back("ipv6", report->IPv6);
    fields.emplace_back("mapping_varies", report->IPv4RegionLatencies >= 2
                                              ? boolOrUnknown(report->MappingVariesByDestIP)
                                              : pathEventValue(std::string("UNKNOWN")));
    fields.emplace_back("responding_regions", static_cast<std::int64_t>(report->IPv4RegionLatencies));
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - report->At).count();
    // The age is cut to whole milliseconds, and zero or less is left out: a report 1500 ms old
    // gives 1500, one stamped after now gives no field.
    if (age > 0) fields.emplace_back("report_age_ms", static_cast<std::int64_t>(age));
  }
  return fields;
}

std::string stunUDPEvidence(PathTelemetrySource* source, const Clock& clock) {
  if (source == nullptr) return "unknown";
  const auto state = source->ObservePathState(clock.Now());
  if (!state.environment.ConnectivityReport) return "unknown";
  return state.environment.ConnectivityReport->UDP ? "true" : "false";
}

// The source, sink, reporter and clock are held by reference or pointer and used from the task's
// thread, so they must outlive this object.
PathTelemetry::PathTelemetry(PathTelemetrySource& source, pathEventSink* sink, pathSampleReporter* reporter,
                             const Clock& clock, log::Logger logger, sameAuthorizationFunc sameAuthorization)
    : source_(source),
      sink_(sink),
      reporter_(reporter),
      clock_(clock),
      logger_(std::move(logger)),
      sameAuthorization_(std::move(sameAuthorization)) {}

PathTelemetry::~PathTelemetry() {
  std::unique_ptr<task> t;
  {
    sync::MutexLock lock(mutex_);
    if (sampler_) sampler_->pauseOnStop = true;  // no upload from a destructor
    t = std::move(task_);
  }
  if (t) {
    t->cancel();
    // Joined without mutex_, since a task that is already in shutdown needs that lock to read the
    // deadline.
    if (t->thread.joinable()) t->thread.join();
  }
}

bool PathTelemetry::Running() const {
  sync::MutexLock lock(mutex_);
  return task_ != nullptr;
}

bool PathTelemetry::HasSampler() const {
  sync::MutexLock lock(mutex_);
  return sampler_ != nullptr;
}

void PathTelemetry::Start(std::string_view profileID, const SignedNetworkSnapshot& snapshot) {
  sync::MutexLock lock(mutex_);
  // While a task is recorded, Start changes nothing, not even the snapshot. That includes a task
  // whose Drain gave up before it ended.
  if (task_) return;
  // The test for an empty sameAuthorization_ must come before the call, as calling an empty
  // std::function throws.
  const bool keep = sampler_ && sampler_->profileID == profileID && sameAuthorization_ &&
                    sameAuthorization_(sampler_->snapshot, snapshot);
  // Replacing the sampler discards its open and queued sessions. No task runs at this point, so
  // nothing else still uses the old one.
  if (!keep) sampler_ = std::make_unique<sampler>(std::string(profileID), snapshot.RoomID);
  sampler_->snapshot = snapshot;
  sampler_->pauseOnStop = false;
  shutdownDeadline_.reset();

  auto t = std::make_unique<task>();
  std::tie(t->ctx, t->cancel) = WithCancel(Background());
  // The raw pointer stays valid for the whole task: Start replaces the sampler, and Stop takes it,
  // only once no task is recorded.
  sampler* s = sampler_.get();
  t->thread = std::thread([this, s, ctx = t->ctx, done = t->done]() mutable {
    run(*s, ctx);
    done.Close();
  });
  task_ = std::move(t);
}

Error PathTelemetry::Pause(const Context& ctx) {
  {
    sync::MutexLock lock(mutex_);
    // Set before Drain cancels the task, because run reads the flag right after its loop to decide
    // whether to conclude the sessions.
    if (sampler_) sampler_->pauseOnStop = true;
  }
  return Drain(ctx);
}

Error PathTelemetry::Drain(const Context& ctx) {
  task* t = nullptr;
  {
    sync::MutexLock lock(mutex_);
    t = task_.get();
    if (t == nullptr) return {};
    t->cancel();
  }
  // The task is only destroyed here, by the caller that the network actor's
  // lock makes the only one.
  bool ended = false;
  chan::Select(sync::SignalCase(t->done, [&] { ended = true; }), DoneCase(ctx));
  // The context can win the Select although the task has finished too; the Closed check counts
  // that as success.
  if (!ended && !t->done.Closed()) return ctx.Err();
  std::unique_ptr<task> finished;
  {
    sync::MutexLock lock(mutex_);
    finished = std::move(task_);
  }
  if (finished && finished->thread.joinable()) finished->thread.join();
  return {};
}

Error PathTelemetry::Stop(const Context& ctx) {
  {
    // The last upload gets half of the time the caller has left; the rest
    // stays for the caller's own clean-up after this stop.
    sync::MutexLock lock(mutex_);
    // With 3 s left the upload may last until now + 1.5 s; a deadline already passed gives now,
    // and a context without one sets no bound here. This has to precede Drain, whose cancel lets
    // the task go on to its shutdown.
    shutdownDeadline_.reset();
    if (auto deadline = ctx.Deadline()) {
      const Time now = clock_.Now();
      shutdownDeadline_ = *deadline > now ? now + (*deadline - now) / 2 : now;
    }
  }
  QB_CHECK(Drain(ctx));
  // Taken out under the lock but shut down after its release, because shutdown locks mutex_
  // itself.
  std::unique_ptr<sampler> s;
  {
    sync::MutexLock lock(mutex_);
    s = std::move(sampler_);
  }
  // A paused sampler's task ended without its shutdown; run it here.
  if (s && s->pauseOnStop) shutdown(*s);
  return {};
}

void PathTelemetry::run(sampler& s, const Context& ctx) {
  // A resumed sampler's times may already be past: with a summary due at 60 s, paused at 50 s and
  // resumed at 90 s, the first pass writes it and sets the next to 150 s.
  if (s.nextSummary == Time{}) {
    s.nextSummary = clock_.Now() + kPathSummaryInterval;
    s.nextFlush = clock_.Now() + kPathFlushInterval;
  }
  std::vector<std::thread> uploads;
  Ticker ticker = clock_.NewTicker(kPathTelemetryInterval);
  pass(s, ctx, uploads);
  for (;;) {
    bool stop = false;
    chan::Select(TimerCase(ticker), DoneCase(ctx, [&] { stop = true; }));
    if (stop) break;
    pass(s, ctx, uploads);
  }
  ticker.Stop();
  // Upload threads hold a reference to s, so they must end before the sampler can be handed back.
  // Their contexts derive from ctx, which is cancelled by now.
  for (auto& u : uploads) u.join();
  if (!s.pauseOnStop) shutdown(s);
}

void PathTelemetry::pass(sampler& s, const Context& ctx, std::vector<std::thread>& uploads) {
  // One reading for the whole pass, so that its schedule does not drift
  // with the time the pass itself takes.
  const Time now = clock_.Now();
  // Runs first so that the summary and the flush below see this pass's peers and sessions.
  tick(s, ctx, now);
  if (now >= s.nextSummary) {
    summary(s, ctx);
    s.nextSummary = now + kPathSummaryInterval;
  }
  if (now >= s.nextFlush) {
    flush(s, ctx, uploads);
    s.nextFlush = now + kPathFlushInterval;
  }
}

void PathTelemetry::tick(sampler& s, const Context& ctx, Time now) {
  if (ctx.Err()) return;
  auto state = source_.ObservePathState(now);
  s.lastEnvironment = state.environment;
  auto observed = s.tracker.observe(state.observations, now, deriveLocalPathProfile(state.environment));
  s.directPeers = observed.directPeers;
  s.relayPeers = observed.relayPeers;
  if (sink_ != nullptr) {
    for (const auto& change : observed.changes) {
      sink_->emitPathEvent("network.path_changed", {{"previous_path", change.previousPath},
                                                    {"path", change.path},
                                                    {"address_family", change.addressFamily},
                                                    {"first_direct_ms", change.firstDirectMS}});
    }
  }
  if (reporter_ != nullptr) {
    // Without a reporter, concluded sessions are dropped here and do not count as losses.
    for (auto& session : observed.sessions) s.push(std::move(session));
  }
  if (sink_ != nullptr) {
    auto [changed, key] = s.connectivity.changed(state.environment);
    if (changed) {
      sink_->emitPathEvent("network.linkscan_observed", connectivityObservedFields(state.environment, now));
      s.connectivity.written(std::move(key));
    }
  }
}

void PathTelemetry::summary(sampler& s, const Context& ctx) {
  if (ctx.Err() || sink_ == nullptr) return;
  // Both counters only grow, so each summary reports the difference: a total of 88 gives 88 once,
  // then 0 until more is lost.
  const std::uint64_t total = s.droppedOldest + s.flushDropped.load();
  const std::uint64_t sampleDrops = total > s.lastSampleDrops ? total - s.lastSampleDrops : 0;
  s.lastSampleDrops = total;
  const std::uint64_t logDropped = s.lastEnvironment.LogDroppedEvents;
  // A reopened event log starts its count again: never report a negative.
  const std::uint64_t logDrops = logDropped > s.lastLogDrops ? logDropped - s.lastLogDrops : 0;
  // Stored even when it went down. After 7 then 2 the summary says 0, and a later 5 counts from 2
  // and gives 3.
  s.lastLogDrops = logDropped;
  sink_->emitPathEvent("network.observation_summary", {{"direct_peers", std::int64_t{s.directPeers}},
                                                       {"hopx_peers", std::int64_t{s.relayPeers}},
                                                       {"sample_drops", static_cast<std::int64_t>(sampleDrops)},
                                                       {"log_drops", static_cast<std::int64_t>(logDrops)}});
}

void PathTelemetry::flush(sampler& s, const Context& ctx, std::vector<std::thread>& uploads) {
  if (ctx.Err() || reporter_ == nullptr) return;
  // Taken before the slot is claimed, so a batch that finds the slot busy is already out of the
  // ring and is lost.
  auto batch = s.take(kPathSampleBatchLimit);
  if (batch.empty()) return;
  const std::uint64_t n = batch.size();
  bool idle = false;
  if (!s.reportBusy.compare_exchange_strong(idle, true)) {
    s.flushDropped += n;
    logDroppedBatch("in_flight");
    return;
  }
  // The slot was free, so the previous upload has ended or is ending.
  for (auto& u : uploads) u.join();
  uploads.clear();
  // The limit counts from the flush, not from when the task gets to run.
  auto [uploadCtx, cancel] = WithTimeout(ctx, kPathUploadLimit, clock_);
  uploads.emplace_back([this, &s, ctx, uploadCtx, cancel, batch = std::move(batch), n] {
    Error err = reporter_->ReportPathSamples(uploadCtx, s.profileID, s.snapshot.TargetDeviceID, batch);
    cancel();
    // Only the task's own context excuses an error: an upload ended by a stop or pause is not
    // counted, one that ran into its time limit is.
    if (err && !ctx.Err()) {
      s.flushDropped += n;
      logDroppedBatch("failed");
    }
    // Released last, after the loss is counted, so a flush that finds the slot free also finds the
    // count up to date.
    s.reportBusy = false;
  });
}

// Runs on the task's thread after its loop, or on the caller's thread in Stop for a paused
// sampler; in both cases the uploads have been joined.
void PathTelemetry::shutdown(sampler& s) {
  const Time now = clock_.Now();
  if (reporter_ == nullptr) {
    (void)s.tracker.concludeAll(now);
    return;
  }
  for (auto& session : s.tracker.concludeAll(now)) s.push(std::move(session));
  if (s.count > kPathSampleBatchLimit) {
    // Counted before take shrinks the queue: with 312 queued and a limit of 200, 112 are lost.
    s.flushDropped += s.count - kPathSampleBatchLimit;
  }
  auto batch = s.take(kPathSampleBatchLimit);
  s.take(s.count);  // the rest is never sent
  if (batch.empty()) return;

  // Copied out so that mutex_ is not held during the upload, which can last seconds.
  std::optional<Time> deadline;
  {
    sync::MutexLock lock(mutex_);
    deadline = shutdownDeadline_;
  }
  // Detached from every caller, but never past the stop's own budget: the
  // network actor's drain still has routes and the driver to clean up.
  auto [limited, cancelLimit] = WithTimeout(Background(), kPathUploadLimit, clock_);
  Context uploadCtx = limited;
  CancelFunc cancelDeadline;
  if (deadline) std::tie(uploadCtx, cancelDeadline) = WithDeadline(limited, *deadline, clock_);
  Error err = reporter_->ReportPathSamples(uploadCtx, s.profileID, s.snapshot.TargetDeviceID, batch);
  cancelDeadline();
  cancelLimit();
  if (err) {
    s.flushDropped += batch.size();
    logDroppedBatch("shutdown_failed");
  }
}

void PathTelemetry::logDroppedBatch(std::string_view reason) const {
  logger_.Debug("path sample report dropped", {{"reason", std::string(reason)}});
}

}  // namespace qb::desktop::service
