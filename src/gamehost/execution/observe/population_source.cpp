// The population source of a control session: about every 15 s, how many
// players each running instance has, sampled by two workers, each sample
// checked against the instance's adapter, installation and process run
// before and after the game is asked, so that a count is never attributed
// to a configuration or run it was not taken from. Failing instances are
// backed off; every change of an instance's sampling state is logged once.
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/crypto/x25519.h"
#include "base/sync/mutex.h"
#include "gamehost/adapter/count_parsers.h"
#include "gamehost/adapter/game_kinds.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/installation.h"
#include "gamehost/execution/observe/observe_handlers.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/running/playercount/console.h"
#include "gamehost/observe/population/player_action.h"
#include "gamehost/observe/population/population.h"
#include "gamehost/observe/population/population_query.h"
#include "gamehost/protocol/wire/populationwire.h"
#include "gamehost/execution/core/adapter_source.h"

namespace qb::gamehost::execution::observe {

using namespace std::chrono_literals;

namespace {

// Bounds the metadata reads before the query and, as a second context, the whole recheck after it.
// With the query's 3 s the phases may take 1 + 3 + 1 = 5 s, which is exactly the bound of one
// sample.
constexpr Duration populationMetadataTimeout = 1s;
constexpr Duration populationQueryTimeout = 3s;
constexpr Duration populationSampleTimeout = 5s;
constexpr std::size_t populationWorkers = 2;
// Counts the desired instances, not just the running ones: with 11 listed the whole report fails,
// even if only one of them runs.
constexpr std::size_t populationMaxInstances = 10;
constexpr Duration populationRelogAfter = 300s;

// The last logged reason and stage of each instance.
class populationDiagnostics {
 public:
  // Called from both workers, so the map is touched under the mutex only. The line itself is
  // written after the lock is released, and a slow log sink does not hold up the other worker's
  // lookup.
  void report(const log::Logger& logger, const Clock& clock, std::string_view instance_id, std::string_view reason,
              std::string_view stage, std::string_view profile_kind, Duration elapsed) {
    // Returning before the map is touched leaves the state unrecorded, so a state that began while
    // Info was off is still logged at the first report after it is turned on.
    if (!logger.Enabled(log::Level::Info)) return;
    {
      sync::MutexLock lock(mutex_);
      auto it = latest_.find(instance_id);
      const Time now = clock.Now();
      // An unchanged FRESH stays silent for as long as it lasts, while an unchanged failure is
      // repeated. Logged at 0 s, the same reason and stage are suppressed at 15 s and at 299 s,
      // and logged again at 300 s. A suppressed report does not move the stored time, otherwise
      // frequent sampling would postpone the repeat for ever.
      if (it != latest_.end() && it->second.reason == reason && it->second.stage == stage &&
          (reason == "FRESH" || now - it->second.at < populationRelogAfter)) {
        return;
      }
      latest_.insert_or_assign(std::string(instance_id), entry{std::string(reason), std::string(stage), now});
    }
    const std::vector<log::Attr> attrs = {
        {"component", "gamehost_execution"},
         {"event_name", "game_population_observation"},
         {"instance_id", std::string(instance_id)},
         {"reason_code", std::string(reason)},
         {"profile_kind", std::string(profile_kind)},
         {"failure_stage", std::string(stage)},
        {"elapsed_ms", static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())}};
    logger.LogAttrs(log::Level::Info, "游戏人数采集状态变化", attrs);
  }
  template <typename Keep>
  void Retain(Keep keep) {
    // Forgets instances the caller no longer lists, which keeps the map bounded. An instance that
    // leaves and comes back is logged anew, even with the same reason.
    sync::MutexLock lock(mutex_);
    std::erase_if(latest_, [&](const auto& e) { return !keep(e.first); });
  }

