// The marker parser of mod-load observation.
#include "gamehost/modexecution/load_observation.h"

#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/execution/desktop_faces.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/modexecution/host_authority.h"
#include "gamehost/observe/population/population.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/running/runtime/supervisor.h"
#include "modmanager/hostcontrol/updates.h"
#include "modmanager/journalrecords/errors.h"
#include "modmanager/persistence/journal/load_observations.h"
#include "modmanager/persistence/journal/receipts.h"

namespace qb::gamehost::modexecution {

// Builds the result in layers, each overwriting the last: NOT_CHECKED for every item, UNKNOWN for
// the enabled ones, then the states gathered from the page. Console lines reach the result only
// through the owners map, so a marker whose key no enabled item owns changes nothing.
std::map<std::string, std::string> modLoadStates(const modmanager::journal::ActualSet& set,
                                                 const console::Page& page) {
  std::map<std::string, std::string> states;
  for (const auto& item : set.Items) states[item.Package.Identity.PackageRef.String()] = "NOT_CHECKED";
  bool loaderEnabled = false;
  if (set.Loader) {
    for (const auto& item : set.Items) {
      if (item.Package.Identity.PackageRef == set.Loader->PackageRef && item.Package.Enabled) loaderEnabled = true;
    }
  }
  // Also taken when the set has no loader or its reference matches no item. The page is not looked
  // at then, so even well-formed markers leave every item NOT_CHECKED.
  if (!loaderEnabled) return states;

  std::map<std::string, std::string> owners;  // marker key -> package reference
  std::set<std::string> ambiguous;
  for (const auto& item : set.Items) {
    if (!item.Package.Enabled) continue;
    const std::string ref = item.Package.Identity.PackageRef.String();
    states[ref] = "UNKNOWN";
    const auto& identity = item.Package.Identity.RuntimeIdentity;
    const auto& version = item.Package.InstalledVersion;
    // Without both an identity and a version there is no key a marker could match, so the package
    // stays UNKNOWN.
    if (!identity || !version) continue;
    // Same form as the two middle fields of a marker line, so matching is plain string equality.
    // Unpadded URL-safe base64 has no space, which keeps the split below exact even for an
    // identity that contains one: "Mods/A.dll" becomes "TW9kcy9BLmRsbA", then a space and the
    // digest.
    const std::string key =
        encoding::RawURLEncoding.Encode(*identity) + " " + version->ContentSHA256.String();
    // The first package keeps the owners entry when a second one has the same key. The lookup must
    // therefore also ask ambiguous, or the first would be credited with a line that could belong
    // to either.
    if (!owners.emplace(key, ref).second) ambiguous.insert(key);
  }

  std::map<std::string, std::string> run;
  std::set<std::string> conflicting;
  for (const auto& entry : page.Entries) {
    if (entry.Gap || entry.Source != "STDOUT") continue;
    std::string_view text = entry.Text;
    if (!text.starts_with(kModLoadMarker)) continue;
    // The marker constant ends in a space, so the text now starts at the identity.
    text.remove_prefix(kModLoadMarker.size());
    const auto first = text.find(' ');
    if (first == std::string_view::npos) continue;
    const std::string_view identity = text.substr(0, first);
    const std::string_view rest = text.substr(first + 1);
    const auto second = rest.find(' ');
    if (second == std::string_view::npos) continue;
    const std::string_view digest = rest.substr(0, second);
    // Everything after the second space counts as the state. A line ending in "LOADED now" gives
    // the state "LOADED now" and is dropped by the exact, case-sensitive comparison below.
    const std::string_view state = rest.substr(second + 1);
    if (state != "LOADED" && state != "FAILED") continue;
    const std::string key = std::string(identity) + " " + std::string(digest);
    auto owner = owners.find(key);
    if (owner == owners.end() || ambiguous.contains(key)) continue;
    const std::string& ref = owner->second;
    if (conflicting.contains(ref)) continue;
    auto [seen, fresh] = run.emplace(ref, std::string(state));
    // Repeated lines that agree are harmless. For LOADED, FAILED, LOADED the second line sets
    // UNKNOWN and marks the package as conflicting, and the third is skipped, so a later line
    // cannot bring back a definite state.
    if (!fresh && seen->second != state) {
      seen->second = "UNKNOWN";
      conflicting.insert(ref);
    }
  }
  for (const auto& [ref, state] : run) states[ref] = state;
  return states;
}

namespace {

namespace mj = ::qb::modmanager::journal;
using Observed = std::pair<mj::LoadObservation, mj::ActualSet>;

// A console read and a liveness check must not hold a start or a publish
// pass for long.
constexpr Duration kObserveLimit = std::chrono::seconds(2);

using ProcessAlive = std::function<Result<bool>(const Context&, std::string_view, const runtime::ProcessHandle&)>;

// Runs in a fixed order: committed set, console, liveness, record, read back. Conditions that
// merely leave nothing to observe return an observation without an instance ID; failed reads,
// checks and writes return an error.
Result<Observed> observeProcess(const Context& ctx, mj::Journal& journal, const ProcessAlive& alive_now,
                                runtime::ProcessConsoleReader& console, const runtime::ProcessHandle& handle,
                                const Clock& clock) {
  const modmanager::domain::ID instance(handle.InstanceID);
  if (instance.Validate()) return Observed{};
  Result<mj::ActualSet> read = mj::Actual(journal, ctx, instance);
  if (!read) {
    // An instance the mod journal does not know has no mods to observe, which is no failure. Other
    // journal errors are passed on.
    if (Is(read.error(), mj::ErrNotFound)) return Observed{};
    return Fail(read.error());
  }
  mj::ActualSet set = std::move(*read);
  if (set.Items.empty() || set.Consistency != "CONSISTENT") return Observed{{}, std::move(set)};

  // The limit spans the console read, the liveness check and both journal calls below, not the
  // read of the committed set above.
  auto [bounded, cancel] = WithTimeout(ctx, kObserveLimit, clock);
  execution::ReleaseOnExit release(cancel);
  Result<console::Page> page = console.ReadProcessConsole(bounded, handle);
  if (!page) return Fail(page.error());
  if (page->RunID.empty()) return Observed{{}, std::move(set)};
  // Asked after the console read, not before it: a process still alive now was also alive while
  // its page was read. A dead one records nothing.
  Result<bool> alive = alive_now(bounded, handle.InstanceID, handle);
  if (!alive) return Fail(alive.error());
  if (!*alive) return Observed{{}, std::move(set)};

  mj::LoadObservation observation;
  observation.InstanceID = instance;
  // Taken from the set the states are matched against, so the record names the generation it
  // speaks about.
  observation.Generation = set.Generation;
  observation.RunID = page->RunID;
  observation.ObservedAt = page->ObservedAt;
  for (auto& [ref, state] : modLoadStates(set, *page)) observation.States.emplace(ref, state);
  QB_CHECK(mj::RecordLoadObservation(journal, bounded, observation));
  mj::LoadObservation stored = QB_TRY(mj::CurrentLoadObservation(journal, bounded, instance, observation.RunID));
  return Observed{std::move(stored), std::move(set)};
}

}  // namespace

Result<std::optional<ModLoadObserve>> NewModLoadObserve(const execution::ModManagementFace& execution,
                                                        mj::Journal& journal) {
  if (!execution.ProcessAlive) return Fail(Error::New("mod load observation requires the host's process liveness"));
  runtime::NativeAdapter* native = execution.Shared.Environment.Native();
  runtime::ProcessConsoleReader* console = native != nullptr ? native->Roles().ProcessConsole : nullptr;
  // Having no native adapter and having one without a console reader end alike, in an empty
  // optional. Callers must tell this apart from the error above.
  if (console == nullptr) return std::optional<ModLoadObserve>();
  const Clock& clock = execution.Shared.Clock;
  // The closure copies the liveness check but holds the journal and the clock by reference and the
  // console reader by pointer, so those three must outlive every copy of it.
  ModLoadObserve observe = [&journal, alive = execution.ProcessAlive, console, &clock](
                               const Context& ctx, const runtime::ProcessHandle& handle) {
    return observeProcess(ctx, journal, alive, *console, handle, clock);
  };
  return std::optional<ModLoadObserve>(std::move(observe));
}

// Passes on only the error. An empty observation therefore counts as success for the start.
execution::ReadyObserver ModLoadReadyObserver(ModLoadObserve observe) {
  return [observe = std::move(observe)](const Context& ctx, const runtime::ProcessHandle& handle) -> Error {
    Result<Observed> observed = observe(ctx, handle);
    return observed ? Error() : observed.error();
  };
}

// The returned function keeps references to the journal and the authority, so both must outlive
// it. The checks run from cheap to costly: the local snapshot's epoch first, then the client, then
// each instance.
std::function<void(const Context&, std::string_view, std::uint64_t)> modLoadPublisher(
    Journal& journal, const ModHostAuthority& authority, ModLoadObserve observe) {
  return [&journal, &authority, observe = std::move(observe)](const Context& ctx, std::string_view host_id,
                                                              std::uint64_t epoch) {
    if (!observe || !authority.Client) return;
    Result<CurrentSnapshotPair> snapshots = CurrentSnapshots(journal, ctx, host_id);
    if (!snapshots || !snapshots->second || snapshots->second->CredentialEpoch != epoch) return;
    Result<execution::AuthenticatedClient> client = authority.Client(ctx);
    if (!client || client->Client == nullptr || !client->Release) return;
    // From here on every way out of the pass, including a cancelled context in the loop, gives the
    // client back.
    execution::ReleaseOnExit release(client->Release);
    // The client brings its own host and epoch, which need not agree with the snapshot checked
    // above. On a mismatch nothing is sent.
    if (client->Pair.HostID != host_id || client->Pair.CredentialEpoch != epoch) return;
    runtime::JournalStateStore runtimes(journal);
    for (const ActualInstance& instance : snapshots->second->Instances) {
      if (ctx.Err()) return;
      if (instance.State != ActualRunning) continue;
      Result<runtime::RuntimeState> row = runtimes.RuntimeState(ctx, instance.InstanceID);
      if (!row || !row->Process || !row->Firewall) continue;
      const runtime::ProcessHandle& process = *row->Process;
      const encoding::Bytes run = population::PopulationRunGeneration(
          population::ProcessHandle{process.InstanceID, process.PID, process.StartMarker, process.OpaqueID});
      Result<Observed> observed = observe(ctx, *row->Process);
      // The empty instance ID is how the observe operation says there was nothing to observe. The
      // run generation must be 32 bytes, which makes 64 hex digits in the body.
      if (!observed || observed->first.InstanceID.String().empty() || run.size() != 32) continue;
      Result<std::string> setJSON = json::Marshal(observed->second);
      if (!setJSON) continue;
      modmanager::hostcontrol::LoadObservation body;
      body.InstanceID = observed->first.InstanceID;
      body.Generation = observed->first.Generation;
      // Hashes the JSON of the set that came back with the observation instead of reading the set
      // again, so a commit made in the meantime cannot slip another set under these states.
      body.SetSHA256 = encoding::HexEncode(crypto::Sha256Sum(*setJSON));
      body.RunGeneration = encoding::HexEncode(run);
      body.ObservedAt = observed->first.ObservedAt;
      for (const auto& [ref, state] : observed->first.States) body.States.emplace(ref, state.String());
      (void)modmanager::hostcontrol::SendLoadObservation(ctx, authority.clock(), client->Client.get(),
                                                         client->Pair.ControlEndpoint, body);
    }
  };
}

}  // namespace qb::gamehost::modexecution
