// The supervisor's operations over the real journal store and a scripted
// adapter: preparing, starting, stopping and recording exits.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "gamehost/nodestate/memorybudget/budget_error.h"
#include "gamehost/nodestate/memorybudget/reserve.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/supervisor.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::runtime {
namespace {

using namespace std::chrono_literals;

// Unsigned and 64 bits wide, so products such as 32 * kGiB do not overflow a 32-bit int.
constexpr std::uint64_t kGiB = 1ULL << 30;

// An adapter that does what it is told and writes down what it was asked.
// Only the contract's own operations; the optional ones come with
// FullAdapter.
class ScriptedAdapter : public NativeAdapter {
 public:
  // Operation name -> the error it fails with.
  std::map<std::string, Error> fail;
  // Holds the calls in the order they were made, with some arguments after a space. Tests compare
  // the whole vector, so they clear it after their setup steps; otherwise the calls of Prepare and
  // Start would show up in the comparison.
  std::vector<std::string> calls;
  ExitStatus exit;
  bool alive = false;
  std::string firewall_marker_override;
  // Counts the launches that succeeded and numbers their handles: the first gets PID 4001 and
  // marker-1, the second 4002 and marker-2. A launch told to fail returns before the count moves,
  // so it uses up no number.
  int starts = 0;
  // What the last StartProcess was asked to launch.
  std::optional<ProcessSpec> lastSpec;

  // Matches a whole entry, arguments included: asking for "StopProcess" does not find "StopProcess
  // 0 force", and "SecureDirectories" does not find "SecureDirectoriesExceptInstall". An
  // EXPECT_FALSE on a call that carries arguments must therefore spell them out, or it passes
  // without checking anything.
  bool called(const std::string& call) const { return std::find(calls.begin(), calls.end(), call) != calls.end(); }

  // Writes its closing into the adapter's own list, which lets a test see where the closing falls
  // among the adapter's calls. It keeps a plain pointer, so the adapter must outlive each guard it
  // handed out.
  class Guard : public PortGuard {
   public:
    explicit Guard(ScriptedAdapter* a) : a_(a) {}
    Error Close() override { return a_->note("ClosePorts"); }

   private:
    ScriptedAdapter* a_;
  };

  Result<FirewallOwnership> ApplyFirewall(const Context&, const PortBundle&, const FirewallOwnership& o) override {
    QB_CHECK(note("ApplyFirewall"));
    FirewallOwnership applied = o;
    // The rest of the asked-for ownership is echoed back; this id is what tells applied rules from
    // requested ones when a test looks at the running process.
    applied.OpaqueID = "rules";
    if (!firewall_marker_override.empty()) applied.Marker = firewall_marker_override;
    return applied;
  }
  Error AtomicPublish(const Context&, const PublishRequest&) override { return note("AtomicPublish"); }
  Result<runtime::Capabilities> Capabilities(const Context&) override {
    QB_CHECK(note("Capabilities"));
    // "AtomicPublishCapability" is not the name of a call but a switch for the last flag. With it
    // in fail, the query itself still succeeds and only its answer lacks one ability, which
    // reaches the supervisor's validation step. The key "Capabilities" fails the query instead.
    return runtime::Capabilities{true, true, true, true, true, true, !fail.contains("AtomicPublishCapability")};
  }
  Result<bool> CheckProcessAlive(const Context&, const ProcessHandle&) override {
    QB_CHECK(note("CheckProcessAlive"));
    return alive;
  }
  Result<ResourceHandle> CreateResourceGroup(const Context&, const InstanceIdentity& identity,
                                             const ResourcePolicy& policy) override {
    QB_CHECK(note("CreateResourceGroup"));
    // The opaque id is derived from the instance, so inst-1 gets job-inst-1 and a test can tell
    // that the handle was made for the right instance.
    return ResourceHandle{identity.InstanceID, "job-" + identity.InstanceID, policy};
  }
  Error DestroyResourceGroup(const Context&, const ResourceHandle&) override { return note("DestroyResourceGroup"); }
  Result<CapacityMeasurement> MeasureCapacity(const Context&, const InstancePaths&) override {
    QB_CHECK(note("MeasureCapacity"));
    return capacity;
  }
  Result<InstanceIdentity> PrepareIdentity(const Context&, std::string_view id) override {
    QB_CHECK(note("PrepareIdentity"));
    return InstanceIdentity{std::string(id), "QBGH000000000001", "S-1-22-1-5001", false};
  }
  Result<std::unique_ptr<PortGuard>> ProbePortBundle(const Context&, const PortBundle&) override {
    QB_CHECK(note("ProbePortBundle"));
    return std::unique_ptr<PortGuard>(new Guard(this));
  }
  Error RemoveFirewall(const Context&, const FirewallOwnership&) override { return note("RemoveFirewall"); }
  Error SecureDirectories(const Context&, const InstanceIdentity&, const InstancePaths&) override {
    return note("SecureDirectories");
  }
  Result<ProcessHandle> StartProcess(const Context&, const InstanceIdentity& identity, const ResourceHandle&,
                                     const ProcessSpec& spec) override {
    QB_CHECK(note("StartProcess"));
    lastSpec = spec;
    ++starts;
    return ProcessHandle{identity.InstanceID, 4000 + starts, "marker-" + std::to_string(starts), "proc"};
  }
  Error StopProcess(const Context&, const ProcessHandle&, Duration timeout, bool force) override {
    // The timeout is cut to whole seconds and becomes part of the entry: 45s without force is
    // written "StopProcess 45", and a forced stop with no waiting time is "StopProcess 0 force". A
    // fraction of a second would be lost here, so tests use whole seconds.
    return note("StopProcess " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                (force ? " force" : ""));
  }
  Result<ExitStatus> WaitProcess(const Context&, const ProcessHandle&) override {
    QB_CHECK(note("WaitProcess"));
    return exit;
  }

  // Large enough that the default 4 GiB policy is admitted. The memory budget test shrinks it, or
  // marks it incomplete, to make admission refuse.
  CapacityMeasurement capacity{32 * kGiB, 1'000'000'000'000ULL, 900'000'000'000ULL, true};

 protected:
  // Records the call; fails it when told to (by its first word).
  Error note(const std::string& call) {
    // The call is written down before its failure is looked up, so a call that fails still appears
    // in the list and expected sequences must include it.
    calls.push_back(call);
    // Only the part before the first space is the key: "WriteStopLine quit" looks up
    // "WriteStopLine". Without a space, find gives npos and substr keeps the whole name.
    auto it = fail.find(call.substr(0, call.find(' ')));
    return it == fail.end() ? Error() : it->second;
  }
};

// Adds optional abilities to the scripted adapter. Inheriting the interfaces is not enough for the
// supervisor to use them; Roles has to name each one, which the ForceStop test checks with a
// subclass that names none. No UTF-16 stop-line writer is named here, and the graceful stop table
// counts on that.
class FullAdapter : public ScriptedAdapter,
                    public ImmediateProcessTerminator,
                    public ManagedStdinStop,
                    public ProcessExitReleaser,
                    public LayoutInstallDirectorySecurer,
                    public InstanceResourceGroupReleaser {
 public:
  NativeAdapterRoles Roles() override {
    return {.Terminator = this,
            .ResourceGroupReleaser = this,
            .InstallDirectorySecurer = this,
            .StdinStop = this,
            .ExitReleaser = this};
  }
  Error ForceStopProcess(const Context&, const ProcessHandle&) override { return note("ForceStopProcess"); }
  Error WriteStopLine(const Context&, const ProcessHandle&, std::string_view line) override {
    return note("WriteStopLine " + std::string(line));
  }
  // Returns nothing, so it cannot report a failure and goes past note: an entry for it in fail has
  // no effect. The start marker is kept so that tests can see which process was let go.
  void ReleaseProcessExit(const ProcessHandle& handle) override { calls.push_back("ReleaseProcessExit " + handle.StartMarker); }
  Error SecureDirectoriesExceptInstall(const Context&, const InstanceIdentity&, const InstancePaths&) override {
    return note("SecureDirectoriesExceptInstall");
  }
  Error ReleaseInstanceResourceGroup(const Context&, std::string_view) override {
    return note("ReleaseInstanceResourceGroup");
  }
};

// The journal store with a scriptable runtime memory budget and the power
// to fail its next transactions.
class TestStore final : public StateStore, public ProcessTreeExitStore, public RuntimeMemoryStore {
 public:
  explicit TestStore(Journal& journal) : inner(journal) {}
  // Naming this object, not inner, brings the tree exit and memory calls through the wrapper. The
  // memory calls stop here and are only written down; the tree exit calls are passed on to the
  // journal.
  StateStoreRoles Roles() override { return {.TreeExits = this, .MemoryBudget = this}; }
  // Public because tests ask it for ConfirmProcessTreeExit, which the wrapper does not offer.
  JournalStateStore inner;
  bool memory_budget = false;
  std::vector<std::string> memory_calls;
  // A countdown, not a switch: with 1, the next transaction fails and those after it reach the
  // journal again. The failed start tests need exactly that, since the supervisor's first attempt
  // to record must fail while its later clean-up can still write.
  int fail_transactions = 0;
  // Kept as a member so that a test can look for this very error inside what the supervisor
  // returns, using Is.
  Error transaction_failure = Error::New("disk went away");

