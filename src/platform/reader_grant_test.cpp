#include "platform/reader_grant.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sid.h"
#include "platform/tool_access.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

// The test's folder made the service's own, as the service holds its data
// root: root's folders at or below it may be given a passage.
void adopt(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  AdoptServiceFolder(fd);
  ::close(fd);
}

std::vector<std::uint8_t> accessACL(const std::filesystem::path& p) {
  std::vector<std::uint8_t> buffer(256);
  ssize_t n = ::lgetxattr(p.c_str(), "system.posix_acl_access", buffer.data(), buffer.size());
  if (n < 0) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

// The grant on the file's own descriptor, as the service holds it.
Result<std::optional<std::uint32_t>> grant(const std::filesystem::path& file, std::string_view sid) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New("open " + file.string()));
  auto granted = GrantReadOnlyTo(fd, file.string(), sid);
  ::close(fd);
  return granted;
}

std::string facl(const std::filesystem::path& p) {
  std::string out;
  std::string cmd = "getfacl -cp '" + p.string() + "' 2>&1";
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[256];
  while (f != nullptr && ::fgets(buf, sizeof buf, f) != nullptr) out += buf;
  if (f != nullptr) ::pclose(f);
  return out;
}

TEST(GrantReadOnlyTo, OwnerAndOneReader) {
  test::TempDir dir;
  adopt(dir.path());
  auto file = dir.Write("part.zip", "x");
  ::chmod(file.c_str(), 0666);
  auto granted = grant(file, SIDForUID(65534));
  ASSERT_TRUE(granted) << granted.error().Message();
  EXPECT_EQ(*granted, std::optional<std::uint32_t>(65534));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The group bits of a file with an ACL show its mask: read only.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // user::rw-, user:65534:r--, group::---, mask::r--, other::---, as
  // setfacl -m u:65534:r would write it.
  const std::vector<std::uint8_t> want = {2, 0, 0, 0,                    // version
                                          1, 0, 6, 0, 255, 255, 255, 255,  // user::rw-
                                          2, 0, 4, 0, 0xfe, 0xff, 0, 0,    // user:65534:r--
                                          4, 0, 0, 0, 255, 255, 255, 255,  // group::---
                                          0x10, 0, 4, 0, 255, 255, 255, 255,
                                          0x20, 0, 0, 0, 255, 255, 255, 255};
  EXPECT_EQ(accessACL(file), want);

  // The owner as reader needs no entry: the file is owner-only again.
  auto own = grant(file, CurrentProcessSID());
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(*own, std::nullopt);
  EXPECT_TRUE(accessACL(file).empty());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What a process of the user gets from open(2) on path (0 or the errno).
int openAs(uid_t uid, const std::filesystem::path& path, int flags) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(255);
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    _exit(fd >= 0 ? 0 : errno);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The reader opens its file through the service's private folders while the
// passage is held, and the folders are owner-only again once it ends.
TEST(GrantReadOnlyTo, TheReaderReachesExactlyItsFileWhileThePassageIsHeld) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
  test::TempDir dir;
  adopt(dir.path());
  const std::filesystem::path root = dir.path() / "root";
  const std::filesystem::path parts = root / "temp" / "diagnostics";
  std::filesystem::create_directories(parts);
  for (const auto& p : {dir.path(), root, root / "temp", parts}) ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
  auto mine = dir.Write("root/temp/diagnostics/service-part-1.zip", "x");
  auto other = dir.Write("root/temp/diagnostics/service-part-2.zip", "y");
  ASSERT_TRUE(grant(other, CurrentProcessSID()));
  constexpr uid_t reader = 65534;
  const std::string rootBefore = facl(root), partsBefore = facl(parts);
  auto granted = grant(mine, SIDForUID(reader));
  ASSERT_TRUE(granted) << granted.error().Message();
  EXPECT_EQ(openAs(reader, mine, O_RDONLY), EACCES) << "no passage before it is held";

  auto passage = HoldPassageTo(mine.string(), reader);
  ASSERT_TRUE(passage) << passage.error().Message();
  EXPECT_EQ(openAs(reader, mine, O_RDONLY), 0);
  EXPECT_EQ(openAs(reader, mine, O_WRONLY), EACCES);
  EXPECT_EQ(openAs(reader, other, O_RDONLY), EACCES) << "another user's part stays closed";
  EXPECT_EQ(openAs(reader, parts, O_RDONLY | O_DIRECTORY), EACCES) << "the folder cannot be listed";
  EXPECT_EQ(openAs(reader, root, O_RDONLY | O_DIRECTORY), EACCES);
  EXPECT_EQ(openAs(65533, mine, O_RDONLY), EACCES) << "nobody else passes";

  ASSERT_FALSE(passage->Close());
  EXPECT_EQ(openAs(reader, mine, O_RDONLY), EACCES);
  EXPECT_EQ(facl(root), rootBefore);
  EXPECT_EQ(facl(parts), partsBefore);
}

TEST(GrantReadOnlyTo, RefusesUnknownReadersAndOtherFiles) {
  test::TempDir dir;
  adopt(dir.path());
  auto file = dir.Write("part.zip", "x");
  auto unknown = grant(file, "S-1-5-21-1-2-3-1001");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(Is(unknown.error(), ErrUnknownReader));
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_FALSE(GrantReadOnlyTo(folder, dir.path().string(), SIDForUID(65534)));
  ::close(folder);
}

}  // namespace
}  // namespace qb::platform
