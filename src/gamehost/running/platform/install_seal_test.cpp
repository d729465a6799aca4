// The sealing of a fresh local install on real folders: the tool account
// writes a download, the seal takes it back and gives the instance and the
// local users the install's access, and the activation's short road finds
// that form again. Access is read back with getfacl and tried as the
// accounts themselves with setpriv.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/fs/fs.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/platform/adapter_internal.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "platform/resource_group.h"
#include "platform/sid.h"
#include "platform/system_account.h"
#include "platform/tool_access.h"
#include "platform/tree_access.h"
#include "support/run_command.h"
#include "support/link_race.h"
#include "support/temp_dir.h"

namespace qb::gamehost::hostplatform {
namespace {

constexpr std::string_view kInstance = "0190f5b2-7c3d-7a4e-8f00-5ea1ed000001";
constexpr const char* kTool = "qb-seal-test-tool";

std::string facl(const std::string& path) {
  return test::RunCommand("getfacl --omit-header --numeric --absolute-names " + path + " 2>&1").second;
}

bool has(const std::string& text, const std::string& entry) { return text.find(entry) != std::string::npos; }

// Runs the shell command as the account; true when it exits 0.
bool runAs(uid_t uid, gid_t gid, const std::string& command) {
  return test::RunCommand("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                          " --clear-groups sh -c '" + command + "' 2>/dev/null")
             .first == 0;
}

class InstallSealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.path().c_str(), 0755);
    // The instance's storage root is the test's folder, held once as the
    // game host's layout holds the root it proved.
    storage_ = std::make_shared<fs::Dir>(fs::Dir::Open(dir_.path().string()).value());
    qb::platform::AdoptServiceFolder(storage_->fd());
    ASSERT_FALSE(anchor_->Bind([held = storage_](const Context&, std::string_view) { return held->Clone(); }));
    adapter_ = CurrentForLocalDesktop({.StorageRoot = anchor_, .Clock = &SystemClockInstance()});
    sealer_ = adapter_->Roles().FreshInstallSealer;
    fast_ = adapter_->Roles().InheritedLayout;
    ASSERT_NE(sealer_, nullptr);
    ASSERT_NE(fast_, nullptr);
    auto identity = adapter_->PrepareIdentity(ctx_, kInstance);
    ASSERT_TRUE(identity) << identity.error().Message();
    instance_ = *identity;
    instanceAccount_ = qb::platform::LookupSystemAccount(instance_.Name).value();
    auto tool = qb::platform::EnsureSystemAccount(ctx_, kTool, "/nonexistent");
    ASSERT_TRUE(tool) << tool.error().Message();
    toolAccount_ = *tool;
    tool_ = runtime::InstanceIdentity{.InstanceID = "qb-tool-steamcmd",
                                      .Name = kTool,
                                      .OpaqueID = qb::platform::SIDForUID(tool->UID)};
    users_ = qb::platform::LocalUsersGroup();
  }
  void TearDown() override {
    adapter_.reset();
    if (auto group = qb::platform::ResourceGroup::Open(instanceGroupName(kInstance), false)) (void)group->Remove();
    (void)qb::platform::RemoveSystemAccount(ctx_, instanceAccountName(kInstance), ::qb::platform::NoRecordedFolders);
    (void)qb::platform::RemoveSystemAccount(ctx_, kTool, ::qb::platform::NoRecordedFolders);
  }

  // The staging parent secured, and a download the tool account wrote into
  // the staging below it under its write grant.
  std::string download() {
    const std::string parent = dir_.File("instance/tmp/game-deploy");
    std::filesystem::create_directories(dir_.File("instance/tmp"));
    Error secured = sealer_->SecureDeploymentStagingParent(ctx_, *storage_, parent);
    EXPECT_FALSE(secured) << secured.Message();
    const std::string staging = parent + "/release-1";
    ::mkdir(staging.c_str(), 0700);
    staging_ = std::make_shared<fs::Dir>(fs::Dir::Open(staging).value());
    EXPECT_FALSE(qb::platform::ToolAccessManager().GrantToolWrite(ctx_, toolAccount_, staging));
    EXPECT_TRUE(runAs(toolAccount_.UID, toolAccount_.GID,
                      "mkdir " + staging + "/bin " + staging + "/saves && echo game > " + staging + "/bin/server"))
        << facl(staging);
    return staging;
  }

