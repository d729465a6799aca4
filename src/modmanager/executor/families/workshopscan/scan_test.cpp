#include "modmanager/executor/families/workshopscan/scan.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/executor_test_streams.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor::workshopscan {
namespace {

namespace stdfs = std::filesystem;

void put(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class WorkshopScanTest : public ::testing::Test {
 protected:
  void SetUp() override { item = tmp.path() / "steamapps/workshop/content/1623730/3000"; }

  int root() {
    if (fd < 0) fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return fd;
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
  }
  Error scan(std::map<std::string, std::string>* seen = nullptr) {
    return scanContent(ctx, root(), "steamapps/workshop/content/1623730/3000",
                       [&](const modarchive::Entry& e, ports::Reader& body) -> Error {
                         std::string text = QB_TRY(streamtest::readAll(body));
                         if (static_cast<std::int64_t>(text.size()) != e.Size) return Error::New("size");
                         if (seen != nullptr) (*seen)[e.Path.String()] = text;
                         return {};
                       });
  }

  Context ctx = Background();
  test::TempDir tmp;
  stdfs::path item;
  int fd = -1;
};

TEST_F(WorkshopScanTest, VisitsEveryFileWithItsPathAndContent) {
  put(item / "a.pak", "aa");
  put(item / "Mods/b/c.lua", "print(1)");
  put(item / "empty", "");
  stdfs::create_directories(item / "hollow");
  std::map<std::string, std::string> seen;
  ASSERT_FALSE(scan(&seen)) << scan().Message();
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"a.pak", "aa"}, {"Mods/b/c.lua", "print(1)"}, {"empty", ""}}));

  // The visitor's error passes through unchanged.
  const Error mine = Error::New("mine");
  EXPECT_TRUE(Is(scanContent(ctx, root(), "steamapps/workshop/content/1623730/3000",
                             [&](const modarchive::Entry&, ports::Reader&) { return mine; }),
                 mine));
}

TEST_F(WorkshopScanTest, RefusesWhatIsNoPlainTree) {
  struct Case {
    const char* name;
    std::function<void()> build;
    bool fails;
  };
  auto nested = [&](int depth) {
    stdfs::path p = item;
    for (int i = 0; i < depth; ++i) p /= "d";
    put(p / "f", "x");
  };
  const std::vector<Case> cases = {
      {"an empty item", [&] { stdfs::create_directories(item); }, false},
      {"a linked file", [&] { put(item / "a", "1"); stdfs::create_symlink("/etc/passwd", item / "l"); }, true},
      {"a link on the way", [&] {
         put(tmp.path() / "elsewhere/3000/a", "1");
         stdfs::create_directories(item.parent_path().parent_path());
         stdfs::create_directory_symlink(tmp.path() / "elsewhere", item.parent_path());
       }, true},
      {"a hard link", [&] { put(item / "a", "1"); stdfs::create_hard_link(item / "a", tmp.path() / "twin"); }, true},
      {"a FIFO", [&] { stdfs::create_directories(item); ::mkfifo((item / "p").c_str(), 0600); }, true},
      {"case twins", [&] { put(item / "A.pak", "1"); put(item / "a.pak", "2"); }, true},
      {"a name managed paths refuse", [&] { put(item / "con", "1"); }, true},
      {"a name ending in a dot", [&] { put(item / "x.", "1"); }, true},
      {"64 levels", [&] { nested(64); }, false},
      {"65 levels", [&] { nested(65); }, true},
  };
  for (const Case& c : cases) {
    stdfs::remove_all(tmp.path() / "steamapps");
    stdfs::remove_all(tmp.path() / "elsewhere");
    stdfs::remove(tmp.path() / "twin");
    c.build();
    Error err = scan();
    EXPECT_EQ(static_cast<bool>(err), c.fails) << c.name << ": " << err.Message();
    if (err) EXPECT_TRUE(domain::HasCode(err, domain::CodeFileConflict)) << c.name << ": " << err.Message();
  }
}

TEST_F(WorkshopScanTest, EntryBudget) {
  // 100000 entries in all pass, one more fails.
  stdfs::create_directories(item / "d");
  for (int i = 0; i < 99999; ++i) {
    int f = ::open((item / "d" / std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(f, 0);
    ::close(f);
  }
  EXPECT_FALSE(scan()) << scan().Message();
  put(item / "one-more", "");
  EXPECT_TRUE(domain::HasCode(scan(), domain::CodeFileConflict));
}

TEST_F(WorkshopScanTest, ReadsTheManifestWithinItsBound) {
  const stdfs::path acf = tmp.path() / "steamapps/workshop/appworkshop_1623730.acf";
  put(acf, std::string(kMaxManifestBytes, 'm'));
  auto got = readManifest(ctx, root(), "1623730");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), kMaxManifestBytes);
  put(acf, std::string(kMaxManifestBytes + 1, 'm'));
  EXPECT_TRUE(domain::HasCode(readManifest(ctx, root(), "1623730").error(), domain::CodeFileConflict));
  EXPECT_TRUE(domain::HasCode(readManifest(ctx, root(), "1").error(), domain::CodeFileConflict));
  // A cancelled context returns its own error.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_TRUE(Is(readManifest(cancelled, root(), "1623730").error(), ErrCanceled));
}

}  // namespace
}  // namespace qb::modmanager::executor::workshopscan
