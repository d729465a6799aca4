// The journal's folder: what the open refuses before SQLite names a file
// there, and that a refused open leaves what a link names untouched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/context/context.h"
#include "gamehost/nodestate/journal/journal.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

// state/ for the journal, and beside it a file of another user's that a
// link in state/ names.
class JournalFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = dir_.File("state");
    ASSERT_EQ(mkdir(state_.c_str(), 0700), 0);
    victim_ = dir_.File("victim");
    dir_.Write("victim/notes.txt", "another user's notes\n");
    if (geteuid() == 0) {
      ASSERT_EQ(chown(victim_.c_str(), 60002, 60002), 0);
      ASSERT_EQ(chown((victim_ + "/notes.txt").c_str(), 60002, 60002), 0);
    }
    ASSERT_EQ(chmod((victim_ + "/notes.txt").c_str(), 0644), 0);
  }

  std::string db() const { return state_ + "/gamehost.db"; }

  test::TempDir dir_;
  std::string state_, victim_;
};

TEST_F(JournalFolderTest, ALinkUnderAJournalNameIsRefusedAndWhatItNamesIsUntouched) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
    SCOPED_TRACE(std::string("gamehost.db") + suffix);
    const test::TreeState before = test::SnapshotTree(victim_);
    const std::string link = db() + suffix;
    ASSERT_EQ(symlink((victim_ + "/notes.txt").c_str(), link.c_str()), 0);
    auto journal = OpenJournal(Background(), JournalLocation{db()}, {.clock = &SystemClockInstance()});
    if (journal) {
      ADD_FAILURE() << "the journal opened";
      (void)(*journal)->Close();
    } else {
      EXPECT_TRUE(Is(journal.error(), ErrUnsafeStorageRoot)) << journal.error().Message();
    }
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim_)), "");
    // What the open left (the link, or files SQLite made in its place).
    test::RunCommand("rm -f " + state_ + "/*");
  }
  // Without the link the same folder serves.
  auto journal = OpenJournal(Background(), JournalLocation{db()}, {.clock = &SystemClockInstance()});
  ASSERT_TRUE(journal) << journal.error().Message();
  EXPECT_FALSE((*journal)->Close());
}

TEST_F(JournalFolderTest, AFolderAnotherAccountCanWriteIsRefused) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
  };
  const uid_t self = geteuid();
  std::vector<Case> cases = {{"group-writable", self, 0770}, {"writable by all", self, 01777}};
  if (self == 0) cases.push_back({"another account's", 60001, 0700});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != self) ASSERT_EQ(chown(state_.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(state_.c_str(), c.mode), 0);
    auto journal = OpenJournal(Background(), JournalLocation{db()}, {.clock = &SystemClockInstance()});
    ASSERT_FALSE(journal);
    EXPECT_TRUE(Is(journal.error(), ErrUnsafeStorageRoot)) << journal.error().Message();
    struct stat st {};
    EXPECT_NE(lstat(db().c_str(), &st), 0) << "the journal was created in the folder";
    if (c.owner != self) ASSERT_EQ(chown(state_.c_str(), self, self), 0);
  }
  ASSERT_EQ(chmod(state_.c_str(), 0700), 0);
  auto journal = OpenJournal(Background(), JournalLocation{db()}, {.clock = &SystemClockInstance()});
  ASSERT_TRUE(journal) << journal.error().Message();
  struct stat st {};
  ASSERT_EQ(lstat(db().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600U);
  EXPECT_FALSE((*journal)->Close());
}

}  // namespace
}  // namespace qb::gamehost