  Result<std::unique_ptr<MutationLease>> AcquireMutation(const Context& c, std::string_view i,
                                                         std::string_view o) override {
    return inner.AcquireMutation(c, i, o);
  }
  Error ClearProcess(const Context& c, std::string_view i, std::string_view m) override {
    return inner.ClearProcess(c, i, m);
  }
  Result<std::uint64_t> CommittedMemoryBytes(const Context& c, std::string_view i) override {
    return inner.CommittedMemoryBytes(c, i);
  }
  Result<CircuitState> LoadCircuit(const Context& c, std::string_view i) override { return inner.LoadCircuit(c, i); }
  Result<PortBundle> LoadPortBundle(const Context& c, std::string_view i) override {
    return inner.LoadPortBundle(c, i);
  }
  Result<std::optional<RunningProcess>> LoadProcess(const Context& c, std::string_view i) override {
    return inner.LoadProcess(c, i);
  }
  Error ReleasePortBundleAfterDeletion(const Context& c, std::string_view i, std::uint64_t r) override {
    return inner.ReleasePortBundleAfterDeletion(c, i, r);
  }
  Error ReservePortBundle(const Context& c, std::string_view i, const PortBundle& b, std::uint64_t m) override {
    return inner.ReservePortBundle(c, i, b, m);
  }
  Error SaveCircuit(const Context& c, std::string_view i, const CircuitState& s) override {
    return inner.SaveCircuit(c, i, s);
  }
  Error SaveProcess(const Context& c, const ProcessHandle& p, const FirewallOwnership& f) override {
    return inner.SaveProcess(c, p, f);
  }
  Error WithinTransaction(const Context& c, const std::function<Error(StateStore&)>& fn) override {
    // Decided before the journal is asked, so fn does not run and nothing is written by a
    // transaction that is told to fail. The other methods of the store are not affected by the
    // countdown.
    if (fail_transactions > 0) {
      --fail_transactions;
      return transaction_failure;
    }
    return inner.WithinTransaction(c, fn);
  }
  Error ClearProcessTreeExit(const Context& c, std::string_view i) override { return inner.ClearProcessTreeExit(c, i); }
  Error SaveProcessTreeExit(const Context& c, const ProcessHandle& p) override {
    return inner.SaveProcessTreeExit(c, p);
  }

  // The memory operations book nothing. Each writes its name, and for some the figures a test
  // checks, and then succeeds, so memory_calls shows the order in which the supervisor books,
  // marks and gives back memory. RefreshRuntimeMemory leaves the adapter alone and so adds nothing
  // to the adapter's list.
  void CompleteRuntimeMemoryStart(std::string_view) override { memory_calls.push_back("CompleteRuntimeMemoryStart"); }
  Error MarkRuntimeMemoryStopping(const Context&, std::string_view) override {
    memory_calls.push_back("MarkRuntimeMemoryStopping");
    return {};
  }
  Error RecordRuntimeMemoryPolicy(const Context&, std::string_view, std::uint64_t revision) override {
    memory_calls.push_back("RecordRuntimeMemoryPolicy " + std::to_string(revision));
    return {};
  }
  Error RefreshRuntimeMemory(const Context&, NativeAdapter&) override {
    memory_calls.push_back("RefreshRuntimeMemory");
    return {};
  }
  Error ReleaseRuntimeMemory(const Context&, std::string_view) override {
    memory_calls.push_back("ReleaseRuntimeMemory");
    return {};
  }
  Error ReserveRuntimeMemory(const Context&, std::string_view, std::uint64_t capacity, std::uint64_t requested,
                             std::uint64_t) override {
    memory_calls.push_back("ReserveRuntimeMemory " + std::to_string(capacity) + " " + std::to_string(requested));
    return {};
  }
  bool RuntimeMemoryBudgetEnabled() override { return memory_budget; }
};

// Turns an error into text that a table can compare. Success is "ok"; a Failure gives its code and
// operation, such as "PORT_CONFLICT / probe_port_bundle"; another error gives its plain message. A
// Failure's cause is left out, so tests that care about it check it separately with Is or through
// Cause.
std::string outcome(const Error& err) {
  if (!err) return "ok";
  const Failure* f = As<Failure>(err);
  return f == nullptr ? err.Message() : f->Code + " / " + f->Operation;
}

InstancePaths Paths() {
  const std::string root = "/srv/qb/instances/inst-1";
  return InstancePaths{root, root + "/install", root + "/config", root + "/save", root + "/log", root + "/tmp"};
}

ResourcePolicy Policy(std::uint64_t memory = 4 * kGiB) {
  ResourcePolicy p;
  // Shows up again in the memory budget test as "RecordRuntimeMemoryPolicy 3"; change both
  // together.
  p.PolicyRevision = 3;
  p.MemoryBytes = memory;
  p.CPUWeight = 50;
  p.InstallEstimateBytes = 10'000'000'000ULL;
  p.DiskReservePercent = 5;
  p.EstimateRevision = 1;
  return p;
}

PrepareRequest Request() {
  return PrepareRequest{"inst-1", Paths(), Policy(), 27015, {{"GAME", "UDP", 0}, {"RCON", "TCP", 1}}, false};
}

ProcessSpec Spec() {
  ProcessSpec spec;
  spec.Executable = Paths().Install + "/server";
  spec.Arguments = {"-port", "27015"};
  spec.WorkingDirectory = Paths().Install;
  spec.GracefulStopTimeout = 30s;
  return spec;
}

// Gives each test a supervisor over a real journal, a manual clock and a scripted adapter. The
// store is made once per test while the supervisor can be made anew by Use, so what was recorded
// under one adapter is still there under the next. Most tests begin with Prepared or Started and
// then set failures on the adapter or the store.
class SupervisorTest : public fixtures::JournalFixture {
 protected:
  void SetUp() override {
    // Has to come first: the store below is built over the journal that the base fixture sets up.
    JournalFixture::SetUp();
    store_ = std::make_shared<TestStore>(journal());
    Use(std::make_shared<FullAdapter>());
  }

