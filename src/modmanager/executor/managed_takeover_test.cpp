/*
 * Runs takeovers on real trees in a temporary directory and compares owners, access lists and
 * journal calls afterwards. The fixture builds four roots, gives the files in the two official
 * ones to a tool account and records the callbacks in a fake journal. Files are handed to other
 * accounts, so the process must be allowed to chown. A completed fingerprint stays in the fake
 * journal, so a test that changes a tree but keeps its roots must clear it before the next
 * takeover walks again.
 */
#include "modmanager/executor/managed_takeover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/executor_test_roots.h"
#include "platform/managed_security.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor {
namespace {

namespace stdfs = std::filesystem;

// The game account gets read rights from the lists, the tool account is passed as the finished
// tool, and the stranger is an owner that must be refused.
constexpr std::uint32_t kGame = 60001;
constexpr std::uint32_t kTool = 60005;
constexpr std::uint32_t kStranger = 60006;

// The callbacks capture a pointer to this object, so it must outlive them. A fingerprint passed to
// Complete makes later CompleteFor calls for it answer true.
struct fakeJournal {
  std::set<std::string> completed;
  std::vector<std::string> calls;
  Error recheckError;

  TakeoverJournal callbacks() {
    TakeoverJournal j;
    j.CompleteFor = [this](const Context&, const std::string& fp) -> Result<bool> {
      calls.push_back("CompleteFor");
      return completed.contains(fp);
    };
    j.Begin = [this](const Context&, const std::string&) {
      calls.push_back("Begin");
      return Error();
    };
    j.Recheck = [this](const Context&) {
      calls.push_back("Recheck");
      return recheckError;
    };
    j.Complete = [this](const Context&, const std::string& fp) {
      calls.push_back("Complete");
      completed.insert(fp);
      return Error();
    };
    return j;
  }
};

platform::ObjectSecurity securityOf(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
  auto sec = platform::ReadObjectSecurity(fd);
  ::close(fd);
  return sec ? *sec : platform::ObjectSecurity{};
}

// A tree as a tool leaves it: owned by the tool account, lists of its own.
class TakeoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto [name, dir] : {std::pair{"INSTALL", "install"}, {"CONFIG", "config"}, {"MOD_JOURNAL", "journal"},
                             {"TEMPORARY", "temp"}}) {
      stdfs::path p = tmp.path() / dir;
      stdfs::create_directory(p);
      options.Roots[name] = p.string();
    }
    // These two roots get their lists directly, because a takeover opens all four roots but walks
    // only the official ones.
    for (const char* dir : {"journal", "temp"}) {
      int fd = ::open((tmp.path() / dir).c_str(), O_RDONLY | O_DIRECTORY);
      managedACL acl{platform::ProcessAccount(), kGame, false, std::nullopt};
      EXPECT_FALSE(acl.secure(fd, dir == std::string("journal") ? "MOD_JOURNAL" : "TEMPORARY", true));
      ::close(fd);
    }
    options.GameUID = kGame;
    options.LocalTakeover = true;
    options.RequireSameStagingVolume = true;
    toolFile("install/Pal/Binaries/game.bin", "binary");
    toolFile("install/Pal/Content/a.pak", "pak");
    toolFile("config/Game.ini", "[x]");
  }

  // Writes a file and gives it, and each folder between it and the root, to the tool. For
  // install/Pal/Content/a.pak these are a.pak, Content and Pal; the loop stops at install, whose
  // parent is the temporary directory. Called after a takeover, it hands the folders on the way
  // back to the tool.
  void toolFile(const std::string& relative, const std::string& text) {
    stdfs::path p = tmp.path() / relative;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    // The roots themselves are the service's; what the tool wrote is the tool's.
    for (stdfs::path at = p; at.parent_path() != tmp.path(); at = at.parent_path()) {
      ASSERT_EQ(::chown(at.c_str(), kTool, 0), 0);
    }
  }

  Result<std::shared_ptr<ManagedFiles>> takeover(std::vector<std::string> officials = {"INSTALL", "CONFIG"}) {
    return takeoverManagedFiles(ctx, journal.callbacks(), officials, recordTestRoots(options), kTool, clock);
  }

  test::TempDir tmp;
  Context ctx = Background();
  // No test moves this clock, so the two-second interval adds no Recheck to the recorded calls.
  ManualClock clock;
  ManagedFileOptions options;
  fakeJournal journal;
};

