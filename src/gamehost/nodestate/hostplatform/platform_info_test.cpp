/*
 * Checks how os-release text and uname values become platform facts, and how these map to a
 * platform identifier, with fixed inputs except for one test that reads the running host.
 */
#include "gamehost/nodestate/hostplatform/platform_info.h"

#include <gtest/gtest.h>

namespace qb::gamehost::hostplatform {
namespace {

TEST(PlatformInfo, ReadsFamilyReleaseAndArchitecture) {
  // VERSION_ID wins over the kernel release, and its quotes are removed.
  Info ubuntu = InfoFromOSRelease("NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nID=ubuntu\n", "x86_64", "6.8.0-45-generic");
  EXPECT_EQ(ubuntu, (Info{"UBUNTU", "24.04", "AMD64"}));

  // Debian and the distributions built on Ubuntu or Debian are of the one
  // family; the release is the distribution's own.
  Info debian = InfoFromOSRelease("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\nID=debian\n",
                                  "x86_64", "6.1.0-18-amd64");
  EXPECT_EQ(debian, (Info{"UBUNTU", "12", "AMD64"}));
  EXPECT_EQ(PlatformIDFor(debian), "ubuntu-amd64");
  // ID alone doesn't match here; the first word of ID_LIKE does.
  EXPECT_EQ(InfoFromOSRelease("ID=pop\nID_LIKE=\"ubuntu debian\"\n", "x86_64", "6.9").OSFamily, "UBUNTU");
  EXPECT_EQ(InfoFromOSRelease("ID=raspbian\nID_LIKE=debian\n", "x86_64", "6.9").OSFamily, "UBUNTU");

  // Without a version of the distribution the kernel's numbers stand in;
  // another family is unknown.
  Info other = InfoFromOSRelease("ID=fedora\n", "aarch64", "6.1.0-18-arm64");
  // The kernel release is cut at its first character that is neither digit nor dot, and an
  // unmapped machine name is only put in upper case.
  EXPECT_EQ(other, (Info{"UNKNOWN", "6.1.0", "AARCH64"}));
  // Whole words are compared, so names that merely contain "debian" don't match.
  EXPECT_EQ(InfoFromOSRelease("ID=debianish\nID_LIKE=\"notdebian\"\n", "x86_64", "6.9").OSFamily, "UNKNOWN");
}

TEST(PlatformInfo, MapsFactsToPlatformIdentifiers) {
  struct Case {
    Info info;
    std::optional<std::string> id;
  } cases[] = {
      {{"WINDOWS_DESKTOP", "10.0.22631", "AMD64"}, "windows-amd64"},
      {{"WINDOWS_SERVER", "10.0.20348", "AMD64"}, "windows-server-amd64"},
      {{"UBUNTU", "24.04", "AMD64"}, "ubuntu-amd64"},
      {{"UNKNOWN", "6.1.0", "AMD64"}, std::nullopt},
      {{"UBUNTU", "24.04", "AARCH64"}, std::nullopt},
      {{"ubuntu", "24.04", "AMD64"}, std::nullopt},
  };
  // The lower-case "ubuntu" case shows that families are compared with case.
  for (const Case& c : cases) EXPECT_EQ(PlatformIDFor(c.info), c.id) << c.info.OSFamily << " " << c.info.Architecture;
}

TEST(PlatformInfo, CurrentHostHasAnArchitectureAndRelease) {
  Info here = Current();
  EXPECT_FALSE(here.Architecture.empty());
  EXPECT_FALSE(here.OSRelease.empty());
}

}  // namespace
}  // namespace qb::gamehost::hostplatform
