#include "desktop/service/gamehost/gamehost_purge.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "base/strings/shell_word.h"
#include "base/time/clock.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "support/child_report.h"
#include "support/open_gate.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint32_t kGameUID = 61011;
const std::string kGame = std::to_string(kGameUID);

platform::SystemAccount gameAccount() { return {.Name = "qbgh0123456789ab", .UID = kGameUID, .GID = kGameUID}; }

std::string sh(const std::string& command) {
  auto [status, out] = test::RunCommand(command + " 2>&1");
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

// What still names the game's uid below path: access list entries (getfacl
// -R, numeric) and objects it owns.
std::string namesOfGame(const std::string& path) {
  std::string found;
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         std::string text = sh("getfacl -Rpn --omit-header '" + path + "'");
         for (std::size_t at = 0; at < text.size();) {
           std::size_t end = text.find('\n', at);
           if (end == std::string::npos) end = text.size();
           lines.push_back(text.substr(at, end - at));
           at = end + 1;
         }
         return lines;
       }()) {
    if (line.find(":" + kGame + ":") != std::string::npos) found += line + "\n";
  }
  return found + sh("find '" + path + "' -uid " + kGame + " -print");
}

// A data root with a game host journal, and beside it (outside the data
// root) the folders the journal records.
class PurgeTakeBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "files of an instance account are made as root";
    dataRoot_ = dir_.File("data/QuillBrook");
    stdfs::create_directories(dataRoot_ + "/gamehost/state");
    outside_ = dir_.File("disk");
    stdfs::create_directories(outside_);
  }

  std::unique_ptr<gamehost::Journal> journal() {
    auto opened = gamehost::OpenJournal(Background(), {dataRoot_ + "/gamehost/state/gamehost.db"},
                                        {.clock = &SystemClockInstance()});
    EXPECT_TRUE(opened) << opened.error().Message();
    return opened ? std::move(*opened) : nullptr;
  }

  // A folder of instances as a game's run leaves it: the account's entries
  // on every folder and file (defaults too), files it wrote, and its
  // passage on the folder above.
  void played(const std::string& root) {
    stdfs::create_directories(root + "/instances/one/save");
    sh("echo world > '" + root + "/instances/one/save/world.db' && setfacl -R -m u:" + kGame + ":rwx,d:u:" + kGame +
       ":rwx '" + root + "' && chown -R " + kGame + " '" + root + "/instances/one/save' && setfacl -m u:" + kGame +
       ":--x '" + outside_ + "'");
  }

  // The journal's storage root moved to root, as the desktop's move
  // records it.
  void recordMovedStorageRoot(const std::string& root) {
    auto j = journal();
    ASSERT_TRUE(j);
    auto identity = gamehost::DirectoryIdentity(root);
    ASSERT_TRUE(identity);
    ASSERT_TRUE(gamehost::EnsureStorageRootState(
        *j, Background(), {.RootID = "local-default", .Revision = 2, .Path = root, .Identity = *identity}));
    ASSERT_FALSE(j->Close());
  }

  void insertRecord(gamehost::Journal& j, const std::string& id, const std::string& state, const std::string& json) {
    ASSERT_FALSE(j.With(Background(), [&](gamehost::RuntimeStatement& db) -> Error {
      return db.Exec("INSERT INTO instance_storage_bindings(instance_id, host_id, sequence, state, record_json) "
                     "VALUES(?, 'host', 1, ?, ?)",
                     id, state, json);
    }));
  }

  test::TempDir dir_;
  std::string dataRoot_;
  std::string outside_;
};

TEST_F(PurgeTakeBackTest, AStorageRootMovedOutOfTheDataRootKeepsItsFilesAndNothingThatNamesTheAccount) {
  const std::string root = outside_ + "/root";
  played(root);
  recordMovedStorageRoot(root);
  ASSERT_NE(namesOfGame(outside_), "");

  auto done = TakeBackAccountsForPurge(Background(), SystemClockInstance(), dataRoot_, {gameAccount()});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Released, std::vector<std::string>{root});
  EXPECT_TRUE(done->Unreached.empty()) << done->Unreached.front();
  EXPECT_EQ(namesOfGame(outside_), "");
  EXPECT_EQ(sh("cat '" + root + "/instances/one/save/world.db'"), "world\n");
}

