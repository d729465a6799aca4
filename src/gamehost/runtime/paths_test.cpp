/*
 * Checks runtime failures and the path rules that report through them: lexical cleaning,
 * containment under a root, instance directories, publish requests and symlinks. Refusals are
 * mostly compared by the operation in the failure, which tells which check refused the input and
 * not merely that one did. The symlink test builds real directories in a temporary directory; the
 * others pass only strings.
 */
#include "gamehost/runtime/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "gamehost/runtime/failure.h"
#include "support/temp_dir.h"

namespace qb::gamehost::runtime {
namespace {

// The marker keeps an error without a Failure apart from a Failure whose operation is empty.
std::string operationOf(const Error& err) {
  const Failure* f = As<Failure>(err);
  return f ? f->Operation : "<no failure>";
}

TEST(Failure, ReadsAsOperationAndCodeAndUnwrapsToItsCause) {
  Error cause = Error::New("port 7777 in use");
  // The outer wrap adds a layer that Is and As must look through to reach the failure and its
  // cause.
  Error err = Errorf("start: %w", NewFailure(kPortConflict, "probe_port_bundle", cause));
  EXPECT_EQ(err.Message(), "start: probe_port_bundle: PORT_CONFLICT");
  EXPECT_TRUE(Is(err, cause));
  ASSERT_NE(As<Failure>(err), nullptr);
  EXPECT_EQ(As<Failure>(err)->Code, "PORT_CONFLICT");
  EXPECT_EQ(NewFailure(kUnsafeArchive, "").Message(), "UNSAFE_ARCHIVE");
}

TEST(CleanPathTest, MatchesLexicalCleaning) {
  EXPECT_EQ(CleanPath("/a//b/./c/.."), "/a/b");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  // The first ".." cancels "a"; the second has nothing left to cancel and stays, because the path
  // is relative. In the absolute case above it is dropped at the root.
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath("/a/b/"), "/a/b");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/"), "/");
}

TEST(ManagedPath, CanonicalAndContainmentTable) {
  struct Case {
    std::string root, path, op;  // op empty: accepted
  } cases[] = {
      {"/srv/games", "/srv/games", ""},
      {"/srv/games", "/srv/games/a/b", ""},
      {"/", "/etc", ""},
      {"/srv/games/", "/srv/games/a", "validate_managed_path"},
      {"/srv/games", "/srv/games//a", "validate_managed_path"},
      {"/srv/games", "/srv/games/../x", "validate_managed_path"},
      {"/srv/games", "/srv/games/./a", "validate_managed_path"},
      {"srv/games", "srv/games/a", "validate_managed_path"},
      {"", "/a", "validate_managed_path"},
      {"/srv/games", "/srv/games2/a", "validate_path_containment"},
      {"/srv/games", "/srv", "validate_path_containment"},
  };
  // Form and place are refused under different operations. "/srv/games2/a" is well formed and
  // starts with the text "/srv/games", yet it is outside, so containment must respect whole path
  // components. "/srv/games/../x" is already refused for its form.
  for (const Case& c : cases) {
    Error err = ValidateManagedPath(c.root, c.path);
    if (c.op.empty()) {
      EXPECT_FALSE(err) << c.root << " " << c.path << ": " << err.Message();
    } else {
      EXPECT_EQ(operationOf(err), c.op) << c.root << " " << c.path;
    }
  }
}

TEST(ManagedPath, InstancePathsRefuseTheRootAndOutsidersButAllowNesting) {
  InstancePaths p{"/i", "/i/install", "/i/config", "/i/save", "/i/log", "/i/tmp"};
  EXPECT_FALSE(ValidateInstancePaths(p));
  InstancePaths same = p;
  // Two directories may be the same one; only the root itself and paths outside it are refused.
  same.Save = same.Config;
  EXPECT_FALSE(ValidateInstancePaths(same));
  InstancePaths at_root = p;
  at_root.Save = "/i";
  Error err = ValidateInstancePaths(at_root);
  EXPECT_EQ(operationOf(err), "validate_instance_paths");
  // Both refusals have the same operation, but the root itself comes without a cause, while the
  // outside path below wraps one.
  EXPECT_TRUE(err.Unwrap().empty());
  InstancePaths outside = p;
  outside.Log = "/elsewhere";
  err = ValidateInstancePaths(outside);
  EXPECT_EQ(operationOf(err), "validate_instance_paths");
  EXPECT_EQ(err.Unwrap().size(), 1u);
}

TEST(ManagedPath, PublishRequestRules) {
  PublishRequest r{"/m", "/m/staging/a", "/m/a", false, 0};
  EXPECT_FALSE(r.Validate());
  PublishRequest same = r;
  same.TargetPath = same.StagingPath;
  EXPECT_EQ(operationOf(same.Validate()), "validate_atomic_publish");
  PublishRequest negative = r;
  // Zero, as in r, is accepted; a negative size is not.
  negative.ExpectedBytes = -1;
  EXPECT_EQ(operationOf(negative.Validate()), "validate_atomic_publish");
  PublishRequest outside = r;
  outside.TargetPath = "/n/a";
  // Here the containment failure comes back under its own operation, unlike in the instance check,
  // which reports its own.
  EXPECT_EQ(operationOf(outside.Validate()), "validate_path_containment");
}

TEST(ManagedPath, SymlinkWalk) {
  test::TempDir dir;
  std::string root = dir.path().string();
  std::filesystem::create_directories(dir.path() / "real" / "sub");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_FALSE(RejectManagedSymlinkPath(root, root + "/real/sub", false));
  // The link is in the middle of the path and its last part is a real directory, so checking only
  // the end would miss it.
  EXPECT_EQ(operationOf(RejectManagedSymlinkPath(root, root + "/link/sub", false)), "reject_managed_symlink");
  EXPECT_FALSE(RejectManagedSymlinkPath(root, root + "/real/missing", true));
  EXPECT_EQ(operationOf(RejectManagedSymlinkPath(root, root + "/real/missing", false)), "inspect_managed_path");
  // Even with the flag set, only the last component may be absent; a missing parent is still an
  // error.
  EXPECT_EQ(operationOf(RejectManagedSymlinkPath(root, root + "/nope/missing", true)), "inspect_managed_path");
}

}  // namespace
}  // namespace qb::gamehost::runtime
