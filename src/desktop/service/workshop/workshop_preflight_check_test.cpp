// What the Workshop preflight check refuses before it asks anyone.
#include <gtest/gtest.h>

#include "desktop/service/workshop/workshop_journal.h"
#include "desktop/service/workshop/workshop_preflight_check.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/journal.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;

// Walks the admission step in order, adding one missing piece at a time. The counter in the lookup
// shows whether the authority was reached.
TEST(WorkshopPreflightCheck, AnIncompleteCheckerOrTooManyDependencyContentsAreRefusedBeforeTheAuthority) {
  const Context ctx = Background();
  test::TempDir tmp;
  auto opened = mm::journal::Journal::Open(ctx, *qb::fs::Dir::Open(tmp.path().string()));
  ASSERT_TRUE(opened) << opened.error().Message();
  mm::journal::Journal journal = std::move(*opened);
  workshopJournalStores stores(journal);
  // The acquisition needs a real content store, because a null one is refused with the same code
  // as too many contents and would hide which rule fired.
  auto store = newWorkshopContentsWithStorage(
      ctx, *fs::Dir::Open(tmp.path().string()), &stores,
      [](const Context&, const domain::ID&, std::uint64_t) -> Result<workshopRelease> { return workshopRelease([] {}); },
      {});
  ASSERT_TRUE(store) << store.error().Message();

  int asked = 0;
  localWorkshopAcquisition acquisition;
  acquisition.contents = store->get();
  acquisition.clock = &SystemClockInstance();
  acquisition.lookup = [&](const Context&, const gamehost::Command&) -> Result<workshopAuthority> {
    ++asked;
    // This code differs from the admission refusals, so seeing it later proves that the error came
    // from the lookup.
    return Fail(domain::CodeNodeUnavailable.AsError());
  };
  localWorkshopPreflight checker;
  WorkshopPreflightInput input;
  auto [none, err] = checker.check(ctx, gamehost::Command{}, input);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeCapabilityUnavailable)) << "nothing wired";

  checker.acquisition = &acquisition;
  checker.journal = &journal;
  // The instance and files stubs fail with a code no assertion expects, so reaching them would
  // show up as a wrong error.
  checker.instance = [](const Context&, const domain::ID&) -> Result<ModWorkshopInstance> {
    return Fail(domain::CodeNotFound.AsError());
  };
  checker.files = [](const Context&, const gamehost::deployment::ModManagementRoots&,
                     const gamehost::runtime::InstanceIdentity&) -> Result<workshopInspectionPort> {
    return Fail(domain::CodeNotFound.AsError());
  };
  // Keys "0" to "64" make 65 entries, one above the limit.
  for (int i = 0; i < 65; ++i) input.Contents[std::to_string(i)] = {};
  auto [refused, rerr] = checker.check(ctx, gamehost::Command{}, input);
  EXPECT_TRUE(domain::HasCode(rerr, domain::CodeCapabilityUnavailable));
  EXPECT_EQ(asked, 0);

  // 64 are admitted, yet not without a clock.
  input.Contents.erase("0");
  auto [unclocked, cerr] = checker.check(ctx, gamehost::Command{}, input);
  // The missing clock has a plain message and no domain code to test, so the text itself is
  // compared.
  EXPECT_EQ(cerr.Message(), "Workshop preflight check clock is required");
  EXPECT_EQ(asked, 0);

  // With one the authority is asked, and its failure is the check's.
  checker.clock = &SystemClockInstance();
  auto [failed, ferr] = checker.check(ctx, gamehost::Command{}, input);
  EXPECT_TRUE(domain::HasCode(ferr, domain::CodeNodeUnavailable)) << ferr.Message();
  // Exactly one call: the check stops at the first failed answer and does not ask again.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(failed.Issues.empty() && failed.BaselineSHA256.empty()) << "the empty result";
}

// Equal shared pointers mean the same object, so digests remembered by one preflight are there for
// the next.
TEST(WorkshopPreflightCheck, TheDigestCacheIsMadeOnceAndShared) {
  localWorkshopPreflight checker;
  auto first = checker.digestCache();
  ASSERT_TRUE(first);
  EXPECT_EQ(checker.digestCache(), first);
}

}  // namespace
}  // namespace qb::desktop::service