  // Replaces the adapter and builds a new supervisor over the same store. A process started before
  // the swap therefore stays recorded, and tests can act on it through an adapter with fewer
  // abilities. The new adapter starts with an empty call list and its own launch count; passing
  // adapter_ itself keeps both and changes only the logger.
  void Use(std::shared_ptr<ScriptedAdapter> adapter, log::Logger logger = {}) {
    adapter_ = adapter;
    // The hooks are the test's to change between steps, as an owner's
    // state would change: each forwards to the fixture's member at the call.
    SupervisorHooks hooks{
        .Guard = Hook<StartGuard>::Of([this](const Context& c, std::string_view id) {
          // A lambda is never a null function, so the hook counts as declared even while guard_ is
          // empty. Handing over guard_ itself would leave the hook undeclared whenever it is null,
          // and making the supervisor would fail. An empty guard_ lets the start proceed.
          return guard_ ? guard_(c, id) : Error();
        }),
        .AfterExit = Hook<AfterExitHook>::Of([this](const Context& c, const ProcessHandle& h) {
          return afterExit_ ? afterExit_(c, h) : Error();
        }),
    };
    auto made = NewProcessSupervisor(adapter_, store_, &clock_, std::move(hooks), std::move(logger));
    // A failed ASSERT leaves only this helper, not the test that called it; the test would go on
    // with the supervisor it had before.
    ASSERT_TRUE(made.has_value());
    supervisor_ = *made;
  }

  // Prepares inst-1 with the default request. A failure is reported, but an empty instance is
  // returned so that the calling test runs on instead of reading a missing value.
  PreparedInstance Prepared() {
    auto prepared = supervisor_->Prepare(ctx_, Request());
    EXPECT_TRUE(prepared.has_value()) << outcome(prepared.error());
    return prepared ? *prepared : PreparedInstance{};
  }

  // Prepares and starts inst-1, then empties the adapter's list, so a test that compares calls
  // sees only what it does itself. It can be used again in the same test once the earlier process
  // is no longer recorded; while one is recorded, Prepare refuses.
  RunningProcess Started() {
    auto running = supervisor_->Start(ctx_, StartRequest{Prepared(), Spec(), true, false});
    EXPECT_TRUE(running.has_value()) << outcome(running.error());
    adapter_->calls.clear();
    return running ? *running : RunningProcess{};
  }

  // Two layers are folded here. An empty result normally means that no process is recorded; a
  // failed load also gives an empty result but fails the test at the same time, so it cannot pass
  // for the first case.
  std::optional<RunningProcess> Recorded() {
    auto loaded = store_->LoadProcess(ctx_, "inst-1");
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : std::nullopt;
  }

  Context ctx_;
  std::shared_ptr<TestStore> store_;
  std::shared_ptr<ScriptedAdapter> adapter_;
  std::shared_ptr<ProcessSupervisor> supervisor_;
  // Read at each call through the lambdas made in Use, so a test may set or clear these two at any
  // moment without building another supervisor.
  StartGuard guard_;
  AfterExitHook afterExit_;
};

// ---- Prepare and Start

TEST_F(SupervisorTest, PrepareThenStartRecordsTheProcessAndItsCircuit) {
  PreparedInstance prepared = Prepared();
  EXPECT_EQ(prepared.Identity.Name, "QBGH000000000001");
  EXPECT_EQ(prepared.Resources.OpaqueID, "job-inst-1");
  // value_or turns a failed load into an empty bundle, which differs from the prepared one and
  // fails the comparison instead of ending the test run.
  EXPECT_EQ(store_->LoadPortBundle(ctx_, "inst-1").value_or(PortBundle{}), prepared.Ports);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT committed_memory_bytes FROM instance_runtime"), 4 * kGiB);
  EXPECT_EQ(prepared.Admission.MemoryAfterStartBytes, 4 * kGiB);
  EXPECT_FALSE(adapter_->called("DestroyResourceGroup"));

  // Leaves exit evidence of an earlier process behind. The start has to clear it, as the count of
  // 0 below checks; otherwise evidence about marker-0 would stand beside a running marker-1.
  Tamper("INSERT INTO instance_process_exit_evidence VALUES('inst-1','marker-0',1)");
  adapter_->calls.clear();
  // Separates the time of the start from that of the preparation, so the HealthySince check below
  // can only pass with the start's own time, T0 + 5s.
  clock_.Advance(5s);
  auto running = supervisor_->Start(ctx_, StartRequest{prepared, Spec(), true, false});
  ASSERT_TRUE(running.has_value()) << outcome(running.error());
  EXPECT_EQ(running->Process, (ProcessHandle{"inst-1", 4001, "marker-1", "proc"}));
  EXPECT_EQ(running->Firewall.OpaqueID, "rules");
  EXPECT_EQ(Recorded(), *running);
  EXPECT_EQ(store_->LoadCircuit(ctx_, "inst-1").value_or(CircuitState{}).HealthySince, fixtures::T0() + 5s);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT count(*) FROM instance_process_exit_evidence"), 0);
  // The exact order matters: the port guard is closed after the firewall rules are applied and
  // before the process is launched. The identity and the resource group are not made again,
  // because the start uses those that Prepare returned.
  EXPECT_EQ(adapter_->calls, (std::vector<std::string>{"MeasureCapacity", "ProbePortBundle", "ApplyFirewall",
                                                       "ClosePorts", "StartProcess"}));

  // The instance runs now: neither a second start nor a preparation.
  EXPECT_EQ(outcome(supervisor_->Start(ctx_, StartRequest{prepared, Spec(), true, false}).error()),
            "RUNTIME_STATE_CONFLICT / start_running_instance");
  adapter_->calls.clear();
  EXPECT_EQ(outcome(supervisor_->Prepare(ctx_, Request()).error()),
            "RUNTIME_STATE_CONFLICT / prepare_running_instance");
  // The refusal comes from the recorded process alone, before the adapter is asked for anything,
  // so a running instance is not disturbed by a second preparation.
  EXPECT_TRUE(adapter_->calls.empty());
}

// Fails Prepare at one step after another. Once the resource group exists, a later failure must
// destroy it and leave no port bundle in the store; a failure before that, or of the group's own
// creation, must not call for a destruction.
TEST_F(SupervisorTest, FailedPreparationUndoesOnlyTheResourceGroup) {
  adapter_->fail["ProbePortBundle"] = Error::New("port 27015 is taken");
  auto prepared = supervisor_->Prepare(ctx_, Request());
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(outcome(prepared.error()), "PORT_CONFLICT / probe_port_bundle");
  // The supervisor gives the failure its own code and operation but keeps the adapter's error
  // reachable inside it.
  EXPECT_TRUE(Is(prepared.error(), adapter_->fail["ProbePortBundle"]));
  EXPECT_TRUE(adapter_->called("DestroyResourceGroup"));
  EXPECT_TRUE(Is(store_->LoadPortBundle(ctx_, "inst-1").error(), sqlite::ErrNoRows));

  // Refusals before the group is made leave nothing to undo.
  struct Case {
    const char* name;
    std::string failing;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"no capabilities", "Capabilities", "CAPABILITY_ABSENT / inspect_platform_capabilities"},
           {"a capability missing", "AtomicPublishCapability", "CAPABILITY_ABSENT / validate_platform_capabilities"},
           {"no measurement", "MeasureCapacity", "DISK_MEASUREMENT_UNAVAILABLE / measure_capacity"},
           {"no account", "PrepareIdentity", "INSTANCE_IDENTITY_UNSAFE / prepare_instance_identity"},
           {"no group", "CreateResourceGroup", "RESOURCE_EXHAUSTED / create_resource_group"},
       }) {
    // Assigning the whole map also drops the failure of the row before, and the port probe failure
    // set above, so each row fails at one step only.
    adapter_->fail = {{c.failing, Error::New("refused")}};
    adapter_->calls.clear();
    EXPECT_EQ(outcome(supervisor_->Prepare(ctx_, Request()).error()), c.want) << c.name;
    EXPECT_FALSE(adapter_->called("DestroyResourceGroup")) << c.name;
  }
}

