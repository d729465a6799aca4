/*
 * Exercises the filling, measuring, clearing and holding of a tool workspace on real directories
 * under a temporary root. Plain path helpers plant files and links, and the calls under test
 * receive opened directory handles instead of paths. A fill's digest is checked against one built
 * by hand, then the workspace is altered and measured again with the payload still supplying the
 * list of names. Functions that return a bare error are checked with EXPECT_FALSE or ASSERT_FALSE,
 * where false means success.
 */
#include "gamehost/deploy/toolworkspace/workspace.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "support/temp_dir.h"

namespace qb::gamehost::toolworkspace {
namespace {

namespace stdfs = std::filesystem;

// Creates missing parents and truncates a file already there. It opens through a symbolic link at
// p, so a test that must replace a link removes it first.
void writeFile(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // a later line reads it.
  std::ofstream(p, std::ios::binary) << content;
}

// The digest the measurement defines, written out independently.
crypto::Sha256Digest expected(const std::vector<std::pair<std::string, std::optional<std::string>>>& files) {
  // Entries are joined in the order given, with no sorting here, so callers list them in the order
  // the measurement uses. {"a", "12"} adds a, a zero byte, 12 and a zero byte.
  std::string input;
  for (const auto& [path, content] : files) {
    input += path;
    input.push_back('\0');
    // An empty file and a missing one must differ: "" adds nothing between the two zero bytes,
    // while nullopt adds the word absent.
    input += content ? *content : std::string("absent");
    input.push_back('\0');
  }
  return crypto::Sha256Sum(input);
}

// Creates the directory before opening it, so a test can pass a workspace that nothing has been
// written to yet.
fs::Dir held(const stdfs::path& p) {
  stdfs::create_directories(p);
  return fs::Dir::Open(p.string()).value();
}

// GoogleTest builds a new fixture for each test, so the trees start out nonexistent. Payload and
// workspace are siblings under one root, which is what lets a test reach one from the other
// through "..".
class ToolWorkspaceTest : public ::testing::Test {
 protected:
  stdfs::path payload() const { return dir_.path() / "payload"; }
  stdfs::path workspace() const { return dir_.path() / "workspace"; }
  test::TempDir dir_;
};

TEST_F(ToolWorkspaceTest, PopulateCopiesAndMeasures) {
  writeFile(payload() / "steamcmd.sh", "#!/bin/sh\n");
  writeFile(payload() / "linux32/steamcmd", "ELF");
  // Planted before the fill to show that old files are cleared first while their directories stay.
  writeFile(workspace() / "stale/leftover", "old");
  auto digest = populateWorkspaceFromCache(Background(), held(payload()), held(workspace()), SystemClockInstance());
  ASSERT_TRUE(digest) << digest.error().Message();
  // Paths are relative to the payload root and ordered as text, so linux32/steamcmd comes before
  // steamcmd.sh.
  EXPECT_EQ(*digest, expected({{"linux32/steamcmd", "ELF"}, {"steamcmd.sh", "#!/bin/sh\n"}}));
  EXPECT_TRUE(stdfs::is_directory(workspace() / "tmp"));
  EXPECT_TRUE(stdfs::is_directory(workspace() / "stale"));
  EXPECT_FALSE(stdfs::exists(workspace() / "stale/leftover"));
  // Exactly owner read and write: even the script gets no execute bit. The mask drops bits beyond
  // the rwx ones before comparing.
  EXPECT_EQ(stdfs::status(workspace() / "steamcmd.sh").permissions() & stdfs::perms::all, stdfs::perms::owner_read |
                                                                                            stdfs::perms::owner_write);
  // The baseline: the payload measured against itself.
  EXPECT_EQ(*measureToolWorkspace(held(payload()), held(payload()), 100, 1000), *digest);

  // A self-update of a payload file changes the digest; an added file does not.
  writeFile(workspace() / "added.txt", "new");
  // The payload directory decides which names are measured and the workspace supplies their
  // contents, so added.txt is never looked at.
  EXPECT_EQ(*measureToolWorkspace(held(payload()), held(workspace()), 100, 1000), *digest);
  // Truncated to zero bytes but still present, so it must measure as empty content and not as
  // absent.
  writeFile(workspace() / "steamcmd.sh", "");
  EXPECT_EQ(*measureToolWorkspace(held(payload()), held(workspace()), 100, 1000),
            expected({{"linux32/steamcmd", "ELF"}, {"steamcmd.sh", ""}}));
  stdfs::remove(workspace() / "steamcmd.sh");
  EXPECT_EQ(*measureToolWorkspace(held(payload()), held(workspace()), 100, 1000),
            expected({{"linux32/steamcmd", "ELF"}, {"steamcmd.sh", std::nullopt}}));
  // A link in the workspace where the payload has a file counts as absent.
  stdfs::create_symlink(payload() / "steamcmd.sh", workspace() / "steamcmd.sh");
  EXPECT_EQ(*measureToolWorkspace(held(payload()), held(workspace()), 100, 1000),
            expected({{"linux32/steamcmd", "ELF"}, {"steamcmd.sh", std::nullopt}}));
}

// The entry point a run executes is the one the fill placed: held only
// while it holds the cache's bytes, never through a link at its name, and
// what runs afterwards is the held file whatever is renamed over the name.
TEST_F(ToolWorkspaceTest, TheEntryPointIsHeldOnlyWhileItHoldsTheCachesBytes) {
  writeFile(payload() / "steamcmd.sh", "#!/bin/sh\necho placed\n");
  writeFile(payload() / "linux32/steamcmd", "ELF");
  ASSERT_TRUE(populateWorkspaceFromCache(Background(), held(payload()), held(workspace()), SystemClockInstance()));
  auto program = holdWorkspaceEntrypoint(Background(), held(payload()), held(workspace()), "steamcmd.sh");
  ASSERT_TRUE(program) << program.error().Message();
  // The placed file starts with an interpreter line, and the held program reports itself as a
  // script.
  EXPECT_TRUE(program->script());
  writeFile(dir_.path() / "other.sh", "#!/bin/sh\necho planted\n");
  // Rename puts another file under the name without touching the one already open, so the
  // descriptor still refers to the placed file.
  stdfs::rename(dir_.path() / "other.sh", workspace() / "steamcmd.sh");
  char head[32] = {};
  // Reads from offset 0 without moving the descriptor's own position. One byte fewer than the
  // buffer is requested, so the 22-byte script stays zero-terminated for the string comparison
  // below.
  ASSERT_GT(::pread(program->fd(), head, sizeof head - 1, 0), 0);
  EXPECT_STREQ(head, "#!/bin/sh\necho placed\n") << "the held file is the one placed";

  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  // Each case leaves a different wrong thing at the entry point's name, and all must be refused.
  // The extra newline catches a comparison that stops at the cached file's length; the link
  // catches one that looks only at the bytes reached.
  const Case cases[] = {
      {"changed bytes", [&] { writeFile(workspace() / "steamcmd.sh", "#!/bin/sh\necho planted\n"); }},
      {"one byte more", [&] { writeFile(workspace() / "steamcmd.sh", "#!/bin/sh\necho placed\n\n"); }},
      {"a link to the cache's own file",
       [&] {
         stdfs::remove(workspace() / "steamcmd.sh");
         stdfs::create_symlink(payload() / "steamcmd.sh", workspace() / "steamcmd.sh");
       }},
      {"missing", [&] { stdfs::remove(workspace() / "steamcmd.sh"); }},
  };
  for (const Case& c : cases) {
    // Starts each case with the name free. Without it, a case that writes after the link case
    // would write through the link into the payload itself. Removing a name that is already gone
    // is not an error.
    stdfs::remove(workspace() / "steamcmd.sh");
    c.plant();
    auto refused = holdWorkspaceEntrypoint(Background(), held(payload()), held(workspace()), "steamcmd.sh");
    EXPECT_FALSE(refused) << c.name;
  }
  // The path leads to a file with exactly the cached bytes, so the refusal is due to its leaving
  // the workspace.
  EXPECT_FALSE(holdWorkspaceEntrypoint(Background(), held(payload()), held(workspace()), "../payload/steamcmd.sh"));
}

TEST_F(ToolWorkspaceTest, BudgetsAndLinks) {
  writeFile(payload() / "a", "12");
  writeFile(payload() / "b", "34");
  // Two files of two bytes each meet both limits exactly and pass: the budgets are inclusive.
  // Lowering either by one, as below, fails with that budget's own message.
  EXPECT_TRUE(measureToolWorkspace(held(payload()), held(payload()), 2, 4));
  EXPECT_EQ(measureToolWorkspace(held(payload()), held(payload()), 1, 4).error().Message(), "tool payload exceeds the entry budget");
  EXPECT_EQ(measureToolWorkspace(held(payload()), held(payload()), 2, 3).error().Message(), "tool payload exceeds the byte budget");

  stdfs::create_directories(dir_.path() / "empty");
  // With no payload names there is nothing to hash, so the digest is that of empty input, although
  // the second directory holds two files.
  EXPECT_EQ(*measureToolWorkspace(held(dir_.path() / "empty"), held(payload()), 2, 4), crypto::Sha256Sum(""));

  // The target is relative and lies inside the payload, and the link is still refused.
  stdfs::create_symlink("a", payload() / "link");
  EXPECT_EQ(measureToolWorkspace(held(payload()), held(payload()), 10, 10).error().Message(),
            "tool payload contains a symbolic link at link");
  EXPECT_TRUE(Is(copyPlainTree(held(payload()), held(workspace())), tools::ErrToolsUnavailable));
  // A file already in the destination is never replaced.
  stdfs::remove(payload() / "link");
  // The failed copy above may have left files behind. Starting over makes the planted a the only
  // possible conflict.
  stdfs::remove_all(workspace());
  writeFile(workspace() / "a", "x");
  EXPECT_TRUE(copyPlainTree(held(payload()), held(workspace())));
}

TEST_F(ToolWorkspaceTest, StagingMustBeAnEmptyDirectoryItself) {
  const auto staging = dir_.path() / "staging";
  EXPECT_EQ(requireEmptyStaging(nullptr).Message(),
            "steam acquire requires an empty exclusive staging: staging directory is missing");
  stdfs::create_directory(staging);
  // One handle serves both later checks, so the file written after opening has to be seen through
  // it. The name hides the held() helper within this test.
  const fs::Dir held = fs::Dir::Open(staging.string()).value();
  EXPECT_FALSE(requireEmptyStaging(&held));
  writeFile(staging / "x", "");
  EXPECT_EQ(requireEmptyStaging(&held).Message(),
            "steam acquire requires an empty exclusive staging: staging directory is not empty");
}

TEST_F(ToolWorkspaceTest, ClearKeepsDirectoriesAndRemovesLinksAsLinks) {
  writeFile(workspace() / "d/e/f", "1");
  writeFile(dir_.path() / "outside/keep", "k");
  // The link points at a directory with a file in it. Clearing that descended through the link
  // would delete outside/keep.
  stdfs::create_directory_symlink(dir_.path() / "outside", workspace() / "d/out");
  ASSERT_FALSE(clearSteamWorkspace(Background(), held(workspace()), SystemClockInstance()));
  EXPECT_TRUE(stdfs::is_directory(workspace() / "d/e"));
  EXPECT_FALSE(stdfs::exists(workspace() / "d/e/f"));
  // is_symlink does not follow the link, so this shows that the link itself is gone; the next line
  // shows that its target was left alone.
  EXPECT_FALSE(stdfs::is_symlink(workspace() / "d/out"));
  EXPECT_TRUE(stdfs::exists(dir_.path() / "outside/keep"));
}

TEST(ToolEnvironment, SortedStrings) {
  // PATH is written first, yet the list must come back with HOME=y ahead of PATH=x.
  EXPECT_EQ(environmentList({{"PATH", "x"}, {"HOME", "y"}}), (std::vector<std::string>{"HOME=y", "PATH=x"}));
  EXPECT_TRUE(environmentList({}).empty());
}

}  // namespace
}  // namespace qb::gamehost::toolworkspace