 private:
  struct entry {
    std::string reason, stage;
    Time at{};
  };
  sync::Mutex mutex_;
  // The transparent comparator lets find take the string_view directly; a std::string is built
  // only when an entry is written.
  std::map<std::string, entry, std::less<>> latest_ GUARDED_BY(mutex_);
};

// Folds the four fields of the handle into one value that stands for a single process run. The
// same function serves before and after the query, so a restart in between shows up as a
// difference between the two values.
encoding::Bytes runGenerationOf(const runtime::ProcessHandle& h) {
  return population::PopulationRunGeneration({h.InstanceID, h.PID, h.StartMarker, h.OpaqueID});
}

}  // namespace

// The state of one session's source: back-off, run windows, diagnostics.
struct populationState {
  // Workers share this object by reference while a report runs, and it outlives the report:
  // back-off and windows have to carry over from one sampling round to the next.
  explicit populationState(const Clock& clock) : windows(clock) {}
  population::populationBackoff backoff;
  population::populationWindows windows;
  populationDiagnostics diagnostics;
};

std::function<Result<ControlBytes>(const Context&)> ObserveRoad::PopulationSource(std::string_view host_id) {
  // Held by shared_ptr because std::function may be copied: every copy of the source then works on
  // the same back-off, windows and diagnostics.
  auto state = std::make_shared<populationState>(host_.clock());
  // The host id is copied into a string since the caller's view may end before the source is
  // called. The closure keeps this as a plain pointer, so the road has to outlive the calls that
  // pass the gate.
  return
      [this, gate = host_.callbacks(), host = std::string(host_id), state](const Context& ctx) -> Result<ControlBytes> {
        // The pass is held until the report has returned, and the report runs on the pass's
        // context rather than the caller's. A refused entry is answered before anything is read
        // through this.
        auto pass = gate->Enter(ctx);
        if (!pass) return Fail(ErrExecutionClosed);
        return PopulationReport(pass->ctx, host, *state);
      };
}

