/*
 * Exercises the private directory and file functions on a real file system in a temporary
 * directory, reading modes, access lists and contents back from disk. The fixture makes one
 * private state directory, and the tests then loosen modes, plant links or swap names before
 * calling the functions again. Refusals are told apart by error code or diagnostic tag, so a case
 * that fails for another reason does not pass. Names ending in "At" are called with held handles;
 * the path-based helpers come from the test headers.
 */
#include "modmanager/executor/managed_private.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "platform/managed_security.h"
#include "modmanager/executor/executor_test_private.h"
#include "modmanager/executor/executor_test_streams.h"
#include "support/temp_dir.h"

namespace qb::modmanager::executor {
namespace {

namespace stdfs = std::filesystem;

using streamtest::stringReader;

std::string sha(std::string_view text) { return streamtest::sha256Hex(text); }

// Reads past the functions under test. A file that cannot be opened gives an empty string, so
// compare against text that is not empty.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tells whether a staging file of a publication was left behind in dir.
bool hasPartial(const stdfs::path& dir) {
  for (auto& e : stdfs::directory_iterator(dir)) {
    if (e.path().extension() == ".partial") return true;
  }
  return false;
}

// The access list as text. When it cannot be read, the error message takes its place, so the
// comparison fails and shows why.
std::string aclOf(const stdfs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY);
  auto sec = platform::ReadObjectSecurity(fd);
  ::close(fd);
  return sec ? platform::AclText(sec->access) : sec.error().Message();
}

class ModPrivateTest : public ::testing::Test {
 protected:
  // The assertions leave SetUp early on failure, so state is set only when the directory was made.
  void SetUp() override {
    auto made = ensureTestPrivateDirectory(ctx, tmp.path().string(), "modmanager", false);
    ASSERT_TRUE(made) << made.error().Message();
    state = *made;
  }
  // size and digest are given apart from text so that a test can announce something other than
  // what the source delivers. The state directory must be private each time.
  Error publish(const std::string& name, const std::string& text, std::int64_t size, const std::string& digest,
                bool replace = false) {
    stringReader r(text);
    return publishModPrivateFileAt(ctx, heldTestDirectory(state), name, r, size, domain::Digest(digest), replace, true);
  }