  // The staging as the deployment holds it from its making.
  const fs::Dir& held() const { return *staging_; }

  Context ctx_ = Background();
  test::TempDir dir_;
  std::shared_ptr<fs::Dir> storage_;
  std::shared_ptr<fs::Dir> staging_;
  std::shared_ptr<StorageRootAnchor> anchor_ = std::make_shared<StorageRootAnchor>();
  std::unique_ptr<runtime::NativeAdapter> adapter_;
  runtime::LocalFreshInstallSealer* sealer_ = nullptr;
  runtime::LocalInheritedLayoutFastPath* fast_ = nullptr;
  runtime::InstanceIdentity instance_;
  runtime::InstanceIdentity tool_;
  qb::platform::SystemAccount instanceAccount_;
  qb::platform::SystemAccount toolAccount_;
  std::optional<gid_t> users_;
};

TEST_F(InstallSealTest, TheStagingParentIsTheServicesAlone) {
  struct row {
    std::string path;
    bool accepted;
  };
  const row rows[] = {
      {dir_.File("a/tmp/game-deploy"), true},
      {dir_.File("b/tmp/GAME-Deploy"), true},
      {dir_.File("c/tmp/other"), false},
      {"relative/game-deploy", false},
      {dir_.File("d/tmp/../game-deploy"), false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.path);
    if (r.accepted) std::filesystem::create_directories(std::filesystem::path(r.path).parent_path());
    Error err = sealer_->SecureDeploymentStagingParent(ctx_, *storage_, r.path);
    if (!r.accepted) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), "deployment staging parent path is invalid");
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    struct stat st {};
    ASSERT_EQ(::lstat(r.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    const std::string acl = facl(r.path);
    EXPECT_FALSE(has(acl, "user:1") || has(acl, "group:1") || has(acl, "default:")) << acl;
  }
}

// The temporary folder belongs to the game's account: a link it put in the
// staging parent's place is refused and its target keeps its owner, mode
// and access list; a temporary folder that is missing is no place to make
// one.
TEST_F(InstallSealTest, TheStagingParentIsNeverReachedThroughALink) {
  const std::string tmp = dir_.File("linked/tmp");
  std::filesystem::create_directories(tmp);
  const std::string victim = dir_.File("victim");
  std::filesystem::create_directories(victim);
  ASSERT_EQ(::chown(victim.c_str(), 60001, 60001), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0755), 0);
  ASSERT_EQ(test::RunCommand("setfacl -m u:60002:rwx " + victim).first, 0);
  const std::string before = facl(victim);
  struct stat was {};
  ASSERT_EQ(::lstat(victim.c_str(), &was), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (tmp + "/game-deploy").c_str()), 0);
  EXPECT_TRUE(sealer_->SecureDeploymentStagingParent(ctx_, *storage_, tmp + "/game-deploy"));
  struct stat st {};
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 60001u);
  EXPECT_EQ(st.st_mode, was.st_mode);
  EXPECT_EQ(facl(victim), before);

  EXPECT_TRUE(sealer_->SecureDeploymentStagingParent(ctx_, *storage_, dir_.File("missing/tmp/game-deploy")));

  // A folder the account made at the name is refused and stays as it is.
  const std::string planted = dir_.File("planted/tmp/game-deploy");
  std::filesystem::create_directories(planted);
  ASSERT_EQ(::chown(planted.c_str(), 60001, 60001), 0);
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  Error refused = sealer_->SecureDeploymentStagingParent(ctx_, *storage_, planted);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused.Message().find(planted + " is not the service's own folder"), std::string::npos)
      << refused.Message();
  ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 60001u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(::access(dir_.File("missing").c_str(), F_OK), 0) << "nothing is made above the temporary folder";
}

