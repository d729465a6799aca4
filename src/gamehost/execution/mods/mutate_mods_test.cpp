/*
 * Checks how a mod batch ends, from the revision its result stores to the code its refusal
 * carries. The fixture tests first write desired and actual state into the journal, then either
 * call the revision helper directly or send a command through a dispatcher built over the
 * assembly's handlers. The remaining tests need no stored state: they check how lifecycle errors
 * map to failure codes, which operations reach the primitive's callback, and which hosts and roots
 * the test network client accepts.
 */
#include "gamehost/execution/mods/mutate_mods.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/running/primitive/executor.h"
#include "gamehost/execution/assembly.h"
#include "modmanager/domain/errors.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace qb::gamehost::execution::mods {
namespace {

using fixtures::MakeCommand;
using testutil::AssemblyFixture;

class MutateModsTest : public AssemblyFixture {
 protected:
  // The expected actual revision stays 4 whatever the other arguments are, so a test that
  // dispatches the command must store actual revision 4 first. A second command in one test needs
  // its own seq.
  Command mods(std::string op, std::uint64_t desired = 5, std::uint64_t seq = 1) {
    Command c = MakeCommand(CommandType::MutateMods, std::string(kHost), seq);
    c.DesiredRevision = desired;
    c.ExpectedActualRevision = 4;
    c.Payload = ModBatchPayload{std::move(op), {"300"}};
    return c;
  }
  // State and failure are set independently, so callers must pass a matching pair, such as
  // "FAILED" with true.
  ItemResult item(std::string state, bool failed) {
    ItemResult r{.ItemID = "300", .Operation = "INSTALL", .State = std::move(state)};
    if (failed) r.Failure = Failure{.Category = 5, .Code = "MOD_ITEM_FAILED", .Retryable = true};
    return r;
  }
};

TEST_F(MutateModsTest, NextRevisionOfASucceededBatch) {
  struct Case {
    std::uint64_t command, desired, actual;
    std::uint64_t want;
    Error err;
  };
  // Columns are command, stored desired, stored actual and wanted revision. Command 7 lies above
  // actual 4 and is taken as it is; command 3 lies behind, so the result is 4 + 1 = 5. With
  // desired also 4, that 5 would pass the desired revision and is stale. Command 10 exceeds
  // desired 9 and is refused outright.
  const Case cases[] = {
      {7, 9, 4, 7, {}},
      {3, 9, 4, 5, {}},
      {3, 4, 4, 0, ErrStaleRevision},
      {10, 9, 4, 0, ErrDesiredRevision},
  };
  // Stored revisions only rise, so each case is lifted by its own base; the
  // relations between the three revisions are what matters.
  std::uint64_t base = 0;
  for (const Case& c : cases) {
    // The step must exceed the largest drop between neighbouring rows, which is desired 9 to 4.
    // With 20, the stored desired revisions run 29, 49, 64, 89 and the actual ones 24, 44, 64, 84.
    base += 20;
    saveState(c.desired + base, DesiredStopped, c.actual + base, ActualStopped);
    auto next = nextActualWithModResults(Background(), *journal_, {item("SUCCEEDED", false)},
                                         mods("INSTALL", c.command + base));
    if (c.err) {
      ASSERT_FALSE(next);
      EXPECT_TRUE(Is(next.error(), c.err)) << next.error().Message();
      continue;
    }
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->Revision, c.want + base);
    // The instance's entry must move together with the snapshot that holds it.
    EXPECT_EQ(next->Instances[0].Revision, c.want + base);
    EXPECT_EQ(next->Instances[0].State, ActualStopped);
  }
  // Nothing succeeded: the snapshot stays as it is.
  auto same = nextActualWithModResults(Background(), *journal_, {item("FAILED", true)}, mods("INSTALL", 200));
  ASSERT_TRUE(same);
  // The last row left actual 84 and desired 89 stored. Command revision 200 would be refused if an
  // item had succeeded, so this also shows that a batch without success is not held to the
  // revision rules.
  EXPECT_EQ(same->Revision, 4u + base);
}