  test::TempDir tmp;
  Context ctx = Background();
  std::string state;
};

TEST_F(ModPrivateTest, DirectoriesAreBornPrivateAndKeptAsTheyAre) {
  EXPECT_EQ(state, (tmp.path() / "modmanager").string());
  // The three base entries alone: mode 0700 with no named user or group.
  EXPECT_EQ(aclOf(state), "u::rwx,g::---,o::---");
  auto cache = ensureTestPrivateDirectory(ctx, state, "cache", true);
  ASSERT_TRUE(cache) << cache.error().Message();
  // An existing directory keeps its list; required private, a loose one fails.
  ASSERT_EQ(::chmod(cache->c_str(), 0750), 0);
  EXPECT_TRUE(ensureTestPrivateDirectory(ctx, state, "cache", false));
  EXPECT_EQ(aclOf(*cache), "u::rwx,g::r-x,o::---");
  EXPECT_TRUE(domain::HasCode(ensureTestPrivateDirectory(ctx, state, "cache", true).error(), domain::CodeFileConflict));
  // "a/b" has two segments; the other three are no valid relative path at all. None of them is
  // required private, so the refusal comes from the name.
  for (const char* bad : {"a/b", "..", "", "name."}) {
    EXPECT_TRUE(domain::HasCode(ensureTestPrivateDirectory(ctx, state, bad, false).error(), domain::CodeInvalidInput))
        << bad;
  }
}

// The held form: the child is made and opened beneath the parent's handle,
// whatever the parent's name leads to meanwhile; a link in the child's
// place is refused, never followed.
TEST_F(ModPrivateTest, BeneathAHeldParentTheChildIsTheParentsOwn) {
  // Opened before the names are swapped. Afterwards the old path is a link to "decoy" while the
  // handle still refers to "moved", so working by path would put "cache" into the decoy.
  fs::Dir held = *fs::Dir::Open(state);
  stdfs::rename(state, tmp.path() / "moved");
  stdfs::create_directories(tmp.path() / "decoy");
  stdfs::create_directory_symlink(tmp.path() / "decoy", state);
  auto cache = ensureModPrivateDirectoryAt(ctx, held, "cache", true);
  ASSERT_TRUE(cache) << cache.error().Message();
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / "moved" / "cache"));
  EXPECT_FALSE(stdfs::exists(tmp.path() / "decoy" / "cache"));
  EXPECT_EQ(aclOf(tmp.path() / "moved" / "cache"), "u::rwx,g::---,o::---");
  // An existing directory keeps its list; required private, a loose one fails.
  ASSERT_EQ(::chmod((tmp.path() / "moved" / "cache").c_str(), 0750), 0);
  EXPECT_TRUE(ensureModPrivateDirectoryAt(ctx, held, "cache", false));
  EXPECT_TRUE(domain::HasCode(ensureModPrivateDirectoryAt(ctx, held, "cache", true).error(), domain::CodeFileConflict));
  stdfs::create_directory_symlink(tmp.path() / "decoy", tmp.path() / "moved" / "linked");
  // The link makes mkdirat answer that the name exists, and the opening then refuses it.
  // requirePrivate is false, so the refusal does not rest on the access list.
  EXPECT_TRUE(domain::HasCode(ensureModPrivateDirectoryAt(ctx, held, "linked", false).error(), domain::CodeFileConflict));
  EXPECT_TRUE(stdfs::is_empty(tmp.path() / "decoy"));
  EXPECT_TRUE(domain::HasCode(ensureModPrivateDirectoryAt(ctx, held, "a/b", false).error(), domain::CodeInvalidInput));
  // A default fs::Dir holds no open directory, which counts as bad input and not as a conflict.
  EXPECT_TRUE(domain::HasCode(ensureModPrivateDirectoryAt(ctx, fs::Dir(), "cache", false).error(),
                              domain::CodeInvalidInput));
}

TEST_F(ModPrivateTest, PublishesOnlyTheExpectedBytes) {
  const std::string text = "0123456789";
  struct row {
    const char* name;
    Error err;
    domain::ErrorCode code;
  };
  // The publications run while the table is built, in the order of the rows. The first three pass
  // the argument checks and fail over the bytes, so they must clean up a staging file; the last
  // two are refused before one is created.
  row rows[] = {
      {"one byte more than the size", publish("runtime.json", text + "x", 10, sha(text)), domain::CodeFileConflict},
      {"one byte less", publish("runtime.json", "012345678", 10, sha(text)), domain::CodeFileConflict},
      {"another digest", publish("runtime.json", text, 10, sha("other")), domain::CodeFileConflict},
      {"upper-case digest", publish("runtime.json", text, 10, "ABC" + sha(text).substr(3)), domain::CodeInvalidInput},
      {"size zero", publish("runtime.json", "", 0, sha("")), domain::CodeInvalidInput},
  };
  for (const row& c : rows) EXPECT_TRUE(domain::HasCode(c.err, c.code)) << c.name << ": " << c.err.Message();
  // All rows aim at the same name, so one look after the loop covers them together.
  EXPECT_FALSE(stdfs::exists(stdfs::path(state) / "runtime.json"));
  EXPECT_FALSE(hasPartial(state));

  ASSERT_FALSE(publish("runtime.json", text, 10, sha(text)));
  EXPECT_EQ(aclOf(stdfs::path(state) / "runtime.json"), "u::rw-,g::---,o::---");
  // Without replace the old file stays; with it the new one is in place.
  EXPECT_TRUE(publish("runtime.json", "new", 3, sha("new")));
  // The refused rename must leave the old bytes untouched, not only report an error.
  EXPECT_EQ(slurp(stdfs::path(state) / "runtime.json"), text);
  ASSERT_FALSE(publish("runtime.json", "new", 3, sha("new"), true));
  // The maximum is inclusive: 3 bytes pass with a maximum of 3 and are refused with 2.
  EXPECT_EQ(*readModPrivateFileAt(ctx, heldTestDirectory(state), "runtime.json", 3, true), "new");
  EXPECT_TRUE(domain::HasCode(readModPrivateFileAt(ctx, heldTestDirectory(state), "runtime.json", 2, true).error(), domain::CodeInvalidInput));
  EXPECT_FALSE(hasPartial(state));
}

