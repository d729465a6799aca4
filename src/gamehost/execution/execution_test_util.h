// A real execution assembly for tests: a journal on a manual clock, the
// Linux platform adapter under a process supervisor over the journal, a
// trust verifier opened from a test configuration, a managed layout in a
// temporary folder and a secret store in memory.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "base/encoding/base64.h"
#include "base/json/bind.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/core/mod_management_parts.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/nodestate/node/trust_store.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/runtime/journal_store.h"
#include "base/context/call_gate.h"
#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/crypto/x25519.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/json/value.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/adapter/distribution/game_release.h"
#include "gamehost/adapter/distribution/source_policy.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/execution/core/distribution.h"
#include "gamehost/execution/core/mod_lifecycle.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/nodestate/trust/verifier.h"
#include "gamehost/protocol/environmentquery/environmentquery.h"
#include "gamehost/observe/gamequery/loopback_socket.h"
#include "gamehost/observe/gamequery/rcon.h"
#include "gamehost/protocol/playerquery/playerquery.h"
#include "gamehost/protocol/control/backup_inventory.h"
#include "gamehost/running/controlprocessor/control_processor.h"
#include "gamehost/protocol/wire/populationwire.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/supervisor.h"
#include "gamehost/execution/core/host_options.h"
#include "gamehost/execution/core/mod_lifecycle.h"
#include "support/gamehost/journal_fixture.h"
#include "support/gamehost/local_layout.h"
#include "support/test_ca.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/mods/mod_handlers.h"
#include "gamehost/execution/observe/observe_handlers.h"
#include "gamehost/execution/running/running_handlers.h"

namespace qb::gamehost::execution::testutil {

using namespace ::qb::gamehost::fixtures;

class MemorySecrets final : public SecretStore {
 public:
  Result<crypto::SecretBytes> Load(const Context&, std::string_view id, std::string_view) override {
    auto it = secrets_.find(std::string(id));
    if (it == secrets_.end()) return Fail(Error::New("secret not found"));
    return crypto::SecretBytes(encoding::ByteView(it->second));
  }
  std::map<std::string, encoding::Bytes> secrets_;
};

class TestEnvironment final : public HostEnvironment {
 public:
  Result<NodeIdentity> Identity(const Context& ctx) override { return LoadNodeIdentity(*journal, ctx); }
  Journal* GetJournal() override { return journal; }
  std::shared_ptr<const DirectoryLayout> ManagedLayout() override { return layout; }
  runtime::NativeAdapter* Native() override { return native.get(); }
  SecretStore* Secrets() override { return secrets; }
  std::shared_ptr<const DirectoryLayout> ServiceLayout() override { return layout; }
  runtime::ProcessSupervisor* Supervisor() override { return supervisor.get(); }
  std::shared_ptr<runtime::LateHooks> SupervisorLateHooks() override { return hooks; }
  Error SwitchManagedLayout(std::shared_ptr<const DirectoryLayout> next) override {
    layout = std::move(next);
    return {};
  }
  trust::Verifier GetVerifier() override { return verifier; }