TEST_F(TakeoverTest, TakesTheTreeOverOnceAndJournalsIt) {
  // If the set-user-ID bit survived the change of owner, the program would run as the service.
  ASSERT_EQ(::chmod((tmp.path() / "install/Pal/Binaries/game.bin").c_str(), 04755), 0);
  auto files = takeover();
  ASSERT_TRUE(files) << files.error().Message();
  // One Recheck comes before each of the two roots and one between the flush and Complete.
  EXPECT_EQ(journal.calls, (std::vector<std::string>{"CompleteFor", "Begin", "Recheck", "Recheck", "Recheck", "Complete"}));
  auto bin = securityOf(tmp.path() / "install/Pal/Binaries/game.bin");
  EXPECT_EQ(bin.uid, platform::ProcessAccount());
  EXPECT_EQ(bin.mode & 07000, 0u);  // no set-id program of the service's
  // Account 60001 is kGame: it may read and execute under INSTALL but only read under CONFIG. The
  // service's own entry has x on directories and not on files.
  EXPECT_EQ(platform::AclText(bin.access), "u::rw-,u:60001:r-x,g::---,m::r-x,o::---");
  EXPECT_EQ(platform::AclText(securityOf(tmp.path() / "config/Game.ini").access), "u::rw-,u:60001:r--,g::---,m::r--,o::---");
  EXPECT_EQ(platform::AclText(securityOf(tmp.path() / "install/Pal").access), "u::rwx,u:60001:r-x,g::---,m::r-x,o::---");
  // The port works on the tree it took over.
  EXPECT_TRUE((*files)->Read(ctx, {"INSTALL", "Pal/Content/a.pak"}, *domain::NewDecimal(10)));
  EXPECT_EQ(*ModRootFingerprint(ctx, recordTestRoots(options)), (*files)->takeoverFingerprint());

  // Completed for this fingerprint: nothing is walked or journaled again.
  journal.calls.clear();
  ASSERT_TRUE(takeover());
  EXPECT_EQ(journal.calls, std::vector<std::string>{"CompleteFor"});
}

TEST_F(TakeoverTest, RefusesUntrustedOwnersAndWritableHolders) {
  toolFile("install/Pal/Content/b.pak", "b");
  ASSERT_EQ(::chown((tmp.path() / "install/Pal/Content/b.pak").c_str(), kStranger, 0), 0);
  auto refused = takeover();
  ASSERT_FALSE(refused);
  EXPECT_EQ(diagnosticTag(refused.error()), "acl_owner_untrusted");
  EXPECT_EQ(journal.calls, std::vector<std::string>{"CompleteFor"});  // no mark, nothing changed
  // The other file still belongs to the tool because the judging pass failed before the changing
  // pass could begin.
  EXPECT_EQ(securityOf(tmp.path() / "install/Pal/Content/a.pak").uid, kTool);
  ASSERT_EQ(::chown((tmp.path() / "install/Pal/Content/b.pak").c_str(), kTool, 0), 0);

  // Whoever may write where the root lies could rename it away.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  auto holder = takeover();
  ASSERT_FALSE(holder);
  EXPECT_EQ(diagnosticTag(holder.error()), "acl_ace_untrusted");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 01777), 0);  // sticky: only an entry's owner may move it
  EXPECT_TRUE(takeover());
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);

  // The same write below the root is no refusal: only owners change lists.
  journal.completed.clear();
  // The mode is not part of the fingerprint. Without the clearing above, the takeover would count
  // as completed and Pal would not be looked at.
  ASSERT_EQ(::chmod((tmp.path() / "install/Pal").c_str(), 0777), 0);
  EXPECT_TRUE(takeover());
}

TEST_F(TakeoverTest, LeavesGamePathsAndFailsOnDeepTrees) {
  options.Mutable = {{"INSTALL", "Pal/Saved"}};
  toolFile("install/pal/saved/world.sav", "save");  // spelled otherwise on disk
  // The disk now holds Pal/saved where the option says Pal/Saved, and the emptied pal can be
  // removed.
  stdfs::rename(tmp.path() / "install/pal/saved", tmp.path() / "install/Pal/saved");
  stdfs::remove(tmp.path() / "install/pal");
  // A visit would either refuse this owner or replace it with the service, so finding it unchanged
  // later shows that the walk passed the file by.
  ASSERT_EQ(::chown((tmp.path() / "install/Pal/saved/world.sav").c_str(), kGame, 0), 0);
  ASSERT_TRUE(takeover()) << "the game's own files are not checked";
  EXPECT_EQ(securityOf(tmp.path() / "install/Pal/saved/world.sav").uid, kGame);

  std::string deep = "install";
  // Below 63 folders the file's relative path has 63 slashes, exactly the limit. One folder more
  // makes 64, which is refused.
  for (int i = 0; i < 63; ++i) deep += "/d";
  toolFile(deep + "/f", "x");  // 64 segments below the root
  journal.completed.clear();
  EXPECT_TRUE(takeover());
  toolFile(deep + "/d/f", "x");  // 65
  journal.completed.clear();
  auto tooDeep = takeover();
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(diagnosticTag(tooDeep.error()), "depth_or_entry_limit");
}

