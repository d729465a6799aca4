/*
 * Checks the permission lookup against a real journal, first alone and then through the desktop
 * adapter that consumes it. The fixture supplies the journal and prepared storage records; tests
 * store a record, ask through the lookup or its callbacks, and compare the answer. The adapter
 * tests go on to read the access lists with getfacl, so they see what reached the disk, and they
 * skip where the machine lacks the needed group or root rights. An Error is true when it holds a
 * failure, so EXPECT_FALSE on a call that returns one means that it succeeded.
 */
#include "desktop/service/gamehost/local_instance_permissions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/service/gamehost/gamehost_instance_storage_test_util.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/platform/adapter.h"
#include "platform/system_account.h"
#include "platform/tree_access.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

using gamehost::hostplatform::LocalInstanceFileMode;
using storagetest::kInstance;

class LocalInstancePermissionsTest : public storagetest::CustomInstanceStorageTest {
 protected:
  // Made with make_shared because Lookup, OwnerLookup and PassageRecord call shared_from_this,
  // which throws for an object that no shared_ptr owns.
  std::shared_ptr<localInstancePermissionLookup> bound() {
    auto lookup = std::make_shared<localInstancePermissionLookup>();
    EXPECT_FALSE(lookup->Bind(journal()));
    return lookup;
  }
};

TEST_F(LocalInstancePermissionsTest, EachStorageRecordGivesItsMode) {
  struct row {
    const char* name;
    bool managedMods;
    bool unrestricted;
    const char* game;
    std::optional<LocalInstanceFileMode> want;  // nullopt: the journal is corrupt
  };
  // The last two rows guard the refusals: managed mods under a game the service does not manage,
  // and managed mods together with unrestricted user files.
  const row rows[] = {
      {"plain record", false, false, "valheim", LocalInstanceFileMode::Default},
      {"unrestricted user files", false, true, "valheim", LocalInstanceFileMode::Unrestricted},
      {"managed mods of palworld", true, false, "palworld", LocalInstanceFileMode::ManagedMods},
      {"managed mods of another game", true, false, "valheim", std::nullopt},
      {"managed mods with unrestricted user files", true, true, "palworld", std::nullopt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The binding flag and the game are overwritten after preparing, so each row decides all the
    // fields that the mode depends on.
    gamehost::InstanceStorageRecord record = prepared(r.unrestricted);
    record.Binding.ManagedModFiles = r.managedMods;
    record.GameID = r.game;
    auto mode = localInstanceFileModeOf(record);
    if (r.want) {
      ASSERT_TRUE(mode) << mode.error().Message();
      EXPECT_EQ(*mode, *r.want);
    } else {
      ASSERT_FALSE(mode);
      EXPECT_TRUE(Is(mode.error(), gamehost::ErrJournalCorrupt)) << mode.error().Message();
    }
  }
}

TEST_F(LocalInstancePermissionsTest, ReadsTheJournalOnlyWhileBound) {
  // A plain local object is enough here, since the call operator does not need shared ownership as
  // the callbacks do.
  localInstancePermissionLookup unbound;
  auto refused = unbound(ctx_, kInstance);
  ASSERT_FALSE(refused) << "no journal, no answer";

  auto lookup = bound();
  // Nothing is stored yet, so the read succeeds with no record and the mode is Default, unlike the
  // error of the unbound lookup above.
  auto none = (*lookup)(ctx_, kInstance);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, LocalInstanceFileMode::Default) << "an instance without a storage record";

  store(prepared(true));
  auto stored = lookup->Lookup()(ctx_, kInstance);
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(*stored, LocalInstanceFileMode::Unrestricted);

  // Even the same journal is refused while one is bound; Unbind has to come first.
  EXPECT_TRUE(lookup->Bind(journal())) << "a second journal never takes the first one's place";
  lookup->Unbind(journal());
  EXPECT_FALSE((*lookup)(ctx_, kInstance)) << "a closed journal is never read";
  EXPECT_FALSE(lookup->Bind(journal())) << "the next opening's journal binds once the last one is let go";
}

