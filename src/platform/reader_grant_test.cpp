#include "platform/reader_grant.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sid.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

std::vector<std::uint8_t> accessACL(const std::filesystem::path& p) {
  std::vector<std::uint8_t> buffer(256);
  ssize_t n = ::lgetxattr(p.c_str(), "system.posix_acl_access", buffer.data(), buffer.size());
  if (n < 0) return {};
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

TEST(GrantReadOnlyTo, OwnerAndOneReader) {
  test::TempDir dir;
  auto file = dir.Write("part.zip", "x");
  ::chmod(file.c_str(), 0666);
  ASSERT_FALSE(GrantReadOnlyTo(file.string(), SIDForUID(65534)));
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
  ASSERT_FALSE(GrantReadOnlyTo(file.string(), CurrentProcessSID()));
  EXPECT_TRUE(accessACL(file).empty());
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(GrantReadOnlyTo, RefusesUnknownReadersAndLinks) {
  test::TempDir dir;
  auto file = dir.Write("part.zip", "x");
  EXPECT_TRUE(Is(GrantReadOnlyTo(file.string(), "S-1-5-21-1-2-3-1001"), ErrUnknownReader));
  std::filesystem::create_symlink(file, dir.path() / "link.zip");
  EXPECT_TRUE(GrantReadOnlyTo((dir.path() / "link.zip").string(), SIDForUID(65534)));
}

}  // namespace
}  // namespace qb::platform
