/*
 * Exercises the download cache against real files in a temporary folder. The fixture plants files
 * by name, size and age, opens a cache over them through openCache, and the tests then check both
 * the returned errors and what is left on disk. Callers follow a fixed order: reserve space,
 * create a part file, write it, publish it under its key, and give back pins and reservations. Two
 * further tests stand apart from the fixture: one recomputes a cache key with sha256sum, the other
 * opens the cache while another process keeps swapping its root folder for a link.
 */
#include "modmanager/executor/download/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "modmanager/domain/errors.h"
#include "modmanager/providers/providers_test_scope.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::download {
namespace {

using domain::HasCode;
namespace stdfs = std::filesystem;

// Entry names are 64 characters long, so repeating one lowercase hex letter gives a valid and
// readable key. The same length in capitals is refused as a stranger further down.
std::string key(char c) { return std::string(64, c); }
// Both constants carry 26 characters after their prefix. The shorter "part-ABC" is not recognised
// as a partial file, so changing the length here would turn these into strangers.
const std::string kPart = "part-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string kBad = "bad-ABCDEFGHIJKLMNOPQRSTUVWX23";

// Each test gets its own folder. Caches are locals of the test bodies, so they are gone before the
// folder is removed.
class CacheTest : public ::testing::Test {
 protected:
  // A file of n bytes, its modification time age seconds back.
  void put(const std::string& name, std::size_t n, int age = 0) {
    // The stream is a temporary and is closed at the end of this statement. The time must be set
    // after that, because a later flush would stamp the file with the present again.
    std::ofstream(dir_.path() / name, std::ios::binary) << std::string(n, 'x');
    const time_t t = time(nullptr) - age;
    struct utimbuf times {t, t};
    ::utime((dir_.path() / name).c_str(), &times);
  }
  // Free space is read from free_ whenever the cache asks, not once at opening, so a test can
  // change the volume's room under an open cache.
  Result<std::unique_ptr<cache>> open(std::uint64_t quota = 1000) {
    return openCache({.Root = *fs::Dir::Open(dir_.path().string()), .CacheBytes = quota,
                      .AvailableBytes = [this](const Context&) -> Result<std::uint64_t> { return free_; },
                      .clock = &SystemClockInstance()});
  }
  bool exists(const std::string& name) const { return stdfs::exists(dir_.path() / name); }

