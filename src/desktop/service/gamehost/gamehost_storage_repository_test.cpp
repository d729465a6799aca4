/*
 * Checks the folder helpers on real temporary directories and the backup repository requests
 * against a bound host runtime. The folder tests call the helpers directly, building the files,
 * links and modes each case needs. The request test builds envelopes by hand and sends them to the
 * handlers in sequence: an authorization, its repeat, a conflicting reuse of its ID, a revocation
 * and its repeat, then a read by another user. Those steps share one journal and one state actor,
 * so each expected revision depends on the calls before it.
 */
#include "desktop/service/gamehost/gamehost_storage_repository.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/wire/wire.h"
#include "desktop/ipc/messages_storage.h"
#include "desktop/service/gamehost/gamehost_desktop_test_util.h"
#include "desktop/service/gamehost/gamehost_runtime_test_util.h"
#include "gamehost/nodestate/command/errors.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;

TEST(RepositoryFolder, OnlyTheExecutorsEmptyFoldersCountAsNoBackupData) {
  struct Case {
    std::string name;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    bool busy;
  };
  // Name, type and content each decide a row: "backups" passes as an empty directory, but is busy
  // as a file or with "inst-a" inside. The "zzz" row has four entries, so a read that stopped
  // after the three permitted names could miss the one that matters.
  for (const Case& c : std::vector<Case>{
           {"empty", {}, {}, false},
           {"the three empty data folders", {"backups", "quarantine", ".staging"}, {}, false},
           {"a backups folder that holds something", {"backups/inst-a", ".staging"}, {}, true},
           {"an empty staging folder beside empty data folders", {"backups", ".staging"}, {}, false},
           {"one file", {}, {"note.txt"}, true},
           {"a file named like a data folder", {}, {"backups"}, true},
           {"a leftover archive in staging", {".staging"}, {".staging/op.zip.partial"}, true},
           {"another folder", {"saves"}, {}, true},
           {"a fourth entry after the three data folders", {"backups", "quarantine", ".staging", "zzz"}, {}, true},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // Creates parents too, so "backups/inst-a" also makes "backups". Directories come before files
    // because an ofstream creates no parent: without ".staging" in place, the partial archive
    // would silently not be written and its row would test an empty folder.
    for (const auto& d : c.dirs) stdfs::create_directories(dir.path() / d);
    for (const auto& f : c.files) std::ofstream(dir.path() / f) << "x";
    Error err = emptyRepositoryDirectory(dir.path().string());
    if (c.busy) {
      EXPECT_EQ(err, gamehost::ErrRepositoryBusy);
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
  test::TempDir dir;
  stdfs::create_directory_symlink(dir.path(), dir.path() / "backups");
  EXPECT_EQ(emptyRepositoryDirectory(dir.path().string()), gamehost::ErrRepositoryBusy) << "a link is not a folder";
  // An Error is true when it is set, so this expects a failure, where the clean rows above expect
  // an unset one.
  EXPECT_TRUE(emptyRepositoryDirectory((dir.path() / "missing").string())) << "a missing folder is an error";
}

TEST(RepositoryFolder, EntriesAreReadUpToTheLimit) {
  test::TempDir dir;
  // Ten files and the directory "d" make eleven entries: a limit of 3 must cut the list, while a
  // limit of 100 must return all eleven.
  for (int i = 0; i < 10; ++i) std::ofstream(dir.path() / ("f" + std::to_string(i))) << "x";
  stdfs::create_directory(dir.path() / "d");
  auto some = boundedRepositoryEntries(dir.path().string(), 3);
  ASSERT_TRUE(some) << some.error().Message();
  EXPECT_EQ(some->size(), 3u);
  auto all = boundedRepositoryEntries(dir.path().string(), 100);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 11u);
  EXPECT_EQ(std::count_if(all->begin(), all->end(), [](const fs::DirEntry& e) { return e.type == fs::FileType::Directory; }),
            1);
  // The link leads to "d", an empty and readable directory. Following it would succeed with no
  // entries, so a failure here can only come from refusing the link.
  stdfs::create_directory_symlink(dir.path() / "d", dir.path() / "link");
  EXPECT_FALSE(boundedRepositoryEntries((dir.path() / "link").string(), 1)) << "the folder itself is no link";
  // The user who owns the folder above can put a link there: the folder is
  // never reached through it, so what answers is never another tree.
  stdfs::create_directories(dir.path() / "elsewhere" / "repo");
  // Gives the linked tree an entry to find: had the link been followed, the read would return this
  // file instead of failing.
  std::ofstream(dir.path() / "elsewhere" / "repo" / "someone-else") << "x";
  stdfs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "home");
  EXPECT_FALSE(boundedRepositoryEntries((dir.path() / "home" / "repo").string(), 1))
      << "a link on the way to the folder is not followed";
}

TEST(RepositoryFolder, TheDisplayPathIsTheLastElementCutTo150Characters) {
  EXPECT_EQ(repositoryDisplayPath("/srv/backups/QuillBrook"), "\u2026/QuillBrook");
  EXPECT_EQ(repositoryDisplayPath("/srv/backups/"), "\u2026/backups");
  EXPECT_EQ(repositoryDisplayPath("/" + std::string(200, 'a')), "\u2026/" + std::string(150, 'a'));
  // Counted in characters, never cut inside one.
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so 160 of them are 320 bytes and the
  // expected 150 are 300. A cut at 150 bytes would leave only 75.
  for (int i = 0; i < 160; ++i) wide += "\u00e9";
  std::string kept;
  for (int i = 0; i < 150; ++i) kept += "\u00e9";
  EXPECT_EQ(repositoryDisplayPath("/x/" + wide), "\u2026/" + kept);
}

TEST(RepositoryFolder, TheOwnerMatchesOnlyARestrictedLinkFreeFolderOfTheCaller) {
  gamehost::backup::RepositoryIdentity seen{.OwnerIdentity = "S-1-22-1-1000", .ACLRestricted = true, .LinkFree = true};
  // The SID differs from the recorded owner only in the case of its first letter, which must not
  // matter; the next check changes the last digit, which must.
  EXPECT_TRUE(repositoryOwnerMatches(seen, "s-1-22-1-1000"));
  EXPECT_FALSE(repositoryOwnerMatches(seen, "S-1-22-1-1001"));
  seen.ACLRestricted = false;
  EXPECT_FALSE(repositoryOwnerMatches(seen, "S-1-22-1-1000"));
  // Restored before the link flag is cleared, so each refusal has exactly one cause.
  seen.ACLRestricted = true;
  seen.LinkFree = false;
  EXPECT_FALSE(repositoryOwnerMatches(seen, "S-1-22-1-1000"));
}

// The handler's own idempotency, below the session's replay: the same
// operation ID with the same request repeats its answer, with another
// request it is stale; only the latest change replays.
TEST(BackupRepositoryRequests, RepeatsAndConflictsAreDecidedByTheRequestDigest) {
  if (::geteuid() != 0) GTEST_SKIP() << "the folder is given to the desktop user as root";
  bindingFixture f;
  ASSERT_TRUE(f.bind(f.bundle()));
  std::shared_ptr<StateActor> state = NewStateActor(f.clock);
  ASSERT_FALSE(state->SetForegroundSID(Background(), std::string(kDesktopTestSID)));
  state->ControlConnectionStateChanged(kProfile, "RECONNECTING");
  testOwnerIdentities identities(DeviceIdentity{.ProfileID = std::string(kProfile), .AccountID = std::string(kAccount)});
  // The desktop user's folders lie below one it may pass, as a home does.
  ASSERT_EQ(::chmod(f.dir.path().c_str(), 0755), 0);
  // Makes a folder that can pass the caller checks: owned by uid 1000 and closed to group and
  // others. The mode is set explicitly because the one from creation depends on the process umask.
  auto folder = [&](const std::string& name) {
    const std::string path = (f.dir.path() / name).string();
    stdfs::create_directory(path);
    EXPECT_EQ(::chown(path.c_str(), 1000, 1000), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
    return path;
  };
  auto envelope = [](ipc::Operation op, encoding::Bytes payload, std::uint8_t id) {
    ipc::Envelope e;
    e.ProtocolMajor = 1;
    e.ProtocolMinor = 20;
    e.Operation = op;
    // The ID is one byte repeated sixteen times, so two calls given the same number carry the same
    // operation ID.
    e.ClientOperationID = encoding::Bytes(16, id);
    e.Payload = std::move(payload);
    return e;
  };
  // Only the path varies between calls. The same path therefore gives byte-identical payloads and
  // the same digest, and another path changes both.
  auto authorize = [&](const std::string& path, std::uint8_t id) {
    encoding::Bytes p;
    wire::AppendStringField(p, 1, std::string(64, 'a'));
    wire::AppendStringField(p, 2, kAccount);
    wire::AppendStringField(p, 3, kHost);
    wire::AppendStringField(p, 4, path);
    return authorizeBackupRepository(Background(), f.runtime(), *state, identities, std::string(kDesktopTestSID),
                                     envelope(ipc::OperationAuthorizeBackupRepository, p, id));
  };
  auto revoke = [&](std::uint64_t revision, std::uint8_t id) {
    encoding::Bytes p;
    wire::AppendStringField(p, 1, kHost);
    wire::AppendVarintField(p, 2, revision);
    wire::AppendVarintField(p, 3, 1);
    return revokeBackupRepository(Background(), f.runtime(), *state, identities, std::string(kDesktopTestSID),
                                  envelope(ipc::OperationRevokeBackupRepository, p, id));
  };
  // Falls back to a placeholder, so an unexpected success shows up as a failed comparison and not
  // as a null dereference.
  auto codeOf = [](const ipc::Envelope& e) { return e.Error ? e.Error->Code : std::string("(none)"); };

  const std::string repo = folder("repo");
  ipc::Envelope first = authorize(repo, 0x22);
  ASSERT_EQ(first.Status, ipc::StatusOK) << codeOf(first);
  EXPECT_EQ(ipc::UnmarshalRepositoryAuthorization(first.Payload)->Revision, 1u);
  ipc::Envelope again = authorize(repo, 0x22);
  ASSERT_EQ(again.Status, ipc::StatusOK) << codeOf(again);
  // The whole answer is compared, revision included: a repeat that authorized again could not pass
  // by merely returning OK.
  EXPECT_EQ(*ipc::UnmarshalRepositoryAuthorization(again.Payload), *ipc::UnmarshalRepositoryAuthorization(first.Payload));
  // The second folder is prepared just like the first, so the refusal comes from reusing ID 0x22
  // with a different payload and not from the folder.
  EXPECT_EQ(codeOf(authorize(folder("other"), 0x22)), "REPOSITORY_STALE");

  ipc::Envelope revoked = revoke(1, 0x24);
  ASSERT_EQ(revoked.Status, ipc::StatusOK) << codeOf(revoked);
  // Still names revision 1, although the first revocation has already moved the selection past it;
  // it succeeds as a repeat of the same operation.
  EXPECT_EQ(revoke(1, 0x24).Status, ipc::StatusOK) << "the latest change replays";
  // Authorizing gave revision 1 and revoking gave 2. Neither repeat nor the stale request may have
  // added another.
  EXPECT_EQ(gamehost::DesktopRepository(f.runtime().Journal(), Background())->Revision, 2u);

  // Another user at the console is not the owner, whatever the request.
  encoding::Bytes read;
  wire::AppendStringField(read, 1, kHost);
  ipc::Envelope stranger = getBackupRepository(Background(), f.runtime(), *state, identities, "S-1-22-1-1001",
                                               envelope(ipc::OperationGetBackupRepository, read, 1));
  EXPECT_EQ(codeOf(stranger), "REPOSITORY_NOT_AUTHORIZED");
}

}  // namespace
}  // namespace qb::desktop::service
