// The tunnel driver's component check against real files: the kernel's
// /dev/net/tun, links, a FIFO, a regular file and another character device.
#include "desktop/service/dataplane/network_component.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

// Covers the accepted spellings first, then a table of refusals, then relative paths, which depend
// on the working directory.
TEST(NetworkComponent, OnlyTheKernelsTunnelDeviceAtItsFixedPathPasses) {
  // Skipping leaves the whole test, the refusal rows included, because several of them name the
  // real device.
  if (access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "no /dev/net/tun on this machine";
  // An Error is true when it holds a failure, so EXPECT_FALSE means the check passed. The user
  // running the test must be able to open the device for reading and writing.
  EXPECT_FALSE(VerifyNetworkComponent(kTunnelComponentDirectory, kTunnelComponentPath));
  EXPECT_FALSE(VerifyNetworkComponent("/dev/net/", kTunnelComponentPath));

  test::TempDir dir;
  const std::string d = dir.path().string();
  std::filesystem::create_symlink("/dev/net/tun", dir.path() / "tun");
  ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  dir.Write("plain", "not a device");
  std::filesystem::create_directory(dir.path() / "sub");
  // Here the link's parent is exactly the directory passed in, so the path comparison succeeds and
  // the file type has to refuse it.
  std::filesystem::create_symlink("/dev/net/tun", dir.path() / "sub" / "tun");

  struct row {
    const char* name;
    std::string directory;
    std::string path;
    std::string want;
  };
  // The rows follow the order of the checks: empty input, path text, lstat, file type, device
  // number. Comparing the full message shows which check refused, not merely that one did.
  const std::vector<row> rows = {
      {"no directory", "", "/dev/net/tun", "network component verification inputs are required"},
      {"no path", "/dev/net", "", "network component verification inputs are required"},
      {"in a subdirectory", "/dev", "/dev/net/tun", "network component must be opened directly from its fixed directory"},
      {"another directory", d, "/dev/net/tun", "network component must be opened directly from its fixed directory"},
      {"through ..", "/dev/net", "/dev/net/../net/tun",
       "network component must be opened directly from its fixed directory"},
      {"directory through ..", d + "/sub/..", d + "/sub/../tun",
       "network component must be opened directly from its fixed directory"},
      {"missing", d, d + "/absent", "inspect network component: lstat " + d + "/absent: No such file or directory"},
      // A link to the very device is refused: the path itself must be it.
      {"link to the device", d, d + "/tun", "network component must be a character device, not a link"},
      {"link in a subdirectory", d + "/sub", d + "/sub/tun", "network component must be a character device, not a link"},
      // Never opened, so the check cannot hang on it.
      {"fifo", d, d + "/fifo", "network component must be a character device, not a link"},
      {"regular file", d, d + "/plain", "network component must be a character device, not a link"},
      {"directory", d, d + "/sub", "network component must be a character device, not a link"},
      {"another character device", "/dev", "/dev/null", "network component is not the kernel's tunnel device"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Error err = VerifyNetworkComponent(r.directory, r.path);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), r.want);
  }
  // Relative inputs are made absolute first.
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back at the end. The calls in
  // between use EXPECT, not ASSERT, so that a failure still reaches the line that restores it.
  std::filesystem::current_path("/dev");
  EXPECT_FALSE(VerifyNetworkComponent("net", "net/tun"));
  // "net" becomes /dev/net and "null" becomes /dev/null, whose parent is /dev, so the path
  // comparison refuses it before the device number is looked at.
  EXPECT_EQ(VerifyNetworkComponent("net", "null").Message(),
            "network component must be opened directly from its fixed directory");
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace qb::desktop::service