// Builds the jobs from the desired and actual snapshots, lets the workers sample them, then
// validates and marshals what arrived. Empty bytes mean there is nothing to report: no actual
// snapshot, no job, or no sample that survived. An error means the report itself failed.
Result<ControlBytes> ObserveRoad::PopulationReport(const Context& ctx, const std::string& host_id,
                                                   populationState& state) {
  CurrentSnapshotPair snapshots = QB_TRY(CurrentSnapshots(host_.journal(), ctx, host_id));
  if (!snapshots.second) return ControlBytes{};
  const DesiredSnapshot& desired = snapshots.first;
  if (desired.Instances.size() > populationMaxInstances) return Fail(populationwire::ErrInvalid);
  auto listed = [&](std::string_view id) {
    return std::any_of(desired.Instances.begin(), desired.Instances.end(),
                       [&](const DesiredInstance& d) { return d.InstanceID == id; });
  };
  // Pruning goes by the desired list alone. An instance that is listed but stopped or backed off
  // keeps its state; one that was removed loses it in all three places, and this happens before
  // any worker starts.
  state.diagnostics.Retain(listed);
  state.backoff.Retain(listed);
  state.windows.Retain(listed);

  std::map<std::string, ActualInstance, std::less<>> running;
  for (const ActualInstance& a : snapshots.second->Instances) {
    if (a.State == ActualRunning) running.emplace(a.InstanceID, a);
  }
  struct job {
    // Points into the desired snapshot, which stays alive and unchanged until the workers are
    // joined. The actual entry is a copy.
    const DesiredInstance* desired;
    ActualInstance actual;
  };
  std::vector<job> jobs;
  for (const DesiredInstance& d : desired.Instances) {
    auto it = running.find(d.InstanceID);
    // Both sides must say running: an instance told to stop is not sampled although its process is
    // still up, nor is one that is wanted but not up yet.
    if (it == running.end() || d.State != DesiredRunning) continue;
    // The desired revision is part of the question, as it is of the Record call below, so the
    // back-off is kept for the instance at that revision.
    if (state.backoff.Skip(d.InstanceID, d.Revision, host_.clock().Now())) continue;
    jobs.push_back({&d, it->second});
  }

  sync::Mutex resultsMu;
  std::vector<populationwire::Sample> results;  // in the order they arrived
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // Fetching and advancing the index is one atomic step, so no job is taken twice. With three
    // jobs the workers take 0 and 1, and whichever finishes first takes 2; the other then reads 3
    // and leaves.
    for (std::size_t i = next++; i < jobs.size(); i = next++) {
      auto [bounded, cancel] = WithTimeout(ctx, populationSampleTimeout, host_.clock());
      std::optional<populationwire::Sample> sample =
          SamplePopulation(bounded, host_id, *jobs[i].desired, jobs[i].actual, state);
      cancel();
      // A withheld sample is neither a success nor a failure for the back-off. Only a query that
      // was made and passed the recheck is recorded, so an unready installation or a changed run
      // does not add to the delay.
      if (!sample) continue;
      // Read before the sample is moved into the results; afterwards its State could no longer be
      // relied on.
      const bool fresh = sample->State == "FRESH";
      {
        sync::MutexLock lock(resultsMu);
        results.push_back(std::move(*sample));
      }
      state.backoff.Record(jobs[i].desired->InstanceID, jobs[i].desired->Revision, fresh, host_.clock().Now());
    }
  };
  {
    // Leaving this block joins the threads. From there on results is read without its mutex, and
    // the locals the worker captured by reference are no longer in use. With one job only one
    // thread is started, with none no thread at all.
    std::vector<std::jthread> workers;
    for (std::size_t w = 0; w < populationWorkers && w < jobs.size(); ++w) workers.emplace_back(worker);
  }
  // If the pass ended meanwhile, the samples are dropped rather than sent as a partial report. The
  // cause is preferred over the plain context error when there is one.
  if (ctx.Err()) return Fail(Cause(ctx) ? Cause(ctx) : ctx.Err());
  const Time now = host_.clock().Now();
  // One invalid sample is removed without failing the others. Validation and Marshal use the same
  // now, so both judge times against one instant.
  std::erase_if(results, [&](const populationwire::Sample& s) { return bool(s.Validate(now)); });
  if (results.empty()) return ControlBytes{};
  return populationwire::Marshal(results, now);
}

