/*
 * Carries out one batch command that installs, updates, enables, disables or reorders the mods of
 * a stopped game instance. MutateMods takes a mutation lease, passes a chain of refusals, builds
 * an adapter action and runs it through a primitive runtime that offers nothing but mods. Load
 * changes work on the journal alone, while installs and updates also need the instance
 * directories, an HTTP client and a signed source descriptor. Both paths gather per-item results,
 * which completeModMutation turns into the command result and the next actual snapshot. The
 * snapshot rules are tried once before anything changes and applied again at completion, so both
 * steps must keep using the same function.
 */
#include "gamehost/execution/mods/mutate_mods.h"

#include <chrono>

#include "gamehost/adapter/mod_source_client.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/execution/mods/mod_handlers.h"
#include "gamehost/execution/process/install_routines.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/mods/modchannel/mod_journal.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/running/primitive/executor.h"
#include "gamehost/nodestate/trust/manifest.h"
#include "gamehost/execution/core/host_options.h"

namespace qb::gamehost::execution::mods {

namespace {

using namespace std::chrono_literals;

// The step grammar of adapter plans has no hyphen: "mod-install" would be
// refused and every batch with it.
constexpr std::string_view kModStep = "mod_install";

// Exact, case-sensitive match. MutateMods asks this before it takes the lease, and the primitive
// runtime asks it again just before running the action, so a new operation has to be added here to
// pass either gate.
bool modOperation(std::string_view op) {
  return op == "INSTALL" || op == "UPDATE" || op == "ENABLE" || op == "DISABLE" || op == "REORDER";
}

// The primitive runtime of a mod action: the MOD primitive runs the given
// function; nothing else is offered.
class modPrimitiveRuntime final : public PrimitiveRuntime {
 public:
  explicit modPrimitiveRuntime(ModPrimitiveRun run) : run_(std::move(run)) {}
  Error ExecuteArchive(const Context&, const adapter::ArchiveAction&) override { return ErrPrimitiveUnavailable; }
  Error ExecuteDistribution(const Context&, const adapter::DistributionAction&) override {
    return ErrPrimitiveUnavailable;
  }
  Error ExecuteMod(const Context& ctx, const adapter::ModAction& action) override {
    // An empty function is refused here as unavailable, because calling an empty std::function
    // would throw.
    if (!run_ || !modOperation(action.Operation)) return ErrPrimitiveUnavailable;
    return run_(ctx, action);
  }
  Error ExecutePlayer(const Context&, const adapter::PlayerAction&) override { return ErrPrimitiveUnavailable; }
  Error ExecuteSave(const Context&, const adapter::SaveAction&) override { return ErrPrimitiveUnavailable; }
  Result<HealthQueryFields> QueryHealth(const Context&, const adapter::HealthQueryAction&) override {
    return Fail(ErrPrimitiveUnavailable);
  }
  Error RenderConfig(const Context&, const adapter::ConfigRenderAction&) override { return ErrPrimitiveUnavailable; }