// The owner whose folders an instance's account may pass through: the
// storage record's user, none without a record, never a guess.
TEST_F(LocalInstancePermissionsTest, TheStorageOwnerIsTheRecordsUser) {
  EXPECT_FALSE(localInstancePermissionLookup().StorageOwner(ctx_, kInstance)) << "no journal, no answer";
  auto lookup = bound();
  auto none = lookup->OwnerLookup()(ctx_, kInstance);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, std::nullopt) << "an instance on the managed root";
  gamehost::InstanceStorageRecord record = prepared();
  store(record);
  auto owner = lookup->OwnerLookup()(ctx_, kInstance);
  ASSERT_TRUE(owner) << owner.error().Message();
  EXPECT_EQ(*owner, std::optional<std::uint32_t>(1000));
  // This owner resolves to no local uid, so the answer must be a corrupt journal and not an empty
  // owner. The sequence moves to 2 because the record replaces the one stored above.
  record.OwnerSID = "S-1-5-21-1-2-3-1001";
  record.Sequence = 2;
  store(record);
  auto corrupt = lookup->StorageOwner(ctx_, kInstance);
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(Is(corrupt.error(), gamehost::ErrJournalCorrupt)) << corrupt.error().Message();
}

// The real adapter, asking the bound lookup, writes each mode's access for
// the local users' group into the instance's folders.
TEST_F(LocalInstancePermissionsTest, TheAdapterGrantsTheModeOfTheRecord) {
  auto users = platform::LocalUsersGroup();
  if (!users) GTEST_SKIP() << "this machine has no local users' group";
  const std::string group = "group:" + std::to_string(*users) + ":";
  auto facl = [](const std::string& p) {
    return test::RunCommand("getfacl --omit-header --numeric --absolute-names " + p).second;
  };
  // Returns the three permission letters of the local users' group, or "none" without an entry.
  // With group 100 the search text is a newline and "group:100:"; skipping the newline and those
  // 10 characters in "group:100:r-x" leaves "r-x". The leading newline keeps "default:group:100:"
  // lines from matching.
  auto usersEntry = [&](const std::string& p) -> std::string {
    const std::string text = facl(p);
    const auto at = text.find("\n" + group);
    if (at == std::string::npos) return "none";
    return text.substr(at + 1 + group.size(), 3);
  };

  // Each row stores its record over the last one (a prepared record may be
  // replaced), so the rows run in order on one journal.
  struct row {
    const char* name;
    std::optional<bool> unrestricted;  // nullopt: no storage record; false: palworld with managed mods
    const char* rootUsers;
    const char* installUsers;
    const char* tempUsers;
  };
  // The row without a record has to run first: once a record is stored, the later rows can replace
  // it but do not remove it.
  const row rows[] = {
      {"no record", std::nullopt, "r-x", "rwx", "none"},
      {"unrestricted", true, "rwx", "rwx", "rwx"},
      {"managed mods", false, "r-x", "r-x", "none"},
  };
  auto lookup = bound();
  auto anchor = std::make_shared<gamehost::hostplatform::StorageRootAnchor>();
  // One adapter serves all rows, so a mode remembered from an earlier row would show up as a wrong
  // access list in the next.
  auto opened =
      gamehost::hostplatform::OpenLocalDesktopAdapter(
          {.LocalPermissions = lookup->Lookup(), .StorageRoot = anchor, .Clock = &SystemClockInstance()});
  // Advances only for rows that store a record, giving 1 for the unrestricted row and 2 for the
  // managed mods row.
  std::uint64_t sequence = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new folder per row, so that no access list left by the row before can satisfy the checks.
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The adapter holds this same anchor, so pointing it at the new folder takes a release first;
    // a bound anchor is not simply overwritten.
    anchor->Unbind();
    ASSERT_FALSE(anchor->Bind([path = dir.path().string()](const Context&, std::string_view) {
      return fs::Dir::Open(path);
    }));
    if (r.unrestricted) {
      gamehost::InstanceStorageRecord record = prepared(*r.unrestricted);
      record.Sequence = ++sequence;
      store(record);
    }
    // The identity is prepared again in each row because the end of the row removes its system
    // account.
    auto identity = opened.Adapter->PrepareIdentity(ctx_, kInstance);
    ASSERT_TRUE(identity) << identity.error().Message();
    const std::string root = dir.File("instances/one");
    gamehost::runtime::InstancePaths paths{root, root + "/install", root + "/config", root + "/save",
                                           root + "/log", root + "/tmp"};
    Error secured = opened.Adapter->SecureDirectories(ctx_, *identity, paths);
    ASSERT_FALSE(secured) << secured.Message();
    EXPECT_EQ(usersEntry(paths.Root), r.rootUsers) << facl(paths.Root);
    EXPECT_EQ(usersEntry(paths.Install), r.installUsers) << facl(paths.Install);
    // The configuration folder is expected to follow the install folder in each mode, hence the
    // shared column.
    EXPECT_EQ(usersEntry(paths.Config), r.installUsers) << facl(paths.Config);
    // Saves stay writable for the local users in all three modes, even where managed mods close
    // the install folder to writing.
    EXPECT_EQ(usersEntry(paths.Save), "rwx") << facl(paths.Save);
    EXPECT_EQ(usersEntry(paths.Temporary), r.tempUsers) << facl(paths.Temporary);
    (void)platform::RemoveSystemAccount(ctx_, identity->Name, platform::NoRecordedFolders);
  }
}