// Returns nothing when no count could be tied to the configuration and run, and an UNAVAILABLE
// sample when they held but the query failed. Reason and stage are set ahead of each step, so a
// plain return already carries the right diagnosis.
std::optional<populationwire::Sample> ObserveRoad::SamplePopulation(const Context& ctx, const std::string& host_id,
                                                                    const DesiredInstance& expected,
                                                                    const ActualInstance& actual,
                                                                    populationState& state) {
  const Time started = host_.clock().Now();
  const std::string& id = expected.InstanceID;
  std::string reason = "ADAPTER_UNAVAILABLE", stage = "ADAPTER_LOAD", kind;
  // Reports once on every way out, with the values reason, stage and kind have at that moment. It
  // is declared after them and therefore destroyed before them; moved above them, its destructor
  // would read dead strings.
  struct reportOnReturn {
    std::function<void()> fn;
    ~reportOnReturn() { fn(); }
  } reported{[&] {
    state.diagnostics.report(host_.logger(), host_.clock(), id, reason, stage, kind, host_.clock().Now() - started);
  }};

  // What the count is taken for, read under a short bound.
  auto [meta, cancelMeta] = WithTimeout(ctx, populationMetadataTimeout, host_.clock());
  Result<AdapterSource::Loaded> loaded = host_.adapters().LoadForInstance(meta, host_id, id);
  // The snapshot the job came from may already be behind the adapter source. A different desired
  // revision ends the sample here, before the game is asked.
  if (!loaded || loaded->first.revoked() || loaded->second.Revision != expected.Revision) {
    cancelMeta();
    return std::nullopt;
  }
  reason = "INSTALLATION_NOT_READY";
  stage = "INSTALLATION_READ";
  Result<deployment::LoadedInstallationFact> fact = deployment::LoadGameInstallationFact(host_.journal(), meta, id);
  if (!fact || !fact->found || fact->fact.State != deployment::kInstallationReady) {
    cancelMeta();
    return std::nullopt;
  }
  // Only the stage moves on; the reason stays INSTALLATION_NOT_READY for a missing, undecodable or
  // differing receipt.
  stage = "INSTALL_RECEIPT_READ";
  Result<deployment::LoadedGameDeployment> deployed =
      deployment::LoadGameDeployment(host_.journal(), meta, fact->fact.LastOperationID);
  if (!deployed || !deployed->found || !deployed->record.ReceiptRecorded) {
    cancelMeta();
    return std::nullopt;
  }
  Result<deployment::GameInstallReceipt> receipt =
      deployment::DecodeGameInstallReceipt(encoding::AsText(encoding::ByteView(deployed->record.ReceiptJSON)));
  // The receipt belongs to the last operation, which need not be the one that produced the
  // installed release. Only when the two releases agree does its UpstreamVersion describe what is
  // running, and that version selects the profile below.
  if (!receipt || receipt->ReleaseID != fact->fact.InstalledReleaseID) {
    cancelMeta();
    return std::nullopt;
  }
  const adapter::Manifest& manifest = loaded->first.verifiedManifest();
  // Set in advance for a failed selection: an adapter without any profile is told apart from one
  // whose profiles do not cover the installed version.
  reason = manifest.PlayerCountProfiles.empty() ? "PLAYER_PROFILE_MISSING" : "PLAYER_PROFILE_VERSION_UNSUPPORTED";
  stage = "PROFILE_SELECT";
  std::optional<adapter::PlayerCountProfile> profile = loaded->first.PlayerCountProfileFor(receipt->UpstreamVersion);
  if (!profile) {
    cancelMeta();
    return std::nullopt;
  }
  kind = profile->Kind;
  reason = "PROCESS_READ_FAILED";
  stage = "PROCESS_READ";
  Result<std::optional<runtime::RunningProcess>> process = RecordedProcess(meta, host_.journal(), id);
  // The metadata context ends here so that its 1 s does not run into the query, which gets its own
  // bound from ctx.
  cancelMeta();
  if (!process) return std::nullopt;
  // A failed read and a successful read that finds no process are different answers: the first
  // keeps PROCESS_READ_FAILED, the second becomes PROCESS_NOT_CURRENT.
  if (!*process) {
    reason = "PROCESS_NOT_CURRENT";
    return std::nullopt;
  }
  const runtime::ProcessHandle handle = (*process)->Process;
  const encoding::Bytes generation = runGenerationOf(handle);
  // The window is looked up by instance and run. Its FirstSeen becomes the earliest log time the
  // log reader is given, and its Reader is handed to the query along with it.
  population::populationWindows::Window window = state.windows.after(id, generation);

  // Starts out as a failed sample and is turned into a FRESH one only after the query succeeded,
  // so no path can send a count that was not set.
  populationwire::Sample sample{.InstanceID = id,
                                .DesiredRevision = expected.Revision,
                                .ActualRevision = actual.Revision,
                                .AdapterRevision = expected.AdapterRevision,
                                .InstalledReleaseID = fact->fact.InstalledReleaseID,
                                .RunGeneration = generation,
                                .ProfileKind = kind,
                                .ObservedAt = host_.clock().Now(),
                                .State = "UNAVAILABLE",
                                .ReasonCode = "PLAYER_QUERY_FAILED"};
  auto [query, cancelQuery] = WithTimeout(ctx, populationQueryTimeout, host_.clock());
  populationCount counted = QueryPopulation(query, host_id, loaded->second, loaded->first, *profile, handle,
                                            window.FirstSeen, *window.Reader);
  // Taken before cancelQuery, since cancelling ends the same context and would make a finished
  // query look like one that ran out of time.
  Error bound = Cause(query) ? Cause(query) : query.Err();
  cancelQuery();
  // A count that comes back although the query's bound has passed is treated as failed. A negative
  // count is too: -1 is what a reader's result holds until it is filled in.
  if (!counted.err && bound) counted.err = bound;
  if (!counted.err && counted.count < 0) counted.err = playercount::ErrUnavailable;
  // Runs on success as well, so the reason and stage left over from the process read are replaced
  // in either case.
  population::PopulationFailure classified = population::populationQueryFailure(counted.err, bound);
  reason = classified.Reason;
  stage = classified.Stage;
  if (!counted.err) {
    sample.State = "FRESH";
    sample.ReasonCode.clear();
    sample.Players = counted.count;
    sample.Capacity = counted.capacity;
    sample.ObservedAt = counted.observed;
  }

  // The sample's own bound or the whole pass ended. Nothing can be rechecked any more, so even a
  // good count is withheld.
  if (ctx.Err()) {
    reason = "PLAYER_OBSERVATION_CANCELLED";
    stage = "RECHECK";
    return std::nullopt;
  }
  auto [recheck, cancelRecheck] = WithTimeout(ctx, populationMetadataTimeout, host_.clock());
  struct cancelOnReturn {
    std::function<void()> fn;
    ~cancelOnReturn() { fn(); }
  } recheckCancelled{cancelRecheck};
  // Sets the diagnosis and yields the empty result in one step. A read that fails is named
  // RECHECK_FAILED; a read that works but differs is named CHANGED or NOT_CURRENT.
  auto refused = [&](std::string r, std::string s) {
    reason = std::move(r);
    stage = std::move(s);
    return std::nullopt;
  };
  Result<AdapterSource::Loaded> again = host_.adapters().LoadForInstance(recheck, host_id, id);
  if (!again) return refused("PLAYER_OBSERVATION_RECHECK_FAILED", "RECHECK_ADAPTER");
  // The adapter revision is compared here in addition to the desired one, because the sample
  // reports both from the expected snapshot.
  if (again->first.revoked() || again->second.Revision != expected.Revision ||
      again->second.AdapterRevision != expected.AdapterRevision) {
    return refused("PLAYER_OBSERVATION_CHANGED", "RECHECK_ADAPTER");
  }
  Result<deployment::LoadedInstallationFact> factAgain =
      deployment::LoadGameInstallationFact(host_.journal(), recheck, id);
  if (!factAgain) return refused("PLAYER_OBSERVATION_RECHECK_FAILED", "RECHECK_INSTALLATION");
  if (!factAgain->found || factAgain->fact.State != deployment::kInstallationReady ||
      factAgain->fact.InstalledReleaseID != fact->fact.InstalledReleaseID) {
    return refused("PLAYER_OBSERVATION_CHANGED", "RECHECK_INSTALLATION");
  }
  Result<std::optional<runtime::RunningProcess>> processAgain = RecordedProcess(recheck, host_.journal(), id);
  if (!processAgain) return refused("PLAYER_OBSERVATION_RECHECK_FAILED", "RECHECK_PROCESS");
  // Compares runs, not just presence: a server that restarted during the query is running again,
  // yet its generation differs and the count belongs to the earlier run.
  if (!*processAgain || runGenerationOf((*processAgain)->Process) != generation) {
    return refused("PROCESS_NOT_CURRENT", "RECHECK_PROCESS");
  }
  if (RequirePlayerActionRunning(recheck, host_id, id)) {
    return refused("PLAYER_OBSERVATION_RECHECK_FAILED", "RECHECK_RUNNING");
  }
  // A failure is stamped after the recheck, the latest moment at which the instance was seen
  // unchanged. A FRESH sample keeps the time its count was observed.
  if (counted.err) sample.ObservedAt = host_.clock().Now();
  return sample;
}

