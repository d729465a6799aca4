#include "modmanager/executor/managed_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "modmanager/domain/errors.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor {
namespace {

namespace stdfs = std::filesystem;

// What a lookup answers, as a word: "present", "absent" or "conflict".
std::string answer(const Result<bool>& r) {
  if (!r) return domain::HasCode(r.error(), domain::CodeFileConflict) ? "conflict" : r.error().Message();
  return *r ? "present" : "absent";
}

class ManagedDirectoryNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path() / "Mods";
    stdfs::create_directory(dir);
    fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    if (fd >= 0) ::close(fd);
  }
  void touch(const std::string& name) { std::ofstream(dir / name) << name; }

  // The kept answer and a fresh listing's answer, which must agree.
  void expectBoth(const std::string& name, const std::string& want, const std::string& why) {
    EXPECT_EQ(answer(names.entry(ctx, fd, name)), want) << why << ": " << name;
    EXPECT_EQ(answer(managedDirectoryEntry(ctx, fd, name)), want) << why << ": " << name << " (listed)";
  }

  Context ctx = Background();
  test::TempDir tmp;
  stdfs::path dir;
  int fd = -1;
  managedDirectoryNames names;
};

// Every change made by someone else between two lookups of a folder already
// listed is in the next answer, as a fresh listing would give it.
TEST_F(ManagedDirectoryNamesTest, AnswersAsAListingWouldAfterEveryChangeByAnyone) {
  touch("a.pak");
  expectBoth("a.pak", "present", "listed");
  expectBoth("b.pak", "absent", "listed");
  struct tc {
    const char* what;
    std::function<void()> change;
    std::vector<std::pair<std::string, std::string>> answers;
  };
  const std::vector<tc> cases = {
      {"created", [&] { touch("b.pak"); }, {{"b.pak", "present"}, {"a.pak", "present"}}},
      {"case twin created", [&] { touch("B.PAK"); }, {{"b.pak", "conflict"}, {"B.PAK", "conflict"}}},
      {"twin removed", [&] { stdfs::remove(dir / "B.PAK"); }, {{"b.pak", "present"}, {"B.PAK", "conflict"}}},
      {"renamed", [&] { stdfs::rename(dir / "b.pak", dir / "c.pak"); }, {{"b.pak", "absent"}, {"c.pak", "present"}}},
      {"exchanged",
       [&] {
         ASSERT_EQ(::renameat2(AT_FDCWD, (dir / "a.pak").c_str(), AT_FDCWD, (dir / "c.pak").c_str(), RENAME_EXCHANGE),
                   0);
       },
       {{"a.pak", "present"}, {"c.pak", "present"}}},
      {"moved in from elsewhere",
       [&] {
         std::ofstream(tmp.path() / "d.pak") << "d";
         stdfs::rename(tmp.path() / "d.pak", dir / "D.pak");
       },
       {{"D.pak", "present"}, {"d.pak", "conflict"}}},
      {"a folder made", [&] { stdfs::create_directory(dir / "sub"); }, {{"sub", "present"}, {"SUB", "conflict"}}},
      {"removed", [&] { stdfs::remove(dir / "a.pak"); }, {{"a.pak", "absent"}}},
  };
  for (const tc& c : cases) {
    c.change();
    for (const auto& [name, want] : c.answers) expectBoth(name, want, c.what);
  }
}

// A folder removed and made again under the same path is another folder:
// the handle of the new one is answered from its own listing.
TEST_F(ManagedDirectoryNamesTest, AFolderMadeAgainIsListedAgain) {
  touch("a.pak");
  expectBoth("a.pak", "present", "first folder");
  ::close(fd);
  stdfs::remove_all(dir);
  stdfs::create_directory(dir);
  std::ofstream(dir / "A.pak") << "x";
  fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  expectBoth("A.pak", "present", "second folder");
  expectBoth("a.pak", "conflict", "second folder");
}

}  // namespace
}  // namespace qb::modmanager::executor