// The same request takes two ways. An adapter that names the layout securer is asked to leave out
// the install directory; one without it gets the plain call for all directories. The second
// Prepare for inst-1 is allowed because no process was ever recorded.
TEST_F(SupervisorTest, InstallTreeByLayoutLeavesTheInstallDirectoryWhereTheAdapterCan) {
  PrepareRequest request = Request();
  request.InstallTreeByLayout = true;
  ASSERT_TRUE(supervisor_->Prepare(ctx_, request).has_value());
  EXPECT_TRUE(adapter_->called("SecureDirectoriesExceptInstall"));
  EXPECT_FALSE(adapter_->called("SecureDirectories"));

  Use(std::make_shared<ScriptedAdapter>());
  ASSERT_TRUE(supervisor_->Prepare(ctx_, request).has_value());
  EXPECT_TRUE(adapter_->called("SecureDirectories"));
}

TEST_F(SupervisorTest, OpenCircuitRefusesUnlessTheStartIsExplicitOrForAPolicyChange) {
  PreparedInstance prepared = Prepared();
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the save
  // succeeded.
  ASSERT_FALSE(store_->SaveCircuit(ctx_, "inst-1",
                                   CircuitState{.ConsecutiveCrashes = 6, .Open = true, .LastCrashAt = fixtures::T0()}));
  // With both flags false the open circuit stops the start before launch. The second start differs
  // only in its last flag, and that is enough to let it through.
  auto refused = supervisor_->Start(ctx_, StartRequest{prepared, Spec(), false, false});
  EXPECT_EQ(outcome(refused.error()), "PROCESS_CIRCUIT_OPEN / check_process_circuit");
  EXPECT_FALSE(adapter_->called("StartProcess"));

  // Moves the clock so that the state checked below carries the time of the accepted start and not
  // that of the last crash, T0.
  clock_.Advance(1min);
  ASSERT_TRUE(supervisor_->Start(ctx_, StartRequest{prepared, Spec(), false, true}).has_value());
  // The expected state is built from an empty one: the six crashes and the open mark are gone
  // after the accepted start, not merely passed over.
  EXPECT_EQ(store_->LoadCircuit(ctx_, "inst-1").value_or(CircuitState{}),
            CircuitState{}.RecordStarted(fixtures::T0() + 1min));
}

// Each case spoils one thing, either in a copy of a good preparation or through the extension or
// the guard, and expects the refusal of the check that covers it. No case may reach StartProcess.
TEST_F(SupervisorTest, StartRefusalsBeforeAnythingRuns) {
  PreparedInstance prepared = Prepared();
  PreparedInstance other_bundle = prepared;
  other_bundle.Ports = *BuildPortBundle(28015, {{"GAME", "UDP", 0}});
  PreparedInstance bad_identity = prepared;
  bad_identity.Identity.Privileged = true;
  PreparedInstance bad_group = prepared;
  bad_group.Resources.OpaqueID.clear();

  auto relative = [](const Context&, const PreparedInstance&, const ProcessSpec& spec) -> Result<ProcessSpec> {
    ProcessSpec changed = spec;
    // The given spec is valid, so the expected UNSAFE_MANAGED_PATH shows that the spec is checked
    // after the extension has changed it. A check made only before the extension would let the
    // relative directory through.
    changed.WorkingDirectory = "install";
    return changed;
  };
  struct Case {
    const char* name;
    PreparedInstance prepared;
    StartExtension extension;
    StartGuard guard;
    std::string want;
  };
  std::vector<Case> cases = {
      {"another bundle", other_bundle, nullptr, nullptr, "PORT_CONFLICT / verify_persisted_port_bundle"},
      {"privileged account", bad_identity, nullptr, nullptr, "INSTANCE_IDENTITY_UNSAFE / validate_instance_identity"},
      {"no resource group", bad_group, nullptr, nullptr, "RUNTIME_STATE_CONFLICT / validate_resource_handle"},
      {"extension makes a relative directory", prepared, relative, nullptr, "UNSAFE_MANAGED_PATH / validate_process_spec"},
      {"guard refuses", prepared, nullptr, [](const Context&, std::string_view) { return Error::New("room gone"); },
       "ROOM_DETACHED / validate_start_network"},
  };
  for (const Case& c : cases) {
    // A null guard in a row clears the one before it, and the fixture then lets the start proceed.
    guard_ = c.guard;
    adapter_->calls.clear();
    auto started = supervisor_->Start(ctx_, StartRequest{c.prepared, Spec(), true, false, c.extension});
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(outcome(started.error()), c.want) << c.name;
    EXPECT_FALSE(adapter_->called("StartProcess")) << c.name;
    // Passes when the rules were never applied, or were applied and then removed. It fails only
    // for rules left behind by a refused start, so it does not fix at which point each check is
    // made.
    EXPECT_FALSE(adapter_->called("ApplyFirewall") && !adapter_->called("RemoveFirewall")) << c.name;
  }
  // The last row left a refusing guard in place. Clearing it makes sure that the refusal below
  // comes from the port bundle.
  guard_ = nullptr;
  auto other = supervisor_->Start(ctx_, StartRequest{other_bundle, Spec(), true, false});
  ASSERT_FALSE(other.has_value());
  const Failure* bundle_failure = As<Failure>(other.error());
  ASSERT_NE(bundle_failure, nullptr);
  // The bundles were compared and found to differ, so no lower error exists to be carried as the
  // cause. Contrast a failed port probe, whose adapter error is kept.
  EXPECT_FALSE(bundle_failure->Cause);
}

// A start's extension rewrites what it launches, once the start holds its
// lease; one that refuses refuses the start before anything is launched,
// and without one the process is launched as given.
TEST_F(SupervisorTest, AStartLaunchesWhatItsExtensionMakesAndOneThatRefusesRunsNothing) {
  PreparedInstance prepared = Prepared();
  // Shared by both extensions: 1 after the refused start and 2 after the accepted one show that
  // each was asked exactly once.
  int asked = 0;
  auto refusing = [&](const Context&, const PreparedInstance& p, const ProcessSpec&) -> Result<ProcessSpec> {
    ++asked;
    EXPECT_EQ(p.InstanceID, "inst-1");
    return Fail(Error::New("mod loader files changed"));
  };
  adapter_->calls.clear();
  auto refused = supervisor_->Start(ctx_, StartRequest{prepared, Spec(), true, false, refusing});
  ASSERT_FALSE(refused.has_value());
  // The extension's error comes back with its message unchanged, without a code or an operation
  // around it.
  EXPECT_EQ(refused.error().Message(), "mod loader files changed");
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(adapter_->called("StartProcess"));
  EXPECT_FALSE(adapter_->called("ApplyFirewall"));
  EXPECT_FALSE(Recorded().has_value());

  auto extended = [&](const Context&, const PreparedInstance&, const ProcessSpec& spec) -> Result<ProcessSpec> {
    ++asked;
    ProcessSpec changed = spec;
    changed.Arguments.push_back("-modded");
    return changed;
  };
  // Uses the same preparation as the refused start. That it succeeds shows that the refusal left
  // neither a recorded process nor a held lease in the way.
  auto started = supervisor_->Start(ctx_, StartRequest{prepared, Spec(), true, false, extended});
  ASSERT_TRUE(started.has_value()) << outcome(started.error());
  EXPECT_EQ(asked, 2);
  ASSERT_TRUE(adapter_->lastSpec.has_value());
  EXPECT_EQ(adapter_->lastSpec->Arguments, (std::vector<std::string>{"-port", "27015", "-modded"}));
}

