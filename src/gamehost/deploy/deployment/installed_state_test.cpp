/*
 * Runs the installed state, the pending-update guard, the tool inventory and the bootstrap binding
 * against the journal of the deployment fixture. Each test writes through the functions under test
 * and reads back through them or through plain SQL, so both the returned error and the rows left
 * behind are checked. Game update checkpoints are inserted with raw SQL by a helper, which
 * computes the record digest that the guard verifies.
 */
#include "gamehost/deploy/deployment/installed_state.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/deployment_test_support.h"
#include "gamehost/adapter/distribution/distribution_test_util.h"

namespace qb::gamehost::deployment {
namespace {

using namespace std::chrono_literals;
using testutil::DeploymentFixture;
using testutil::MakeDeployment;

// Whole seconds stay exact in the Unix milliseconds the deployment tables use, so a time read back
// can be compared with EXPECT_EQ.
Time At(int seconds) { return Time(std::chrono::seconds(1700000000 + seconds)); }

class InstalledStateTest : public DeploymentFixture {
 protected:
  // A maintenance checkpoint whose record names an instance; a wrong digest
  // when tampered.
  void Checkpoint(std::string op, std::string state, std::string instance, bool tampered = false) {
    // The insert below has no instance column, so the instance is known only from this JSON. The
    // name is spliced in unescaped and must hold no quotes or backslashes.
    std::string record = R"({"Instance":{"instance_id":")" + instance + R"("},"Stage":"x"})";
    auto digest = crypto::Sha256Sum(record);
    // Flipping the lowest bit of one byte always yields a different digest, while the record
    // itself stays readable JSON. A failure can then come only from the digest comparison.
    if (tampered) digest[0] ^= 1;
    Error err = journal().With(Background(), [&](RuntimeStatement& db) {
      // The same digest fills request_sha256 and record_sha256, so a tampered row carries the
      // wrong value in both.
      return db.Exec(
          "INSERT INTO operation_checkpoints(component, operation_id, request_sha256, state, record_json, "
          "record_sha256, updated_at, row_revision) VALUES ('MAINTENANCE', ?, ?, ?, ?, ?, 1, 1)",
          op, encoding::ByteView(digest.data(), 32), state, encoding::AsBytes(record),
          encoding::ByteView(digest.data(), 32));
    });
    // A failed assertion here leaves only this helper; the calling test is marked failed but runs
    // on.
    ASSERT_FALSE(err) << err.Message();
  }
};

TEST_F(InstalledStateTest, SavesReplacesAndRefusesPartialCheckpoints) {
  InstalledState s{.InstanceID = "inst-1", .InstalledAdapterRevision = "r1", .UpdatedAt = At(1)};
  ASSERT_FALSE(SaveInstalledState(journal(), Background(), s));
  s.InstalledAdapterRevision = "r2";
  s.PreviousAdapterRevision = "r1";
  s.SafetyBackupID = "backup-1";
  s.UpdatedAt = At(2);
  // The second save uses the same instance ID and must replace the first row: r2 is now installed,
  // with r1 and backup-1 as its rollback checkpoint.
  ASSERT_FALSE(SaveInstalledState(journal(), Background(), s));
  auto got = InstalledStateFor(journal(), Background(), "inst-1");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->first);
  EXPECT_EQ(got->second.InstalledAdapterRevision, "r2");
  EXPECT_EQ(got->second.PreviousAdapterRevision, "r1");
  EXPECT_EQ(got->second.SafetyBackupID, "backup-1");
  EXPECT_EQ(got->second.UpdatedAt, At(2));

  // Names a previous revision but no safety backup. The two must be set together, so this save is
  // refused.
  InstalledState partial{.InstanceID = "inst-1", .InstalledAdapterRevision = "r3", .PreviousAdapterRevision = "r2",
                         .UpdatedAt = At(3)};
  Error err = SaveInstalledState(journal(), Background(), partial);
  EXPECT_EQ(err.Message(), "game host command is invalid: installed rollback checkpoint is partial");
  EXPECT_TRUE(Is(err, ErrInvalidCommand));

  // A malformed ID is an error, while a well-formed ID without a state, such as inst-2 below, is a
  // success whose flag is false.
  Result<std::pair<bool, InstalledState>> spaced = InstalledStateFor(journal(), Background(), "inst 1");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().Message(), "game host command is invalid: instance ID is invalid");
  auto none = InstalledStateFor(journal(), Background(), "inst-2");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->first);
}

TEST_F(InstalledStateTest, DeleteRemovesOnlyThisInstancesUpdateRecoveryAndKeepsDeploymentRows) {
  ASSERT_FALSE(SaveInstalledState(journal(), Background(),
                                  {.InstanceID = "inst-1", .InstalledAdapterRevision = "r1", .UpdatedAt = At(1)}));
  SaveAt(MakeDeployment("op-1", "inst-1"), kPhaseValidating);
  // Only the first of these three rows matches on both counts. The second belongs to another
  // instance and the third is not a game update, so both must survive the delete.
  Checkpoint("game-update-a", "RUNNING", "inst-1");
  Checkpoint("game-update-b", "RUNNING", "inst-2");
  Checkpoint("backup-c", "RUNNING", "inst-1");
  ASSERT_FALSE(DeleteInstanceState(journal(), Background(), "inst-1"));

  EXPECT_FALSE(InstalledStateFor(journal(), Background(), "inst-1")->first);
  auto ops = journal().With(Background(), [](RuntimeStatement& db) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    auto st = QB_TRY(db.Query("SELECT operation_id FROM operation_checkpoints ORDER BY operation_id"));
    while (QB_TRY(st.Step())) out.emplace_back(st.TextView(0));
    return out;
  });
  ASSERT_TRUE(ops);
  EXPECT_EQ(*ops, (std::vector<std::string>{"backup-c", "game-update-b"}));
  // The deployment row of the same instance must still load after its state is gone.
  EXPECT_EQ(Load("op-1").InstanceID, "inst-1");
}

