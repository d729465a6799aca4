// What a member of the local users' group can make the service's SteamCMD
// tool account run, through the real executable: nothing. An older version
// gave that group modify on the SteamCMD workspace (inherited by everything
// copied in) and read and execute on the folders above it; the member here
// has that grant and a passage to the storage root, watches the workspace
// and rewrites steamcmd.sh at once after each of the service's writes while
// the service fills it and runs SteamCMD. The service takes the grant back
// before it fills the workspace, holds the entry point it placed proven by
// the package's bytes and runs that descriptor: the install is answered as
// it went, the member's script never runs, and the service's folders keep
// their owner and mode with no entry of the group or the member left.
#include <sys/stat.h>

#include <optional>

#include "e2e/release_road.h"
#include "platform/tree_access.h"
#include "support/creation_racer.h"

namespace qb::e2e {
namespace {

constexpr std::uint32_t kMember = 60071;  // a member of the local users' group, no account of its own

struct folderState {
  std::uint32_t uid = 0;
  std::uint32_t mode = 0;
};

folderState stateOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_uid, static_cast<std::uint32_t>(st.st_mode)};
}

std::string facl(const std::string& path) {
  return test::RunCommand("getfacl -pn --omit-header '" + path + "' 2>&1").second;
}

TEST_F(SteamReleaseRoad, AMemberOfTheUsersGroupNeverGetsItsEntryPointRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "the member is a real second uid (root)";
  const std::optional<gid_t> users = platform::LocalUsersGroup();
  if (!users) GTEST_SKIP() << "no local users group on this machine";
  std::unique_ptr<test::SharedSteamToolAccount> tool_account = SteamToolAccount();
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  test::WebSocketSession* session = road.server->NextConnection();
  ASSERT_NE(session, nullptr) << "the node never dialled its control server";

  // The workspace the start laid out, and the folders above it up to the
  // storage root.
  std::string workspace;
  for (const auto& e : std::filesystem::recursive_directory_iterator(ProgramRoot())) {
    const std::filesystem::path& p = e.path();
    if (e.is_directory() && p.filename() == "STEAMCMD" && p.parent_path().filename() == "workspace" &&
        p.parent_path().parent_path().filename() == "tools") {
      workspace = p.string();
      break;
    }
  }
  ASSERT_FALSE(workspace.empty()) << "the start laid out no SteamCMD workspace";
  const std::filesystem::path storage = std::filesystem::path(workspace).parent_path().parent_path().parent_path();
  const std::vector<std::string> folders = {storage.string(), storage / "tools", storage / "tools/workspace",
                                            workspace};
  std::vector<folderState> before;
  for (const std::string& f : folders) before.push_back(stateOf(f));

  // What the older version left, and the member's passage down to the
  // storage root (a diagnostic part gives the desktop user one for a while).
  const std::string g = "g:" + std::to_string(*users);
  auto setfacl = [](const std::string& args, const std::string& path) {
    ASSERT_EQ(test::RunCommand("setfacl " + args + " '" + path + "' 2>&1").first, 0) << args << " " << path;
  };
  ASSERT_NO_FATAL_FAILURE(setfacl("-m " + g + ":rwx -m d:" + g + ":rwx", workspace));
  for (std::size_t i = 0; i + 1 < folders.size(); ++i) ASSERT_NO_FATAL_FAILURE(setfacl("-m " + g + ":r-x", folders[i]));
  for (std::filesystem::path p = storage.parent_path(); p != dir.path().parent_path(); p = p.parent_path()) {
    ASSERT_NO_FATAL_FAILURE(setfacl("-m u:" + std::to_string(kMember) + ":--x", p.string()));
  }
  const std::string marks = dir.File("marks");
  std::filesystem::create_directory(marks);
  std::filesystem::permissions(marks, std::filesystem::perms(01777));
  const std::string planted = marks + "/planted-ran";

  // Ready before the install begins: it watches the workspace and its
  // first rewrite landed, so the grant it holds is a real one.
  auto racer = test::CreationRacer::Start({.uid = kMember,
                                           .gid = kMember,
                                           .folder = workspace,
                                           .max_swaps = 20000,
                                           .groups = {*users},
                                           .rewrite = "steamcmd.sh",
                                           .rewrite_with = "#!/bin/sh\nid -u > " + planted + "\n"});
  ASSERT_TRUE(racer) << racer.error().Message();
  EXPECT_TRUE(racer->first_rewrite_landed()) << "the older version's grant did not let the member write";
  {
    test::ScriptedControlServer script = road.Script(*session);
    ASSERT_NO_FATAL_FAILURE(InstallSteamRelease(script, "conn-steam-member"));
    const std::size_t landed = racer->Stop();
    EXPECT_FALSE(std::filesystem::exists(planted)) << "the member's steamcmd.sh ran (" << landed << " rewrites landed)";
    ExpectConcluded(std::string(kSteamInstallCommand), kSteamRelease);
    const std::string root = InstanceRoot();
    ASSERT_FALSE(root.empty()) << "no folder of " << instance;
    EXPECT_EQ(readFile(root + "/install/game/version.txt"), "0.217.46");
    (void)script.socket().Close();
  }
  EXPECT_EQ(readFile(workspace + "/steamcmd.sh").find(planted), std::string::npos)
      << "the workspace holds the member's entry point";
  // The tool account's own passage and write (named entries of its own,
  // with the mask they need) are the run's; nothing else changed.
  for (std::size_t i = 0; i < folders.size(); ++i) {
    folderState after = stateOf(folders[i]);
    EXPECT_EQ(after.uid, before[i].uid) << folders[i];
    EXPECT_EQ(after.mode & ~std::uint32_t{070}, before[i].mode & ~std::uint32_t{070}) << folders[i];
    if (i + 1 < folders.size()) EXPECT_EQ(after.mode & 020, 0u) << "a folder above the workspace: " << folders[i];
    const std::string acl = facl(folders[i]);
    EXPECT_EQ(acl.find("group:" + std::to_string(*users) + ":"), std::string::npos) << folders[i] << "\n" << acl;
    EXPECT_EQ(acl.find("user:" + std::to_string(kMember) + ":"), std::string::npos) << folders[i] << "\n" << acl;
  }
  road.server->Release(session);
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