TEST_F(MutateModsTest, ASucceededItemNeedsAStoppedInstance) {
  saveState(5, DesiredRunning, std::nullopt);
  EXPECT_TRUE(Is(nextActualWithModResults(Background(), *journal_, {item("SUCCEEDED", false)}, mods("INSTALL")).error(),
                 ErrInvalidSnapshot));  // no actual snapshot
  // Going by the table above, the next revision would be 6, within desired 6, so the running state
  // is what causes the refusal.
  saveState(6, DesiredRunning, 5, ActualRunning);
  EXPECT_TRUE(Is(nextActualWithModResults(Background(), *journal_, {item("SUCCEEDED", false)}, mods("INSTALL")).error(),
                 ErrInvalidSnapshot));
  saveState(7, DesiredRunning, 6);
  EXPECT_TRUE(Is(nextActualWithModResults(Background(), *journal_, {item("SUCCEEDED", false)}, mods("INSTALL")).error(),
                 ErrInvalidSnapshot));  // instance missing
}

TEST_F(MutateModsTest, RefusedBeforeAnythingChanges) {
  saveState(5, DesiredStopped, 4, ActualStopped);
  installPair();
  auto a = New(options());
  ASSERT_TRUE(a) << a.error().Message();
  auto d = Dispatcher::New(journal_.get(), nullptr, (*a)->HandlerSet(), nullptr);
  ASSERT_TRUE(d);
  // (A lower-case "install" never gets here: the command model refuses an
  // operation that is not an upper-case key when the command is accepted.)
  auto got = (*d)->Dispatch(Background(), mods("DELETE"));
  // A refusal arrives as a terminal result with a Failure; Err only supplies the message if that
  // result is absent.
  ASSERT_TRUE(got.Outcome.Result) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result->Failure);
  EXPECT_EQ(got.Outcome.Result->Failure->Code, "MOD_OPERATION_UNAVAILABLE");
  // The terminal hash covers the command's ID and the failure code joined by a colon, so it can be
  // recomputed from those two alone.
  EXPECT_EQ(got.Outcome.Result->TerminalStateSHA256,
            crypto::Sha256Sum(std::string("cmd-1:MOD_OPERATION_UNAVAILABLE")));
  // Without a loadable adapter for the instance the batch is refused before
  // anything changes.
  auto adapterless = (*d)->Dispatch(Background(), mods("INSTALL", 5, 2));
  ASSERT_TRUE(adapterless.Outcome.Result) << adapterless.Err.Message();
  ASSERT_TRUE(adapterless.Outcome.Result->Failure);
  EXPECT_EQ(adapterless.Outcome.Result->Failure->Code, "ADAPTER_UNAVAILABLE");
}

TEST_F(MutateModsTest, LifecycleRefusalCodes) {
  Command c = mods("INSTALL");
  struct Case {
    Error cause;
    std::string code;
    ErrorCategory category;
    bool retryable;
  };
  // The joined and wrapped rows require the mapping to search the whole error chain, not just
  // compare the outermost error. The last two rows have different causes but share one retryable
  // code, while the refusals before them are final.
  const Case cases[] = {
      {ErrModManagerOwnershipMismatch, "MOD_MANAGER_OWNERSHIP_MISMATCH", 3, false},
      {Join(Error::New("wrapped"), ErrModRecoveryRequired), "MOD_RECOVERY_REQUIRED", 3, false},
      {ErrModCandidateUnverified, "MOD_GAME_UPDATE_COMPATIBILITY_UNKNOWN", 8, false},
      {ErrModRootProtected, "MOD_STORAGE_ROOT_PROTECTED", 3, false},
      {Wrap(modmanager::domain::CodeRecoveryRequired.AsError(), "local protection: %w"), "MOD_RECOVERY_REQUIRED", 3,
       false},
      {modmanager::domain::CodeCapabilityUnavailable.AsError(), "MOD_LIFECYCLE_STATE_UNAVAILABLE", 5, true},
      {ErrJournalCorrupt, "MOD_LIFECYCLE_STATE_UNAVAILABLE", 5, true},
  };
  for (const Case& k : cases) {
    CommandResult r = modLifecycleDenied(clock_, c, k.cause);
    EXPECT_EQ(r.State, 3);
    ASSERT_TRUE(r.Failure);
    EXPECT_EQ(r.Failure->Code, k.code);
    EXPECT_EQ(r.Failure->Category, k.category);
    EXPECT_EQ(r.Failure->Retryable, k.retryable);
  }
}

