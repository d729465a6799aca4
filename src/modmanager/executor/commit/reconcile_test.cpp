// Baseline check and ownership reconciliation over the real file port.
#include <gtest/gtest.h>

#include "modmanager/executor/commit/batch.h"
#include "modmanager/executor/commit/commit_test_files.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "support/temp_dir.h"

namespace qb::modmanager::commit {
namespace {

using testutil::CommitRig;
using testutil::ContentN;
using testutil::IdentityN;
using testutil::PlanFixture;
using testutil::RefN;
using testutil::sha;
using testutil::stagedFiles;

class Reconcile : public ::testing::Test, public CommitRig {
 protected:
  void SetUp() override { open(tree.path()); }

  // Package 1 owns mods/pkg-1/a.pak with the given recorded digest.
  journal::ActualSet ownedBefore(const std::string& recorded, bool mutable_ = false) {
    // The recorded digest is passed in and never checked against the disk here, so a test models a
    // user edit simply by recording something other than what put wrote.
    journal::ActualSet set = emptyBaseline(binding.InstanceID, exec.Now());
    journal::SetMember m;
    m.Package.Identity = IdentityN(1);
    m.Package.InstalledVersion = domain::InstalledVersion{"1.0.0", ContentN(9)};
    m.Package.Enabled = true;
    m.Package.Generation = dec(0);
    m.Package.Consistency = "CONSISTENT";
    m.Package.LoadState = "NOT_CHECKED";
    set.Items = {m};
    set.Files = {journal::OwnedFile{"INSTALL", "mods/pkg-1/a.pak", {RefN(1)}, Digest(recorded), mutable_}};
    return set;
  }

  // Names the same path, root and package as ownedBefore, so intent and owned record can disagree
  // only in the kind or digest a test chooses.
  planner::FileIntent previous(const std::string& kind, const std::string& recorded) {
    planner::FileIntent p;
    p.Kind = kind;
    p.Root = ports::RootInstall;
    p.Path = domain::RelativePath("mods/pkg-1/a.pak");
    p.PackageRefs = {RefN(1)};
    p.ExpectedSHA256 = Digest(recorded);
    return p;
  }

  // The batch is built from tx.before, which must therefore be set before the call. A refused
  // manifest or inventory returns early, so an error seen by a test need not come from reconcile
  // itself.
  Error run(const frozenSet& set, const std::vector<std::pair<std::string, std::string>>& outputs,
            const std::vector<ManagedPath>& inventory = {}, bool report = false) {
    Batch batch(set, tx.before, domain::InstanceContext{}, SystemClockInstance());
    auto m = stagedFiles(outputs);
    QB_CHECK(batch.addManifest(std::move(m), {"DIRECTORY_PACKAGE_V1"}));
    // Without report the inventory argument is ignored and no inventory reaches the batch.
    if (report) QB_CHECK(batch.ReportUninstallInventory(inventory));
    return tx.reconcile(Background(), set, batch);
  }