  Journal* journal = nullptr;
  std::shared_ptr<const DirectoryLayout> layout;
  std::shared_ptr<runtime::NativeAdapter> native;
  SecretStore* secrets = nullptr;
  std::shared_ptr<runtime::ProcessSupervisor> supervisor;
  // The supervisor's late exit hook: the assembly's to declare, from the
  // mod management it composes, and the test's while it runs the supervisor
  // with no assembly over it (AssemblyFixture::DeclineExitHookWithoutAssembly).
  std::shared_ptr<runtime::LateHooks> hooks = std::make_shared<runtime::LateHooks>();
  trust::Verifier verifier;
};

class NoRevoker final : public NetworkRevoker {
 public:
  Error DisconnectOwnerAttachment(const Context&, std::string_view) override {
    return Error::New("network revocation is not part of this test");
  }
};
class NoStorageRoots final : public StorageRootPlatform {
 public:
  Error HardenCandidate(const fs::Dir&) override { return Error::New("not in this test"); }
  Result<std::shared_ptr<const DirectoryLayout>> OpenHeldManagedLayout(const Context&, const StorageRootState&,
                                                                       const fs::Dir&) override {
    return Fail(Error::New("not in this test"));
  }
  Result<std::shared_ptr<const DirectoryLayout>> OpenManagedLayout(const Context&, const StorageRootState&) override {
    return Fail(Error::New("not in this test"));
  }
  Result<std::string> RootIdentity(const std::string&) override { return Fail(Error::New("not in this test")); }
};

// Binds the node of journal to host with its identity and a local
// credential pair of the owner for the control endpoint of the test
// configuration.
inline void InstallTestPair(Journal& journal, std::string_view host, std::string_view owner = "acct-1") {
  auto id = EnsureNodeIdentity(journal, Background(),
                               NodeIdentity{.InstallationID = "install-1",
                                            .NodeID = std::string(host),
                                            .AuthenticationSecretRef = "auth-ref-1",
                                            .SigningSecretRef = "sign-ref",
                                            .AgreementSecretRef = "agree-ref",
                                            .CreatedAt = T0()});
  ASSERT_TRUE(id) << id.error().Message();
  InstalledCredentialPair pair{.Kind = "LOCAL",
                               .HostID = std::string(host),
                               .NodeID = std::string(host),
                               .OwnerAccountID = std::string(owner),
                               .OwnerProfileID = "prof-1",
                               .CredentialEpoch = 1,
                               .AuthenticationSecretRef = "auth-ref-1",
                               .BundleJSON = {'{', '}'},
                               .ControlEndpoint = "wss://control.example.com/game-host-control/v1/connect",
                               .TransferEndpoint = "wss://transfer.example.com/v1",
                               .ExpiresAt = T0() + std::chrono::hours(30 * 24),
                               .InstalledAt = T0()};
  pair.ControlFingerprint.fill(1);
  pair.TransferFingerprint.fill(2);
  auto bound = InstallLocalCredentialPair(journal, Background(), pair);
  ASSERT_TRUE(bound) << bound.error().Message();
}

// inst in the desired state, stopped, at revision with one UDP game port
// (2456) and a 1 GiB policy, on the adapter of adapter_revision.
inline DesiredInstance StoppedDesiredInstance(std::string inst, std::uint64_t revision, std::string adapter_revision) {
  return DesiredInstance{.InstanceID = std::move(inst),
                         .Revision = revision,
                         .State = DesiredStopped,
                         .AdapterRevision = std::move(adapter_revision),
                         .ConfigRevision = 1,
                         .PortLeases = {{.PurposeKey = "GAME", .Protocol = "UDP", .ListenPort = 2456}},
                         .ResourcePolicy = {.PolicyRevision = 1,
                                            .MemoryLimitBytes = 1ULL << 30,
                                            .CPUWeight = 50,
                                            .DiskReservePercent = 5,
                                            .EstimateRevision = 1}};
}

// Configuration revision 1 of the test adapter's schema: the known value
// server_name "North" and no advanced values.
inline ApplyConfigPayload NorthConfigPayload() {
  ApplyConfigPayload p;
  p.ConfigRevision = "1";
  p.AdapterSchemaRevision = "4b1d0e6c8a2f3b5d7e9f1a3c5e7b9d1f2a4c6e8b0d2f4a6c8e0b2d4f6a8c0e2b";
  const std::string known = R"({"server_name":"North"})";
  p.CanonicalKnownValuesJSON = encoding::Bytes(known.begin(), known.end());
  p.CanonicalAdvancedValuesJSON = {'{', '}'};
  return p;
}

// r ends its command refused (state 3) with the code and the category, and
// not to be retried.
inline void ExpectRefused(const CommandResult& r, std::string_view code, int category) {
  EXPECT_EQ(r.State, 3) << code;
  ASSERT_TRUE(r.Failure) << code;
  EXPECT_EQ(r.Failure->Code, code);
  EXPECT_EQ(r.Failure->Category, category) << code;
  EXPECT_FALSE(r.Failure->Retryable) << code;
}

class AssemblyFixture : public ::testing::Test {
 protected:
  static constexpr std::string_view kHost = "host-a";

  void SetUp() override {
    journal_ = OpenTestJournal(dir_, &clock_);
    ASSERT_TRUE(journal_);
    env_.journal = journal_.get();
    auto layout = fixtures::OpenLocalLayout(dir_.path() / "root");
    ASSERT_TRUE(layout) << layout.error().Message();
    env_.layout = *layout;
    // The adapter makes the instances' folders beneath the managed layout's
    // root, as the service binds it.
    auto anchor = std::make_shared<hostplatform::StorageRootAnchor>();
    ASSERT_FALSE(anchor->Bind([this](const Context& ctx, std::string_view id) {
      return env_.layout->OpenStorageRoot(ctx, id);
    }));
    env_.native = std::shared_ptr<runtime::NativeAdapter>(hostplatform::CurrentForLocalDesktop({.StorageRoot = anchor, .Clock = &SystemClockInstance()}));
    auto supervisor = runtime::NewProcessSupervisor(env_.native, std::make_shared<runtime::JournalStateStore>(*journal_),
                                                    &clock_, supervisorHooks(), log::Logger());
    ASSERT_TRUE(supervisor) << supervisor.error().Message();
    env_.supervisor = std::move(*supervisor);
    env_.secrets = &secrets_;
    trust::PublicConfig config;
    config.Version = 1;
    config.Revision = 1;
    config.ManifestRoots = {{"root-a", encoding::StdEncoding.Encode(encoding::Bytes(32, 1))}};
    config.HostCARoots = {{"ca-1", encoding::StdEncoding.Encode(encoding::ToBytes(ca().cert_der()))}};
    config.ControlEndpoint = {"wss://control.example.com", "/game-host-control/v1/connect"};
    config.TransferEndpoint = {"wss://transfer.example.com:8443", "/game-host-transfer/v1"};
    auto verifier = trust::NewVerifier(Background(), *json::Marshal(config),
                                       std::make_shared<JournalTrustStore>(*journal_), clock_.Now());
    ASSERT_TRUE(verifier) << verifier.error().Message();
    env_.verifier = *verifier;
  }

