// Apply end to end: a plan signed with the test key committed into a
// temporary install tree through the real file port, the batch filled by a
// preparation callback as the release runtime would fill it.
#include <gtest/gtest.h>

#include "base/encoding/hex.h"
#include "modmanager/executor/commit/batch.h"
#include "modmanager/executor/commit/test_files.h"
#include "modmanager/executor/commit/test_plans.h"
#include "modmanager/executor/commit/test_signed.h"
#include "modmanager/signing/test_util.h"
#include "support/temp_dir.h"

namespace qb::modmanager::commit {
namespace {

using namespace testing;
namespace st = signing::testutil;

class Apply : public ::testing::Test, public CommitRig {
 protected:
  void SetUp() override {
    open(tree.path());
    // A plan issued on generation 0: the instance's first commit.
    auth.Plan.Grant.Context.ModGeneration = st::Dec(0);
    fixture.doc.Command.Generation = st::Dec(0);
    fixture.doc.Command.InstanceRevision = st::Dec(4);
    fixture.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1"};
    fixture.payload().ExpectedGeneration = 0;
    fixture.req.Principal.AccountID = auth.Scope.AccountID;
    fixture.req.ProtocolMinor = 32;
    fixture.req.Features.Management = true;
    fixture.req.Features.Families = {"DIRECTORY_PACKAGE_V1"};
    SignPlan(fixture, auth);

    collaborators.bind(*this, auth, [] { return st::kPlanNow; });
    exec.Prepare = [this](const Context&, const Preparation& facts, Batch& batch) {
      EXPECT_EQ(facts.Instance, auth.Plan.Grant.Context);
      // The families read the install, never the journal's before-images.
      EXPECT_EQ(domain::CodeOf(facts.Files->Read(Background(), {ports::RootModJournal, "x"}, dec(1)).error()),
                domain::CodeInvalidInput);
      auto m = std::make_unique<memoryManifest>();
      for (const auto& [path, content] : staged) {
        executor::staging::File f;
        f.Target = ManagedPath{ports::RootInstall, path};
        f.Owner = IdentityN(1);
        f.ArtifactDigest = ContentN(1);
        f.SHA256 = sha(content);
        f.Size = static_cast<std::int64_t>(content.size());
        m->files.emplace_back(f, content);
      }
      return batch.rememberFailure(batch.addManifest(std::move(m), {"DIRECTORY_PACKAGE_V1"}));
    };
  }

  ::qb::test::TempDir tree;
  PlanFixture fixture;
  signing::PlanAuthorization auth = st::authorization();
  signedCollaborators collaborators{
      *this, auth.Scope.InstanceID,
      signing::NewVerifier(st::TrustFor(st::Key(), st::At("2026-01-01T00:00:00Z"), st::At("2027-01-01T00:00:00Z"), 1, 4),
                           [] { return st::kPlanNow; })};
  std::vector<std::pair<std::string, std::string>> staged = {{"mods/pkg-1/a.pak", "alpha"},
                                                             {"mods/pkg-1/sub/b.pak", "beta!"}};
};

TEST_F(Apply, CommitsASignedPlanIntoTheInstall) {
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

  std::map<std::string, std::string> want = {{"keep/user.txt", sha("the user's own file")},
                                             {"mods/pkg-1/a.pak", sha("alpha")},
                                             {"mods/pkg-1/sub/b.pak", sha("beta!")}};
  EXPECT_EQ(treeDigest(tree.path() / "install"), want);
  EXPECT_TRUE(treeDigest(tree.path() / "journal").empty());

  // The same command again is answered from the journal.
  auto [again, againErr] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(again) << againErr.Message();
  EXPECT_EQ(again->Digest, receipt->Digest);
}

TEST_F(Apply, AFileInTheWayEndsUnchanged) {
  put("mods/pkg-1/a.pak", "someone else's");
  const auto before = treeDigest(tree.path() / "install");
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_UNCHANGED");
  EXPECT_EQ(receipt->Body.Event.Error->Code, domain::CodeFileConflict);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeFileConflict));
  EXPECT_EQ(treeDigest(tree.path() / "install"), before);
}

TEST_F(Apply, ACancelDuringPreparationEndsCanceledWithoutAnError) {
  auto prepare = exec.Prepare;
  exec.Prepare = [&, prepare](const Context& ctx, const Preparation& facts, Batch& batch) {
    wire::Binding cancel = fixture.req.Command.Binding;
    cancel.CommandID = journal::testing::TestID(4000);
    cancel.CommandSequence += 1;
    EXPECT_TRUE(*j_.RequestCancellation(ctx, cancel, journal::testing::TestDigest('f')));
    return prepare(ctx, facts, batch);
  };
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "CANCELED");
  EXPECT_TRUE(treeDigest(tree.path() / "install").empty());
}

TEST_F(Apply, RefusesWithoutItsCollaborators) {
  exec.Prepare = nullptr;
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  EXPECT_FALSE(receipt);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeCapabilityUnavailable));
}

}  // namespace
}  // namespace qb::modmanager::commit