// A journal a put-back copy brought, which no start has found naming
// nothing outside the data root (its mark still stands), is no record of
// what the service wrote there: the purge changes nothing it names and
// names each as not reached, so that the accounts stay.
TEST_F(PurgeTakeBackTest, AJournalPutBackByAnotherAccountIsNoRecordOfWhatLiesOutside) {
  const std::string root = outside_ + "/root";
  played(root);
  recordMovedStorageRoot(root);
  std::ofstream(dataRoot_ + "/" + std::string(kPutBackJournalMark)) << "put back\n";
  const std::string before = namesOfGame(outside_);
  ASSERT_NE(before, "");

  auto done = TakeBackAccountsForPurge(Background(), SystemClockInstance(), dataRoot_, {gameAccount()});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(done->Released.empty());
  ASSERT_EQ(done->Unreached.size(), 1u);
  EXPECT_NE(done->Unreached[0].find(root + ": put back by another account, the game host journal is not trusted"),
            std::string::npos)
      << done->Unreached[0];
  EXPECT_EQ(namesOfGame(outside_), before) << "nothing it names is changed";
}

TEST_F(PurgeTakeBackTest, WhatTheRecordsNameAndCannotBeReachedIsNamed) {
  const std::string moved = outside_ + "/root";
  played(moved);
  {
    auto j = journal();
    ASSERT_TRUE(j);
    // Recorded with another folder's identity: the one there now is not it.
    auto other = gamehost::DirectoryIdentity(dataRoot_);
    ASSERT_TRUE(other);
    ASSERT_TRUE(gamehost::EnsureStorageRootState(
        *j, Background(), {.RootID = "local-default", .Revision = 2, .Path = moved, .Identity = *other}));
    // A bound instance's custom folder on a disk not mounted, and one
    // prepared but never bound whose folder was never made.
    insertRecord(*j, "bound", "BOUND",
                 R"({"Path":")" + outside_ + R"(/gone/bound","RootIdentity":"00000001-0000000000000002","State":"BOUND"})");
    insertRecord(*j, "prepared", "PREPARED",
                 R"({"Path":")" + outside_ +
                     R"(/never/prepared","RootIdentity":"00000001-0000000000000003","State":"PREPARED"})");
    ASSERT_FALSE(j->Close());
  }

  auto done = TakeBackAccountsForPurge(Background(), SystemClockInstance(), dataRoot_, {gameAccount()});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(done->Released.empty());
  ASSERT_EQ(done->Unreached.size(), 2u);
  EXPECT_TRUE(done->Unreached[0].starts_with(moved + ": ")) << done->Unreached[0];
  EXPECT_TRUE(done->Unreached[1].starts_with(outside_ + "/gone/bound: ")) << done->Unreached[1];
  // Nothing was changed in the folder that is not the one recorded.
  EXPECT_NE(namesOfGame(moved), "");
}