// The passages of an instance's account live in its storage record: kept
// as recorded (a folder already recorded is not recorded twice), nothing
// without a record, and emptied when forgotten, each passage left alone
// logged with its path and identity.
TEST_F(LocalInstancePermissionsTest, ThePassagesAreKeptInTheStorageRecordUntilForgotten) {
  // The capturing logger is given at Bind, since ForgetPassages takes its logger from the binding.
  auto logs = std::make_shared<test::LogCapture>();
  auto lookup = std::make_shared<localInstancePermissionLookup>();
  ASSERT_FALSE(lookup->Bind(journal(), log::Logger(logs)));
  auto passages = lookup->PassageRecord();
  // The three passages share device and uid and differ by inode, so it is the inode that tells
  // them apart here.
  const platform::GrantedPassage home{.Path = "/home/ann", .Device = 7, .Inode = 11, .UID = 60001,
                                      .MaskWidened = true};
  const platform::GrantedPassage games{.Path = "/home/ann/games", .Device = 7, .Inode = 12, .UID = 60001};
  const platform::GrantedPassage old{.Path = "/home/ann/old", .Device = 7, .Inode = 13, .UID = 60001};
  // Recording without a storage record reports success although nothing is kept; the caller learns
  // of it only by reading the list back.
  ASSERT_FALSE(passages.Record(ctx_, kInstance, {home}));
  EXPECT_TRUE(passages.Recorded(ctx_, kInstance).value().empty()) << "no record, nothing kept";

  gamehost::InstanceStorageRecord stored = prepared(true);
  store(stored);
  ASSERT_FALSE(passages.Record(ctx_, kInstance, {home, games}));
  // The second list overlaps the first: games is already known and is skipped, old is appended,
  // and the order of first recording stays.
  ASSERT_FALSE(passages.Record(ctx_, kInstance, {games, old}));
  using List = std::vector<platform::GrantedPassage>;
  EXPECT_EQ(passages.Recorded(ctx_, kInstance).value(), (List{home, games, old}));
  gamehost::InstanceStorageRecord kept = record();
  EXPECT_EQ(kept.Sequence, 3u) << "two writes; a passage recorded again writes nothing";
  // The list and the sequence are the two things the writes may change; with both set back, the
  // comparison covers all the other fields.
  kept.GrantedFolders.clear();
  kept.Sequence = stored.Sequence;
  EXPECT_EQ(kept, stored) << "the rest of the record as it was";

  // Only old is reported as left alone, yet the list must end up empty: home and games were taken
  // back, and old is given up.
  ASSERT_FALSE(passages.Forget(ctx_, kInstance, {old}));
  EXPECT_TRUE(passages.Recorded(ctx_, kInstance).value().empty());
  std::size_t named = 0;
  for (const test::CapturedRecord& r : logs->Records()) {
    // Adds one for each log attribute that carries the path of old, so a second warning for the
    // same passage would be noticed.
    for (const auto& [key, value] : r.attrs) named += key == "path" && value == old.Path;
  }
  EXPECT_EQ(named, 1u) << "the passage left alone is logged";

  lookup->Unbind(journal());
  // The callbacks still hold the lookup after Unbind, so the call is valid and returns an error.
  EXPECT_TRUE(passages.Record(ctx_, kInstance, {home})) << "a closed journal records nothing";
}

