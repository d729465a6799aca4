#include "gamehost/nodestate/node/directory_layout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "platform/protected_folder.h"
#include "support/link_race.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

namespace stdfs = std::filesystem;

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::canonical(dir_.path()).string() + "/root";
    platform_ = *newLocalDirectoryPlatform(root_);
    layout_ = *OpenDirectoryLayout(ctx_, {"local-default", 1}, platform_);
  }

  Context ctx_ = Background();
  test::TempDir dir_;
  std::string root_;
  std::shared_ptr<DirectoryPlatform> platform_;
  DirectoryLayout layout_;
};

// A platform that hands out any root it is told, to test the layout's own
// lexical checks.
class FixedPlatform final : public DirectoryPlatform {
 public:
  explicit FixedPlatform(CanonicalRoot root) : root_(std::move(root)) {}
  Result<CanonicalRoot> CanonicalizeStorageRoot(const Context&, const StorageRootCandidate&) override { return root_; }
  Error VerifyContained(const Context&, const CanonicalRoot&, const std::string&) override { return {}; }

 private:
  CanonicalRoot root_;
};

TEST_F(LayoutTest, FolderTree) {
  EXPECT_TRUE(stdfs::is_directory(root_));
  EXPECT_EQ(stdfs::status(root_).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  EXPECT_EQ(*layout_.JournalLocation(ctx_), root_ + "/state/gamehost.db");
  InstanceDirectories d = *layout_.Instance(ctx_, "inst-1");
  EXPECT_EQ(d, (InstanceDirectories{root_ + "/instances/inst-1", root_ + "/instances/inst-1/install",
                                    root_ + "/instances/inst-1/config", root_ + "/instances/inst-1/save",
                                    root_ + "/instances/inst-1/log", root_ + "/instances/inst-1/tmp"}));
  EXPECT_FALSE(stdfs::exists(d.Root)) << "instance folders are named, not created";
  EXPECT_EQ(*layout_.Backup(ctx_, "inst-1"), root_ + "/backups/inst-1");
  EXPECT_EQ(*layout_.Staging(ctx_, "job-1"), root_ + "/staging/job-1");

  std::string pkg(64, 'a');
  ToolPackagePaths p = *layout_.ToolPackageCache(ctx_, pkg);
  EXPECT_EQ(p.Payload, root_ + "/tools/packages/" + pkg + "/payload");
  EXPECT_EQ(p.Unpack, root_ + "/tools/packages/" + pkg + "/unpack");
  EXPECT_TRUE(stdfs::is_directory(root_ + "/tools/packages/" + pkg));
  EXPECT_FALSE(stdfs::exists(p.Payload));
  EXPECT_EQ(*layout_.ToolWorkspace(ctx_, "steamcmd"), root_ + "/tools/workspace/steamcmd");
  EXPECT_TRUE(stdfs::is_directory(root_ + "/tools/workspace/steamcmd"));
  EXPECT_EQ(stdfs::status(root_ + "/tools/workspace").permissions() & stdfs::perms::all, stdfs::perms::owner_all);

  DirectoryLayout direct = layout_.WithDirectInstance(true);
  EXPECT_EQ(direct.Instance(ctx_, "a")->Root, root_ + "/instance");
  EXPECT_EQ(direct.Instance(ctx_, "b")->Config, root_ + "/instance/config");
  EXPECT_TRUE(Is(direct.Instance(ctx_, "con").error(), ErrInvalidCommand)) << "the ID is still checked";

  auto [path, identity] = layout_.RootIdentity();
  EXPECT_EQ(path, root_);
  EXPECT_FALSE(identity.empty());
  EXPECT_EQ(DirectoryLayout().RootIdentity(), (std::pair<std::string, std::string>{}));
}

TEST_F(LayoutTest, Identifiers) {
  for (std::string_view id : {"con", "Con.save", "LPT1", "com9.x", "nul", "AUX.txt.bak"}) {
    Error err = validateManagedPathIdentifier("instance ID", id);
    EXPECT_EQ(err ? err.Message() : "", "game host command is invalid: instance ID is reserved by a supported platform")
        << id;
  }
  for (std::string_view id : {"COM0", "LPT10", "console", "a.b", "a-b_c.d1"}) {
    EXPECT_FALSE(validateManagedPathIdentifier("instance ID", id)) << id;
  }
  for (std::string_view id : {"a..b", "a.", "a:b"}) {
    Error err = validateManagedPathIdentifier("instance ID", id);
    EXPECT_EQ(err ? err.Message() : "",
              "game host command is invalid: instance ID is not a portable managed path identifier")
        << id;
  }
  Error err = validateManagedPathIdentifier("job ID", ".a");
  EXPECT_EQ(err.Message(), "game host command is invalid: job ID is not a stable opaque identifier");

  std::string upper(64, 'a');
  upper[10] = 'A';
  EXPECT_EQ(layout_.ToolPackageCache(ctx_, upper).error().Message(),
            "game host command is invalid: package id is not a content address");
  EXPECT_TRUE(Is(layout_.ToolPackageCache(ctx_, std::string(63, 'a')).error(), ErrInvalidCommand));
  EXPECT_FALSE(stdfs::exists(root_ + "/tools")) << "refused before anything is created";
}

TEST_F(LayoutTest, UnsafeRoots) {
  std::string id = "id";
  for (CanonicalRoot r : {CanonicalRoot{"/", id}, CanonicalRoot{"games/x", id}, CanonicalRoot{"/games/../x", id},
                          CanonicalRoot{"/games/x/", id}, CanonicalRoot{"/games/x", std::string(257, 'i')},
                          CanonicalRoot{"/games/x", ""}}) {
    SCOPED_TRACE(r.Path);
    EXPECT_EQ(validateCanonicalRoot(r), ErrUnsafeStorageRoot);
    Result<DirectoryLayout> l = OpenDirectoryLayout(ctx_, {"local-default", 1}, std::make_shared<FixedPlatform>(r));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), ErrUnsafeStorageRoot);
  }
  EXPECT_FALSE(validateCanonicalRoot({"/games/x", std::string(256, 'i')}));

  DirectoryLayout none;
  EXPECT_EQ(none.Instance(ctx_, "a").error(), ErrUnsafeStorageRoot);
  EXPECT_EQ(none.JournalLocation(ctx_).error(), ErrUnsafeStorageRoot);
  EXPECT_EQ(none.Tools(ctx_).error(), ErrUnsafeStorageRoot);
  EXPECT_TRUE(Is(none.OpenInstanceRoot(ctx_, "a").error(), ErrUnsafeStorageRoot));
  // A platform that holds no handle of its root gives none of an instance.
  auto unheld = OpenDirectoryLayout(ctx_, {"local-default", 1},
                                    std::make_shared<FixedPlatform>(CanonicalRoot{root_, "id"}));
  ASSERT_TRUE(unheld) << unheld.error().Message();
  EXPECT_TRUE(Is(unheld->OpenInstanceRoot(ctx_, "a").error(), ErrUnsafeStorageRoot));

  EXPECT_EQ(OpenDirectoryLayout(ctx_, {"local-default", 1}, nullptr).error().Message(),
            "game host directory layout requires a platform verifier");
  EXPECT_EQ(OpenDirectoryLayout(ctx_, {"local-default", 0}, platform_).error().Message(),
            "game host command is invalid: storage root candidate revision must be positive");
  EXPECT_EQ(OpenDirectoryLayout(ctx_, {"", 1}, platform_).error().Message(),
            "game host command is invalid: storage root candidate ID is not a stable opaque identifier");
  Result<DirectoryLayout> other = OpenDirectoryLayout(ctx_, {"other", 1}, platform_);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().Message().starts_with("canonicalize game host storage root: "));
  EXPECT_TRUE(Is(other.error(), ErrUnsafeStorageRoot));

  EXPECT_FALSE(newLocalDirectoryPlatform("relative/root"));
  stdfs::create_directory_symlink(root_, dir_.File("alias"));
  EXPECT_FALSE(newLocalDirectoryPlatform(stdfs::canonical(dir_.path()).string() + "/alias"))
      << "a root reached through a link is not its own canonical path";
}

