/*
 * Runs the execution bridge over a runtime opened by the shared fixture, and the storage root
 * adapter over a temporary directory. The runtime tests open the runtime, seed the journal,
 * secrets or options where the case needs it, and then look through the faces of the assembly or
 * read the journal back. An Error converts to true when it holds a failure, so EXPECT_FALSE on one
 * expects success, while EXPECT_FALSE on a Result expects failure.
 */
#include "desktop/service/gamehost/gamehost_execution_bridge.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "desktop/service/gamehost/gamehost_runtime_test_util.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/protocol/environmentquery/environmentquery.h"

namespace qb::desktop::service {
namespace {

TEST(ExecutionBridge, AssemblesACompleteTableOverTheRuntime) {
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto assembled = AssembleLocalGameHostExecution(*opened->runtime, {});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  gamehost::execution::Assembly& execution = (*assembled)->Assembly();
  EXPECT_FALSE(execution.HandlerSet().ValidateComplete());
  attachedNetwork network;
  // Compares addresses, because the control parts must refer to this very assembly and not to an
  // equal one.
  EXPECT_EQ(&(*assembled)->ControlParts(network).Execution, &execution) << "the occurrence sink";
  const gamehost::execution::RunningFace running = execution.DesktopRunning();
  // These checks ask only whether the callables are set; neither drain is run.
  EXPECT_TRUE(running.WithDesktopDrain);
  EXPECT_TRUE(running.DrainDesktopInstance);
  const gamehost::execution::DeployFace deploy = execution.DesktopDeploy();
  EXPECT_TRUE(deploy.GameDistributionReady());
  EXPECT_TRUE(deploy.StopGameDeployments);
  EXPECT_TRUE(execution.DesktopObserve().EnvironmentQuery);
  // The start puts back the saves of interrupted restores: none here.
  const gamehost::execution::DataFace data = execution.DesktopData();
  ASSERT_TRUE(data.RecoverInterruptedRestores);
  EXPECT_FALSE(data.RecoverInterruptedRestores(Background(), {}));
  // The managed data lives on the game host root: its caches are
  // infrastructure too.
  EXPECT_EQ((*assembled)->Environment().RootInfrastructureDirectories(),
            (std::vector<std::string>{"adapters", "adapter-evidence", "distribution-sources", "instance-console",
                                      "tools"}));
  // Without a network actor a revocation is refused, never reported done.
  localNetworkRevoker revoker({});
  // The revoker was built from an empty function, so the true value here is the refusal itself.
  EXPECT_TRUE(revoker.DisconnectOwnerAttachment(Background(), "profile"));
  EXPECT_FALSE(opened->close());
}

// A desktop storage-root job still marked running when the service starts
// was interrupted: it is settled by what the root state already shows before
// any command runs.
TEST(ExecutionBridge, SettlesTheStorageRootJobsARestartInterrupted) {
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  gamehost::Journal& journal = opened->runtime->Journal();
  // The rows must be in the journal before the assembly is built, since settling happens inside
  // AssembleLocalGameHostExecution. The current revision and identity are read first, so the rows
  // are placed relative to whatever root the fixture recorded.
  Error inserted = journal.With(Background(), [&](gamehost::RuntimeStatement& db) -> Error {
    auto [revision, identity] =
        QB_TRY((db.QueryOne<std::int64_t, std::string>("SELECT revision, root_identity FROM storage_root_state")));
    const encoding::Bytes digest(32, 1);
    constexpr std::string_view kInsert =
        "INSERT INTO desktop_storage_jobs(job_id, host_id, request_sha256, expected_revision, target_identity, state) "
        "VALUES(?, ?, ?, ?, ?, 'RUNNING')";
    // With the root at revision r, this job expected r - 1 and so aimed at r on the same identity.
    // The root already shows both, which settles the job as succeeded.
    QB_CHECK(db.Exec(kInsert, "job-done", "host-a", digest, revision - 1, identity));
    // This job expected r and would have moved the root to r + 1. The root is still at r, so the
    // change never landed.
    QB_CHECK(db.Exec(kInsert, "job-cut", "host-b", digest, revision, identity));
    // The revision fits as it does for job-done, but the target identity is another one, which
    // proves that a matching revision alone is not enough.
    return db.Exec(kInsert, "job-elsewhere", "host-c", digest, revision - 1, "another-volume");
  });
  ASSERT_FALSE(inserted) << inserted.Message();

  auto assembled = AssembleLocalGameHostExecution(*opened->runtime, {});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  std::map<std::string, std::pair<std::string, std::string>> jobs;
  // Keyed by job id, so the comparison below does not depend on the order in which the rows come
  // back.
  Error read = journal.With(Background(), [&](gamehost::RuntimeStatement& db) -> Error {
    auto rows = QB_TRY(db.Query("SELECT job_id, state, error_code FROM desktop_storage_jobs"));
    while (QB_TRY(rows.Step())) {
      auto [id, state, code] = QB_TRY((rows.Read<std::string, std::string, std::string>()));
      jobs[id] = {state, code};
    }
    return {};
  });
  ASSERT_FALSE(read) << read.Message();
  EXPECT_EQ(jobs, (std::map<std::string, std::pair<std::string, std::string>>{
                      {"job-done", {"SUCCEEDED", ""}},
                      {"job-cut", {"FAILED", "STORAGE_ROOT_INTERRUPTED"}},
                      {"job-elsewhere", {"FAILED", "STORAGE_ROOT_INTERRUPTED"}}}));
  // An unbound node has no credential pair to authenticate with.
  auto client = localAuthenticatedClient(*opened->runtime, Background());
  ASSERT_FALSE(client);
  // The missing pair keeps its own cause, unlike a bad key, which is reported as unavailable
  // without one.
  EXPECT_TRUE(Is(client.error(), sqlite::ErrNoRows)) << client.error().Message();
  EXPECT_FALSE(opened->close());
}

// The environment query is the runtime's, and its release facts are read
// with the node's authenticated client, fetched once per release while they
// are fresh: a release that cannot be fetched is answered unavailable and
// asked for again by the next query.
TEST(ExecutionBridge, TheEnvironmentQueryReadsItsReleaseWithTheNodesClient) {
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  // The factory captures this counter by reference. It is declared before the assembly and
  // therefore outlives it.
  int clients = 0;
  LocalGameHostExecutionOptions options;
  options.NewAuthenticatedClient = [&clients](const Context&) -> Result<gamehost::execution::AuthenticatedClient> {
    ++clients;
    return Fail(gamehost::ErrAdapterUnavailable);
  };
  auto assembled = AssembleLocalGameHostExecution(*opened->runtime, std::move(options));
  ASSERT_TRUE(assembled) << assembled.error().Message();
  const gamehost::execution::ObserveFace observe = (*assembled)->Assembly().DesktopObserve();
  ASSERT_TRUE(observe.EnvironmentQuery);
  // The Result is dereferenced on purpose: an empty host gives a successful Result with an empty
  // query inside, not an error.
  EXPECT_FALSE(*observe.EnvironmentQuery("")) << "no host, no query";
  auto query = observe.EnvironmentQuery("host-a");
  ASSERT_TRUE(query && *query);
  gamehost::environmentquery::Request request{.RequestID = "01890a5d-ac96-774b-bcce-b302099a8057",
                                              .AdapterRevision = 1,
                                              .GameReleaseID = "01890a5d-ac96-774b-bcce-b302099a805a"};
  // The second pass must raise the count from 1 to 2. If the failed fetch were remembered, the
  // count would stay at 1 and the comparison with asked would fail.
  for (int asked = 1; asked <= 2; ++asked) {
    auto reply = (*query)(Background(), request);
    // The failed fetch is told by the status inside the reply; the call itself still succeeds.
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->RequestID, request.RequestID);
    EXPECT_EQ(reply->Status, "UNAVAILABLE");
    EXPECT_TRUE(reply->Dependencies.empty());
    EXPECT_EQ(clients, asked);
  }
  EXPECT_FALSE(opened->close());
}

// A node authentication key that is not a 64-byte Ed25519 key makes the
// client unavailable, without saying why.
TEST(ExecutionBridge, TheNodesClientNeedsItsWholeAuthenticationKey) {
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  const gamehost::NodeIdentity identity = opened->runtime->Identity();
  // The node id and the secret reference come from the runtime's own identity, so the client looks
  // up the key stored below. The pair runs for 720 hours, or 30 days, from its installation.
  gamehost::InstalledCredentialPair pair{.Kind = "LOCAL",
                                         .HostID = identity.NodeID,
                                         .NodeID = identity.NodeID,
                                         .OwnerAccountID = "acct-1",
                                         .OwnerProfileID = "prof-1",
                                         .CredentialEpoch = 1,
                                         .AuthenticationSecretRef = identity.AuthenticationSecretRef,
                                         .BundleJSON = {'{', '}'},
                                         .ControlEndpoint = "wss://control.example.com/game-host-control/v1/connect",
                                         .TransferEndpoint = "wss://transfer.example.com/v1",
                                         .ExpiresAt = Time(std::chrono::seconds(1704067200)) + std::chrono::hours(720),
                                         .InstalledAt = Time(std::chrono::seconds(1704067200))};
  pair.ControlFingerprint.fill(1);
  pair.TransferFingerprint.fill(2);
  // Without an installed pair the client would stop at the missing row, as in the test above, and
  // never reach the key.
  auto bound = gamehost::InstallLocalCredentialPair(opened->runtime->Journal(), Background(), pair);
  ASSERT_TRUE(bound) << bound.error().Message();
  // Stores 32 bytes, half of the required 64, under the right reference and purpose. Loading
  // therefore works, and it is the length check that refuses the key.
  ASSERT_FALSE(f.secrets->Save(Background(), identity.AuthenticationSecretRef, kGameHostNodeAuthenticationPurpose,
                               encoding::Bytes(32, 5)));
  auto shortKey = localAuthenticatedClient(*opened->runtime, Background());
  ASSERT_FALSE(shortKey);
  // The whole message is compared, so any added detail about the key's length would break the
  // test.
  EXPECT_EQ(shortKey.error().Message(), "game host adapter is unavailable");
  EXPECT_FALSE(opened->close());
}

// The runtime opens without a trust configuration; it is the assembly that refuses. The message
// lists all the required parts and does not say which one is absent.
TEST(ExecutionBridge, WithoutTrustRootsThereIsNoAssembly) {
  runtimeFixture f;
  auto opened = f.open();
  ASSERT_TRUE(opened) << opened.error().Message();
  auto assembled = AssembleLocalGameHostExecution(*opened->runtime, {});
  ASSERT_FALSE(assembled);
  EXPECT_EQ(assembled.error().Message(),
            "game host execution requires journal, supervisor, supervisor hooks, layout, native adapter, verifier, and "
            "secrets");
  EXPECT_FALSE(opened->close());
}

// The adapter needs no runtime, so a plain directory is enough to test it.
TEST(ExecutionBridge, StorageRootPlatformOpensTheRecordedRootOnly) {
  test::TempDir dir;
  const std::string root = (dir.path() / "managed").string();
  std::filesystem::create_directory(root);
  localStorageRootPlatform platform;
  auto identity = platform.RootIdentity(root);
  ASSERT_TRUE(identity) << identity.error().Message();
  // Both ways of reading the identity must agree, or a root recorded through one would be refused
  // through the other.
  EXPECT_EQ(*identity, *gamehost::DirectoryIdentity(root));
  auto layout = platform.OpenManagedLayout(Background(), {.RootID = "local-default", .Revision = 3, .Path = root, .Identity = *identity});
  ASSERT_TRUE(layout) << layout.error().Message();
  EXPECT_EQ((*layout)->RootIdentity().first, root);
  // Same path, different identity: the path alone must not open a root, since another directory
  // may have taken its place.
  auto other = platform.OpenManagedLayout(Background(), {.RootID = "local-default", .Revision = 3, .Path = root, .Identity = "00000000-0000000000000000"});
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), gamehost::ErrUnsafeStorageRoot));
  auto held = fs::Dir::Open(root);
  ASSERT_TRUE(held);
  // Here the directory is already open, and the layout is bound to that handle while the recorded
  // identity still has to match.
  auto bound = platform.OpenHeldManagedLayout(Background(), {.RootID = "local-default", .Revision = 3, .Path = root, .Identity = *identity}, *held);
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ((*bound)->RootIdentity(), std::make_pair(root, *identity)) << "the identity read from the handle";
  // Holding the handle does not excuse a wrong identity.
  EXPECT_FALSE(platform.OpenHeldManagedLayout(Background(), {.RootID = "local-default", .Revision = 3, .Path = root, .Identity = "00000000-0000000000000000"}, *held));
  // Opens the directory to everyone first, so that the check below can only pass if hardening
  // really removed the access of others.
  std::filesystem::permissions(root, std::filesystem::perms::all);
  // Hardening is given the open handle rather than the path; an empty error means it succeeded.
  EXPECT_FALSE(platform.HardenCandidate(*held));
  EXPECT_EQ(std::filesystem::status(root).permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace qb::desktop::service
