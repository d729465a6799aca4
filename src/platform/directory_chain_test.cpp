#include "platform/directory_chain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/fs.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

namespace stdfs = std::filesystem;

TEST(DirectoryChain, HoldsTheDirectoryAndItsIdentity) {
  test::TempDir dir;
  const stdfs::path leaf = dir.path() / "games" / "one";
  stdfs::create_directories(leaf);
  auto chain = OpenDirectoryChain(leaf.string());
  ASSERT_TRUE(chain) << chain.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(leaf.c_str(), &st), 0);
  EXPECT_EQ(chain->Device(), static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(chain->Inode(), static_cast<std::uint64_t>(st.st_ino));
  EXPECT_FALSE(chain->Recheck());

  EXPECT_FALSE(chain->OpenDir()) << "an O_PATH chain gives no directory handle";
  auto readable = OpenDirectoryChain(leaf.string(), ChainAccess::Readable);
  ASSERT_TRUE(readable) << readable.error().Message();
  auto held = readable->OpenDir();
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_FALSE(held->WriteFile(fs::RelPath::MustParse("written"), "x"));
  EXPECT_TRUE(stdfs::exists(leaf / "written"));
  readable->Close();
  EXPECT_TRUE(held->Lstat(fs::RelPath::MustParse("written"))) << "the handle outlives the chain";

  auto root = OpenDirectoryChain("/");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->Held());
  root->Close();
  EXPECT_FALSE(root->Held());
  root->Close();
}

TEST(DirectoryChain, RefusesLinksAndFilesAnywhere) {
  test::TempDir dir;
  stdfs::create_directories(dir.path() / "real" / "inner");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  dir.Write("file", "x");
  for (const stdfs::path& p : {dir.path() / "link", dir.path() / "link" / "inner", dir.path() / "file"}) {
    auto chain = OpenDirectoryChain(p.string());
    ASSERT_FALSE(chain) << p;
    EXPECT_TRUE(Is(chain.error(), ErrNotPlainDirectory)) << p << ": " << chain.error().Message();
  }
  auto missing = OpenDirectoryChain((dir.path() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::ErrNotFound));
  for (const char* unclean : {"relative", "/a//b", "/a/./b", "/a/../b"}) {
    EXPECT_TRUE(Is(OpenDirectoryChain(unclean).error(), ErrNotPlainDirectory)) << unclean;
  }
}

TEST(DirectoryChain, RecheckSeesARenameOrReplacementWhileHeld) {
  test::TempDir dir;
  const stdfs::path leaf = dir.path() / "a" / "b";
  stdfs::create_directories(leaf);
  auto chain = OpenDirectoryChain(leaf.string());
  ASSERT_TRUE(chain);
  // The held handles do not stop the rename.
  stdfs::rename(dir.path() / "a", dir.path() / "moved");
  EXPECT_TRUE(Is(chain->Recheck(), ErrDirectoryChanged));
  // A new directory at the old path is not the one held either.
  stdfs::create_directories(leaf);
  EXPECT_TRUE(Is(chain->Recheck(), ErrDirectoryChanged));
  // Nor is a link to the one held.
  stdfs::remove_all(dir.path() / "a");
  stdfs::create_directory_symlink(dir.path() / "moved", dir.path() / "a");
  EXPECT_TRUE(Is(chain->Recheck(), ErrDirectoryChanged));
  // Nor a file under its name, nor no name at all; moved back it is held
  // again, whatever changed beside it.
  stdfs::remove(dir.path() / "a");
  dir.Write("a", "x");
  EXPECT_TRUE(Is(chain->Recheck(), ErrDirectoryChanged));
  stdfs::remove(dir.path() / "a");
  EXPECT_TRUE(Is(chain->Recheck(), ErrDirectoryChanged));
  stdfs::rename(dir.path() / "moved", dir.path() / "a");
  stdfs::create_directories(dir.path() / "a" / "c");
  EXPECT_FALSE(chain->Recheck());
}

