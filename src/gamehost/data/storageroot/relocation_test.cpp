/*
 * Runs storage-root moves on real disk, from an "old" folder to a "new" candidate, and checks both
 * the files that arrive and the errors that stop a move. A move goes through Copy, which fills a
 * staging folder inside the candidate, then Verify, Finalize, which puts the trees in their final
 * place, and VerifyPlaced. An Error that tests true is a failure, so ASSERT_FALSE around a stage
 * means that it succeeded. The table-driven tests rebuild the folders they changed before each
 * case, because a leftover would make the next Copy or Finalize refuse.
 */
#include "gamehost/data/storageroot/relocation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gamehost/nodestate/node/local_directory_platform.h"
#include "support/temp_dir.h"

namespace qb::gamehost::storageroot {
namespace {

namespace stdfs = std::filesystem;

// Creates the parent folders and replaces the content of a file that already exists; the drift
// cases use that to alter staged and placed files in place.
void writeFile(const stdfs::path& p, std::string_view body) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// GoogleTest constructs a new fixture for each TEST_F, so every test starts with its own temporary
// folder holding an empty "old" and an empty "new".
class RelocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (dir_.path() / "old").string();
    candidate_ = (dir_.path() / "new").string();
    stdfs::create_directories(root_);
    stdfs::create_directories(candidate_);
  }

  // Uses EXPECT rather than ASSERT because GoogleTest's fatal assertions work only in functions
  // returning void. The same holds for relocation() below.
  std::shared_ptr<const DirectoryLayout> layout() {
    auto identity = DirectoryIdentity(root_);
    EXPECT_TRUE(identity);
    auto opened = OpenDirectoryLayout(Background(), {"local-default", 1}, newManagedDirectoryPlatform(root_, *identity));
    EXPECT_TRUE(opened) << opened.error().Message();
    return std::make_shared<const DirectoryLayout>(std::move(*opened));
  }

  // Opens both folders at the moment of the call and hands the open handles to the relocation.
  // Call it after the folders are in place: one that is removed and recreated afterwards is a
  // different directory from the one held.
  StorageRootRelocation relocation(StorageRootRelocationObserver observer = {},
                                   std::vector<std::string> required_trees = {}) {
    auto source = fs::Dir::Open(root_);
    auto candidate = fs::Dir::Open(candidate_);
    EXPECT_TRUE(source && candidate);
    auto r = StorageRootRelocation::New(layout(), *source, *candidate, candidate_, std::move(required_trees),
                                        std::move(observer));
    EXPECT_TRUE(r) << r.error().Message();
    return std::move(*r);
  }

  test::TempDir dir_;
  std::string root_;
  std::string candidate_;
  Context ctx_ = Background();
};