// The real adapter records the passage it gives the account through the
// desktop user's private folder in the instance's storage record before it
// writes it; without a record to keep it in, the start is refused and the
// folder is left as it was.
TEST_F(LocalInstancePermissionsTest, TheAdapterRecordsThePassagesBeforeItWritesThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "the instance's account is made as root";
  auto facl = [](const std::string& p) {
    return test::RunCommand("getfacl --omit-header --numeric --absolute-names " + p).second;
  };
  auto lookup = bound();
  gamehost::InstanceStorageRecord stored = prepared(true);
  store(stored);
  test::TempDir dir;
  // Open to others, so that this folder needs no passage and the single one expected below belongs
  // to the user's folder.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string user = dir.File("user");
  // With mode 0700 and another owner, the instance's account cannot pass through this folder
  // without an entry of its own.
  ASSERT_EQ(::mkdir(user.c_str(), 0700), 0);
  ASSERT_EQ(::chown(user.c_str(), 1000, 1000), 0) << "the record's owner is uid 1000";
  const std::string root = user + "/instances/one";
  gamehost::runtime::InstancePaths paths{root, root + "/install", root + "/config", root + "/save",
                                         root + "/log", root + "/tmp"};
  auto anchor = std::make_shared<gamehost::hostplatform::StorageRootAnchor>();
  ASSERT_FALSE(anchor->Bind([user](const Context&, std::string_view) { return fs::Dir::Open(user); }));
  // The access list before any adapter ran, against which the refused start is compared.
  const std::string before = facl(user);

  // Opened without LocalPassages: the adapter knows whose folder it is but has nowhere to record a
  // passage.
  auto unrecorded = gamehost::hostplatform::OpenLocalDesktopAdapter({.LocalPermissions = lookup->Lookup(),
                                                                     .LocalStorageOwners = lookup->OwnerLookup(),
                                                                     .StorageRoot = anchor,
                                                                     .Clock = &SystemClockInstance()});
  auto identity = unrecorded.Adapter->PrepareIdentity(ctx_, kInstance);
  ASSERT_TRUE(identity) << identity.error().Message();
  // An error is expected here, and the next line checks that the refusal came before the folder's
  // access list was touched.
  EXPECT_TRUE(unrecorded.Adapter->SecureDirectories(ctx_, *identity, paths)) << "no record of passages, no passage";
  EXPECT_EQ(facl(user), before);

  // Differs from the first adapter only by LocalPassages, so the success below is owed to the
  // record of passages.
  auto opened = gamehost::hostplatform::OpenLocalDesktopAdapter({.LocalPermissions = lookup->Lookup(),
                                                                 .LocalStorageOwners = lookup->OwnerLookup(),
                                                                 .LocalPassages = lookup->PassageRecord(),
                                                                 .StorageRoot = anchor,
                                                                 .Clock = &SystemClockInstance()});
  identity = opened.Adapter->PrepareIdentity(ctx_, kInstance);
  ASSERT_TRUE(identity) << identity.error().Message();
  Error secured = opened.Adapter->SecureDirectories(ctx_, *identity, paths);
  ASSERT_FALSE(secured) << secured.Message();
  // The uid is assigned when the account is made, so it is looked up before it can be compared
  // with the recorded one.
  auto account = platform::LookupSystemAccount(identity->Name);
  ASSERT_TRUE(account) << account.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(user.c_str(), &st), 0);
  // Read from the journal's record itself, not through the lookup under test.
  const std::vector<platform::GrantedPassage> recorded = record().GrantedFolders;
  ASSERT_EQ(recorded.size(), 1u) << "only the user's private folder needed a passage";
  // The list the folder was found with, which the take-back writes back.
  EXPECT_EQ(recorded[0], (platform::GrantedPassage{.Path = user, .Device = static_cast<std::uint64_t>(st.st_dev),
                                                   .Inode = static_cast<std::uint64_t>(st.st_ino),
                                                   .UID = account->UID, .MaskWidened = true,
                                                   .Before = "user::rwx,group::---,other::---"}));
  // Execute without read lets the account pass through the folder to its instance but not list
  // what else is in it.
  EXPECT_NE(facl(user).find("user:" + std::to_string(account->UID) + ":--x"), std::string::npos) << facl(user);
  (void)platform::RemoveSystemAccount(ctx_, identity->Name, platform::NoRecordedFolders);
}

}  // namespace
}  // namespace qb::desktop::service