// A custom storage folder: its tree released, and the passages recorded
// on the folders above it taken back where each is still the folder
// recorded; one whose folder was replaced since is named.
TEST_F(PurgeTakeBackTest, ACustomStorageFolderAndItsRecordedPassages) {
  const std::string parent = outside_ + "/games", root = parent + "/custom";
  played(root);
  stdfs::create_directories(outside_ + "/replaced");
  sh("setfacl -m u:" + kGame + ":--x '" + parent + "'");
  auto passage = [&](const std::string& path, bool same) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return R"({"Path":")" + path + R"(","Device":)" + std::to_string(st.st_dev) + R"(,"Inode":)" +
           std::to_string(same ? st.st_ino : st.st_ino + 1) + R"(,"UID":)" + kGame + R"(,"MaskWidened":false})";
  };
  {
    auto j = journal();
    ASSERT_TRUE(j);
    auto identity = gamehost::DirectoryIdentity(root);
    ASSERT_TRUE(identity);
    insertRecord(*j, "custom", "BOUND",
                 R"({"Path":")" + root + R"(","RootIdentity":")" + *identity + R"(","State":"BOUND","GrantedFolders":[)" +
                     passage(parent, true) + "," + passage(outside_ + "/replaced", false) + "]}");
    ASSERT_FALSE(j->Close());
  }
  // What a removal writes down for a purge that cannot read the journal.
  auto listed = RecordedFoldersForPurge(Background(), SystemClockInstance(), dataRoot_);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, (std::vector<std::string>{root, parent, outside_ + "/replaced"}));
  auto done = TakeBackAccountsForPurge(Background(), SystemClockInstance(), dataRoot_, {gameAccount()});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Released, std::vector<std::string>{root});
  ASSERT_EQ(done->Unreached.size(), 1u);
  EXPECT_TRUE(done->Unreached[0].starts_with(outside_ + "/replaced: ")) << done->Unreached[0];
  EXPECT_EQ(namesOfGame(outside_), "");
}