TEST_F(LayoutTest, PathsAndLinks) {
  EXPECT_EQ(layout_.VerifyManagedPath(ctx_, root_ + "/../other"), ErrPathEscape);
  EXPECT_EQ(layout_.VerifyManagedPath(ctx_, "relative"), ErrPathEscape);
  EXPECT_EQ(layout_.VerifyManagedPath(ctx_, root_ + "x/a"), ErrPathEscape) << "a sibling sharing the prefix";
  EXPECT_FALSE(layout_.VerifyManagedPath(ctx_, root_ + "/..data/x")) << "a name that merely begins with two dots";
  EXPECT_FALSE(layout_.VerifyManagedPath(ctx_, root_));
  EXPECT_FALSE(layout_.VerifyManagedPath(ctx_, root_ + "/instances/a/save/deep/missing"));

  // A link below the root, pointing out of it, is refused for every path
  // that passes through it, and for the link itself.
  stdfs::create_directories(dir_.File("outside"));
  stdfs::create_directories(root_ + "/instances");
  stdfs::create_directory_symlink(dir_.File("outside"), root_ + "/instances/evil");
  for (std::string p : {root_ + "/instances/evil", root_ + "/instances/evil/config", root_ + "/instances/evil/x/y"}) {
    Error err = layout_.VerifyManagedPath(ctx_, p);
    EXPECT_TRUE(Is(err, ErrUnsafeStorageRoot)) << p;
    EXPECT_FALSE(Is(err, ErrPathEscape)) << "the platform's reason is text only";
  }
  Result<InstanceDirectories> d = layout_.Instance(ctx_, "evil");
  ASSERT_FALSE(d);
  EXPECT_TRUE(Is(d.error(), ErrUnsafeStorageRoot));

  // A link standing in for a folder the layout would create.
  stdfs::create_directory_symlink(dir_.File("outside"), root_ + "/tools");
  EXPECT_TRUE(Is(layout_.ToolWorkspace(ctx_, "steamcmd").error(), ErrUnsafeStorageRoot));
  EXPECT_FALSE(stdfs::exists(dir_.File("outside") + "/workspace"));

  // The root itself swapped for another folder after the layout was opened.
  stdfs::rename(root_, dir_.File("moved"));
  stdfs::create_directories(root_);
  EXPECT_TRUE(Is(layout_.VerifyManagedPath(ctx_, root_ + "/state"), ErrUnsafeStorageRoot));
}