  qb::test::TempDir dir_;
  std::uint64_t free_ = 1u << 20;
};

TEST_F(CacheTest, OpeningKeepsEntriesAndQuarantineRemovesLeftoverDownloadsAndRefusesStrangers) {
  put(key('a'), 10);
  put(kBad, 5);
  put(kPart, 7);
  {
    // The inner block ends this cache before the next opening. Were it still alive, the openings
    // below would fail on the owner lock with another code than the one they check.
    auto c = open();
    ASSERT_TRUE(c) << c.error().Message();
    // 10 bytes of entry plus 5 of quarantine. The 7 bytes of the partial file are not counted,
    // because it was removed.
    EXPECT_EQ((*c)->used(), 15u);
    EXPECT_FALSE(exists(kPart)) << "a crashed run's partial file is removed";
    EXPECT_TRUE(exists(kBad));
    EXPECT_TRUE(exists("owner.lock"));
  }
  // A foreign name, a key in capitals and a part name that is too short. Each is removed at the
  // end of its round, so that the next round fails for its own stranger alone.
  for (const std::string& stranger : {std::string("notes.txt"), std::string(64, 'A'), std::string("part-ABC")}) {
    put(stranger, 1);
    auto c = open();
    ASSERT_FALSE(c) << stranger;
    EXPECT_TRUE(HasCode(c.error(), domain::CodeWriteFailed)) << stranger;
    EXPECT_TRUE(exists(stranger)) << "left untouched: " << stranger;
    stdfs::remove(dir_.path() / stranger);
  }
  // The name is a valid key, so it is being a directory that makes the opening fail.
  stdfs::create_directory(dir_.path() / key('b'));
  EXPECT_TRUE(HasCode(open().error(), domain::CodeWriteFailed)) << "a subdirectory";
  stdfs::remove(dir_.path() / key('b'));
  EXPECT_TRUE(Is(openCache({.Root = fs::Dir(), .CacheBytes = 1, .clock = &SystemClockInstance()}).error(),
                 domain::ErrInvalidValue))
      << "no folder held";
  EXPECT_EQ(openCache({.Root = *fs::Dir::Open(dir_.path().string()), .CacheBytes = 1}).error().Message(),
            "mod download cache clock is required");
}

TEST_F(CacheTest, OneCacheOwnsTheDirectoryUntilItCloses) {
  auto first = open();
  ASSERT_TRUE(first);
  auto second = open();
  ASSERT_FALSE(second);
  EXPECT_TRUE(HasCode(second.error(), domain::CodeOperationConflict));

  // An Error is true when it holds a failure, so ASSERT_FALSE on it means the call succeeded. On a
  // Result, as for second above, ASSERT_FALSE means the call failed.
  ASSERT_FALSE((*first)->begin());
  EXPECT_TRUE(HasCode((*first)->close(), domain::CodeOperationConflict)) << "a use in progress";
  (*first)->end();
  EXPECT_FALSE((*first)->close());
  EXPECT_FALSE((*first)->close()) << "a second close does nothing";
  EXPECT_TRUE(HasCode((*first)->begin(), domain::CodeWriteFailed));
  // The first cache object still exists here, so it is close() and not the destructor that gave
  // the lock back.
  EXPECT_TRUE(open()) << "the lock went with the first cache";
}

TEST_F(CacheTest, EvictionTakesQuarantinedFilesFirstThenTheOldestAndNeverAPinnedEntry) {
  put(key('a'), 40, 300);  // oldest
  put(key('b'), 40, 200);
  put(kBad, 10, 100);  // newest, but quarantined
  auto c = open(100);
  ASSERT_TRUE(c);
  // 101 bytes could not fit in a quota of 100 even with the cache emptied, so the call fails
  // before it deletes anything.
  EXPECT_TRUE(HasCode((*c)->reserve(Background(), 101, 0), domain::CodeFileConflict));
  EXPECT_EQ((*c)->entryCount(), 3u) << "a reservation above the quota evicts nothing";

  // The lookup pins the entry until the unpin at the end of the test.
  auto pinned = (*c)->cached(key('b'));
  ASSERT_TRUE(pinned && *pinned);
  // Without the 10 quarantined bytes the sum is 80 + 20 = 100, which just fits, so both entries
  // stay.
  ASSERT_FALSE((*c)->reserve(Background(), 20, 0));  // 90 + 20 > 100: the quarantined file goes
  EXPECT_FALSE(exists(kBad));
  EXPECT_TRUE(exists(key('a')));
  // 80 stored + 20 reserved + 30 wanted = 130. Dropping the oldest entry leaves 40 + 20 + 30 = 90.
  ASSERT_FALSE((*c)->reserve(Background(), 30, 0));  // then the oldest
  EXPECT_FALSE(exists(key('a')));
  // 90 + 20 = 110 is over the quota again, and the one file left is pinned, so the reservation is
  // refused instead of evicting it.
  EXPECT_TRUE(HasCode((*c)->reserve(Background(), 20, 0), domain::CodeFileConflict)) << "only a pinned entry left";
  EXPECT_TRUE(exists(key('b')));
  (*c)->unpin(key('b'));
}

TEST_F(CacheTest, AReservationMustFitTheVolumeBesidesWhatIsHeld) {
  auto c = open(1000);
  ASSERT_TRUE(c);
  free_ = 100;
  // Both amounts count against the volume: 50 + 20 leaves 30 of the 100 free bytes. So 31 more is
  // refused below and 30 is accepted.
  ASSERT_FALSE((*c)->reserve(Background(), 50, 20));
  EXPECT_TRUE(HasCode((*c)->reserve(Background(), 31, 0), domain::CodeFileConflict));
  ASSERT_FALSE((*c)->reserve(Background(), 0, 30)) << "exactly what is left";
  (*c)->release(50, 20);
  (*c)->release(0, 30);
  // The whole volume can be reserved again, which shows that both releases gave back their full
  // amounts.
  ASSERT_FALSE((*c)->reserve(Background(), 100, 0));
  (*c)->release(100, 0);
}

TEST_F(CacheTest, APublishedDownloadIsAnEntryAndAFailedOneGoesAside) {
  auto c = open();
  ASSERT_TRUE(c);
  ASSERT_FALSE((*c)->reserve(Background(), 5, 0));
  auto part = (*c)->createPart();
  ASSERT_TRUE(part) << part.error().Message();
  EXPECT_TRUE(generatedName(part->second, "part-")) << part->second;
  ASSERT_FALSE(part->first.Write("hello"));
  // The first 5 is the size of the file, the second the reservation made above, which publishing
  // takes over. The returned file holds a pin on the new entry.
  auto done = (*c)->publish(part->second, key('c'), 5, 5);
  ASSERT_FALSE(done.err) << done.err.Message();
  EXPECT_TRUE(done.renamed);
  EXPECT_EQ(done.file->ReadAll(100).value(), "hello");

  // A second user of the entry: quarantine is refused and keeps the entry.
  auto other = (*c)->cached(key('c'));
  ASSERT_TRUE(other && *other);
  EXPECT_TRUE(HasCode((*c)->quarantine(key('c')), domain::CodeFileConflict));
  EXPECT_TRUE(exists(key('c')));
  // The same call succeeds now because the refused one gave up one of the two pins.
  ASSERT_FALSE((*c)->quarantine(key('c'))) << "the last holder moves it aside";
  EXPECT_FALSE(exists(key('c')));
  // The quarantined file still counts as a file and still takes its 5 bytes of the quota.
  EXPECT_EQ((*c)->entryCount(), 1u);
  EXPECT_EQ((*c)->used(), 5u);

  auto again = (*c)->createPart();
  ASSERT_TRUE(again);
  ASSERT_FALSE((*c)->discardPart(again->second));
  EXPECT_FALSE(exists(again->second));
}

TEST_F(CacheTest, FetchesOfOneKeyRunOneAfterTheOtherAndAWaiterMayGiveUp) {
  auto c = open();
  ASSERT_TRUE(c);
  auto held = (*c)->lockKey(Background(), key('d'));
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(Background());
  // The context is captured by copy. The cancel below may come before or after the thread starts
  // to wait, and lockKey has to fail in both orders.
  std::thread giveUp([&, ctx = ctx] {
    auto waited = (*c)->lockKey(ctx, key('d'));
    EXPECT_FALSE(waited);
  });
  cancel();
  giveUp.join();
  EXPECT_TRUE((*c)->lockKey(Background(), key('e'))) << "other keys do not wait";
  std::atomic<bool> got{false};
  // This thread can finish only after the held lock is released, so the release has to come before
  // the join.
  std::thread next([&] {
    auto mine = (*c)->lockKey(Background(), key('d'));
    got = mine.has_value();
    if (mine) (*mine)();
  });
  (*held)();
  next.join();
  EXPECT_TRUE(got);
}

TEST(CacheKey, IsTheDigestOfTheScopesEncodingAndTheArtifactDigest) {
  const providers::Scope s = providers::testutil::TestScope();
  const std::string artifact(64, 'd');
  // Written out from the format: members in order, decimals quoted, no
  // white space, then the artifact's digest; hashed by sha256sum.
  const std::string text =
      R"({"AccountID":"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a01","InstanceID":"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a02",)"
      R"("Source":{"ID":"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61","Revision":"3"},"EcosystemID":"palworld",)"
      R"("AuthorizationRevision":"7","ContextDigest":")" + std::string(64, 'c') + R"("})" + artifact;
  qb::test::TempDir dir;
  std::ofstream(dir.path() / "key") << text;
  // An outside tool does the hashing, so the expected value does not depend on the code under
  // test. Its output starts with the 64 hex digits of the digest.
  auto [status, out] = qb::test::RunCommand("sha256sum " + (dir.path() / "key").string());
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(cacheKey(s, artifact).value(), out.substr(0, 64));
  providers::Scope other = s;
  other.InstanceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a03";
  EXPECT_NE(cacheKey(other, artifact).value(), cacheKey(s, artifact).value()) << "another instance, another entry";
  EXPECT_TRUE(Is(cacheKey(providers::Scope{}, artifact).error(), domain::ErrInvalidValue));
}

// A cache folder lies below a storage or instance root that may sit in a
// folder of another account, who can swap the root for a link at any
// moment: while a process of that account exchanges it with a link to
// another user's cache, the openings drop leftovers only in the folder
// they hold, and the other tree never changes (digests, owners, modes,
// access lists as the tools see them).
TEST(CacheRace, ARootSwappedForALinkNeverLeadsTheOpeningOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "the racer runs as another uid";
  test::TempDir dir;
  const stdfs::path root = dir.path() / "root";
  const stdfs::path victim = dir.path() / "victim";
  // Both trees hold the same names. An opening that followed the link would delete the victim's
  // partial file, and the comparison of the trees would show it.
  for (const stdfs::path& cache : {root / "cache", victim / "cache"}) {
    stdfs::create_directories(cache);
    std::ofstream(cache / kOwnerLock) << "";
    std::ofstream(cache / kPart) << "partial";
  }
  // The victim's tree gets its owner before the snapshot, because owners are part of what is
  // compared.
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + victim.string() + "'").first, 0);
  const test::TreeState before = test::SnapshotTree(victim.string());
  // The folder as its opener holds it, from its anchor, before the race.
  fs::Dir held = *fs::Dir::Open((root / "cache").string());
  // Swapping the root means renaming inside its parent folder, so the racer's account must own
  // that folder.
  ASSERT_EQ(test::RunCommand("chown 60001:60001 '" + dir.path().string() + "' && chmod 0755 '" +
                             dir.path().string() + "'").first, 0);
  auto racer = test::LinkRacer::Start({.folder = root.string(), .decoy = victim.string(), .max_swaps = 3000,
                                       .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  auto free = [](const Context&) -> Result<std::uint64_t> { return 1ull << 40; };
  for (int round = 0; round < 300; ++round) {
    // Each round works on a clone of the handle opened before the race, so no round looks the path
    // up again. Closing gives the owner lock back for the next round.
    auto opened =
        openCache({.Root = *held.Clone(), .CacheBytes = 1000, .AvailableBytes = free, .clock = &SystemClockInstance()});
    if (opened) (void)(*opened)->close();
  }
  const size_t swaps = racer->Stop();
  // Without a single swap the comparison below would prove nothing.
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << "after " << swaps << " swaps";
  EXPECT_FALSE(stdfs::exists(root / "cache" / kPart)) << "the held folder's own leftover stays";
}

}  // namespace
}  // namespace qb::modmanager::download