TEST_F(InstallSealTest, SealingTakesTheDownloadFromTheToolAndGivesTheInstallsAccess) {
  const std::string staging = download();
  auto sealed = sealer_->SealFreshLocalInstallStaging(ctx_, tool_, instance_, held(), staging);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  ASSERT_TRUE(*sealed);

  const std::string instanceUID = std::to_string(instanceAccount_.UID);
  const std::string toolUID = std::to_string(toolAccount_.UID);
  for (const std::string& path : {staging, staging + "/bin", staging + "/bin/server"}) {
    SCOPED_TRACE(path);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << "given back to the service";
    const std::string acl = facl(path);
    EXPECT_FALSE(has(acl, "user:" + toolUID + ":")) << acl;
    EXPECT_TRUE(has(acl, "user:" + instanceUID + ":r-x") || has(acl, "user:" + instanceUID + ":r--")) << acl;
    if (users_) EXPECT_TRUE(has(acl, "group:" + std::to_string(*users_) + ":rw")) << acl;
  }
  // Folders pass the entries on to what is created in them later.
  EXPECT_TRUE(has(facl(staging + "/bin"), "default:user:" + instanceUID + ":r-x")) << facl(staging + "/bin");

  // The accounts themselves: the tool can no longer write, the game reads.
  // Both are let through the private folders above, as the install's own
  // place would let the game.
  ASSERT_FALSE(qb::platform::GrantPassageTo(staging, toolAccount_.UID));
  ASSERT_FALSE(qb::platform::GrantPassageTo(staging, instanceAccount_.UID));
  EXPECT_FALSE(runAs(toolAccount_.UID, toolAccount_.GID, "echo x > " + staging + "/bin/server"));
  EXPECT_FALSE(runAs(toolAccount_.UID, toolAccount_.GID, "touch " + staging + "/new"));
  EXPECT_TRUE(runAs(instanceAccount_.UID, instanceAccount_.GID, "cat " + staging + "/bin/server"))
      << facl(dir_.path().string()) << facl(staging);
  EXPECT_FALSE(runAs(instanceAccount_.UID, instanceAccount_.GID, "echo x > " + staging + "/bin/server"));

  // The sealed folder becomes the install: only its mutable root is opened.
  runtime::LayoutPermissions layout{.InstallDir = staging, .MutableRoots = {"saves"}};
  auto applied = fast_->ApplySealedLocalInstallPermissions(ctx_, instance_, layout);
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(*applied);
  EXPECT_TRUE(has(facl(staging + "/saves"), "user:" + instanceUID + ":rwx")) << facl(staging + "/saves");
  EXPECT_TRUE(runAs(instanceAccount_.UID, instanceAccount_.GID, "touch " + staging + "/saves/world"));

  // Another account's entry on the install is not the sealed form: the
  // short road declines and changes nothing.
  ASSERT_EQ(test::RunCommand("setfacl -m u:" + toolUID + ":r " + staging).first, 0);
  const std::string before = facl(staging + "/saves");
  auto declined = fast_->ApplySealedLocalInstallPermissions(ctx_, instance_, layout);
  ASSERT_TRUE(declined) << declined.error().Message();
  EXPECT_FALSE(*declined);
  EXPECT_EQ(facl(staging + "/saves"), before);
}

