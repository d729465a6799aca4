#include "gamehost/deploy/deployment/installation_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/errors.h"
#include "support/temp_dir.h"

namespace qb::gamehost::deployment {
namespace {

namespace stdfs = std::filesystem;

class InstallationCopyTest : public ::testing::Test {
 protected:
  void write(const std::string& rel, std::string_view content) {
    stdfs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary) << content;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root() / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool leftovers() {
    for (const auto& e : stdfs::recursive_directory_iterator(root())) {
      if (e.path().filename().string().starts_with(fs::kTempPrefix)) return true;
    }
    return false;
  }
  stdfs::path root() const { return dir_.path() / "staging"; }
  // The staging as the acquisition hands it over: held.
  fs::Dir held() const {
    stdfs::create_directories(root());
    return fs::Dir::Open(root()).value();
  }
  test::TempDir dir_;
};

TEST_F(InstallationCopyTest, CopiesWithinTheBudget) {
  write("bin/server", std::string(60, 's'));
  write("lib/data", std::string(50, 'd'));
  ::chmod((root() / "bin/server").c_str(), 0755);
  write("old/target", "stale");
  EXPECT_FALSE(prepareInstallationFiles(Background(), held(), {}, 0));
  ASSERT_FALSE(prepareInstallationFiles(Background(), held(), {{"bin/server", "old/target"}}, 100));
  EXPECT_EQ(read("old/target"), std::string(60, 's'));
  EXPECT_EQ(stdfs::status(root() / "old/target").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::owner_exec);

  stdfs::create_directories(root() / "a");
  Error over = prepareInstallationFiles(Background(), held(), {{"bin/server", "a/one"}, {"lib/data", "a/two"}}, 100);
  EXPECT_TRUE(Is(over, ErrGameDeploymentGuards)) << over.Message();
  EXPECT_TRUE(stdfs::exists(root() / "a/one"));
  EXPECT_FALSE(stdfs::exists(root() / "a/two"));
  EXPECT_FALSE(leftovers());
}

TEST_F(InstallationCopyTest, Refusals) {
  write("bin/server", "x");
  write("empty", "");
  std::vector<InstallationFileCopy> seventeen(17, {"bin/server", "t"});
  EXPECT_TRUE(Is(prepareInstallationFiles(Background(), held(), seventeen, 1000), ErrGameDeploymentGuards));
  EXPECT_FALSE(stdfs::exists(root() / "t"));
  EXPECT_TRUE(Is(prepareInstallationFiles(Background(), held(), {{"bin/server", "t"}}, 0), ErrGameDeploymentGuards));

  struct Case {
    const char* name;
    std::string source;
    std::string target;
  };
  stdfs::create_directory_symlink(root() / "bin", root() / "via");
  stdfs::create_hard_link(root() / "bin/server", root() / "hard");
  const Case cases[] = {
      {"empty source", "empty", "t"},
      {"escape", "../outside", "t"},
      {"absolute", "/etc/passwd", "t"},
      {"source through a link", "via/server", "t"},
      {"target through a link", "bin/server", "via/t"},
      {"target is a hard link to the source", "bin/server", "hard"},
      {"target folder missing", "bin/server", "nowhere/t"},
  };
  for (const auto& c : cases) {
    auto copied = copyInstallationFile(Background(), held(), c.source, c.target, 100);
    EXPECT_FALSE(copied) << c.name;
  }
  EXPECT_FALSE(stdfs::exists(root() / "t"));
  EXPECT_FALSE(stdfs::exists(root() / "nowhere"));
  EXPECT_FALSE(leftovers());
}

TEST_F(InstallationCopyTest, CancelledBeforeTheCopy) {
  write("bin/server", "x");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_TRUE(Is(prepareInstallationFiles(ctx, held(), {{"bin/server", "t"}}, 10), ErrCanceled));
  EXPECT_FALSE(stdfs::exists(root() / "t"));
}

}  // namespace
}  // namespace qb::gamehost::deployment