TEST_F(RelocationTest, CopiesVerifiesAndPlacesOnlyTheManagedTrees) {
  writeFile(stdfs::path(root_) / "backups/inst-1/b1.zip", "backup bytes");
  writeFile(stdfs::path(root_) / "instances/inst-1/save/world/level.dat", std::string(100000, 'w'));
  writeFile(stdfs::path(root_) / "instances/inst-1/config/server.ini", "port=1");
  writeFile(stdfs::path(root_) / "instances/inst-1/logs/latest.log", "left behind");
  // Counts as a second folder beside "save" only on a case-sensitive file system; elsewhere both
  // names would lead to the same directory.
  writeFile(stdfs::path(root_) / "instances/inst-1/Save/x", "case differs: left behind");
  stdfs::create_directories(stdfs::path(root_) / "instances/inst-1/save/empty");
  writeFile(stdfs::path(root_) / "state/gamehost.db", "not managed");
  int copied = 0;
  // Returning an empty Error lets the copy go on. Only trees that exist are counted: the root has
  // no repository here, so the count stops at 2.
  auto r = relocation({.SubtreeCopied = [&]() -> Error {
    ++copied;
    return {};
  }});
  ASSERT_FALSE(r.Copy(ctx_));
  EXPECT_EQ(copied, 2) << "backups and instances exist";
  // The three are b1.zip, level.dat and server.ini. The empty save folder is recreated in the
  // candidate without being an entry, and the log, "Save" and "state" are left out.
  EXPECT_EQ(r.entries().size(), 3u);
  ASSERT_FALSE(r.Verify(ctx_));
  ASSERT_FALSE(r.Finalize(ctx_));
  const stdfs::path c(candidate_);
  EXPECT_EQ(readFile(c / "instances/inst-1/save/world/level.dat"), std::string(100000, 'w'));
  EXPECT_EQ(readFile(c / "backups/inst-1/b1.zip"), "backup bytes");
  EXPECT_TRUE(stdfs::is_directory(c / "instances/inst-1/save/empty"));
  EXPECT_FALSE(stdfs::exists(c / "instances/inst-1/logs"));
  EXPECT_FALSE(stdfs::exists(c / "instances/inst-1/Save"));
  EXPECT_FALSE(stdfs::exists(c / "state"));
  // The staging folder must be gone once its trees are placed.
  EXPECT_FALSE(stdfs::exists(c / ".qb-migration"));
  EXPECT_EQ(readFile(stdfs::path(root_) / "instances/inst-1/config/server.ini"), "port=1") << "the source is only read";
}

TEST_F(RelocationTest, RefusesLinksSpecialFilesAndStrayFiles) {
  // Each case plants one forbidden entry in an otherwise empty root and names the text its refusal
  // must contain.
  struct Case {
    const char* name;
    // A plain function pointer, so the planting lambdas can capture nothing and get the root as
    // their argument.
    void (*plant)(const stdfs::path&) = nullptr;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"link inside a save", [](auto& r) { writeFile(r / "instances/i/save/a", "x"); stdfs::create_symlink("/etc/passwd", r / "instances/i/save/l"); },
       "source entry l is a link or special file"},
      {"link as a top level", [](auto& r) { stdfs::create_directory_symlink("/tmp", r / "backups"); },
       "managed subtree backups is not a directory"},
      {"link in an instance", [](auto& r) { stdfs::create_directories(r / "instances/i"); stdfs::create_directory_symlink("/tmp", r / "instances/i/save"); },
       "instance i contains a non-directory entry save"},
      {"file under instances", [](auto& r) { writeFile(r / "instances/stray", "x"); },
       "instances top level must only contain instance directories"},
      {"file in an instance", [](auto& r) { writeFile(r / "instances/i/stray", "x"); },
       "instance i contains a non-directory entry stray"},
  };
  for (const Case& c : cases) {
    // Both folders are emptied before relocation() opens them, so that an entry planted by the
    // previous case cannot cause this one's refusal.
    stdfs::remove_all(root_);
    stdfs::remove_all(candidate_);
    stdfs::create_directories(root_);
    stdfs::create_directories(candidate_);
    c.plant(stdfs::path(root_));
    // Copy alone must refuse; the case does not reach Verify or Finalize.
    Error err = relocation().Copy(ctx_);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(Is(err, ErrStorageRootMigration)) << c.name;
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << c.name << ": " << err.Message();
  }
}