namespace {

// One count query of a running instance, as the reader of its kind takes it.
struct countAsk {
  const Context& ctx;
  Host& host;
  const adapter::CountParser& row;
  const DesiredInstance& desired;
  const adapter::Loaded& loaded;
  const adapter::PlayerCountProfile& profile;
  const runtime::ProcessHandle& handle;
  int port;  // the profile's leased port, 0 without one
  Time logNotBefore;
  population::valheimPopulationReader& log;
  // The instance's credential of the profile, and its proven RCON dialer.
  std::function<Result<crypto::SecretBytes>()> password;
  std::function<RCONDialer()> rcon;
};

// What a reader counted; a count without its own time was observed when the
// query ended.
struct countRead {
  // The optional capacity stays empty for readers that learn only a count, such as console, RCON
  // and log, so that an unknown limit is not sent as zero.
  std::int64_t count = -1;
  std::optional<std::int64_t> capacity;
  std::optional<Time> observed;
};

Result<countRead> countA2S(const countAsk& ask) {
  A2SPlayerCount got = QB_TRY(QueryA2SPlayerCount(ask.ctx, ask.port));
  return countRead{.count = got.Players, .capacity = got.MaxPlayers};
}

Result<countRead> countMinecraft(const countAsk& ask) {
  MinecraftStatus status = QB_TRY(QueryMinecraftStatus(ask.ctx, ask.port, 3000));
  // A status that was answered may still not yield a count; the conversion has its own error,
  // which ends the read like a failed query.
  population::PopulationCount got = QB_TRY(population::minecraftPopulation(status));
  return countRead{.count = got.Count, .capacity = got.Capacity};
}

// The console count goes through the native adapter, which alone holds the
// process's standard input; its encoding is the stop profile's for the
// selected platform.
Result<countRead> countOnConsole(const countAsk& ask) {
  runtime::NativeAdapter* native = ask.host.environment().Native();
  runtime::ConsolePlayerCounter* counter = native == nullptr ? nullptr : native->Roles().ConsolePlayers;
  // No native adapter, or one without the console role, makes the count unavailable; there is no
  // other reader to fall back to.
  if (counter == nullptr) return Fail(playercount::ErrUnavailable);
  const adapter::Manifest& manifest = ask.loaded.verifiedManifest();
  // Used when the manifest has no stop profile or the profile has no entry for the selected
  // platform.
  std::string encoding = "UTF8";
  if (manifest.StopProfile) {
    auto it = manifest.StopProfile->StdinEncodingByPlatform.find(ask.loaded.SelectedPlatform.PlatformID);
    if (it != manifest.StopProfile->StdinEncodingByPlatform.end()) encoding = it->second;
  }
  int got = QB_TRY(counter->QueryConsolePlayerCount(ask.ctx, ask.handle, encoding, ask.row.Console));
  return countRead{.count = got};
}

Result<countRead> countARKRcon(const countAsk& ask) {
  // The credential is fetched inside the two readers that need it, so the other kinds never open
  // it. The local holds the bytes until the query has returned, as the span passed on only borrows
  // them.
  crypto::SecretBytes secret = QB_TRY(ask.password());
  int got = QB_TRY(population::queryARKPopulation(ask.ctx, ask.rcon(), ask.port, secret.span(), ask.host.clock()));
  return countRead{.count = got};
}

Result<countRead> countPalworldRest(const countAsk& ask) {
  crypto::SecretBytes secret = QB_TRY(ask.password());
  platform::LoopbackOwner owner = QB_TRY(ask.host.supervisor().GameListenerOwner(ask.ctx, ask.desired.InstanceID));
  population::PopulationCount got =
      QB_TRY(population::queryPalworldPopulation(ask.ctx, ask.port, secret.span(), owner));
  return countRead{.count = got.Count, .capacity = got.Capacity};
}

// The count carries the log's own time of the total.
Result<countRead> countValheimLog(const countAsk& ask) {
  std::shared_ptr<const DirectoryLayout> managed = ask.host.layout();
  InstanceDirectories dirs = QB_TRY(managed->Instance(ask.ctx, ask.desired.InstanceID));
  // The install folder is the game's account's to write: read from its
  // held handle, opened from the instance's layout root without a link.
  std::shared_ptr<const DirectoryLayout> own = QB_TRY(managed->ForInstance(ask.ctx, ask.desired.InstanceID));
  fs::Dir install = QB_TRY(own->OpenManagedDirectory(ask.ctx, dirs.Install));
  // logNotBefore is the FirstSeen of the run's window, passed so that the reader can tell the
  // totals of this run from those an earlier run left in the log.
  population::ValheimCount got =
      QB_TRY(ask.log.read(ask.ctx, install, ask.profile.LogRelativePath, ask.logNotBefore));
  return countRead{.count = got.Count, .observed = got.Observed};
}

using countReader = Result<countRead> (*)(const countAsk&);

countReader countReaderOf(adapter::CountSource source) {
  // Every source has its case: a source added to the adapter's rows without
  // a reader here does not compile (-Wswitch is an error).
  switch (source) {
    case adapter::CountSource::SourceA2S:
      return countA2S;
    case adapter::CountSource::MinecraftStatus:
      return countMinecraft;
    case adapter::CountSource::ARKRcon:
      return countARKRcon;
    case adapter::CountSource::PalworldRest:
      return countPalworldRest;
    case adapter::CountSource::Console:
      return countOnConsole;
    case adapter::CountSource::ValheimLog:
      return countValheimLog;
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast. CountsFrom
  // then answers false.
  return nullptr;
}

}  // namespace

bool CountsFrom(adapter::CountSource source) { return countReaderOf(source) != nullptr; }

ObserveRoad::populationCount ObserveRoad::QueryPopulation(const Context& ctx, const std::string& host_id,
                                                          const DesiredInstance& desired, const adapter::Loaded& loaded,
                                                          const adapter::PlayerCountProfile& profile,
                                                          const runtime::ProcessHandle& handle, Time log_not_before,
                                                          population::valheimPopulationReader& log) {
  // A kind without a row is never counted.
  const adapter::CountParser* row = adapter::CountParserForKind(profile.Kind);
  if (row == nullptr) return {.err = playercount::ErrUnavailable};
  const adapter::Manifest& manifest = loaded.verifiedManifest();
  std::vector<population::PortBundleEntry> bundle;
  for (const adapter::PortEntry& e : manifest.PortBundle) bundle.push_back({e.PortID, e.Purpose, e.Protocol});
  // Borrows nearly everything, and its two callbacks capture this function's arguments by
  // reference. It must not be kept beyond the reader call below.
  const countAsk ask{
      .ctx = ctx,
      .host = host_,
      .row = *row,
      .desired = desired,
      .loaded = loaded,
      .profile = profile,
      .handle = handle,
      .port = population::populationPort(bundle, desired, profile.PortID),
      .logNotBefore = log_not_before,
      .log = log,
      .password = [&]() -> Result<crypto::SecretBytes> {
        crypto::X25519PrivateKey key = QB_TRY(host_.hostAgreementPrivateKey(ctx));
        return PlayerRCONPassword(ctx, desired.InstanceID, profile.CredentialField, key, host_id);
      },
      .rcon = [&] { return PlayerRCONDialer(desired.InstanceID); },
  };
  Result<countRead> got = countReaderOf(row->Source)(ask);
  if (!got) return {.err = got.error()};
  // Only the log reader supplies a time. For the others the clock is read here, right after the
  // reader returned.
  return {.count = got->count,
          .capacity = got->capacity,
          .observed = got->observed ? *got->observed : host_.clock().Now()};
}

}  // namespace qb::gamehost::execution::observe