  ::qb::test::TempDir tree;
};

// With nothing committed yet, generation 0 gives a baseline stamped with the executor's clock,
// while a plan made for generation 1 does not match and is stale.
TEST_F(Reconcile, BaselineIsTheStateThePlanWasMadeAgainst) {
  PlanFixture f;
  Result<journal::ActualSet> first = exec.readBaseline(Background(), binding.InstanceID, 0, f.doc);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Generation, dec(0));
  EXPECT_EQ(first->ObservedAt, exec.Now());
  EXPECT_EQ(domain::CodeOf(exec.readBaseline(Background(), binding.InstanceID, 1, f.doc).error()),
            domain::CodePlanStale);
}

TEST_F(Reconcile, NewFilesAreWrittenAndForeignOnesRefused) {
  PlanFixture f;
  frozenSet set = *f.read();
  ASSERT_FALSE(run(set, {{"mods/pkg-1/a.pak", "alpha"}}));
  ASSERT_EQ(tx.steps.size(), 1u);
  // Nothing was on disk at the path, so the step carries no before-image digest; undoing it would
  // mean removing the file.
  EXPECT_FALSE(tx.steps[0].spec.Before);
  ASSERT_EQ(tx.after.Files.size(), 1u);
  EXPECT_EQ(tx.after.Generation, dec(1));

  // The same output path is now occupied by bytes that this test never recorded as owned, so
  // writing "alpha" over them has to be refused.
  put("mods/pkg-1/a.pak", "not ours");
  // Only the steps are emptied; the rest of the transaction, tx.after included, is carried over
  // from the first run.
  transaction fresh = tx;
  fresh.steps.clear();
  tx = fresh;
  EXPECT_EQ(domain::CodeOf(run(set, {{"mods/pkg-1/a.pak", "alpha"}})), domain::CodeFileConflict);
}

TEST_F(Reconcile, OwnedFilesFollowTheirPreviousIntent) {
  put("mods/pkg-1/a.pak", "old");
  const std::string recorded = sha("old");
  // The disk holds "old" in each case, and the rows vary the intent, the recorded digest and the
  // output. In "user changed it" journal and intent both record the digest of "what we wrote", so
  // the live "old" counts as an edit and even RECONCILE_OWNED may not overwrite it.
  struct Case {
    const char* name;
    std::string kind;
    std::string liveRecorded;  // the digest the journal recorded
    std::vector<std::pair<std::string, std::string>> outputs;
    domain::ErrorCode want;
    // Compared only when want is empty, since a refused run has no meaningful step count.
    std::size_t steps;
  } cases[] = {
      {"reconcile-owned update", "RECONCILE_OWNED", recorded, {{"mods/pkg-1/a.pak", "new"}}, "", 1},
      {"same content, no step", "PRESERVE", recorded, {{"mods/pkg-1/a.pak", "old"}}, "", 0},
      {"update under preserve", "PRESERVE", recorded, {{"mods/pkg-1/a.pak", "new"}}, "MOD_FILE_CONFLICT", 0},
      {"user changed it", "RECONCILE_OWNED", sha("what we wrote"), {{"mods/pkg-1/a.pak", "new"}}, "MOD_FILE_CONFLICT",
       0},
      {"intent names another digest", "RECONCILE_OWNED", recorded, {{"mods/pkg-1/b.pak", "x"}}, "", 1},
  };
  for (const Case& c : cases) {
    PlanFixture f;
    frozenSet set = *f.read();
    tx.before = ownedBefore(c.liveRecorded);
    tx.steps.clear();
    // Leaves exactly one previous intent, keyed by the path that ownedBefore owns.
    set.previous.clear();
    set.previous.emplace(ManagedPath{ports::RootInstall, "mods/pkg-1/a.pak"}, previous(c.kind, c.liveRecorded));
    // Here the owned record and the disk agree and the intent alone names another digest, which
    // means the plan was made against a different state. The answer is a stale plan, not a file
    // conflict.
    if (std::string(c.name) == "intent names another digest") {
      set.previous.begin()->second.ExpectedSHA256 = Digest(std::string(64, '0'));
      EXPECT_EQ(domain::CodeOf(run(set, c.outputs)), domain::CodePlanStale) << c.name;
      continue;
    }
    Error err = run(set, c.outputs);
    EXPECT_EQ(domain::CodeOf(err), c.want) << c.name << ": " << err.Message();
    if (c.want.empty()) EXPECT_EQ(tx.steps.size(), c.steps) << c.name;
  }
}

TEST_F(Reconcile, UninstallLeavesUserEditsAndUnknownFilesReported) {
  // The journal will record the digest of "old" for this path, so the live content no longer
  // matches what the package installed.
  put("mods/pkg-1/a.pak", "edited by the user");
  put("mods/stray.txt", "never ours");
  PlanFixture f;
  f.doc.Command.Action = "UNINSTALL";
  f.plan.Action = "UNINSTALL";
  // The selection, both Before lists, the emptied After lists and the REMOVE_OWNED intent all
  // describe the same removal, and read is asserted to accept the document in that form.
  f.doc.Command.Items = {planner::PlanSelection{RefN(1), std::nullopt, std::nullopt, std::nullopt}};
  f.doc.Solver.Before->push_back(planner::Installed{IdentityN(1), "1.0.0", ContentN(9), true});
  planner::PlanPackage was;
  was.Identity = IdentityN(1);
  was.Enabled = true;
  f.doc.Before->push_back(was);
  f.doc.After->clear();
  f.doc.Solver.After->clear();
  f.doc.Files->clear();
  f.doc.Files->push_back(previous("REMOVE_OWNED", sha("old")));
  f.doc.Budget.InstalledBytes = dec(0);
  Result<frozenSet> set = f.read();
  ASSERT_TRUE(set) << set.error().Message();
  tx.before = ownedBefore(sha("old"));

  // Built directly instead of through run so that complete() can be asserted between the inventory
  // report and the reconciliation.
  Batch batch(*set, tx.before, domain::InstanceContext{}, SystemClockInstance());
  ASSERT_FALSE(batch.ReportUninstallInventory({{ports::RootInstall, "mods/stray.txt"}}));
  ASSERT_FALSE(batch.complete());
  ASSERT_FALSE(tx.reconcile(Background(), *set, batch));
  EXPECT_TRUE(tx.steps.empty()) << "nothing is written or removed";
  // The comparison is of vectors, so order counts: the edited owned file comes first, then the
  // unknown file from the inventory.
  std::vector<journal::RetainedFile> want = {{"mods/pkg-1/a.pak", "USER_MODIFIED"}, {"mods/stray.txt", "UNKNOWN_FILE"}};
  EXPECT_EQ(tx.retained, want);
  // Ownership is given up even though the edited file stays on disk; it lives on only as a
  // retained entry.
  EXPECT_TRUE(tx.after.Files.empty());
}

// The game rewrites a mutable file it shares with a package; a native plan
// does not keep it among the owned files, so the installed state it leads to
// names the package sources alone, and a changed immutable file refuses it.
TEST_F(Reconcile, ANativePlanKeepsMutableFilesOutOfTheOwnedSet) {
  // Differs from the recorded digest of "old" in both rounds, and passes because ownedBefore marks
  // the file mutable.
  put("mods/pkg-1/a.pak", "rewritten by the game");
  for (const bool native : {false, true}) {
    PlanFixture f;
    frozenSet set = *f.read();
    if (native) set.native = journal::NativePreparation{};
    tx.before = ownedBefore(sha("old"), true);
    tx.steps.clear();
    // The round without a native preparation leaves one file in tx.after, which must not be
    // counted in the native round that expects none.
    tx.after.Files.clear();
    set.previous.clear();
    set.previous.emplace(ManagedPath{ports::RootInstall, "mods/pkg-1/a.pak"}, previous("PRESERVE", sha("old")));
    Error err = run(set, {});
    ASSERT_FALSE(err) << native << ": " << err.Message();
    EXPECT_TRUE(tx.steps.empty()) << native;
    EXPECT_EQ(tx.after.Files.size(), native ? 0u : 1u) << native;
  }

  PlanFixture f;
  frozenSet set = *f.read();
  set.native = journal::NativePreparation{};
  // The disk still holds the rewritten bytes, but the file is now recorded as immutable, so the
  // same difference becomes a conflict.
  tx.before = ownedBefore(sha("old"));
  tx.steps.clear();
  set.previous.clear();
  set.previous.emplace(ManagedPath{ports::RootInstall, "mods/pkg-1/a.pak"}, previous("RECONCILE_OWNED", sha("old")));
  EXPECT_EQ(domain::CodeOf(run(set, {{"mods/pkg-1/a.pak", "new"}})), domain::CodeFileConflict);
}

}  // namespace
}  // namespace qb::modmanager::commit