TEST_F(InstalledStateTest, PendingUpdateGuard) {
  Checkpoint("game-update-other", "RUNNING", "inst-2");
  Checkpoint("game-update-mine", "RUNNING", "inst-1");
  Checkpoint("game-update-done", "SUCCEEDED", "inst-1");
  // For inst-1 the running update is the excluded one and the other row has already succeeded; the
  // update running for inst-2 does not count. With an empty exclusion the next call finds
  // game-update-mine.
  EXPECT_EQ(HasPendingGameUpdate(journal(), Background(), "inst-1", "game-update-mine").value(), false);
  EXPECT_EQ(HasPendingGameUpdate(journal(), Background(), "inst-1", "").value(), true);
  EXPECT_EQ(HasPendingGameUpdate(journal(), Background(), "inst-3", "").value(), false);
  // A digest that does not match its record is corruption, whichever
  // instance it names.
  Checkpoint("game-update-tampered", "RUNNING", "inst-9", /*tampered=*/true);
  // The same question for inst-3 answered false before the tampered row was added, so that row
  // alone causes the failure.
  auto corrupt = HasPendingGameUpdate(journal(), Background(), "inst-3", "");
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(Is(corrupt.error(), ErrJournalCorrupt));
}

TEST_F(InstalledStateTest, ToolInventoryRecords) {
  // JavaMajor is kept as given and not derived from Version: 17 beside 21.0.4 is accepted and must
  // come back as 17.
  ToolInventoryRecord jdk{.PackageID = std::string(64, 'a'),
                          .Tool = "TEMURIN_JDK",
                          .PlatformID = "linux-amd64",
                          .Version = "21.0.4",
                          .JavaMajor = 17,
                          .Entrypoint = "jdk/bin/java",
                          .NativeSelfUpdatePolicy = "FORBIDDEN",
                          .PreparedAt = At(1)};
  ASSERT_FALSE(SaveToolInventoryRecord(journal(), Background(), jdk));
  auto got = LoadToolInventoryRecord(journal(), Background(), jdk.PackageID);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->JavaMajor, 17);
  EXPECT_FALSE(got->MeasuredVersion || got->MeasuredSHA256 || got->MeasuredAt);

  // One measured field without the other two is refused, and the result is ErrInvalidCommand
  // itself, hence EXPECT_EQ and not Is. Once all three are set, the same record is accepted and
  // replaces the unmeasured one.
  ToolInventoryRecord half = jdk;
  half.MeasuredVersion = "21.0.4";
  EXPECT_EQ(SaveToolInventoryRecord(journal(), Background(), half), ErrInvalidCommand);
  half.MeasuredSHA256 = std::array<std::uint8_t, 32>{1};
  half.MeasuredAt = At(2);
  ASSERT_FALSE(SaveToolInventoryRecord(journal(), Background(), half));
  auto measured = LoadToolInventoryRecord(journal(), Background(), jdk.PackageID);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->MeasuredSHA256, half.MeasuredSHA256);
  EXPECT_EQ(measured->MeasuredAt, At(2));

  // This ID has the required 64 characters, so the load reports a missing record and not an
  // invalid one.
  auto missing = LoadToolInventoryRecord(journal(), Background(), std::string(64, 'b'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ErrToolInventoryMissing);
  ASSERT_FALSE(DeleteToolInventoryRecord(journal(), Background(), jdk.PackageID));
  // Deleting a record that is already gone succeeds, so a delete can be repeated.
  ASSERT_FALSE(DeleteToolInventoryRecord(journal(), Background(), jdk.PackageID));
  EXPECT_EQ(LoadToolInventoryRecord(journal(), Background(), jdk.PackageID).error(), ErrToolInventoryMissing);
}

TEST_F(InstalledStateTest, BootstrapBindingIsFixedOncePerOperation) {
  using distribution::testobjects::binding;
  using distribution::testobjects::hex64;
  using distribution::testobjects::kBindingTag;
  // One key signs both documents, so they differ in the selected package and not in the signer.
  test::CliEd25519Key key;
  const std::string first = binding().wire(key, kBindingTag);
  ASSERT_FALSE(SaveSteamBootstrapBinding(journal(), Background(), first));
  ASSERT_FALSE(SaveSteamBootstrapBinding(journal(), Background(), first));
  const std::string other = binding().with("selected_package_id", hex64('c')).wire(key, kBindingTag);
  EXPECT_EQ(SaveSteamBootstrapBinding(journal(), Background(), other).Message(),
            "steam bootstrap binding changed for accepted operation");
  auto stored = journal().With(Background(), [](RuntimeStatement& db) {
    return db.QueryOne<std::int64_t>("SELECT count(*) FROM steamcmd_bootstrap_bindings");
  });
  // One row shows that neither the repeated save nor the refused one added another.
  EXPECT_EQ(stored.value(), 1);
}

}  // namespace
}  // namespace qb::gamehost::deployment
