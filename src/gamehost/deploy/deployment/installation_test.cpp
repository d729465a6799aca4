#include "gamehost/deploy/deployment/installation.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/deployment_test_support.h"

namespace qb::gamehost::deployment {
namespace {

using namespace std::chrono_literals;
using gamehost::fixtures::T0;
using testutil::DeploymentFixture;
using testutil::MakeDeployment;
using testutil::MakeFact;
using testutil::MakeReceipt;

class InstallationTest : public DeploymentFixture {
 protected:
  // An activated deployment with its receipt recorded.
  void Installed(const std::string& operation) {
    SaveAt(MakeDeployment(operation), kPhaseActivating);
    ASSERT_FALSE(MarkGameDeploymentActivated(journal(), Background(), operation, ""));
    ASSERT_FALSE(RecordGameDeploymentReceipt(journal(), Background(), MakeReceipt(operation)));
  }
  GameInstallationFact Fact() {
    auto f = LoadGameInstallationFact(journal(), Background(), "inst-1");
    EXPECT_TRUE(f && f->found);
    return f ? f->fact : GameInstallationFact{};
  }
};

TEST_F(InstallationTest, ReceiptAndFactRules) {
  struct Case {
    const char* name;
    Error err;
    const char* message;
  };
  auto receipt = [](auto f) {
    auto r = MakeReceipt("op-1");
    f(r);
    return r.Validate();
  };
  auto fact = [](auto f) {
    auto x = MakeFact(1);
    f(x);
    return x.Validate();
  };
  const Case cases[] = {
      {"version without build", receipt([](auto& r) { r.UpstreamBuildIdentity.clear(); }),
       "install receipt identity is invalid"},
      {"short proof", receipt([](auto& r) { r.ContentProofSHA256.pop_back(); }), "install receipt is invalid"},
      {"zero time", receipt([](auto& r) { r.InstalledAt = Time{}; }), "install receipt is invalid"},
      {"short adapter", receipt([](auto& r) { r.AdapterRevision = "a"; }), "install receipt identity is invalid"},
      {"ready without release",
       fact([](auto& f) {
         f.InstalledReleaseID.clear();
         f.InstalledAt = Time{};
       }),
       "ready installation requires an installed release"},
      {"release without time", fact([](auto& f) { f.InstalledAt = Time{}; }),
       "installed release and timestamp must appear together"},
      {"unknown state", fact([](auto& f) { f.State = "BROKEN"; }), "installation state \"BROKEN\" is unknown"},
      {"zero revision", fact([](auto& f) { f.ReceiptRevision = 0; }), "installation fact identity is invalid"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Is(c.err, ErrInvalidCommand)) << c.name;
    EXPECT_NE(c.err.Message().find(c.message), std::string::npos) << c.name << ": " << c.err.Message();
  }
  auto repair = MakeFact(1);
  repair.State = "REPAIR_REQUIRED";
  repair.InstalledReleaseID.clear();
  repair.InstalledAt = Time{};
  EXPECT_FALSE(repair.Validate());
}

TEST_F(InstallationTest, ReceiptOnlyOnceAndOnlyAfterActivation) {
  SaveAt(MakeDeployment("op-1"), kPhaseActivating);
  Error early = RecordGameDeploymentReceipt(journal(), Background(), MakeReceipt("op-1"));
  EXPECT_NE(early.Message().find("deployment op-1 cannot accept a receipt"), std::string::npos);
  ASSERT_FALSE(MarkGameDeploymentActivated(journal(), Background(), "op-1", ""));
  ASSERT_FALSE(RecordGameDeploymentReceipt(journal(), Background(), MakeReceipt("op-1")));
  EXPECT_TRUE(Is(RecordGameDeploymentReceipt(journal(), Background(), MakeReceipt("op-1")), ErrInvalidCommand));
  auto latest = LoadLatestInstallReceipt(journal(), Background(), "inst-1");
  ASSERT_TRUE(latest && latest->found);
  EXPECT_EQ(latest->receipt, MakeReceipt("op-1"));
  EXPECT_TRUE(Load("op-1").ReceiptRecorded);
}

TEST_F(InstallationTest, FactRevisionMustAdvance) {
  ASSERT_FALSE(SaveGameInstallationFact(journal(), Background(), MakeFact(2)));
  Error same = SaveGameInstallationFact(journal(), Background(), MakeFact(2, "op-2"));
  EXPECT_NE(same.Message().find("receipt revision 2 does not advance 2"), std::string::npos) << same.Message();
  auto next = MakeFact(3, "op-2");
  next.State = "REPAIR_REQUIRED";
  next.InstalledReleaseID.clear();
  next.InstalledAt = Time{};
  next.ContentProofSHA256.clear();
  ASSERT_FALSE(SaveGameInstallationFact(journal(), Background(), next));
  EXPECT_EQ(Fact(), next);
  EXPECT_EQ(Scalar<std::int64_t>("SELECT installed_release_id IS NULL AND installed_at IS NULL AND "
                                 "content_proof_sha256 IS NULL FROM instance_game_installations"),
            1);
}

TEST_F(InstallationTest, ReplayWritesOnceAndSkipsFailedDeployments) {
  auto nothing = ReplayGameInstallationReceipt(journal(), Background(), "inst-1");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->changed);