TEST_F(ModPrivateTest, OpeningRefusesLinksAndForeignLists) {
  ASSERT_FALSE(publish("a.json", "{}", 2, sha("{}")));
  // The second name lies outside the state directory, yet the file inside now has two links. The
  // list and mode are still private, so the tag shows that the link count alone is the reason.
  ASSERT_EQ(::link((stdfs::path(state) / "a.json").c_str(), (tmp.path() / "second").c_str()), 0);
  auto linked = openModPrivateFileAt(ctx, heldTestDirectory(state), "a.json", true);
  ASSERT_FALSE(linked);
  EXPECT_EQ(diagnosticTag(linked.error()), "hard_link");
  // The link leads to an existing regular file, so the refusal is about the link itself and not a
  // missing target.
  stdfs::create_symlink(tmp.path() / "second", stdfs::path(state) / "b.json");
  auto symbolic = openModPrivateFileAt(ctx, heldTestDirectory(state), "b.json", true);
  ASSERT_FALSE(symbolic);
  EXPECT_EQ(diagnosticTag(symbolic.error()), "reparse_point");
  ASSERT_FALSE(publish("c.json", "{}", 2, sha("{}")));
  ASSERT_EQ(::chmod((stdfs::path(state) / "c.json").c_str(), 0644), 0);
  EXPECT_TRUE(domain::HasCode(openModPrivateFileAt(ctx, heldTestDirectory(state), "c.json", true).error(), domain::CodeFileConflict));
  // The same file with mode 0644 opens once privacy is not required: only the list stood in the
  // way.
  EXPECT_TRUE(openModPrivateFileAt(ctx, heldTestDirectory(state), "c.json", false));
}

TEST_F(ModPrivateTest, VerifiesAnInstanceDirectoryForItsGameAccount) {
  const stdfs::path install = tmp.path() / "install";
  stdfs::create_directory(install);
  int fd = ::open(install.c_str(), O_RDONLY | O_DIRECTORY);
  // The list is written for game account 60001 without read access for the local users. The
  // verification permits such access but, as the next expectation shows, does not demand it.
  managedACL acl{platform::ProcessAccount(), 60001, false, std::nullopt};
  ASSERT_FALSE(acl.secure(fd, ports::RootInstall, true));
  ::close(fd);
  auto held = fs::Dir::Open(install.string());
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_FALSE(VerifyModDirectoryAt(ctx, *held, 60001, ports::RootInstall));
  // 60002 is an acceptable account, but the directory names 60001: a conflict of the list. Account
  // 0 is turned down before the list is looked at, which gives the other code.
  EXPECT_TRUE(domain::HasCode(VerifyModDirectoryAt(ctx, *held, 60002, ports::RootInstall), domain::CodeFileConflict));
  EXPECT_TRUE(domain::HasCode(VerifyModDirectoryAt(ctx, *held, 0, ports::RootInstall),
                              domain::CodeCapabilityUnavailable));
  // The private root is no instance directory, so its name is refused although the handle and
  // account are good.
  EXPECT_TRUE(domain::HasCode(VerifyModDirectoryAt(ctx, *held, 60001, ports::RootModJournal),
                              domain::CodeInvalidInput));
  EXPECT_TRUE(domain::HasCode(VerifyModDirectoryAt(ctx, fs::Dir(), 60001, ports::RootInstall),
                              domain::CodeInvalidInput));
}

}  // namespace
}  // namespace qb::modmanager::executor