// The owner of the folder above a custom storage root exchanges the root
// with a copy of the same shape (a real folder, no link) once the service
// has proved and held it: the staging parent, the seal and the
// activation's grants all land in the held root, and the copy keeps its
// tree, owners, modes and access lists.
TEST_F(InstallSealTest, AStorageRootExchangedAfterItWasHeldGetsNothingOfTheInstall) {
  const std::string custom = dir_.File("custom");
  const std::string copy = dir_.File("copy");
  std::filesystem::create_directories(custom + "/instance/tmp");
  std::filesystem::create_directories(copy + "/instance/tmp/game-deploy/release-1/saves");
  std::ofstream(copy + "/instance/tmp/game-deploy/release-1/server") << "another account's";
  ASSERT_EQ(test::RunCommand("chown -R 60001:60001 " + copy + " && chmod -R 0755 " + copy).first, 0);
  auto root = std::make_shared<fs::Dir>(fs::Dir::Open(custom).value());
  anchor_->Unbind();
  ASSERT_FALSE(anchor_->Bind([root](const Context&, std::string_view) { return root->Clone(); }));
  ASSERT_EQ(::renameat2(AT_FDCWD, custom.c_str(), AT_FDCWD, copy.c_str(), RENAME_EXCHANGE), 0);
  const test::TreeState before = test::SnapshotTree(custom);

  // Every name below is the recorded one, which now leads into the copy.
  const std::string parent = custom + "/instance/tmp/game-deploy";
  const std::string staging = parent + "/release-1";
  ASSERT_FALSE(sealer_->SecureDeploymentStagingParent(ctx_, *root, parent));
  auto made = root->MkdirAll(fs::RelPath::MustParse("instance/tmp/game-deploy/release-1"), 0700);
  ASSERT_TRUE(made) << made.error().Message();
  const std::string real = copy + "/instance/tmp/game-deploy/release-1";  // where the held root lies now
  ASSERT_FALSE(qb::platform::ToolAccessManager().GrantToolWrite(ctx_, toolAccount_, real));
  ASSERT_TRUE(runAs(toolAccount_.UID, toolAccount_.GID, "mkdir " + real + "/saves && echo game > " + real + "/server"));
  auto sealed = sealer_->SealFreshLocalInstallStaging(ctx_, tool_, instance_, *made, staging);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_TRUE(*sealed);
  auto applied = fast_->ApplySealedLocalInstallPermissions(ctx_, instance_, {staging, {"saves"}});
  ASSERT_TRUE(applied) << applied.error().Message();
  EXPECT_TRUE(*applied);
  runtime::LayoutAccessControl* access = adapter_->LayoutAccess();
  ASSERT_NE(access, nullptr);
  ASSERT_FALSE(access->ApplyLayoutPermissions(ctx_, instance_, {staging, {"saves"}}));

  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(custom)), "") << "the copy was changed";
  const std::string instanceUID = std::to_string(instanceAccount_.UID);
  EXPECT_TRUE(has(facl(real + "/saves"), "user:" + instanceUID + ":rwx")) << facl(real + "/saves");
  struct stat st {};
  ASSERT_EQ(::lstat((real + "/server").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "the held staging was not taken back from the tool";
}

// Only a staging folder the service made is taken over: one of another
// account's, held as it stands, is refused with nothing changed in it.
TEST_F(InstallSealTest, AStagingOfAnotherAccountIsNotSealed) {
  const std::string other = dir_.File("instance/tmp/game-deploy/theirs");
  std::filesystem::create_directories(other + "/bin");
  std::ofstream(other + "/bin/server") << "theirs";
  ASSERT_EQ(test::RunCommand("chown -R 60001:60001 " + dir_.File("instance/tmp/game-deploy/theirs")).first, 0);
  const test::TreeState before = test::SnapshotTree(other);
  fs::Dir held_other = fs::Dir::Open(other).value();
  auto refused = sealer_->SealFreshLocalInstallStaging(ctx_, tool_, instance_, held_other, other);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(other + " is not the service's own folder (owner uid 60001)"),
            std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(other)), "");
}

TEST_F(InstallSealTest, RefusesIncompleteOrPrivilegedIdentities) {
  const std::string staging = download();
  runtime::InstanceIdentity privileged = tool_;
  privileged.Privileged = true;
  runtime::InstanceIdentity nameless = instance_;
  nameless.OpaqueID.clear();
  struct row {
    const char* name;
    runtime::InstanceIdentity tool;
    runtime::InstanceIdentity instance;
    std::string dir;
  };
  const row rows[] = {
      {"privileged tool", privileged, instance_, staging},
      {"instance without SID", tool_, nameless, staging},
      {"relative staging", tool_, instance_, "game-deploy/release-1"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    auto refused = sealer_->SealFreshLocalInstallStaging(ctx_, r.tool, r.instance, held(), r.dir);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "fresh local install seal arguments are invalid");
  }
  EXPECT_TRUE(has(facl(staging), "user:" + std::to_string(toolAccount_.UID) + ":rwx")) << "nothing changed";
}

}  // namespace
}  // namespace qb::gamehost::hostplatform