 private:
  ModPrimitiveRun run_;
};

}  // namespace

// Turns an operation and its item IDs into an adapter action for the manifest's single mod
// profile. MutateMods reports any error from here as MOD_PROFILE_UNAVAILABLE, so the detailed
// messages do not reach the command result.
Result<adapter::ModAction> resolveModInstallAction(const adapter::Loaded& loaded, std::string_view operation,
                                                   const std::vector<std::string>& itemIDs) {
  const auto& profiles = loaded.verifiedManifest().ModProfiles;
  // No profile ID is passed in, so there is nothing to choose by: zero profiles fail just as two
  // do.
  if (profiles.size() != 1) return Fail(Error::New("mod profile is ambiguous"));
  adapter::ModAction action =
      QB_TRY(loaded.BuildModAction(kModStep, profiles.front().ModProfileID, operation, itemIDs));
  // The adapter and the source descriptor admit source IDs that the mod
  // journal cannot record: refused here, such a batch would download every
  // item before its first journal write failed.
  if (!modCredentialSourceID(action.Profile.OfficialSourceID)) {
    return Fail(Errorf("%w: mod source ID %s cannot be recorded in the mod journal", ErrInvalidCommand,
                       action.Profile.OfficialSourceID));
  }
  return action;
}

namespace {

// Computes the actual snapshot that follows a batch, without writing it. It starts from a copy of
// the current actual snapshot or, if there is none, from an empty one that takes its host and
// epochs from the desired snapshot. Only the revisions of the snapshot and of the target instance
// change.
Result<ActualSnapshot> actualWithModResults(const CurrentSnapshotPair& snapshots, const std::vector<ItemResult>& items,
                                            const Command& command) {
  const DesiredSnapshot& desired = snapshots.first;
  ActualSnapshot next;
  if (snapshots.second) {
    next = *snapshots.second;
  } else {
    next.HostID = desired.HostID;
    next.CredentialEpoch = desired.CredentialEpoch;
    next.PermissionEpoch = desired.PermissionEpoch;
  }
  bool succeeded = false;
  for (const ItemResult& r : items) succeeded = succeeded || r.State == "SUCCEEDED";
  // With no succeeded item the snapshot goes back with its revision unchanged, and neither the
  // instance nor the revisions are checked.
  if (!succeeded) return next;
  ActualInstance* entry = nullptr;
  for (ActualInstance& in : next.Instances) {
    if (in.InstanceID == command.TargetID) entry = &in;
  }
  // A missing actual snapshot ends here too when an item succeeded, since the fresh copy has no
  // instances.
  if (entry == nullptr || entry->State != ActualStopped) return Fail(ErrInvalidSnapshot);
  // The new revision must exceed the actual one (a) and not pass the desired one (d), while the
  // command's own (c) is preferred. With c=7, d=9, a=5 the result is 7. With c=5, d=9, a=6 the
  // command's number is already used up, so it is a+1=7. With c=5, d=6, a=6 no number is left and
  // the command is stale.
  const std::uint64_t c = command.DesiredRevision;
  const std::uint64_t d = desired.Revision;
  const std::uint64_t a = next.Revision;
  std::uint64_t r = 0;
  if (d < c) return Fail(ErrDesiredRevision);
  if (c > a) {
    r = c;
  } else if (d > a) {
    r = a + 1;
  } else {
    return Fail(ErrStaleRevision);
  }
  next.Revision = r;
  entry->Revision = r;
  return next;
}

}  // namespace

// Reads the current snapshots through the guard and applies the batch rules to them. MutateMods
// calls this for its errors alone and drops the snapshot.
Result<ActualSnapshot> nextActualWithModResults(const Context& ctx, Journal& journal,
                                                const std::vector<ItemResult>& items, const Command& command) {
  CurrentSnapshotPair snapshots = QB_TRY(guardSnapshots(journal, ctx, command.HostID));
  return actualWithModResults(snapshots, items, command);
}

// Records the outcome of a batch that ran to its end, even if some or all of its items failed. The
// result and the snapshot update go to the execution in one call, and an error there is returned
// in place of the result.
Result<CommandResult> completeModMutation(const Context& ctx, Journal& journal, const Clock& clock,
                                          Execution& execution, const std::vector<ItemResult>& items,
                                          const Command& command) {
  ActualChange next = QB_TRY(nextActualChange(
      ctx, journal, command.HostID,
      [items, command](const CurrentSnapshotPair& snapshots) {
        return actualWithModResults(snapshots, items, command);
      }));
  CommandResult result = stableResult(clock, command, 1, 0, "", false);
  result.ActualRevision = next.Expected.Revision;
  result.ItemResults = items;
  // Failures are counted by the Failure field, not by State. Of three items, no failure leaves
  // state 1, one or two give state 2, and three give state 3 with a retryable failure.
  std::size_t failed = 0;
  for (const ItemResult& r : items) failed += r.Failure.has_value() ? 1 : 0;
  if (failed == items.size()) {
    result.State = 3;
    result.Failure = Failure{.Details = {}, .Category = 5, .Code = "MOD_BATCH_FAILED", .Retryable = true};
  } else if (failed > 0) {
    result.State = 2;
  }
  QB_CHECK(execution.CompleteWithActualState(ctx, result, next.Update, nullptr));
  return result;
}

// Maps errors that end the command to a coded result; an empty optional tells the caller to keep
// the error. Both revision errors are reported under the code of ErrDesiredRevision, so a stale
// revision has no code of its own.
std::optional<CommandResult> modCommandFailureResult(const Clock& clock, const Command& command, const Error& err) {
  if (Is(err, ErrStaleRevision) || Is(err, ErrDesiredRevision)) {
    const GuardFailure stale = guardFailure(ErrDesiredRevision);
    return stableResult(clock, command, stale.State, stale.Failure.Category, stale.Failure.Code,
                        stale.Failure.Retryable);
  }
  if (Is(err, ErrJournalCorrupt)) return stableResult(clock, command, 3, 7, "JOURNAL_CORRUPT", false);
  return std::nullopt;
}

// Wraps the function in a runtime that lives on this stack frame and hands the action to the
// executor. Callers pass lambdas that fill their local item list by reference, and read that list
// only after this returns without error.
Error executeModPrimitive(const Context& ctx, const adapter::ModAction& action, ModPrimitiveRun run) {
  modPrimitiveRuntime runtime(std::move(run));
  PrimitiveExecutor executor(runtime);
  return executor.Execute(ctx, adapter::Action(action));
}

// Builds a client that reaches only the hosts named in the test network. It starts from the
// ordinary artifact client options and then replaces the root certificates, refused addresses,
// name lookup and port choice.
Result<std::shared_ptr<const http::Client>> testModChannelClient(const TestModChannelNetwork& network) {
  http::Options o = artifactClientOptions();
  o.root_ca_pem = network.RootCAPEM;
  // The fakes listen on loopback.
  o.refused_addresses = http::DownloadRefusedAddresses(true);
  // Both callbacks share this one immutable copy, which keeps the map alive for as long as the
  // client holds them, whatever happens to the caller's network value.
  auto hosts = std::make_shared<const std::map<std::string, std::uint16_t>>(network.Hosts);
  // Only the fakes' names exist; every other name fails to resolve.
  o.resolve = [hosts](const Context&, const std::string& host) -> Result<std::string> {
    if (!hosts->contains(host)) return Fail(Error::New("no such test host"));
    return std::string("127.0.0.1");
  };
  // A listed host is dialled at its mapped port whatever port was asked for: if it maps to 8443, a
  // request for 443 goes to 8443.
  o.connect_port = [hosts](const std::string& host, std::uint16_t port) {
    auto it = hosts->find(host);
    return it != hosts->end() ? it->second : port;
  };
  http::Client made = QB_TRY(http::Client::New(std::move(o)));
  return std::shared_ptr<const http::Client>(std::make_shared<http::Client>(std::move(made)));
}

// Fetches the descriptor of one mod source and returns it only after the verifier has accepted it
// for the requested ID. The manifest refresh comes first and uses the same verifier that later
// judges the descriptor. Refresh, fetch and acceptance failures are joined with
// ErrAdapterUnavailable, so callers can test for that one error and still see the cause.
Result<trust::ModSource> SignedModSourceResolver::ResolveModSource(const Context& ctx, std::string_view sourceID) {
  if (!factory_ || !verifier_) return Fail(ErrAdapterUnavailable);
  AuthenticatedClient client = QB_TRY(factory_(ctx));
  // Gives the client back on every return below, including the early ones hidden in QB_TRY.
  ReleaseOnExit release(std::move(client.Release));
  trust::ManifestClient manifests =
      QB_TRY(trust::NewManifestClient(client.Pair.ControlEndpoint, client.HTTP(), *verifier_));
  {
    // The refresh and the fetch each get their own 30 seconds, both derived from ctx: a refresh
    // that takes 25 seconds leaves the fetch its full time. Cancel runs before the outcome is
    // examined, so failures release the timer too.
    auto [rctx, cancel] = WithTimeout(ctx, 30s, clock_);
    Error refreshed = manifests.Refresh(rctx, "mod_source", clock_.Now());
    cancel();
    if (refreshed) return Fail(Join(ErrAdapterUnavailable, refreshed));
  }
  adapter::ModSourceClient sources = QB_TRY(adapter::NewModSourceClient(client.Pair.ControlEndpoint, client.HTTP()));
  auto [fctx, cancel] = WithTimeout(ctx, 30s, clock_);
  Result<std::string> wire = sources.FetchUntrustedDescriptor(fctx, sourceID);
  cancel();
  if (!wire) return Fail(Join(ErrAdapterUnavailable, wire.error()));
  Result<trust::ModSource> accepted = verifier_->AcceptModSource(ctx, *wire, sourceID, clock_.Now());
  if (!accepted) return Fail(Join(ErrAdapterUnavailable, accepted.error()));
  return accepted;
}

Result<std::shared_ptr<const http::Client>> ModsRoad::ModChannelHTTP() const {
  if (testModChannelClient_) return testModChannelClient_;
  return orDefaultArtifactClient(host_.artifactClient());
}

// An error that no later run can cure ends the command with its coded result
// (modCommandFailureResult); any other stays an error, and the command runs
// again.
Result<CommandResult> ModsRoad::MutateMods(const Context& ctx, Execution& execution, const Command& command) {
  // The body is a lambda so that each early return, including those inside QB_TRY and QB_CHECK,
  // lands in result and passes through the error mapping at the end.
  Result<CommandResult> result = [&]() -> Result<CommandResult> {
    const auto* payload = command.Payload ? std::get_if<ModBatchPayload>(&*command.Payload) : nullptr;
    if (payload == nullptr) return Fail(ErrInvalidCommand);
    const Clock& clock = host_.clock();
    // A refusal is a final result with state 3 and no retry, not an error, so it skips the mapping
    // below and does not make the command run again.
    auto refuse = [&](std::string_view code) { return stableResult(clock, command, 3, 5, code, false); };
    if (!modOperation(payload->Operation)) return refuse("MOD_OPERATION_UNAVAILABLE");

    // The lease is held until the lambda returns, which covers the checks, the mod changes and the
    // completion. Later steps use the context derived from it rather than ctx.
    std::unique_ptr<MutationLease> lease =
        QB_TRY(AcquireMutation(host_.journal(), ctx, command.TargetID, "MUTATE_MODS"));
    Context lctx = lease->MutationContext(ctx);
    if (Error denied = host_.modLifecycleGuards().requireLegacyModWriter(lctx, command.TargetID)) {
      return modLifecycleDenied(clock, command, denied);
    }
    std::shared_ptr<const DirectoryLayout> dirs = host_.layout();
    auto running = QB_TRY(RecordedProcess(lctx, host_.journal(), command.TargetID));
    if (running) return refuse("CONSISTENCY_REQUIRES_STOP");
    Result<AdapterSource::Loaded> loaded =
        host_.adapters().loadForInstance(lctx, command.HostID, command.TargetID, adapter::PurposeStart);
    if (!loaded) return refuse("ADAPTER_UNAVAILABLE");
    Result<adapter::ModAction> action = resolveModInstallAction(loaded->first, payload->Operation, payload->ItemIDs);
    if (!action) return refuse("MOD_PROFILE_UNAVAILABLE");
    // Before any file or mod row changes: the instance is present and stopped
    // in the actual snapshot and a next revision exists.
    ItemResult probe;
    probe.State = "SUCCEEDED";
    QB_CHECK(nextActualWithModResults(lctx, host_.journal(), {probe}, command));

    std::vector<ItemResult> items;
    // These operations touch neither the instance directories nor the network, so they finish here
    // and cannot be refused for missing storage or an unreachable source.
    if (action->Operation == "ENABLE" || action->Operation == "DISABLE" || action->Operation == "REORDER") {
      QB_CHECK(executeModPrimitive(lctx, *action, [&](const Context& c, const adapter::ModAction& a) -> Error {
        // Items is assigned only on success. An error leaves through QB_CHECK before
        // completeModMutation could see an empty list.
        items = QB_TRY(modchannel::MutateModLoad(host_.journal(), c, command, a));
        return {};
      }));
      return completeModMutation(lctx, host_.journal(), clock, execution, items, command);
    }

    Result<InstanceDirectories> instance = dirs->Instance(lctx, command.TargetID);
    if (!instance) return refuse("MOD_STORAGE_UNAVAILABLE");
    Result<std::shared_ptr<const http::Client>> http = ModChannelHTTP();
    if (!http) return refuse("MOD_SOURCE_UNAVAILABLE");
    Result<modchannel::ModChannelClient> channel = modchannel::NewModChannelClient(**http);
    if (!channel) return refuse("MOD_SOURCE_UNAVAILABLE");
    SignedModSourceResolver sources(host_.newClient(), host_.environment().GetVerifier(), clock);
    // The host's private key is fetched when a credential is opened, not up front, so a batch that
    // opens none does not ask for it.
    modchannel::ModCredentialOpener opener = [&](const trust::ModSource& source) -> Result<crypto::SecretBytes> {
      crypto::X25519PrivateKey key = QB_TRY(host_.hostAgreementPrivateKey(lctx));
      return modchannel::OpenModSourceCredential(&key, source);
    };
    runtime::InstancePaths paths{instance->Root,     instance->Install, instance->Config,
                                 instance->Save,     instance->Log,     instance->Temporary};
    Result<fs::Dir> held = dirs->OpenInstanceRoot(lctx, command.TargetID);
    if (!held) {
      // A folder another account may change is refused as on every road.
      if (std::optional<CommandResult> unsafe = runtimeFailureResult(clock, held.error(), command)) return *unsafe;
      return refuse("MOD_STORAGE_UNAVAILABLE");
    }
    // The runtime takes over the opened root directory but only borrows the journal, sources and
    // channel by pointer. They are declared before it and therefore outlive it; keep that order.
    std::unique_ptr<modchannel::ModInstallRuntime> mods = QB_TRY(modchannel::NewModInstallRuntime(
        &host_.journal(), paths, std::move(*held), &sources, &*channel, opener, host_.logger()));
    const std::size_t count = action->ModIDs.size();
    modchannel::BeforeModMutation checkpoint = [&](const Context& c, std::size_t index) -> Error {
      Checkpoint cp;
      cp.StageKey = "MOD_ITEM_PREPARED";
      // Progress is the share of items before this one: with four mods, index 3 gives 75.
      // Multiplying before dividing matters, since index / count in integers would give 0 for
      // every index below count.
      cp.Progress = static_cast<std::uint8_t>(index * 100 / count);
      cp.Irreversible = true;
      cp.StateSHA256 = managedDataCheckpointDigest(command);
      cp.ReachedAt = clock.Now();
      // A failed save is returned to the batch as an error rather than swallowed.
      return execution.SaveCheckpoint(c, cp);
    };
    QB_CHECK(executeModPrimitive(lctx, *action, [&](const Context& c, const adapter::ModAction& a) -> Error {
      items = QB_TRY(mods->InstallBatch(c, command, a, checkpoint));
      return {};
    }));
    return completeModMutation(lctx, host_.journal(), clock, execution, items, command);
  }();
  if (result) return result;
  // Only errors with a coded result are converted; the rest are returned unchanged.
  if (std::optional<CommandResult> failed = modCommandFailureResult(host_.clock(), command, result.error()))
    return *failed;
  return result;
}

}  // namespace qb::gamehost::execution::mods
