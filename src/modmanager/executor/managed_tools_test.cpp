#include "modmanager/executor/managed_tools.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/managed_private.h"
#include "platform/managed_security.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint32_t kTool = 60005;

platform::ObjectSecurity securityOf(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW);
  auto sec = platform::ReadObjectSecurity(fd);
  ::close(fd);
  return sec ? *sec : platform::ObjectSecurity{};
}

class ToolDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = ensureModPrivateDirectory(ctx, tmp.path().string(), "workspace", true);
    ASSERT_TRUE(made) << made.error().Message();
    workspace = *made;
  }
  stdfs::path at(const std::string& relative) const { return stdfs::path(workspace) / relative; }
  void toolFile(const std::string& relative) {
    stdfs::create_directories(at(relative).parent_path());
    std::ofstream(at(relative)) << "x";
    ASSERT_EQ(::chown(at(relative).c_str(), kTool, 0), 0);
    ASSERT_EQ(::chmod(at(relative).c_str(), 0664), 0);
  }

  test::TempDir tmp;
  Context ctx = Background();
  const Clock& clock = SystemClockInstance();
  std::string workspace;
};

TEST_F(ToolDirectoryTest, WorkspaceMustBePrivateWhereNobodyCanMoveIt) {
  EXPECT_FALSE(VerifyModToolWorkspace(ctx, workspace));
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  EXPECT_EQ(diagnosticTag(VerifyModToolWorkspace(ctx, workspace)), "acl_ace_untrusted");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(workspace.c_str(), 0755), 0);
  EXPECT_TRUE(domain::HasCode(VerifyModToolWorkspace(ctx, workspace), domain::CodeFileConflict));
}

TEST_F(ToolDirectoryTest, CreateSealAndRemove) {
  ASSERT_FALSE(CreateModToolDirectory(ctx, workspace, "task"));
  EXPECT_TRUE(CreateModToolDirectory(ctx, workspace, "task"));
  EXPECT_TRUE(domain::HasCode(CreateModToolDirectory(ctx, workspace, "a/b"), domain::CodeInvalidInput));
  auto created = securityOf(at("task"));
  EXPECT_EQ(platform::AclText(created.access), "u::rwx,g::---,o::---");
  EXPECT_EQ(platform::AclText(created.defaults), "u::rwx,g::---,o::---");

  // What the tool left is its own; sealing makes it the service's.
  toolFile("task/steamapps/content/item/a.pak");
  EXPECT_TRUE(domain::HasCode(SealModToolDirectory(ctx, at("task").string(), 0, clock),
                              domain::CodeCapabilityUnavailable));
  ASSERT_FALSE(SealModToolDirectory(ctx, at("task").string(), kTool, clock));
  auto sealed = securityOf(at("task/steamapps/content/item/a.pak"));
  EXPECT_EQ(sealed.uid, platform::ProcessAccount());
  EXPECT_EQ(platform::AclText(sealed.access), "u::rw-,g::---,o::---");
  EXPECT_TRUE(securityOf(at("task")).defaults.empty());
  struct stat before {}, after {};
  ASSERT_EQ(::stat(at("task/steamapps/content/item/a.pak").c_str(), &before), 0);
  ASSERT_FALSE(SealModToolDirectory(ctx, at("task").string(), kTool, clock));
  ASSERT_EQ(::stat(at("task/steamapps/content/item/a.pak").c_str(), &after), 0);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec) << "a sealed tree is left as it is";

  // Another account's file is not taken over.
  toolFile("task/other.txt");
  ASSERT_EQ(::chown(at("task/other.txt").c_str(), kTool + 1, 0), 0);
  EXPECT_EQ(diagnosticTag(SealModToolDirectory(ctx, at("task").string(), kTool, clock)), "acl_owner_untrusted");

  // Removal deletes a link as a link and keeps what it points to.
  stdfs::create_directory(tmp.path() / "outside");
  std::ofstream(tmp.path() / "outside/keep") << "k";
  stdfs::create_directory_symlink(tmp.path() / "outside", at("task/link"));
  ASSERT_FALSE(RemoveModToolDirectory(ctx, workspace, "task", clock));
  EXPECT_FALSE(stdfs::exists(at("task")));
  EXPECT_TRUE(stdfs::exists(tmp.path() / "outside/keep"));
  EXPECT_FALSE(RemoveModToolDirectory(ctx, workspace, "task", clock)) << "a missing directory is removed already";
}

TEST_F(ToolDirectoryTest, RemovalIsBoundedInDepth) {
  ASSERT_FALSE(CreateModToolDirectory(ctx, workspace, "deep"));
  std::string path = "deep";
  for (int i = 0; i < 64; ++i) path += "/d";
  stdfs::create_directories(at(path));
  ASSERT_FALSE(RemoveModToolDirectory(ctx, workspace, "deep", clock)) << "64 levels below";
  ASSERT_FALSE(CreateModToolDirectory(ctx, workspace, "deeper"));
  path = "deeper";
  for (int i = 0; i < 65; ++i) path += "/d";
  stdfs::create_directories(at(path));
  EXPECT_EQ(diagnosticTag(RemoveModToolDirectory(ctx, workspace, "deeper", clock)), "depth_or_entry_limit");
}

TEST(ToolBusyRetry, RetriesOnlyBusyFailures) {
  Context ctx = Background();
  int calls = 0;
  EXPECT_FALSE(retryModToolBusy(ctx, SystemClockInstance(), [&] { return ++calls < 3 ? errnoError(EBUSY) : Error(); }));
  EXPECT_EQ(calls, 3);
  calls = 0;
  EXPECT_TRUE(retryModToolBusy(ctx, SystemClockInstance(), [&] {
    ++calls;
    return errnoError(EACCES);
  }));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qb::modmanager::executor
