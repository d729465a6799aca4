// The Workshop preflight's baseline over the real mod journal and a real
// install secured as the managed roots require, read through the managed
// inspection port.
#include <gtest/gtest.h>

#include "base/sqlite/sqlite.h"
#include "desktop/service/workshop/workshop_preflight_check.h"
#include "modmanager/executor/managed_inspection.h"
#include "modmanager/executor/native_test_fixture.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace ports = mm::ports;
namespace jt = mm::journal::testutil;
using mm::executor::nativetest::NativeFilesTest;

// Each test starts with an empty journal and an authority at generation 0, which is a brand-new
// instance. Tests then change the authority, the facts, the journal or the files and take the
// baseline again.
class WorkshopPreflightBaselineTest : public NativeFilesTest {
 protected:
  void SetUp() override {
    // The base must be set up first, since the journal folder is created under its temporary
    // directory.
    NativeFilesTest::SetUp();
    std::filesystem::create_directory(tmp.path() / "modjournal");
    auto opened = mm::journal::Journal::Open(ctx, *qb::fs::Dir::Open((tmp.path() / "modjournal").string()));
    ASSERT_TRUE(opened) << opened.error().Message();
    journal = std::move(*opened);
    // The checker points at the fixture's own journal, so records that a test writes later are
    // seen by its next call.
    checker.journal = &journal;
    authority.Binding = jt::TestBinding(1);
    authority.Principal.AccountID = jt::TestID(2);
    authority.Grant.Context.ModGeneration = *domain::NewDecimal(0);
    fact.SHA256 = workshopDigest("facts");
  }

  // Opens the inspection afresh for each baseline.
  workshopInspectionPort port() {
    auto files = mm::executor::ManagedInspectionFiles::Open(ctx, mm::executor::recordTestRoots(options));
    EXPECT_TRUE(files) << files.error().Message();
    return workshopInspectionPort::of(files ? *files : nullptr);
  }

  // No digest cache is passed, and the default activation stands for an instance without one.
  std::pair<workshopBaseline, Error> baseline(const workshopActivationSnapshot& activation = {}) {
    return checker.baselineWithActivation(ctx, authority, fact, port(), activation, nullptr);
  }

  // The empty set's digest as the journal's seeds carry it.
  domain::Digest emptySet() const {
    // The document describes this instance at generation 0 with empty lists. Its digest is what a
    // seed carries as its empty set.
    const std::string doc = R"({"instance_id":")" + authority.Binding.InstanceID.String() +
                            R"(","generation":"0","items":[],"files":[],"consistency":"CONSISTENT","observed_at":"2025-12-06T05:46:40.123Z"})";
    return *mm::signing::NativeSetDigest(doc);
  }
  // Instance, host and account come from the authority, so a head made from this seed passes
  // isInitialEmptyNativeHead until a test changes one of them.
  mm::journal::NativeSeed seed() const {
    return mm::journal::NativeSeed{authority.Binding.InstanceID, authority.Binding.HostID, authority.Principal.AccountID,
                                   "NEW", FromUnixMilli(1765000000123), emptySet(), jt::TestDigest('a')};
  }

  mm::journal::Journal journal;
  localWorkshopPreflight checker;
  workshopAuthority authority;
  ModWorkshopInstance fact;
};

TEST_F(WorkshopPreflightBaselineTest, ABrandNewInstanceStartsFromTheEmptySetAndItsDigestFollowsItsInputs) {
  auto [first, err] = baseline();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(first.actual.InstanceID, authority.Binding.InstanceID);
  EXPECT_EQ(first.actual.Generation, *domain::NewDecimal(0));
  EXPECT_EQ(first.actual.Consistency, "CONSISTENT");
  EXPECT_TRUE(first.actual.Items.empty() && first.actual.Files.empty());
  EXPECT_FALSE(first.head);
  // The set above was built by the baseline, not read, so the journal part must still report both
  // records as absent.
  EXPECT_FALSE(first.journal.hasActual || first.journal.hasHead);
  // Validate returns an error, so false means that the digest is well formed.
  EXPECT_FALSE(first.digest.Validate());

  EXPECT_EQ(baseline().first.digest, first.digest) << "the same inputs, the same digest";
  const workshopActivationSnapshot activation{.raw = "x", .hash = workshopDigest("x"), .exists = true};
  EXPECT_NE(baseline(activation).first.digest, first.digest);
  fact.SHA256 = workshopDigest("other facts");
  // Taken after the facts changed and before the head exists, so the comparison at the end differs
  // in the head alone.
  const domain::Digest unseeded = baseline().first.digest;
  EXPECT_NE(unseeded, first.digest);

  // A seeded head that never applied anything is still a new instance.
  ASSERT_FALSE(mm::journal::InitializeNative(journal, ctx, seed()));
  auto [seeded, serr] = baseline();
  ASSERT_FALSE(serr) << serr.Message();
  ASSERT_TRUE(seeded.head);
  EXPECT_TRUE(seeded.journal.hasHead);
  EXPECT_TRUE(isInitialEmptyNativeHead(*seeded.head, authority));
  EXPECT_NE(seeded.digest, unseeded) << "the head is part of the baseline";
}