TEST_F(RelocationTest, VerifyCatchesEveryDriftOfTheStagedTree) {
  writeFile(stdfs::path(root_) / "repository/a.bin", "abcdef");
  writeFile(stdfs::path(root_) / "repository/b.bin", "xyz");
  // Where Copy puts the repository tree until Finalize moves it. The cases alter files here,
  // between Copy and Verify.
  const stdfs::path staged = stdfs::path(candidate_) / ".qb-migration/repository";
  // The four cases separate what Verify compares: "abcdeX" has the 6 bytes of "abcdef", so only
  // the digest tells them apart, while "abc" already fails on its size. A missing file and an
  // added one test the manifest in both directions.
  struct Case {
    const char* name;
    std::function<void()> drift;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"same length", [&] { writeFile(staged / "a.bin", "abcdeX"); }, "staged file repository/a.bin digest mismatch"},
      {"other length", [&] { writeFile(staged / "a.bin", "abc"); }, "staged file repository/a.bin size drifted"},
      {"deleted", [&] { stdfs::remove(staged / "b.bin"); }, "staged tree is incomplete against the copy manifest"},
      {"extra", [&] { writeFile(staged / "c.bin", "new"); }, "staged file repository/c.bin is not in the copy manifest"},
  };
  for (const Case& c : cases) {
    // Without this the next Copy would fail on the files staged by the previous case. The source
    // is untouched by the drifts and serves all of them.
    stdfs::remove_all(stdfs::path(candidate_) / ".qb-migration");
    auto r = relocation();
    ASSERT_FALSE(r.Copy(ctx_)) << c.name;
    c.drift();
    Error err = r.Verify(ctx_);
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << c.name << ": " << err.Message();
  }
  // A leftover from an earlier attempt at the same path is never overwritten.
  auto r = relocation();
  // The loop's last case left a.bin, b.bin and c.bin staged, and nothing cleared them; they are
  // the leftover this copy runs into.
  Error err = r.Copy(ctx_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("create staged file"), std::string::npos) << err.Message();
}

TEST_F(RelocationTest, CancellationAndAnOccupiedCandidate) {
  writeFile(stdfs::path(root_) / "backups/a", "1");
  writeFile(stdfs::path(root_) / "backups/b", "2");
  bool cancel = true;
  // The callback says yes from the first time it is asked, so the copy must stop before it makes
  // even the staging folder.
  Error before = relocation({.CancellationRequested = [&] { return cancel; }}).Copy(ctx_);
  EXPECT_TRUE(Is(before, ErrStorageRootMigrationCanceled));
  EXPECT_FALSE(stdfs::exists(stdfs::path(candidate_) / ".qb-migration")) << "nothing is created";

  int asked = 0;
  // Answers no to the first question and yes from the second on, which lets the copy begin and
  // then stops it midway.
  Error during = relocation({.CancellationRequested = [&] { return ++asked > 1; }}).Copy(ctx_);
  EXPECT_TRUE(Is(during, ErrStorageRootMigrationCanceled));
  // A cancellation matches both sentinels, so a caller that tests only for the general migration
  // error still sees it.
  EXPECT_TRUE(Is(during, ErrStorageRootMigration));
  EXPECT_NE(during.Message().find("canceled while copying"), std::string::npos) << during.Message();

  // The canceled copy may have left staged files, which would stop the next one.
  stdfs::remove_all(stdfs::path(candidate_) / ".qb-migration");
  auto r = relocation();
  ASSERT_FALSE(r.Copy(ctx_));
  ASSERT_FALSE(r.Verify(ctx_));
  // Made after Verify, so Finalize is the stage that has to notice it. An empty folder of that
  // name is enough for a refusal.
  stdfs::create_directories(stdfs::path(candidate_) / "backups");
  Error placed = r.Finalize(ctx_);
  EXPECT_NE(placed.Message().find("candidate already contains managed directory backups"), std::string::npos) << placed.Message();
  EXPECT_TRUE(stdfs::exists(stdfs::path(candidate_) / ".qb-migration/backups/a")) << "nothing was moved";
}