// When the launch itself fails there is no process to stop, so only the firewall rules have to be
// undone. An adapter error that is already a Failure keeps its code and operation, here
// START_PERMISSION_DENIED / create_process; a plain one is given those of the start step. In both
// cases the adapter's error can still be found with Is.
TEST_F(SupervisorTest, FailedProcessStartRemovesTheFirewallRules) {
  PreparedInstance prepared = Prepared();
  struct Case {
    Error failure;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {NewFailure(kStartPermissionDenied, "create_process"), "START_PERMISSION_DENIED / create_process"},
           {Error::New("no such file"), "RUNTIME_STATE_CONFLICT / start_game_process"},
       }) {
    adapter_->fail = {{"StartProcess", c.failure}};
    adapter_->calls.clear();
    auto started = supervisor_->Start(ctx_, StartRequest{prepared, Spec(), true, false});
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(outcome(started.error()), c.want);
    EXPECT_TRUE(Is(started.error(), c.failure));
    EXPECT_TRUE(adapter_->called("RemoveFirewall"));
    EXPECT_FALSE(adapter_->called("StopProcess 0 force"));
    EXPECT_FALSE(Recorded().has_value());
  }
}

// The process is launched, but the transaction that should record it fails. The supervisor must
// not leave it running unrecorded: it force-stops it, waits for the exit, removes the rules and
// keeps evidence that this process is gone.
TEST_F(SupervisorTest, UnrecordableStartIsStoppedAndLeavesExitEvidence) {
  PreparedInstance prepared = Prepared();
  // Set after Prepared, whose own transactions would otherwise use up the one failure.
  store_->fail_transactions = 1;
  auto started = supervisor_->Start(ctx_, StartRequest{prepared, Spec(), true, false});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(outcome(started.error()), "RUNTIME_STATE_CONFLICT / persist_game_process");
  // The adapter's hold on the exit is released last, after the stop, the wait and the removal of
  // the rules.
  EXPECT_EQ(adapter_->calls.back(), "ReleaseProcessExit marker-1");
  EXPECT_TRUE(adapter_->called("StopProcess 0 force"));
  EXPECT_TRUE(adapter_->called("WaitProcess"));
  EXPECT_EQ(std::count(adapter_->calls.begin(), adapter_->calls.end(), "RemoveFirewall"), 1);
  EXPECT_FALSE(Recorded().has_value());
  // Asks with the full handle that the first launch produces, 4001 and marker-1, since evidence
  // about some other process of inst-1 would prove nothing here.
  EXPECT_TRUE(store_->inner.ConfirmProcessTreeExit(ctx_, ProcessHandle{"inst-1", 4001, "marker-1", "proc"})
                  .value_or(false));
}

// The counterpart of the case above: recording fails and so does the forced stop, so the process
// may still be running. It must then be recorded after all, with its rules and its exit handle
// left in place, or nothing could find and stop it later.
TEST_F(SupervisorTest, StartedProcessThatCannotBeStoppedStaysRecorded) {
  PreparedInstance prepared = Prepared();
  store_->fail_transactions = 1;
  adapter_->fail["StopProcess"] = Error::New("access denied");
  auto started = supervisor_->Start(ctx_, StartRequest{prepared, Spec(), true, false});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(outcome(started.error()), "RUNTIME_STATE_CONFLICT / persist_game_process");
  // One returned error has to carry both failures: the transaction that caused the clean-up and
  // the stop that prevented it from finishing.
  EXPECT_TRUE(Is(started.error(), store_->transaction_failure));
  EXPECT_TRUE(Is(started.error(), adapter_->fail["StopProcess"]));
  EXPECT_FALSE(adapter_->called("RemoveFirewall"));
  auto recorded = Recorded();
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->Process.StartMarker, "marker-1");
  EXPECT_FALSE(adapter_->called("ReleaseProcessExit marker-1"));
}