TEST_F(LayoutTest, MakeManagedDirectory) {
  auto made = layout_.MakeManagedDirectory(ctx_, root_ + "/state/modmanager/staging/a", 0700);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(made->created);
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/state/modmanager/staging/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto info = made->dir.Info();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->id.ino, static_cast<std::uint64_t>(st.st_ino)) << "the handle is the folder made";
  auto again = layout_.MakeManagedDirectory(ctx_, root_ + "/state/modmanager/staging/a", 0700);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->created);

  // A link on the way is refused, and nothing is made where it points.
  stdfs::create_directories(dir_.File("outside"));
  stdfs::create_directory_symlink(dir_.File("outside"), root_ + "/state/linked");
  auto linked = layout_.MakeManagedDirectory(ctx_, root_ + "/state/linked/staging", 0700);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(Is(linked.error(), ErrUnsafeStorageRoot)) << linked.error().Message();
  EXPECT_TRUE(stdfs::is_empty(dir_.File("outside")));
  EXPECT_EQ(layout_.MakeManagedDirectory(ctx_, root_ + "/../x", 0700).error(), ErrPathEscape);
}

TEST_F(LayoutTest, MoveManagedPath) {
  stdfs::create_directories(root_ + "/staging/job-1/data");
  stdfs::create_directories(root_ + "/instances/a");
  EXPECT_FALSE(layout_.MoveManagedPath(ctx_, root_ + "/staging/job-1/data", root_ + "/instances/a/install"));
  EXPECT_TRUE(stdfs::is_directory(root_ + "/instances/a/install"));
  EXPECT_FALSE(stdfs::exists(root_ + "/staging/job-1/data"));

  stdfs::create_directories(root_ + "/staging/job-2");
  EXPECT_TRUE(layout_.MoveManagedPath(ctx_, root_ + "/staging/job-2", root_ + "/instances/a/install"));
  EXPECT_TRUE(stdfs::exists(root_ + "/staging/job-2")) << "an existing target leaves the source in place";
  EXPECT_EQ(layout_.MoveManagedPath(ctx_, root_ + "/staging/job-2", root_ + "/../x"), ErrPathEscape);
}