TEST(ModPrimitive, RoutesOnlyModOperations) {
  int runs = 0;
  auto run = [&](const Context&, const adapter::ModAction&) {
    ++runs;
    return Error{};
  };
  adapter::ModAction a{"mod_install", "ENABLE", {}, {"1"}};
  EXPECT_FALSE(executeModPrimitive(Background(), a, run));
  a.Operation = "DELETE";
  EXPECT_TRUE(Is(executeModPrimitive(Background(), a, run), ErrPrimitiveUnavailable));
  a.Operation = "INSTALL";
  // INSTALL is a routed operation, so only the empty callback can cause this refusal; invoking an
  // empty std::function would throw instead.
  EXPECT_TRUE(Is(executeModPrimitive(Background(), a, nullptr), ErrPrimitiveUnavailable));
  // Only the ENABLE call ran, so both refusals came without the callback being reached.
  EXPECT_EQ(runs, 1);
}

// The mod channel's client of a test's fakes: each listed name reaches its
// fake's loopback port under the name's own certificate; no other name
// resolves, and no root but the test's is trusted.
TEST(TestModChannelClient, ReachesOnlyTheListedFakesUnderTheTestRoots) {
  test::TestCA ca("Mod Channel CA");
  test::CertOptions names;
  names.common_name = "api.steampowered.com";
  names.dns_names = {"api.steampowered.com"};
  test::HttpsServer fake(ca.IssueServer(names));
  fake.Handle("/ISteamRemoteStorage/GetPublishedFileDetails/v1/",
              [](const test::HttpRequest&, test::HttpResponse& res) { res.body = "details"; });
  // The URL below names no port, so the client itself must lead the listed name to the fake's
  // port.
  auto client = testModChannelClient({.RootCAPEM = ca.cert_pem(), .Hosts = {{"api.steampowered.com", fake.port()}}});
  ASSERT_TRUE(client) << client.error().Message();
  http::Request req;
  req.url = "https://api.steampowered.com/ISteamRemoteStorage/GetPublishedFileDetails/v1/";
  auto res = (*client)->Do(Background(), req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->body, "details");

  req.url = "https://files.elsewhere.test/files/1.zip";
  auto unknown = (*client)->Do(Background(), req);
  ASSERT_FALSE(unknown);
  // The failure must come from name resolution, before any connection is tried.
  EXPECT_TRUE(Is(unknown.error(), http::ErrResolve)) << unknown.error().Message();

  test::TestCA other("Other CA");
  auto untrusting =
      testModChannelClient({.RootCAPEM = other.cert_pem(), .Hosts = {{"api.steampowered.com", fake.port()}}});
  // A root that does not match the fake's certificate does not stop the client from being built;
  // it shows only when a request is made.
  ASSERT_TRUE(untrusting);
  req.url = "https://api.steampowered.com/ISteamRemoteStorage/GetPublishedFileDetails/v1/";
  EXPECT_FALSE((*untrusting)->Do(Background(), req));
  // The count stays at the first request: neither the unresolved name nor the rejected certificate
  // let an HTTP request through to the fake.
  EXPECT_EQ(fake.RequestCount(), 1u);
}

}  // namespace
}  // namespace qb::gamehost::execution::mods