// A chain held from a descriptor starts at that directory: moving it or
// putting something else at its name changes nothing for the chain, while
// what it holds below is proved by name as in any chain.
TEST(DirectoryChain, AChainHeldFromADescriptorLooksAtNothingAboveIt) {
  test::TempDir dir;
  stdfs::create_directories(dir.path() / "root/sub/deeper");
  const int fd = ::open((dir.path() / "root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto chain = HoldDirectoryChain(fd, "the root");
  ::close(fd);
  ASSERT_TRUE(chain) << chain.error().Message();
  EXPECT_EQ(chain->Size(), 1u);
  EXPECT_EQ(chain->PathAt(0), "the root");
  ASSERT_FALSE(chain->Descend("sub"));
  ASSERT_FALSE(chain->Descend("deeper"));
  EXPECT_EQ(chain->PathAt(2), "the root/sub/deeper");
  // The held root moved away and another folder put at its name.
  stdfs::rename(dir.path() / "root", dir.path() / "moved");
  stdfs::create_directories(dir.path() / "root/sub/deeper");
  EXPECT_FALSE(chain->Recheck());
  auto listed = chain->OpenDir();
  ASSERT_TRUE(listed) << listed.error().Message();
  // A folder below replaced: refused.
  stdfs::rename(dir.path() / "moved/sub/deeper", dir.path() / "moved/sub/aside");
  stdfs::create_directory(dir.path() / "moved/sub/deeper");
  EXPECT_TRUE(Is(chain->Recheck(), ErrDirectoryChanged));
  chain->Ascend(0);
  EXPECT_EQ(chain->Size(), 1u) << "the held directory itself stays";
  EXPECT_FALSE(chain->Recheck());
  EXPECT_TRUE(Is(HoldDirectoryChain(-1, "none").error(), ErrNotPlainDirectory));
}

}  // namespace
}  // namespace qb::platform

namespace qb::platform {
namespace {

int errnoOf(const Error& err) {
  const auto* p = As<fs::PathError>(err);
  return p == nullptr ? 0 : p->code;
}

TEST(DirectoryChain, DescendsBeneathWithoutLinksOrMounts) {
  test::TempDir dir;
  stdfs::create_directories(dir.path() / "root" / "a" / "b");
  stdfs::create_directory_symlink(dir.path() / "root" / "a", dir.path() / "root" / "link");
  dir.Write("root/file", "x");
  auto chain = OpenDirectoryChain((dir.path() / "root").string(), ChainAccess::Readable);
  ASSERT_TRUE(chain) << chain.error().Message();
  const std::size_t rootSize = chain->Size();

  std::vector<std::string> names;
  ASSERT_FALSE(ListNames(chain->Descriptor(), [&](std::string_view n) {
    names.emplace_back(n);
    return Error();
  }));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "file", "link"}));

  EXPECT_EQ(errnoOf(chain->Descend("link")), ELOOP);
  EXPECT_EQ(errnoOf(chain->Descend("file")), ENOTDIR);
  EXPECT_EQ(errnoOf(chain->Descend("none")), ENOENT);
  EXPECT_EQ(errnoOf(chain->Descend("a/b")), EINVAL);
  EXPECT_EQ(errnoOf(chain->Descend("..")), EINVAL);
  EXPECT_EQ(chain->Size(), rootSize);
  ASSERT_FALSE(chain->Descend("a"));
  ASSERT_FALSE(chain->Descend("b"));
  EXPECT_EQ(chain->Size(), rootSize + 2);
  EXPECT_FALSE(chain->Recheck());
  // Ascending closes what Descend added, never the path's own directories.
  chain->Ascend(rootSize + 1);
  EXPECT_EQ(chain->Size(), rootSize + 1);
  EXPECT_FALSE(chain->Recheck());
  chain->Ascend(1);
  EXPECT_EQ(chain->Size(), rootSize);
  ASSERT_FALSE(chain->Descend("a"));
  ASSERT_FALSE(chain->Descend("b"));
  EXPECT_FALSE(chain->Recheck());

  // A directory below the root swapped for another is seen like one above.
  stdfs::rename(dir.path() / "root" / "a", dir.path() / "root" / "old");
  stdfs::create_directories(dir.path() / "root" / "a" / "b");
  EXPECT_TRUE(Is(chain->Recheck(), ErrDirectoryChanged));

  // /proc is always a mount of its own.
  int top = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(top, 0);
  auto proc = OpenBeneath(top, "proc", O_RDONLY | O_DIRECTORY);
  ::close(top);
  ASSERT_FALSE(proc);
  EXPECT_EQ(errnoOf(proc.error()), EXDEV);
}

}  // namespace
}  // namespace qb::platform