// The relocation works in the folders it was given, whatever their paths
// name by the time it runs: the candidate moved away and another folder put
// at its path gets nothing, and the trees land in the candidate held.
TEST_F(RelocationTest, TheTreesGoToTheHeldCandidateNotToWhatItsPathNamesLater) {
  writeFile(stdfs::path(root_) / "instances/inst-1/save/level.dat", "level");
  writeFile(stdfs::path(root_) / "backups/inst-1/b1.zip", "zip");
  auto r = relocation();
  // Must come after relocation(), which opened the candidate: renaming a directory leaves an open
  // handle on the same directory, now named "new.held".
  stdfs::rename(candidate_, candidate_ + ".held");
  stdfs::create_directories(candidate_);
  ASSERT_FALSE(r.Copy(ctx_));
  ASSERT_FALSE(r.Verify(ctx_));
  ASSERT_FALSE(r.Finalize(ctx_));
  ASSERT_FALSE(r.VerifyPlaced(ctx_));
  EXPECT_TRUE(stdfs::is_empty(candidate_)) << "the folder now at the path got nothing";
  EXPECT_EQ(readFile(candidate_ + ".held/instances/inst-1/save/level.dat"), "level");
  EXPECT_EQ(readFile(candidate_ + ".held/backups/inst-1/b1.zip"), "zip");
  // Lists the trees that were really copied, backups first although instances was written first;
  // the absent repository does not appear.
  EXPECT_EQ(r.copiedTrees(), (std::vector<std::string>{"backups", "instances"}));
}

// A managed tree is never skipped as if there were nothing to move: one the
// root must hold, a staged one lost before its placement, and placed trees
// that do not hold the manifest all stop the move before the old root could
// be cleaned.
TEST_F(RelocationTest, AMissingTreeOrAPlacedDriftIsAFailureNotNothingToMove) {
  writeFile(stdfs::path(root_) / "instances/inst-1/save/level.dat", "level");
  writeFile(stdfs::path(root_) / "repository/index.json", "{}");
  {
    // The root has instances and repository but no backups. Naming backups as required turns its
    // absence into a failure; without required trees, as in the first test, an absent tree is
    // simply passed over.
    auto r = relocation({}, {"instances", "backups"});
    Error err = r.Copy(ctx_);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("managed subtree backups is missing"), std::string::npos) << err.Message();
  }
  const stdfs::path c(candidate_);
  struct Case {
    const char* name;
    std::function<void()> drift;  // after Verify (before Finalize) or after Finalize
    // Chooses the stage that must catch the drift: Finalize when true, VerifyPlaced when false.
    bool beforeFinalize;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"staged tree lost", [&] { stdfs::remove_all(c / ".qb-migration/repository"); }, true,
       "staged managed directory repository is missing"},
      {"placed file changed", [&] { writeFile(c / "instances/inst-1/save/level.dat", "LEVEL"); }, false,
       "staged file instances/inst-1/save/level.dat digest mismatch"},
      {"placed file gone", [&] { stdfs::remove(c / "repository/index.json"); }, false,
       "staged tree is incomplete against the copy manifest"},
      {"placed tree gone", [&] { stdfs::remove_all(c / "instances"); }, false,
       "placed managed directory instances"},
  };
  for (const Case& k : cases) {
    // The whole candidate is reset, not just the staging folder, since a finished case leaves its
    // trees at their final place and Finalize refuses a managed directory that is already there.
    stdfs::remove_all(candidate_);
    stdfs::create_directories(candidate_);
    auto r = relocation({}, {"instances", "repository"});
    ASSERT_FALSE(r.Copy(ctx_)) << k.name;
    ASSERT_FALSE(r.Verify(ctx_)) << k.name;
    Error err;
    if (k.beforeFinalize) {
      k.drift();
      err = r.Finalize(ctx_);
    } else {
      ASSERT_FALSE(r.Finalize(ctx_)) << k.name;
      k.drift();
      err = r.VerifyPlaced(ctx_);
    }
    ASSERT_TRUE(err) << k.name;
    EXPECT_TRUE(Is(err, ErrStorageRootMigration)) << k.name;
    EXPECT_NE(err.Message().find(k.message), std::string::npos) << k.name << ": " << err.Message();
  }
}

}  // namespace
}  // namespace qb::gamehost::storageroot