  // For a test that runs the supervisor with no assembly over it: its exit
  // hook declared none, as an assembly without mod management declares it.
  void DeclineExitHookWithoutAssembly() { ASSERT_FALSE(env_.hooks->DeclineAfterExit(&withoutAssembly_)); }

  // The hooks of a supervisor over env_: no start guard, the exit hook
  // through env_'s late hooks.
  runtime::SupervisorHooks supervisorHooks() {
    return runtime::ForwardTo(env_.hooks, runtime::Hook<runtime::StartGuard>::None());
  }

  static const test::TestCA& ca() {
    static test::TestCA* ca = new test::TestCA("Execution Test CA");
    return *ca;
  }

  Options options() {
    Options o;
    o.Environment = &env_;
    o.Network = &revoker_;
    o.StorageRoot = &roots_;
    o.NewAuthenticatedClient = [](const Context&) -> Result<AuthenticatedClient> {
      return Fail(Error::New("no service API in this test"));
    };
    o.Node.NodeVersion = "0.1.111";
    o.Clock = &clock_;
    o.WithoutModManagement = true;
    return o;
  }

  // options() with mod management made of parts.
  Options withModManagement(ModManagementParts parts) {
    Options o = options();
    o.WithoutModManagement = false;
    o.ModManagement = [parts = std::move(parts)](const ModManagementFace&) -> Result<ModManagementParts> { return parts; };
    return o;
  }

  // The assembly of the options (of options() when none are named); null,
  // with the test failed, when it cannot be made.
  std::unique_ptr<Assembly> assemble(const Options& o) {
    auto a = New(o);
    if (!a) {
      ADD_FAILURE() << a.error().Message();
      return nullptr;
    }
    return std::move(*a);
  }
  std::unique_ptr<Assembly> assemble() { return assemble(options()); }

  // An assembly of the options and a dispatcher over its handler table;
  // both null, with the test failed, when either cannot be made.
  struct Assembled {
    std::unique_ptr<Assembly> assembly;
    std::unique_ptr<Dispatcher> dispatcher;
  };
  Assembled assembleWithDispatcher(const Options& o) {
    Assembled out;
    auto a = assemble(o);
    if (!a) return out;
    auto d = Dispatcher::New(journal_.get(), nullptr, a->HandlerSet(), nullptr);
    if (!d) {
      ADD_FAILURE() << d.error().Message();
      return out;
    }
    out.assembly = std::move(a);
    out.dispatcher = std::move(*d);
    return out;
  }

  // Makes assembled_ afresh from options(), once the one before has gone
  // (an assembly holds the supervisor's exit hook while it lives); false,
  // with the test failed, when it cannot be made.
  bool reassemble() {
    assembled_ = {};
    assembled_ = assembleWithDispatcher(options());
    return assembled_.dispatcher != nullptr;
  }

  // Binds the node to host (kHost unless another is named) with a local
  // credential pair of the owner.
  void installPair(std::string_view host = kHost, std::string_view owner = "acct-1") {
    ASSERT_NO_FATAL_FAILURE(InstallTestPair(*journal_, host, owner));
  }

  // Desired state at revision `desired` naming inst-1 in `state`, and
  // (unless none) an actual snapshot at `actual` with inst-1 as given.
  void saveState(std::uint64_t desired, DesiredProcessState state, std::optional<std::uint64_t> actual,
                 std::optional<ActualProcessState> actual_state = std::nullopt) {
    auto d = MakeDesired(std::string(kHost), desired);
    d.Instances.push_back(
        {.InstanceID = "inst-1", .Revision = desired, .State = state, .AdapterRevision = std::string(64, 'a'),
         .ConfigRevision = 1});
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
    if (!actual) return;
    auto a = MakeActual(std::string(kHost), *actual);
    if (actual_state) a.Instances.push_back({.InstanceID = "inst-1", .Revision = *actual, .State = *actual_state});
    ASSERT_FALSE(SaveActual(*journal_, Background(), a));
  }

  ManualClock clock_{T0() + std::chrono::seconds(1)};
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
  TestEnvironment env_;
  // The owner a test declares the exit hook none for while no assembly is
  // over the supervisor.
  const int withoutAssembly_ = 0;
  MemorySecrets secrets_;
  NoRevoker revoker_;
  NoStorageRoots roots_;
  Assembled assembled_;
};

// An assembly over a bound node whose inst-1 is desired running at revision
// 2 and stopped at actual revision 1.
class StoppedInstanceFixture : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    installPair();
    saveState(2, DesiredRunning, 1, ActualStopped);
    assembly_ = assemble();
    ASSERT_TRUE(assembly_);
  }

  std::unique_ptr<Assembly> assembly_;
};

}  // namespace qb::gamehost::execution::testutil