// A passage no record names, on a folder above the storage root whose
// owner closed it after the grant: the walk up takes the entry off and the
// folder stays closed, its owning group let through no more than the mask
// let it.
TEST_F(PurgeTakeBackTest, AnUnrecordedPassageOnAFolderItsOwnerClosedLeavesItClosed) {
  struct row {
    const char* what;
    const char* close;  // what the owner ran on the folder after the grant
  };
  for (const row& r : {row{"chmod 0700", "chmod 0700"}, row{"a mask of nothing", "setfacl -m m::---"}}) {
    SCOPED_TRACE(r.what);
    const std::string closed = outside_ + "/closed", root = closed + "/root";
    stdfs::remove_all(closed);
    stdfs::remove_all(dataRoot_ + "/gamehost/state");
    stdfs::create_directories(dataRoot_ + "/gamehost/state");
    played(root);
    sh("chmod 0750 '" + closed + "' && setfacl -m u:" + kGame + ":--x '" + closed + "' && " + r.close + " '" +
       closed + "'");
    recordMovedStorageRoot(root);
    auto done = TakeBackAccountsForPurge(Background(), SystemClockInstance(), dataRoot_, {gameAccount()});
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->Released, std::vector<std::string>{root});
    EXPECT_EQ(namesOfGame(outside_), "");
    struct stat st {};
    ASSERT_EQ(::stat(closed.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(sh("getfacl -pcn '" + closed + "'"), "user::rwx\ngroup::---\nother::---\n\n");
  }
}

// A file system mounted inside a recorded folder is another disk's, which
// the take-back does not enter: it and the folder below it are named as not
// reached, so that the accounts stay, while the rest of the folder is taken
// back.
TEST_F(PurgeTakeBackTest, AFileSystemMountedInsideARecordedFolderIsNamedAsNotReached) {
  const std::string root = outside_ + "/root", mount = root + "/instances/one/save/disk";
  played(root);
  stdfs::create_directories(mount);
  sh("setfacl -m u:" + kGame + ":rwx '" + mount + "'");
  recordMovedStorageRoot(root);
  const test::ChildReport child = test::RunInMountNamespace([&](const test::EndChild& report) {
    if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64k") != 0) report("mount tmpfs failed", 11);
    sh("echo game > '" + mount + "/on-the-disk' && chown " + kGame + " '" + mount + "/on-the-disk' && setfacl -m u:" +
       kGame + ":rwx '" + mount + "'");
    auto done = TakeBackAccountsForPurge(Background(), SystemClockInstance(), dataRoot_, {gameAccount()});
    if (!done) report("take-back failed: " + done.error().Message(), 12);
    std::string text;
    for (const std::string& r : done->Released) text += "released " + r + "\n";
    for (const std::string& u : done->Unreached) text += "unreached " + u + "\n";
    // What the mounted disk still holds of the game.
    report(text + "on the disk:\n" + namesOfGame(mount), 0);
  });
  const std::string& out = child.text;
  ASSERT_TRUE(child.Ended()) << out;
  EXPECT_EQ(out.find("released "), std::string::npos) << out;
  EXPECT_NE(out.find("unreached " + mount + ": another file system is mounted there"), std::string::npos) << out;
  EXPECT_EQ(out.find("unreached "), out.rfind("unreached ")) << out;
  EXPECT_NE(out.find(mount + "/on-the-disk"), std::string::npos) << "the mounted disk was entered:\n" << out;
  // Below the mount, the folder it hid keeps its entry; the rest is taken
  // back.
  EXPECT_NE(namesOfGame(mount), "");
  EXPECT_EQ(namesOfGame(root + "/instances/one/save/world.db"), "");
}

// A local user whom an unrestricted instance's inherited entries let write
// in the game's folders moves one of them into a folder of its own while
// the walk is in the folder above: after the walk listed it and before it
// opened it (the walk is held at its open of the folder listed before it,
// and the user's thread renames meanwhile). What was moved keeps the
// game's entries wherever it is now: it is named as not reached, so that
// the accounts stay, and nothing is called released.
TEST_F(PurgeTakeBackTest, AFolderMovedOutOfTheWalkBetweenItsListingAndItsOpenIsNamedAsNotReached) {
  constexpr std::uint32_t kUserUID = 61012;
  const std::string user = std::to_string(kUserUID);
  struct row {
    const char* what;
    bool replaced;  // another folder is made at the name moved away
  };
  for (const row& r : {row{"moved away", false}, row{"moved away and another folder put at its name", true}}) {
    SCOPED_TRACE(r.what);
    const std::string root = outside_ + "/root", one = root + "/instances/one", mine = outside_ + "/mine";
    stdfs::remove_all(root);
    stdfs::remove_all(mine);
    stdfs::remove_all(dataRoot_ + "/gamehost/state");
    stdfs::create_directories(dataRoot_ + "/gamehost/state");
    stdfs::create_directories(one + "/keep/maps");
    stdfs::create_directories(one + "/mods");
    played(root);
    sh("setfacl -R -m u:" + user + ":rwx,d:u:" + user + ":rwx '" + root + "' && setfacl -m u:" + user + ":x '" +
       dir_.path().string() + "' '" + outside_ + "' && install -d -o " + user + " -m 0700 '" + mine + "'");
    recordMovedStorageRoot(root);
    // The walk opens the names of a folder in the order its listing gives
    // them: the first is where it is held, the second is moved meanwhile.
    std::vector<std::string> listed;
    if (DIR* d = ::opendir(one.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") listed.emplace_back(e->d_name);
      }
      ::closedir(d);
    }
    ASSERT_GE(listed.size(), 2u);
    const std::string held = one + "/" + listed[0], moved = one + "/" + listed[1];
    auto race = test::RaceAtOpen::Start(held, kUserUID, [&] {
      if (::rename(moved.c_str(), (mine + "/taken").c_str()) != 0) return errno;
      return r.replaced && ::mkdir(moved.c_str(), 0755) != 0 ? errno : 0;
    });
    ASSERT_TRUE(race) << race.error().Message();
    auto done = TakeBackAccountsForPurge(Background(), SystemClockInstance(), dataRoot_, {gameAccount()});
    const std::optional<int> acted = race->Finish();
    ASSERT_TRUE(acted) << "the walk never opened " << held << ": "
                       << (done ? (done->Unreached.empty() ? "" : done->Unreached.front()) : done.error().Message());
    ASSERT_EQ(*acted, 0) << std::strerror(*acted);
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_TRUE(done->Released.empty()) << done->Released.front();
    ASSERT_EQ(done->Unreached.size(), 1u) << done->Unreached.front();
    EXPECT_TRUE(done->Unreached[0].starts_with(moved + ": ")) << done->Unreached[0];
    EXPECT_NE(done->Unreached[0].find(r.replaced ? "another object was at its name" : "listed, then gone"),
              std::string::npos)
        << done->Unreached[0];
    // What was moved still names the game; the folder held was walked.
    EXPECT_NE(namesOfGame(mine + "/taken"), "");
    EXPECT_EQ(namesOfGame(held), "");
  }
}

TEST_F(PurgeTakeBackTest, AStorageRootInTheDataRootGoesWithIt) {
  const std::string own = dataRoot_ + "/gamehost";
  {
    auto j = journal();
    ASSERT_TRUE(j);
    auto identity = gamehost::DirectoryIdentity(own);
    ASSERT_TRUE(identity);
    // Recorded where the data root stood before it was moved.
    ASSERT_TRUE(gamehost::EnsureStorageRootState(
        *j, Background(),
        {.RootID = "local-default", .Revision = 1, .Path = "/var/lib/QuillBrook/gamehost", .Identity = *identity}));
    ASSERT_FALSE(j->Close());
  }
  auto done = TakeBackAccountsForPurge(Background(), SystemClockInstance(), dataRoot_, {gameAccount()});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(done->Released.empty());
  EXPECT_TRUE(done->Unreached.empty()) << done->Unreached.front();
}

// The instances a purge of this data root may act for are those its journal
// records, a removed one too (its account may be left), each once; another
// data root's are not among them.
TEST_F(PurgeTakeBackTest, TheInstancesAreThoseTheJournalRecords) {
  constexpr std::string_view kDefaultRootInstance = "0190f5a2-4c1d-7b3e-8a9f-000000000777";
  {
    auto j = journal();
    ASSERT_TRUE(j);
    auto record = [&](const std::string& id, const std::string& state, bool removed) {
      insertRecord(*j, id, state,
                   R"({"Binding":{"instance_id":")" + id + R"("},"Path":")" + outside_ + "/" + id +
                       R"(","RootIdentity":"00000001-0000000000000002","State":")" + state + R"("})");
      if (removed) {
        ASSERT_FALSE(j->With(Background(), [&](gamehost::RuntimeStatement& db) -> Error {
          return db.Exec("UPDATE instance_storage_bindings SET instance_removed = 1 WHERE instance_id = ?", id);
        }));
      }
    };
    record("inst-1", "BOUND", false);
    record("inst-2", "PREPARED", true);
    // An instance of the default storage root has no storage record, only
    // its runtime row; a row under what no instance may be called names none.
    ASSERT_FALSE(j->With(Background(), [&](gamehost::RuntimeStatement& db) -> Error {
      return db.Exec("INSERT INTO instance_runtime(instance_id) VALUES(?), (?)", kDefaultRootInstance, "not/an instance");
    }));
    ASSERT_FALSE(j->Close());
  }
  auto instances = RecordedInstancesForPurge(Background(), SystemClockInstance(), dataRoot_);
  ASSERT_TRUE(instances) << instances.error().Message();
  EXPECT_EQ(*instances, (std::vector<std::string>{"inst-1", "inst-2", std::string(kDefaultRootInstance)}));

  stdfs::remove_all(dataRoot_ + "/gamehost");
  auto none = RecordedInstancesForPurge(Background(), SystemClockInstance(), dataRoot_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with(dataRoot_ + "/gamehost/state/gamehost.db: no game host journal"))
      << none.error().Message();
}

