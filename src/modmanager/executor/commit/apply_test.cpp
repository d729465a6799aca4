// Apply end to end: a plan signed with the test key committed into a
// temporary install tree through the real file port, the batch filled by a
// preparation callback as the release runtime would fill it.
#include <gtest/gtest.h>

#include "base/metrics/metrics.h"
#include "modmanager/executor/commit/commit_test_apply.h"
#include "modmanager/persistence/journal/cancellation.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::modmanager::commit {
namespace {

using testutil::ApplyRig;
using testutil::ContentN;
using testutil::RefN;
using testutil::sha;
using testutil::treeDigest;

// The temporary directory is a member, so it is constructed after the ApplyRig base; the rig is
// therefore opened on its path in SetUp, once both exist.
class Apply : public ::testing::Test, public ApplyRig {
 protected:
  void SetUp() override { openSigned(tree.path()); }
  ::qb::test::TempDir tree;
};

TEST_F(Apply, CommitsASignedPlanIntoTheInstall) {
  // Placed before the run so that the digest map below also shows that a file the plan does not
  // mention survives a commit with its content unchanged.
  put("keep/user.txt", "the user's own file");
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "SUCCEEDED");
  EXPECT_EQ(receipt->Body.Event.Generation, 1u);
  ASSERT_TRUE(receipt->Body.Actual);
  ASSERT_EQ(receipt->Body.Actual->Files.size(), 2u);
  EXPECT_EQ(receipt->Body.Actual->Files[0].Owners, std::vector<ID>{RefN(1)});
  ASSERT_EQ(receipt->Body.Actual->Items.size(), 1u);
  EXPECT_EQ(receipt->Body.Actual->Items[0].Package.InstalledVersion->ContentSHA256, ContentN(1));

  // The whole map is compared, so a missing file, a changed byte or a stray leftover under install
  // each fails the test, not just a wrong package file.
  std::map<std::string, std::string> want = {{"keep/user.txt", sha("the user's own file")},
                                             {"mods/pkg-1/a.pak", sha("alpha")},
                                             {"mods/pkg-1/sub/b.pak", sha("beta!")}};
  EXPECT_EQ(treeDigest(tree.path() / "install"), want);
  EXPECT_TRUE(treeDigest(tree.path() / "journal").empty());

  // The same command again is answered from the journal.
  auto [again, againErr] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(again) << againErr.Message();
  // Equal digests show that the second call returned the first receipt and did not record a new
  // one.
  EXPECT_EQ(again->Digest, receipt->Digest);
}

// Each stage from its receipt to the next is timed once, into the stage
// histogram and the executor's log with the operation's fields.
TEST_F(Apply, EachStageIsTimedOnceWithTheOperationsFields) {
  metrics::InMemory meter;
  // The executor keeps a plain pointer to a local of this test body, while exec belongs to the
  // fixture and lives longer.
  exec.Meter = &meter;
  auto logs = std::make_shared<::qb::test::LogCapture>();
  const log::Logger logger(logs);
  exec.Logger = logger;
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  // Cleared before the first ASSERT, because a failed ASSERT returns from the body at once and
  // would leave exec pointing at a destroyed meter.
  exec.Meter = nullptr;
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "SUCCEEDED");
  for (const char* stage : {"PREPARING", "VALIDATING", "COMMITTING"}) {
    EXPECT_EQ(meter.Histogram("mod_stage_duration", {{"stage", stage}}).count, 1u) << stage;
  }
  // A commit that succeeds does not enter the rollback stage, so nothing may be counted under that
  // label.
  EXPECT_EQ(meter.Histogram("mod_stage_duration", {{"stage", "ROLLING_BACK"}}).count, 0u);
  std::vector<std::string> stages;
  for (const ::qb::test::CapturedRecord& r : logs->Records()) {
    // Other records of the run are passed over by their message text, so this literal has to stay
    // identical to the one the executor logs.
    if (r.message != "模组节点阶段耗时") continue;
    // Lookup by name in a map makes a missing attribute read as an empty string, which then fails
    // the comparison instead of crashing.
    std::map<std::string, std::string> attrs(r.attrs.begin(), r.attrs.end());
    EXPECT_EQ(attrs["operation_id"], fixture.req.Command.Binding.OperationID.String());
    EXPECT_EQ(attrs["plan_id"], fixture.req.Expected.PlanID.String());
    stages.push_back(attrs["stage"]);
  }
  // The histogram proves the counts; the list of log records also proves the order of the stages.
  EXPECT_EQ(stages, (std::vector<std::string>{"PREPARING", "VALIDATING", "COMMITTING"}));
}

TEST_F(Apply, AFileInTheWayEndsUnchanged) {
  // This is the path the plan wants for its first file, already taken by content that does not
  // belong to the package.
  put("mods/pkg-1/a.pak", "someone else's");
  const auto before = treeDigest(tree.path() / "install");
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  // A refused run gives back both a receipt with its final state and the error, so both are
  // checked for the same code.
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_UNCHANGED");
  EXPECT_EQ(receipt->Body.Event.Error->Code, domain::CodeFileConflict);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeFileConflict));
  EXPECT_EQ(treeDigest(tree.path() / "install"), before);
}

TEST_F(Apply, ACancelDuringPreparationEndsCanceledWithoutAnError) {
  // The rig's callback is copied, and the wrapper captures that copy by value, because the wrapper
  // is stored in exec and outlives this local variable.
  auto prepare = exec.Prepare;
  exec.Prepare = [&, prepare](const Context& ctx, const Preparation& facts, Batch& batch) {
    // The cancellation names the same operation as the running command but is a command of its
    // own, hence the new CommandID and the next sequence number.
    modwire::Binding cancel = fixture.req.Command.Binding;
    cancel.CommandID = journal::testutil::TestID(4000);
    cancel.CommandSequence += 1;
    EXPECT_TRUE(*journal::RequestCancellation(j_, ctx, cancel, journal::testutil::TestDigest('f')));
    // The batch is still filled after the cancel is journaled, so the CANCELED outcome cannot come
    // from an incomplete batch.
    return prepare(ctx, facts, batch);
  };
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "CANCELED");
  // No file was put into the tree in this test, so an empty install means that nothing of the plan
  // was left behind.
  EXPECT_TRUE(treeDigest(tree.path() / "install").empty());
}

TEST_F(Apply, RefusesWithoutItsCollaborators) {
  exec.Prepare = nullptr;
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  // Without a preparation callback the run is refused with an error alone, unlike the file
  // conflict above, which still yields a receipt.
  EXPECT_FALSE(receipt);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeCapabilityUnavailable));
}

}  // namespace
}  // namespace qb::modmanager::commit