// The storage root may lie in a folder a user owns, who can exchange it with
// a link to another tree of the same shape at any moment: a move and the
// tool folders' creation work beneath the platform's held root, so the
// other tree is never touched, and what succeeded is in the root.
TEST_F(LayoutTest, MovesAndToolFoldersNeverFollowTheRootSwappedForALink) {
  constexpr int kMoves = 150;
  const std::string victim = dir_.File("victim");
  for (const std::string& tree : {root_, victim}) {
    for (int i = 0; i < kMoves; ++i) stdfs::create_directories(tree + "/staging/job-" + std::to_string(i) + "/data");
    stdfs::create_directories(tree + "/instances/a");
    stdfs::create_directories(tree + "/tools/workspace");
    stdfs::create_directories(tree + "/tools/packages");
  }
  const test::TreeState before = test::SnapshotTree(victim);
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir_.path().c_str(), 60001, 60001), 0);
  auto racer = test::LinkRacer::Start({.folder = root_, .decoy = victim, .max_swaps = 3000, .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  std::vector<int> moved;
  std::vector<std::string> made;
  for (int i = 0; i < kMoves; ++i) {
    const std::string n = std::to_string(i);
    if (!layout_.MoveManagedPath(ctx_, root_ + "/staging/job-" + n + "/data", root_ + "/instances/a/install-" + n)) {
      moved.push_back(i);
    }
    if (layout_.ToolWorkspace(ctx_, "tool-" + n)) made.push_back("tools/workspace/tool-" + n);
    if (layout_.ToolPackageCache(ctx_, std::string(64, "0123456789"[i % 10]))) {
      made.push_back("tools/packages/" + std::string(64, "0123456789"[i % 10]));
    }
  }
  const size_t swaps = racer->Stop();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "") << "after " << swaps << " exchanges";
  for (int i : moved) {
    const std::string n = std::to_string(i);
    EXPECT_TRUE(stdfs::is_directory(root_ + "/instances/a/install-" + n)) << "move " << n << " answered success";
    EXPECT_FALSE(stdfs::exists(root_ + "/staging/job-" + n + "/data"));
  }
  for (const std::string& rel : made) EXPECT_TRUE(stdfs::is_directory(root_ + "/" + rel)) << rel;
}