  Installed("op-1");
  clock_.Advance(1s);
  Installed("op-2");
  ASSERT_FALSE(SetGameDeploymentTerminal(journal(), Background(), "op-2", "FAILED", "START_FAILED"));

  auto first = ReplayGameInstallationReceipt(journal(), Background(), "inst-1");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->fact.LastOperationID, "op-1");
  EXPECT_EQ(first->fact.ReceiptRevision, 1);
  EXPECT_EQ(Fact().InstalledAt, T0() + 1500ms);
  auto second = ReplayGameInstallationReceipt(journal(), Background(), "inst-1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->changed);

  auto repair = Fact();
  repair.State = "REPAIR_REQUIRED";
  repair.ReceiptRevision = 5;
  ASSERT_FALSE(SaveGameInstallationFact(journal(), Background(), repair));
  auto third = ReplayGameInstallationReceipt(journal(), Background(), "inst-1");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->changed);
  EXPECT_EQ(Fact().State, "READY");
  EXPECT_EQ(Fact().ReceiptRevision, 6);
}

// A concluded deployment's time is its result's finish time, which may
// stand ahead of the clock; the unfinished deployment that followed it is
// still the one whose receipt is replayed, and the one the instance holds.
TEST_F(InstallationTest, TheUnfinishedDeploymentsReceiptIsTheLatestWhateverTheTimes) {
  Installed("op-1");
  Tamper("UPDATE game_deployment_journal SET terminal = 'SUCCEEDED', updated_at = updated_at + 60000 "
         "WHERE operation_id = 'op-1'");
  Installed("op-2");
  auto latest = LoadLatestInstallReceipt(journal(), Background(), "inst-1");
  ASSERT_TRUE(latest && latest->found);
  EXPECT_EQ(latest->receipt.OperationID, "op-2");
  auto replayed = ReplayGameInstallationReceipt(journal(), Background(), "inst-1");
  ASSERT_TRUE(replayed) << replayed.error().Message();
  EXPECT_EQ(Fact().LastOperationID, "op-2");
  // Once both are concluded, times decide again.
  Tamper("UPDATE game_deployment_journal SET terminal = 'SUCCEEDED' WHERE operation_id = 'op-2'");
  EXPECT_EQ(LoadLatestInstallReceipt(journal(), Background(), "inst-1")->receipt.OperationID, "op-1");
}

TEST_F(InstallationTest, ReceiptJSONForms) {
  auto json = EncodeGameInstallReceipt(MakeReceipt("op-1"));
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"RuntimePackageIDs\":[\"vcredist\"]"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"InstalledAt\":\"2024-01-01T00:00:01.5Z\""), std::string::npos) << *json;
  auto none = MakeReceipt("op-1");
  none.RuntimePackageIDs.clear();
  EXPECT_NE(EncodeGameInstallReceipt(none)->find("\"RuntimePackageIDs\":null"), std::string::npos);

  auto lower = DecodeGameInstallReceipt(
      R"({"operationid":"op-1","instanceid":"inst-1","gameid":"palworld","releaseid":"01890a5d-ac96-774b-bcce-b302099a8057",)"
      R"("profileid":"default","contentproofsha256":")" + std::string(64, 'c') +
      R"(","upstreamversion":"1.2.3","upstreambuildidentity":"steam-app-2394010-build-77","sourcerevision":4,)"
      R"("adapterrevision":")" + std::string(64, 'a') +
      R"(","runtimepackageids":["vcredist"],"installedat":"2024-01-01T01:00:01.5+01:00","extra":true})");
  ASSERT_TRUE(lower) << lower.error().Message();
  EXPECT_EQ(*lower, MakeReceipt("op-1"));
}

TEST_F(InstallationTest, UnreadableStoredReceipt) {
  Installed("op-1");
  Tamper("UPDATE game_deployment_journal SET receipt_json = CAST('{\"OperationID\":1' AS BLOB)");
  auto latest = LoadLatestInstallReceipt(journal(), Background(), "inst-1");
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error(), ErrJournalCorrupt);
  auto replay = ReplayGameInstallationReceipt(journal(), Background(), "inst-1");
  ASSERT_FALSE(replay);
  EXPECT_TRUE(Is(replay.error(), ErrJournalCorrupt));
  EXPECT_NE(replay.error().Message().find("recorded receipt is unreadable"), std::string::npos);
}

TEST_F(InstallationTest, AdapterRevisionNumbers) {
  auto a = AdapterRevisionNumber(journal(), Background(), std::string(64, 'a'));
  auto b = AdapterRevisionNumber(journal(), Background(), std::string(64, 'b'));
  auto again = AdapterRevisionNumber(journal(), Background(), std::string(64, 'a'));
  ASSERT_TRUE(a && b && again);
  EXPECT_EQ(*a, *again);
  EXPECT_GT(*b, *a);
  EXPECT_EQ(AdapterRevisionNumber(journal(), Background(), "short").error(), ErrJournalCorrupt);
}

}  // namespace
}  // namespace qb::gamehost::deployment