TEST_F(PurgeTakeBackTest, WithoutAJournalNothingCanBeToldAndWithoutAccountsNothingIsAsked) {
  stdfs::remove_all(dataRoot_ + "/gamehost");
  auto none = TakeBackAccountsForPurge(Background(), SystemClockInstance(), dataRoot_, {});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->Unreached.empty());

  auto done = TakeBackAccountsForPurge(Background(), SystemClockInstance(), dataRoot_, {gameAccount()});
  ASSERT_TRUE(done) << done.error().Message();
  ASSERT_EQ(done->Unreached.size(), 1u);
  EXPECT_TRUE(done->Unreached[0].starts_with(dataRoot_ + "/gamehost/state/gamehost.db: no game host journal"))
      << done->Unreached[0];
  auto listed = RecordedFoldersForPurge(Background(), SystemClockInstance(), dataRoot_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), done->Unreached[0]);

  EXPECT_FALSE(TakeBackAccountsForPurge(Background(), SystemClockInstance(), dataRoot_, {{.Name = "root", .UID = 0}}));
  EXPECT_FALSE(TakeBackAccountsForPurge(Background(), SystemClockInstance(), dataRoot_ + "/", {gameAccount()}));
}

// The names of every entry below root, without following a link.
std::set<std::string> namesBelow(const stdfs::path& root) {
  std::set<std::string> names;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) names.insert(e.path().string());
  return names;
}