TEST_F(LayoutTest, InstanceResolver) {
  auto other = std::make_shared<DirectoryLayout>(layout_.WithDirectInstance(true));
  int calls = 0;
  DirectoryLayout bound = layout_.WithInstanceResolver(
      [&](const Context&, std::string_view id) -> Result<std::shared_ptr<const DirectoryLayout>> {
        ++calls;
        if (id == "own") return std::shared_ptr<const DirectoryLayout>(other);
        if (id == "broken") return Fail(Error::New("instance storage is offline"));
        return std::shared_ptr<const DirectoryLayout>();
      });
  EXPECT_EQ(bound.Instance(ctx_, "own")->Root, root_ + "/instance");
  EXPECT_EQ(bound.Instance(ctx_, "shared")->Root, root_ + "/instances/shared") << "no layout: this one, unbound";
  Result<InstanceDirectories> broken = bound.Instance(ctx_, "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "instance storage is offline");
  EXPECT_EQ(calls, 3);

  DirectoryLayout cleanup = layout_.WithCleanupRoot(root_ + "/staging/c-1", root_ + "/instances/x");
  EXPECT_EQ(cleanup.Instance(ctx_, "x")->Save, root_ + "/staging/c-1/save");
}

// The folders that lead to an instance's files are the service's, changed
// by no other account: an instance root, or the folder of instances above
// it, that another account owns or may write in (group write, a named or a
// default entry with write, a mask holding one back, or the state the
// refusal's former remedy, a chown alone, left of a put-back tree) is
// refused, naming the folder and the one command that closes it; that
// command, run as the refusal gives it, leaves a folder that opens. The game
// account's files and passages inside the service's folders are no reason
// to refuse, nor the local users' group on the root of an instance whose
// files are theirs. The judgement every road of an instance asks sees the
// same, and the folders handed to the game too: the service's own, written
// in by the game's account and the local users alone.
TEST_F(LayoutTest, AnInstanceTreeAnotherAccountMayChangeIsRefusedUntilItsRemedy) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another account need root";
  constexpr uid_t kOther = 60004;
  constexpr uid_t kGame = 60005;  // stands for the instance's game account
  constexpr gid_t kUsers = 60006;  // stands for the local users' group
  struct row {
    const char* what;
    const char* folder;  // below the storage root
    std::string change;  // shell command on {f}, the folder's path
    bool opened;
    bool users = false;  // the instance's files are the local users'
  };
  const std::string other = std::to_string(kOther);
  const row rows[] = {
      {"the service's own tree, a save of the game account in it", "instances/inst-1", "true", true},
      {"the game account's passage", "instances", "setfacl -m u:" + std::to_string(kGame) + ":--x {f}", true},
      {"an instance root of another account", "instances/inst-1", "chown " + other + ":" + other + " {f}", false},
      {"the folder of instances of another account", "instances", "chown " + other + " {f}", false},
      {"group write on the instance root", "instances/inst-1", "chgrp " + other + " {f} && chmod 0770 {f}", false},
      {"group write on the folder of instances", "instances", "chgrp " + other + " {f} && chmod 0775 {f}", false},
      {"every account's write on the folder of instances", "instances", "chmod 0777 {f}", false},
      {"a named write entry on the instance root", "instances/inst-1", "setfacl -m u:" + other + ":rwx {f}", false},
      {"a named group write entry on the folder of instances", "instances", "setfacl -m g:" + other + ":rwx {f}",
       false},
      {"a named write entry the mask holds back", "instances", "setfacl -m u:" + other + ":rwx,m::r-x {f}", false},
      {"a default write entry on the instance root", "instances/inst-1", "setfacl -m d:u:" + other + ":rwx {f}",
       false},
      {"a default write entry on the folder of instances", "instances", "setfacl -m d:g:" + other + ":rwx {f}", false},
      {"what a chown alone leaves of a put-back instance root", "instances/inst-1",
       "chown 60002:60002 {f} && setfacl -m u:" + other + ":rwx {f} && chmod 0770 {f} && chown 0 {f}", false},
      {"the local users' write on the root of an instance whose files are theirs", "instances/inst-1",
       "setfacl -m g:" + std::to_string(kUsers) + ":rwx,d:g:" + std::to_string(kUsers) + ":rwx {f}", true, true},
      {"the local users' write on the folder above it", "instances",
       "setfacl -m g:" + std::to_string(kUsers) + ":rwx {f}", false, true},
      // The folders the instance hands to its game: the game's account and
      // the local users write there by the service's own entries, nobody
      // else.
      {"the game's and the local users' write on its save, as the service grants them", "instances/inst-1/save",
       "setfacl -m u:" + std::to_string(kGame) + ":rwx,g:" + std::to_string(kUsers) + ":rwx,d:u:" +
           std::to_string(kGame) + ":rwx,d:g:" + std::to_string(kUsers) + ":rwx {f}",
       true},
      {"a save folder of another account", "instances/inst-1/save", "chown " + other + ":" + other + " {f}", false},
      {"another account's write on the log folder", "instances/inst-1/log",
       "mkdir {f} && setfacl -m u:" + other + ":rwx {f}",
       false},
      {"write handed down to another account in the install folder", "instances/inst-1/install",
       "mkdir {f} && setfacl -m d:u:" + other + ":rwx {f}", false},
  };
  auto run = [](const std::string& command) { return std::system(command.c_str()); };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    stdfs::remove_all(root_ + "/instances");
    const InstanceDirectories d = *layout_.Instance(ctx_, "inst-1");
    stdfs::create_directories(d.Save);
    const std::string save = d.Save + "/world.sav";
    std::ofstream(save) << "world";
    ASSERT_EQ(::chown(save.c_str(), kGame, kGame), 0);
    ASSERT_EQ(::chmod((root_ + "/instances").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(d.Root.c_str(), 0755), 0);
    const std::string folder = root_ + "/" + r.folder;
    std::string change = r.change;
    for (std::size_t at; (at = change.find("{f}")) != std::string::npos;) change.replace(at, 3, "'" + folder + "'");
    ASSERT_EQ(run(change), 0) << change;
    const DirectoryLayout layout = layout_.WithInstanceRootOpenTo(r.users ? std::optional<std::uint32_t>(kUsers)
                                                                          : std::nullopt);

    // The roads' judgement sees what the opening of the root sees, and the
    // folders below it too.
    const Error judged = layout.JudgeInstanceFolders(ctx_, "inst-1", kGame, kUsers);
    auto opened = layout.OpenInstanceRoot(ctx_, "inst-1");
    const bool below_root = std::string_view(r.folder).starts_with("instances/inst-1/");
    EXPECT_EQ(static_cast<bool>(opened), r.opened || below_root) << (opened ? "" : opened.error().Message());
    // Bound to the accounts the service lets write in the handed folders,
    // the layout judges them at every open of the root, and through a
    // resolver too: whatever road opens the root asks the judgement.
    const DirectoryLayout bound = layout.WithHandedFolderJudgement(
        [=](const Context&, std::string_view) -> Result<HandedFolderAccounts> {
          return HandedFolderAccounts{kGame, kUsers};
        });
    const DirectoryLayout resolving =
        layout_.WithHandedFolderJudgement([=](const Context&, std::string_view) -> Result<HandedFolderAccounts> {
          return HandedFolderAccounts{kGame, kUsers};
        }).WithInstanceResolver([&layout](const Context&, std::string_view)
                                    -> Result<std::shared_ptr<const DirectoryLayout>> {
          return std::make_shared<const DirectoryLayout>(layout);
        });
    for (const DirectoryLayout* judging : {&bound, &resolving}) {
      auto held = judging->OpenInstanceRoot(ctx_, "inst-1");
      const Error asked = judging->JudgeInstanceFolders(ctx_, "inst-1");
      EXPECT_EQ(static_cast<bool>(held), r.opened) << (held ? "" : held.error().Message());
      EXPECT_EQ(static_cast<bool>(asked), !r.opened) << asked.Message();
      if (r.opened) continue;
      EXPECT_EQ(asked.Message(), judged.Message());
      ASSERT_FALSE(held);
      EXPECT_EQ(held.error().Message(), judged.Message());
      const runtime::Failure* failure = As<runtime::Failure>(held.error());
      ASSERT_NE(failure, nullptr) << held.error().Message();
      EXPECT_EQ(failure->Code, "UNSAFE_MANAGED_PATH");
    }
    if (r.opened) {
      EXPECT_FALSE(judged) << judged.Message();
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_TRUE(opened->OpenDir(fs::RelPath::MustParse("save")));
      continue;
    }
    ASSERT_TRUE(judged);
    const std::string message = judged.Message();
    EXPECT_TRUE(Is(judged, ErrUnsafeStorageRoot)) << message;
    EXPECT_TRUE(Is(judged, platform::ErrNotOwnFolder)) << message;
    if (!below_root) EXPECT_EQ(opened.error().Message(), message);
    const std::string remedy =
        "chown 0:0 -- '" + folder + "' && setfacl -b -- '" + folder + "' && chmod go-w -- '" + folder + "'";
    ASSERT_NE(message.find("the instance folder " + folder + " ("), std::string::npos) << message;
    ASSERT_NE(message.find("make it the service's own (" + remedy + ")"), std::string::npos) << message;
    ASSERT_EQ(run(remedy), 0);
    EXPECT_FALSE(layout.JudgeInstanceFolders(ctx_, "inst-1", kGame, kUsers));
    auto mended = layout.OpenInstanceRoot(ctx_, "inst-1");
    ASSERT_TRUE(mended) << mended.error().Message();
    EXPECT_TRUE(mended->OpenDir(fs::RelPath::MustParse("save")));
  }
  // An instance whose folders are not made yet has nothing to judge.
  stdfs::remove_all(root_ + "/instances");
  EXPECT_FALSE(layout_.JudgeInstanceFolders(ctx_, "inst-1", kGame, kUsers));
}

}  // namespace
}  // namespace qb::gamehost