TEST_F(TakeoverTest, ArgumentsAndAuthority) {
  auto noLocal = options;
  noLocal.LocalTakeover = false;
  EXPECT_TRUE(domain::HasCode(takeoverManagedFiles(ctx, journal.callbacks(), {"INSTALL"}, recordTestRoots(noLocal), 0, clock).error(),
                              domain::CodeInvalidInput));
  TakeoverJournal partial = journal.callbacks();
  // An empty std::function tests false, so a single absent callback refuses the call before a root
  // is opened.
  partial.Recheck = nullptr;
  EXPECT_TRUE(domain::HasCode(takeoverManagedFiles(ctx, partial, {"INSTALL"}, recordTestRoots(options), 0, clock).error(),
                              domain::CodeInvalidInput));
  EXPECT_TRUE(domain::HasCode(takeoverManagedFiles(ctx, journal.callbacks(), {"INSTALL"}, recordTestRoots(options), kGame, clock).error(),
                              domain::CodeCapabilityUnavailable));
  const Error withdrawn = Error::New("authority withdrawn");
  // The first Recheck follows Begin and precedes the changing walk, so the takeover ends there
  // with the journal's own error.
  journal.recheckError = withdrawn;
  auto stopped = takeover();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(Is(stopped.error(), withdrawn));
}

TEST_F(TakeoverTest, SealedCandidateHasTheFingerprintOfTheRenamedInstall) {
  ASSERT_TRUE(takeover());
  const std::string live = *ModRootFingerprint(ctx, recordTestRoots(options));
  toolFile("install.new/Pal/Binaries/game.bin", "newer");
  const std::string candidate = (tmp.path() / "install.new").string();
  auto held = fs::Dir::Open(candidate);
  ASSERT_TRUE(held) << held.error().Message();
  // A wrong fingerprint is tried first. The owner of Pal checked next shows that the refusal came
  // before the candidate was changed.
  EXPECT_TRUE(domain::HasCode(SealModCandidate(ctx, *held, std::string(64, '0'), kTool, recordTestRoots(options), clock).error(),
                              domain::CodePlanStale));
  EXPECT_EQ(securityOf(tmp.path() / "install.new/Pal").uid, kTool);  // untouched
  auto sealed = SealModCandidate(ctx, *held, live, kTool, recordTestRoots(options), clock);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  stdfs::rename(tmp.path() / "install", tmp.path() / "install.old");
  stdfs::rename(candidate, tmp.path() / "install");
  EXPECT_EQ(*ModRootFingerprint(ctx, recordTestRoots(options)), *sealed);
  // The path is the same as before, but the inode is the candidate's, so the hash differs.
  EXPECT_NE(*sealed, live);
}

// The stage may lie below a folder a user owns (a storage root in a home):
// the user can put another tree of the service's, with a tool's files in
// it, where the held candidate was. The seal reaches the candidate at its
// path only to take over the directory held, never the tree now there.
TEST_F(TakeoverTest, ASealedCandidateIsTheOneHeldNotATreePutAtItsPath) {
  ASSERT_TRUE(takeover());
  const std::string live = *ModRootFingerprint(ctx, recordTestRoots(options));
  const stdfs::path home = tmp.path() / "home";
  for (const char* tree : {"a", "b"}) {
    stdfs::create_directories(home / tree);
    toolFile(std::string("home/") + tree + "/stage/Pal/Binaries/game.bin", tree);
    // The trees and stages themselves are the service's; what the tool
    // wrote in a stage is the tool's.
    for (const stdfs::path& dir : {home / tree, home / tree / "stage"}) {
      ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    }
  }
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  // Owning home is enough to rename the entries in it, although a and b belong to account 0. The
  // mode set above lets this account reach home.
  ASSERT_EQ(::chown(home.c_str(), 60001, 60001), 0);
  auto held = fs::Dir::Open((home / "a/stage").string());
  ASSERT_TRUE(held) << held.error().Message();
  const auto victim = test::SnapshotTree((home / "b").string());
  // After both renames the held descriptor still refers to the first stage, now at c/stage, while
  // the path home/a/stage leads to the stage that was in b.
  auto [rc, out] = test::RunCommand("setpriv --reuid=60001 --regid=60001 --clear-groups sh -c 'cd " + home.string() +
                                    " && mv a c && mv b a'");
  ASSERT_EQ(rc, 0) << out;

  // The expected fingerprint is still the live one, so the refusal comes from the directory found
  // at the path and not from changed live roots.
  auto sealed = SealModCandidate(ctx, *held, live, kTool, recordTestRoots(options), clock);
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(domain::HasCode(sealed.error(), domain::CodePlanStale)) << sealed.error().Message();
  EXPECT_EQ(test::DiffTrees(victim, test::SnapshotTree((home / "a").string())), "");
  EXPECT_EQ(securityOf(home / "c/stage/Pal").uid, kTool) << "nothing is taken over when the path leads elsewhere";
}

}  // namespace
}  // namespace qb::modmanager::executor