// The package's purge prints each folder and account it names through the
// script's word function: in a command root pastes, that word removes
// exactly the entry named, in the shell the script runs in (sh) and in the
// one root pastes into (bash), and runs nothing of the name; a name holding
// a line feed is written escaped and gets no command.
TEST(PurgeScript, ANameThePurgePrintsIsOneWordOrEscapedWithNoCommand) {
  const char* source = std::getenv("QB_SOURCE_DIR");
  ASSERT_NE(source, nullptr) << "QB_SOURCE_DIR names the source tree";
  const std::string script = std::string(source) + "/packaging/debian/postrm";
  ASSERT_TRUE(stdfs::exists(script)) << script;
  const std::vector<std::string> names = {"x'$(touch INJECTED)'", "$(touch INJECTED)", "`touch INJECTED`", "x' ~ '",
                                          "line\nfeed", "-rf"};
  for (const char* shell : {"sh", "bash"}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(shell) + ": " + strings::EscapedName(name));
      test::TempDir dir;
      const stdfs::path scratch = dir.path() / "scratch";
      const stdfs::path entry = scratch / "data" / name;
      for (const auto& p : {entry, scratch / "data" / "keep", scratch / "work", scratch / "home"}) {
        stdfs::create_directories(p);
      }
      std::ofstream(entry / "inside") << "x";
      const std::set<std::string> before = namesBelow(scratch);
      // The name reaches the function as the script's own variables do,
      // whatever bytes it holds.
      ASSERT_EQ(::setenv("QB_PURGE_SCRIPT", script.c_str(), 1), 0);
      ASSERT_EQ(::setenv("QB_PURGE_NAME", entry.c_str(), 1), 0);
      auto [status, word] = test::RunCommand(std::string(shell) + " -c " +
                                             *strings::ShellWord("eval \"$(awk '/^word\\(\\) \\{/,/^}/' "
                                                                 "\"$QB_PURGE_SCRIPT\")\" && word \"$QB_PURGE_NAME\""));
      std::set<std::string> want = before;
      if (name.find('\n') != std::string::npos) {
        EXPECT_NE(status, 0) << "no word: " << word;
        EXPECT_EQ(word, strings::EscapedName(entry.string()));
      } else {
        ASSERT_EQ(status, 0) << word;
        const std::string command = "rm -r -- " + word;
        auto [removed, out] = test::RunCommand("cd " + *strings::ShellWord((scratch / "work").string()) + " && HOME=" +
                                               *strings::ShellWord((scratch / "home").string()) + " bash -c " +
                                               *strings::ShellWord(command));
        EXPECT_EQ(removed, 0) << command << "\n" << out;
        std::erase_if(want,
                      [&](const std::string& p) { return p == entry.string() || p.starts_with(entry.string() + "/"); });
      }
      EXPECT_EQ(namesBelow(scratch), want) << "exactly the entry named is gone";
    }
  }
  ::unsetenv("QB_PURGE_SCRIPT");
  ::unsetenv("QB_PURGE_NAME");
}

}  // namespace
}  // namespace qb::desktop::service