// Walks the memory budget through a refusal for lack of room, a refusal for an unfinished
// measurement, and two failed starts, of which only the one that surely left no process gives its
// memory back.
TEST_F(SupervisorTest, MemoryBudgetAdmissionAndRelease) {
  store_->memory_budget = true;
  // The journal has a flag of its own beside the one of the test store, and the test sets both.
  journal().SetMemoryBudgetEnabledFlag(true);
  // Another instance holds 4 GiB of an 8 GiB host (2 GiB reserve).
  Tamper("INSERT INTO instance_runtime(instance_id, runtime_memory_bytes) VALUES('inst-2', " +
         std::to_string(4 * kGiB) + ")");
  adapter_->capacity.MemoryTotalBytes = 8 * kGiB;
  PrepareRequest request = Request();
  request.Policy = Policy(3 * kGiB);
  auto refused = supervisor_->Prepare(ctx_, request);
  ASSERT_FALSE(refused.has_value());
  const auto* budget = As<memorybudget::BudgetError>(refused.error());
  ASSERT_NE(budget, nullptr);
  EXPECT_EQ(budget->Code, "INSTANCE_MEMORY_BUDGET_EXCEEDED");
  // Worked through: 8 GiB less the 2 GiB reserve gives a capacity of 6; inst-2 holds 4, so 2
  // remain; the request asks for 3 and is 1 GiB short.
  EXPECT_EQ(budget->Details.at("capacity_bytes"), json::Value::Uint(6 * kGiB));
  EXPECT_EQ(budget->Details.at("remaining_bytes"), json::Value::Uint(2 * kGiB));
  EXPECT_EQ(budget->Details.at("deficit_bytes"), json::Value::Uint(1 * kGiB));

  // An incomplete measurement is refused with a code of its own, although the total is still
  // filled in: the figures are not used for a decision unless the measurement is complete.
  adapter_->capacity.Complete = false;
  refused = supervisor_->Prepare(ctx_, request);
  ASSERT_NE(As<memorybudget::BudgetError>(refused.error()), nullptr);
  EXPECT_EQ(As<memorybudget::BudgetError>(refused.error())->Code, "HOST_RUNTIME_MEMORY_UNCONFIRMED");

  // A start that fails before its process runs gives the booking back.
  adapter_->capacity = CapacityMeasurement{32 * kGiB, 1'000'000'000'000ULL, 900'000'000'000ULL, true};
  // With 32 GiB in the host, 2 GiB fit beside the 4 that inst-2 holds, so the preparation now
  // passes and the test can go on to the start.
  request.Policy = Policy(2 * kGiB);
  auto prepared = supervisor_->Prepare(ctx_, request);
  ASSERT_TRUE(prepared.has_value()) << outcome(prepared.error());
  store_->memory_calls.clear();
  adapter_->fail["ApplyFirewall"] = Error::New("netsh failed");
  auto started = supervisor_->Start(ctx_, StartRequest{*prepared, Spec(), true, false});
  EXPECT_EQ(outcome(started.error()), "FIREWALL_APPLY_FAILED / apply_instance_firewall");
  // The booking is made before the firewall step that fails, so it has to be released, and the
  // start is marked complete only after the release. The 3 is the policy's revision, and the last
  // figure of the reservation is the 2 GiB of the request.
  EXPECT_EQ(store_->memory_calls,
            (std::vector<std::string>{"RefreshRuntimeMemory", "RecordRuntimeMemoryPolicy 3",
                                      "ReserveRuntimeMemory " +
                                          std::to_string(memorybudget::AllocatableBytes(0, 32 * kGiB)) + " " +
                                          std::to_string(2 * kGiB),
                                      "ReleaseRuntimeMemory", "CompleteRuntimeMemoryStart"}));

  // One whose process may still run keeps it.
  adapter_->fail = {{"StopProcess", Error::New("access denied")}};
  // Together with the refused stop, this leaves the process possibly running. Giving its memory
  // back would let another instance be admitted into memory that is still in use.
  adapter_->alive = true;
  store_->fail_transactions = 1;
  store_->memory_calls.clear();
  started = supervisor_->Start(ctx_, StartRequest{*prepared, Spec(), true, false});
  EXPECT_EQ(outcome(started.error()), "RUNTIME_STATE_CONFLICT / persist_game_process");
  // The start is marked complete on this path too, so both a released and a kept booking end with
  // the same call.
  EXPECT_EQ(store_->memory_calls.back(), "CompleteRuntimeMemoryStart");
  EXPECT_EQ(std::count(store_->memory_calls.begin(), store_->memory_calls.end(), "ReleaseRuntimeMemory"), 0);
}

// ---- stopping

TEST_F(SupervisorTest, StopTimeoutsAreCheckedBeforeTheLease) {
  RunningProcess running = Started();
  // Held elsewhere: a call that took the lease first would fail to get it.
  auto held = store_->AcquireMutation(ctx_, "inst-1", "COMMAND");
  ASSERT_TRUE(held.has_value());
  // Bounds the calls below. If one of them asked for the held lease first, it would end with a
  // deadline error after at most 5s and fail the comparison, not hang the test.
  auto [waiting, cancel] = WithTimeout(ctx_, 5s);
  EXPECT_EQ(outcome(supervisor_->Stop(waiting, running, 29s, false)), "RUNTIME_STATE_CONFLICT / validate_stop_timeout");
  EXPECT_EQ(outcome(supervisor_->Stop(waiting, running, 601s, false)),
            "RUNTIME_STATE_CONFLICT / validate_stop_timeout");
  // The three refusals sit just outside the limits: 29s and 601s for Stop, 901s for WaitForExit.
  // The calls below take 600s and 900s, the largest values that pass, and the next test stops with
  // 30s.
  EXPECT_EQ(outcome(supervisor_->WaitForExit(waiting, running, 901s)),
            "RUNTIME_STATE_CONFLICT / validate_stop_timeout");
  RunningProcess bad = running;
  bad.Process.PID = 0;
  EXPECT_EQ(outcome(supervisor_->ForceStop(waiting, bad)), "RUNTIME_STATE_CONFLICT / validate_process_handle");

  // Under the holder's context the stops go through.
  Context holder = LeaseContext(held->get(), ctx_);
  EXPECT_EQ(outcome(supervisor_->Stop(holder, running, 600s, true)), "ok");
  EXPECT_EQ(outcome(supervisor_->WaitForExit(holder, running, 900s)), "ok");
  // Holds only the two accepted calls: the refused ones did not reach the adapter.
  EXPECT_EQ(adapter_->calls, (std::vector<std::string>{"StopProcess 600 force", "WaitProcess"}));
  EXPECT_FALSE((*held)->Release());
  EXPECT_TRUE(Recorded().has_value());  // a stop records nothing
}

TEST_F(SupervisorTest, StopMarksTheMemoryStoppingWhenTheBudgetIsOn) {
  RunningProcess running = Started();
  // Switched on only now, after the start, so that the stop is the one step that deals with the
  // memory budget.
  store_->memory_budget = true;
  store_->memory_calls.clear();
  ASSERT_FALSE(supervisor_->Stop(ctx_, running, 30s, false));
  EXPECT_EQ(store_->memory_calls, std::vector<std::string>{"MarkRuntimeMemoryStopping"});
  adapter_->fail["StopProcess"] = Error::New("still running");
  EXPECT_EQ(outcome(supervisor_->Stop(ctx_, running, 30s, false)), "RUNTIME_STATE_CONFLICT / stop_game_process");
}

// Runs one directive per row against the same recorded process, which works because no stop
// removes the record. The rows cover the stdin line, the signal, and when the first may fall back
// to the second.
TEST_F(SupervisorTest, GracefulStopPaths) {
  RunningProcess running = Started();
  StopDirective line{std::string(kStopMechanismStdinLine), "quit", "", 60s};
  // Differs from the plain line only in its encoding. Such a line is refused when no fitting
  // writer exists, even though the UTF-8 one falls back to a signal on an adapter without stdin:
  // the calls list for both UTF-16 rows is empty.
  StopDirective utf16 = line;
  utf16.StdinEncoding = std::string(kStdinEncodingUTF16LE);
  StopDirective signal{std::string(kStopMechanismOSSignal), "", "", 45s};

  struct Case {
    const char* name;
    bool full_adapter;
    StopDirective directive;
    std::map<std::string, Error> fail;
    std::string want;
    std::vector<std::string> calls;
  };
  Error lost = NewFailure(kStopChannelLost, "write_stdin");
  // Wrapped with %w, so the deadline stays recognisable inside the message. That is what separates
  // the timeout row from the "handle lost" row, which fails at the same call but ends as
  // wait_graceful_stop.
  Error deadline = Wrap(ErrDeadlineExceeded, "wait for exit: %w");
  // Only a lost channel leads to the fallback: the line is written, fails with STOP_CHANNEL_LOST,
  // and StopProcess follows with the directive's 60s and no force. If that fails too, the result
  // keeps the STOP_CHANNEL_LOST code. Another write error, "pipe full", ends the stop at once,
  // since the channel may still be there.
  std::vector<Case> cases = {
      {"stdin line", true, line, {}, "ok", {"WriteStopLine quit", "WaitProcess"}},
      {"stdin line times out", true, line, {{"WaitProcess", deadline}},
       "GRACEFUL_STOP_TIMED_OUT / graceful_stop_timeout", {"WriteStopLine quit", "WaitProcess"}},
      {"wait fails otherwise", true, line, {{"WaitProcess", Error::New("handle lost")}},
       "RUNTIME_STATE_CONFLICT / wait_graceful_stop", {"WriteStopLine quit", "WaitProcess"}},
      {"channel lost, signal stops", true, line, {{"WriteStopLine", lost}}, "ok",
       {"WriteStopLine quit", "StopProcess 60"}},
      {"channel lost, signal fails", true, line,
       {{"WriteStopLine", lost}, {"StopProcess", Error::New("still running")}},
       "STOP_CHANNEL_LOST / managed_stdin_unavailable", {"WriteStopLine quit", "StopProcess 60"}},
      {"write fails otherwise", true, line, {{"WriteStopLine", Error::New("pipe full")}},
       "RUNTIME_STATE_CONFLICT / write_stop_line", {"WriteStopLine quit"}},
      {"UTF-16 without its writer", true, utf16, {}, "RUNTIME_STATE_CONFLICT / write_stop_line", {}},
      {"UTF-16 without stdin", false, utf16, {}, "RUNTIME_STATE_CONFLICT / write_stop_line", {}},
      {"UTF-8 without stdin falls back", false, line, {}, "ok", {"StopProcess 60"}},
      {"signal", true, signal, {}, "ok", {"StopProcess 45"}},
  };
  for (const Case& c : cases) {
    auto adapter = c.full_adapter ? std::shared_ptr<ScriptedAdapter>(std::make_shared<FullAdapter>())
                                  : std::make_shared<ScriptedAdapter>();
    // A new adapter for each row starts with an empty list, so the comparison below needs no
    // clearing.
    Use(adapter);
    adapter->fail = c.fail;
    Error err = supervisor_->StopGraceful(ctx_, running, c.directive);
    EXPECT_EQ(outcome(err), c.want) << c.name;
    EXPECT_EQ(adapter->calls, c.calls) << c.name;
    if (c.want.starts_with("GRACEFUL")) {
      // Running out of time is an outcome of its own, and the wait's deadline error is not carried
      // along as its cause.
      EXPECT_FALSE(As<Failure>(err)->Cause) << c.name;
    }
    if (std::string(c.name) == "channel lost, signal fails") {
      // Both the loss and the failed fallback stop are reported.
      EXPECT_TRUE(Is(err, c.fail.at("StopProcess")));
      EXPECT_NE(err.Message().find("stop_game_process: RUNTIME_STATE_CONFLICT"), std::string::npos) << err.Message();
    }
  }
  EXPECT_EQ(outcome(supervisor_->StopGraceful(ctx_, running, StopDirective{"KILL", "", "", 60s})),
            "RUNTIME_STATE_CONFLICT / validate_stop_directive");
}

TEST_F(SupervisorTest, ForceStopNeedsTheTerminator) {
  RunningProcess running = Started();
  ASSERT_FALSE(supervisor_->ForceStop(ctx_, running));
  EXPECT_EQ(adapter_->calls, std::vector<std::string>{"ForceStopProcess"});
  // The store is kept, so running is still the recorded process; only the ability to terminate it
  // is gone.
  Use(std::make_shared<ScriptedAdapter>());
  EXPECT_EQ(outcome(supervisor_->ForceStop(ctx_, running)), "RUNTIME_STATE_CONFLICT / force_stop_unavailable");
  // An ability counts only when the adapter names it: one that merely
  // inherits the interface (a wrapper, say) is not used.
  struct Unnamed final : FullAdapter {
    NativeAdapterRoles Roles() override { return {}; }
  };
  Use(std::make_shared<Unnamed>());
  EXPECT_EQ(outcome(supervisor_->ForceStop(ctx_, running)), "RUNTIME_STATE_CONFLICT / force_stop_unavailable");
  // No ordinary forced StopProcess is tried in its place: the missing ability is reported and the
  // adapter is left alone.
  EXPECT_TRUE(adapter_->calls.empty());
}

// ---- recording exits

TEST_F(SupervisorTest, RecordedExitsUpdateTheCircuitAndKeepEvidence) {
  auto buffer = std::make_shared<log::BufferWriter>();
  // Keeps the adapter and gives the new supervisor a logger whose lines the test can read.
  Use(adapter_, log::Logger(std::make_shared<log::JSONHandler>(std::vector<std::shared_ptr<log::Writer>>{buffer})));
  std::vector<std::string> hooked;
  afterExit_ = [&](const Context&, const ProcessHandle& p) {
    hooked.push_back(p.StartMarker);
    return Error();
  };

  struct Case {
    const char* name;
    bool stopped;
    ExitStatus status;
    bool warned;
    std::uint32_t crashes;
    bool oom_open;
  };
  // The crash count carries over from row to row in the store: the asked-for exit leaves it at 0,
  // the crash makes it 1, the requested stop leaves it at 1 although its exit code is not zero,
  // and the memory kill opens the circuit without adding to it. Moving a row changes the expected
  // counts of those after it.
  for (const Case& c : std::vector<Case>{
           {"asked-for exit", false, {0, false, true}, false, 0, false},
           {"crash", false, {3, false, false}, true, 1, false},
           {"stopped", true, {1, false, false}, false, 1, false},
           {"stopped but out of memory", true, {137, true, false}, true, 1, true},
       }) {
    SCOPED_TRACE(c.name);
    RunningProcess running = Started();
    // Taken after the start, so that only the lines written while the exit is recorded are
    // counted.
    std::size_t lines = buffer->Lines().size();
    adapter_->exit = c.status;
    ExitOutcome out = c.stopped ? supervisor_->WaitAndRecordStopped(ctx_, running)
                                : supervisor_->WaitAndRecord(ctx_, running);
    ASSERT_FALSE(out.Err) << outcome(out.Err);
    EXPECT_EQ(out.Decision.State.ConsecutiveCrashes, c.crashes);
    EXPECT_EQ(out.Decision.State.OpenedByOOM, c.oom_open);
    EXPECT_EQ(store_->LoadCircuit(ctx_, "inst-1").value_or(CircuitState{}), out.Decision.State);
    EXPECT_FALSE(Recorded().has_value());
    EXPECT_TRUE(store_->inner.ConfirmProcessTreeExit(ctx_, running.Process).value_or(false));
    // No stop appears here even for the stopped rows: WaitAndRecordStopped only waits and records,
    // and stopping the process is a separate call. The exit is released last, once the rules are
    // gone.
    EXPECT_EQ(adapter_->calls, (std::vector<std::string>{"WaitProcess", "RemoveFirewall",
                                                         "ReleaseProcessExit " + running.Process.StartMarker}));
    EXPECT_EQ(hooked.back(), running.Process.StartMarker);
    auto logged = buffer->Lines();
    ASSERT_EQ(logged.size(), lines + (c.warned ? 1 : 0));
    if (c.warned) {
      EXPECT_NE(logged.back().find("\"event_name\":\"game_process_exited\""), std::string::npos) << logged.back();
      // Matches the three fields as one piece of text, so their order in the log line is part of
      // what is tested. The crash row looks for exit_code 3 with oom_killed false.
      EXPECT_NE(logged.back().find("\"pid\":" + std::to_string(running.Process.PID) + ",\"exit_code\":" +
                                   std::to_string(c.status.ExitCode) + ",\"oom_killed\":" +
                                   (c.status.OOMKilled ? "true" : "false")),
                std::string::npos)
          << logged.back();
    }
  }
}

// Places one failure before the exit is recorded and one after it. The first must leave everything
// as it was, so that the same exit can be recorded again; the second must not undo the record.
TEST_F(SupervisorTest, ExitRecordingFailures) {
  RunningProcess running = Started();
  adapter_->fail["RemoveFirewall"] = Error::New("rule locked");
  ExitOutcome out = supervisor_->WaitAndRecord(ctx_, running);
  EXPECT_EQ(outcome(out.Err), "FIREWALL_OWNERSHIP_CONFLICT / remove_instance_firewall");
  // A default decision, which goes with the record and the crash count that are also unchanged.
  EXPECT_EQ(out.Decision, RestartDecision{});
  EXPECT_TRUE(Recorded().has_value());
  EXPECT_EQ(store_->LoadCircuit(ctx_, "inst-1").value_or(CircuitState{}).ConsecutiveCrashes, 0u);

  // A failing after-exit hook comes after the exit is recorded.
  adapter_->fail.clear();
  Error hook_failure = Error::New("mods still loaded");
  afterExit_ = [&](const Context&, const ProcessHandle&) { return hook_failure; };
  // The same running process is handed in again and now succeeds up to the hook. The default exit
  // status counts as a crash, hence the count of 1.
  out = supervisor_->WaitAndRecord(ctx_, running);
  // The hook's error is returned unwrapped, and beside it the decision is filled in, so a caller
  // has to read both and not drop the decision because Err is set.
  EXPECT_EQ(out.Err, hook_failure);
  EXPECT_TRUE(out.Decision.Allowed);
  EXPECT_EQ(out.Decision.State.ConsecutiveCrashes, 1u);
  EXPECT_FALSE(Recorded().has_value());

  adapter_->fail["WaitProcess"] = Error::New("handle closed");
  EXPECT_EQ(outcome(supervisor_->WaitAndRecord(ctx_, running).Err), "RUNTIME_STATE_CONFLICT / wait_game_process");
}

// Settles a recorded process that is found gone. While the adapter still reports it alive, the
// call is refused and neither the rules nor the record are touched.
TEST_F(SupervisorTest, ReconcileCountsAGoneProcessAsACrash) {
  RunningProcess running = Started();
  adapter_->alive = true;
  ExitOutcome out = supervisor_->ReconcileTerminated(ctx_, running);
  EXPECT_EQ(outcome(out.Err), "RUNTIME_STATE_CONFLICT / reconcile_running_process_tree");
  EXPECT_FALSE(adapter_->called("RemoveFirewall"));
  EXPECT_TRUE(Recorded().has_value());

  adapter_->alive = false;
  adapter_->calls.clear();
  out = supervisor_->ReconcileTerminated(ctx_, running);
  ASSERT_FALSE(out.Err) << outcome(out.Err);
  EXPECT_EQ(out.Decision.State.ConsecutiveCrashes, 1u);
  // No WaitProcess here: liveness is checked instead, so no exit status is obtained, and the exit
  // is counted as a crash.
  EXPECT_EQ(adapter_->calls, (std::vector<std::string>{"CheckProcessAlive", "RemoveFirewall",
                                                       "ReleaseProcessExit " + running.Process.StartMarker}));
  EXPECT_FALSE(Recorded().has_value());
  EXPECT_TRUE(store_->inner.ConfirmProcessTreeExit(ctx_, running.Process).value_or(false));
}

// An exit whose late hook no owner holds (never declared, or released when
// its owner went) is refused and said in the log with the instance and the
// event; the exit stays recorded, its lease given back.
TEST_F(SupervisorTest, ExitsOfAnUnownedLateHookAreRefusedAndLoggedAndTheExitStaysRecorded) {
  // Held by the test as well as by the forwarding hook, so the test can bind and release it after
  // the supervisor has been made.
  auto late = std::make_shared<LateHooks>();
  auto buffer = std::make_shared<log::BufferWriter>();
  auto made = NewProcessSupervisor(
      adapter_, store_, &clock_, ForwardTo(late, Hook<StartGuard>::None()),
      log::Logger(std::make_shared<log::JSONHandler>(std::vector<std::shared_ptr<log::Writer>>{buffer})));
  ASSERT_TRUE(made) << made.error().Message();
  supervisor_ = *made;

  // Counts on through both rounds: the first exit makes it 1 and the second 2, because a start
  // does not reset the count.
  std::uint32_t crashes = 0;
  // The order is needed: a place that was never declared can only be met in the first round, since
  // binding and releasing it leaves it released for good unless it is declared again.
  for (bool released : {false, true}) {
    SCOPED_TRACE(released ? "released" : "never declared");
    int told = 0;
    if (released) {
      // Only its address is used, as the owner's identity; the value is never read.
      const int went = 0;
      auto tell = [&](const Context&, const ProcessHandle&) {
        ++told;
        return Error();
      };
      ASSERT_FALSE(late->BindAfterExit(&went, tell));
      late->Release(&went);
    }
    const std::string state = released ? "declined after release" : "is not configured";
    RunningProcess running = Started();
    // Only what this round logs.
    const std::size_t before = buffer->Lines().size();
    adapter_->exit = ExitStatus{3, false, false};
    ExitOutcome out = supervisor_->WaitAndRecord(ctx_, running);
    EXPECT_EQ(out.Err.Message(),
              "game host supervisor after-exit hook " + state);
    // The released function must not run, although it was bound properly before its owner let go.
    EXPECT_EQ(told, 0);
    // The exit was recorded before the hook was asked, and stays.
    EXPECT_EQ(out.Decision.State.ConsecutiveCrashes, ++crashes);
    EXPECT_EQ(store_->LoadCircuit(ctx_, "inst-1").value_or(CircuitState{}), out.Decision.State);
    EXPECT_FALSE(Recorded().has_value());
    // A lease still held by the recording would make this fail, and later work on the instance
    // with it.
    auto lease = store_->AcquireMutation(ctx_, "inst-1", "CHECK");
    ASSERT_TRUE(lease) << "the exit's lease was given back";
    ASSERT_FALSE((*lease)->Release());

    std::vector<std::string> refusals;
    const std::vector<std::string> lines = buffer->Lines();
    // Starts at the lines of this round. Without that, the first round's refusal would be found
    // again in the second and the count would be 2. The event name is needed as well, because the
    // crash itself is also logged.
    for (std::size_t i = before; i < lines.size(); ++i) {
      if (lines[i].find("\"event_name\":\"supervisor_hook_refused\"") != std::string::npos) {
        refusals.push_back(lines[i]);
      }
    }
    ASSERT_EQ(refusals.size(), 1u) << (buffer->Lines().empty() ? "" : buffer->Lines().back());
    EXPECT_NE(refusals[0].find("\"instance_id\":\"inst-1\""), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[0].find("\"event\":\"process_exit\""), std::string::npos) << refusals[0];
    EXPECT_NE(refusals[0].find("game host supervisor after-exit hook " + state), std::string::npos) << refusals[0];
  }
}

// ---- observing and deleted instances

TEST_F(SupervisorTest, ObservationsWithoutTheOptionalAbilities) {
  // Started through the full adapter and then observed through the plain one, which names no
  // optional ability.
  RunningProcess running = Started();
  Use(std::make_shared<ScriptedAdapter>());
  ProcessExitObservation seen = supervisor_->ObserveProcessExit(ctx_, running.Process);
  // Without the ability to observe, the answer is an empty observation and no error. It says that
  // no exit was seen, which does not prove that the process is alive.
  EXPECT_FALSE(seen.Exited);
  EXPECT_FALSE(seen.WaitError);
  EXPECT_EQ(seen.Status, ExitStatus{});
  EXPECT_EQ(outcome(supervisor_->CheckMainProcessAlive(ctx_, "inst-1", running.Process).error()),
            "CAPABILITY_ABSENT / inspect_main_process");
  EXPECT_FALSE(supervisor_->ProcessMetricsSamplingSupported());
  // This error is not a Failure, so outcome gives its plain message.
  EXPECT_EQ(outcome(supervisor_->SampleProcessMetrics(ctx_, "inst-1", running.Process).error()),
            "game host native adapter does not provide process metrics sampling");
  // The handle belongs to inst-1, so asking under inst-2 is refused before its process is looked
  // at.
  EXPECT_EQ(outcome(supervisor_->CheckProcessAlive(ctx_, "inst-2", running.Process).error()),
            "RUNTIME_STATE_CONFLICT / validate_process_handle");
  // value_or(true) makes an error fail the check: it passes only when the adapter really answered
  // that the process is not alive.
  EXPECT_FALSE(supervisor_->CheckProcessAlive(ctx_, "inst-1", running.Process).value_or(true));
}

// Ports are given back only for a deletion that the journal knows about, and the resource group
// only through an adapter that can release it. Bad arguments are refused first.
TEST_F(SupervisorTest, DeletedInstanceReleases) {
  Prepared();
  Error err = supervisor_->ReleaseDeletedPortBundle(ctx_, "inst-1", 0);
  EXPECT_EQ(outcome(err), "RUNTIME_STATE_CONFLICT / validate_deletion_port_release");
  EXPECT_FALSE(As<Failure>(err)->Cause);
  err = supervisor_->ReleaseDeletedPortBundle(ctx_, "a/b", 1);
  // The invalid id is reported by a Failure of its own, carried as the cause of the outer one,
  // while the zero revision above has no cause.
  EXPECT_EQ(outcome(As<Failure>(err)->Cause), "RUNTIME_STATE_CONFLICT / validate_instance_id");

  // The arguments are valid, but the journal holds no command for this deletion yet. The same call
  // succeeds once the rows below put in a command for inst-1 with fence_revision 7.
  EXPECT_EQ(outcome(supervisor_->ReleaseDeletedPortBundle(ctx_, "inst-1", 7)),
            "RUNTIME_STATE_CONFLICT / release_deleted_port_bundle");
  Tamper("INSERT INTO host_watermarks(host_id) VALUES('host-a');"
         "INSERT INTO command_journal(command_id,host_id,sequence,command_type,priority,target_id,fence_revision,"
         "safety_critical,command_json,command_sha256) VALUES('cmd-del','host-a',1,13,5,'inst-1',7,1,x'7b7d',"
         "zeroblob(32))");
  ASSERT_FALSE(supervisor_->ReleaseDeletedPortBundle(ctx_, "inst-1", 7));
  EXPECT_TRUE(Is(store_->LoadPortBundle(ctx_, "inst-1").error(), sqlite::ErrNoRows));

  ASSERT_FALSE(supervisor_->ReleaseDeletedResourceGroup(ctx_, "inst-1"));
  EXPECT_TRUE(adapter_->called("ReleaseInstanceResourceGroup"));
  Use(std::make_shared<ScriptedAdapter>());
  // A missing ability is an error here and not a silent success, so the caller learns that the
  // group was not released.
  EXPECT_EQ(outcome(supervisor_->ReleaseDeletedResourceGroup(ctx_, "inst-1")),
            "RUNTIME_STATE_CONFLICT / release_resource_group_unavailable");
}

}  // namespace
}  // namespace qb::gamehost::runtime