TEST_F(WorkshopPreflightBaselineTest, ANewInstanceMayHaveNoWorkshopFilesNorNativeOutputs) {
  // One file is listed and none is owned, so the counts 1 and 0 already conflict.
  put("game/Mods/Workshop/3000/Info.json", "{}");
  EXPECT_TRUE(domain::HasCode(baseline().second, domain::CodeFileConflict));
  // With the folder gone the listing finds nothing, which passes as an empty folder.
  std::filesystem::remove_all(at("game/Mods/Workshop"));
  ASSERT_FALSE(baseline().second);
  // The output roots are inspected even with nothing described.
  put("game/Mods/NativeMods/UE4SS/Mods/A/main.lua", "print(1)");
  EXPECT_TRUE(domain::HasCode(baseline().second, domain::CodeFileConflict));
}

TEST_F(WorkshopPreflightBaselineTest, AnInstanceThatIsNotEmptyNeedsItsJournalRecords) {
  // Neither an absent generation nor 3 counts as zero, so the instance is not new and both journal
  // records are demanded, though none was written.
  for (auto generation : {domain::Decimal(), *domain::NewDecimal(3)}) {
    SCOPED_TRACE(generation.String());
    authority.Grant.Context.ModGeneration = generation;
    const Error err = baseline().second;
    EXPECT_TRUE(domain::HasCode(err, domain::CodeRecoveryRequired)) << err.Message();
    EXPECT_TRUE(Is(err, sqlite::ErrNoRows)) << "joined with the reads' errors";
  }
  // A head of a different account makes the instance not new either.
  authority.Grant.Context.ModGeneration = *domain::NewDecimal(0);
  ASSERT_FALSE(mm::journal::InitializeNative(journal, ctx, seed()));
  // The stored head belongs to the first account. It is then neither new for this authority nor
  // missing, so even generation 0 does not make the instance empty, and the absent set calls for
  // recovery.
  authority.Principal.AccountID = jt::TestID(3);
  EXPECT_TRUE(domain::HasCode(baseline().second, domain::CodeRecoveryRequired));
}

TEST_F(WorkshopPreflightBaselineTest, TheJournalMustNotMoveDuringThePreflight) {
  auto [before, err] = baseline();
  ASSERT_FALSE(err) << err.Message();
  // Nothing was written since the baseline, so both records are still absent and the check passes.
  EXPECT_FALSE(checker.verifyJournalStateUnchanged(ctx, authority.Binding.InstanceID, before.journal));
  // The remembered state has no head, so creating one must make it stale although no existing
  // record changed.
  ASSERT_FALSE(mm::journal::InitializeNative(journal, ctx, seed()));
  EXPECT_TRUE(domain::HasCode(checker.verifyJournalStateUnchanged(ctx, authority.Binding.InstanceID, before.journal),
                              domain::CodePlanStale))
      << "a head that came into being";
  auto [seeded, serr] = baseline();
  ASSERT_FALSE(serr);
  EXPECT_FALSE(checker.verifyJournalStateUnchanged(ctx, authority.Binding.InstanceID, seeded.journal));
  // Changing the remembered copy instead of the journal gives the same mismatch: a revision off by
  // one is enough.
  workshopBaselineJournalState moved = seeded.journal;
  moved.head.Revision += 1;
  EXPECT_TRUE(domain::HasCode(checker.verifyJournalStateUnchanged(ctx, authority.Binding.InstanceID, moved),
                              domain::CodePlanStale));
}

}  // namespace
}  // namespace qb::desktop::service
