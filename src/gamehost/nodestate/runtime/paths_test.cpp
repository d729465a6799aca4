/*
 * Tests the managed path rules, from purely lexical cleaning and containment to the symlink walk
 * on a real temporary tree. Most refusals are told apart by the operation name in the failure,
 * which shows the check that spoke first.
 */
#include "gamehost/nodestate/runtime/paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "gamehost/nodestate/runtime/failure.h"
#include "support/temp_dir.h"

namespace qb::gamehost::runtime {
namespace {

// Returns a fixed marker instead of dereferencing null, so a path accepted by mistake shows up as
// a failed comparison and not as a crash.
std::string operationOf(const Error& err) {
  const Failure* f = As<Failure>(err);
  return f ? f->Operation : "<no failure>";
}

TEST(CleanPathTest, MatchesLexicalCleaning) {
  // The segments a, b and c are collected, then the ".." removes c.
  EXPECT_EQ(CleanPath("/a//b/./c/.."), "/a/b");
  EXPECT_EQ(CleanPath("/../a"), "/a");
  // The first ".." removes a. The second finds nothing to remove and is kept because the path is
  // relative, whereas in the rooted case above it is dropped.
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(CleanPath("/a/b/"), "/a/b");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(CleanPath("/"), "/");
}

// Canonical form is checked before containment, so "srv/games/a" is refused for its form although
// it continues its root. "/srv/games2/a" shares the first ten characters with its root, but the
// next one is '2' and not a separator.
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
  same.Save = same.Config;
  // Two directories may coincide, since each is compared with the root and not with the others.
  EXPECT_FALSE(ValidateInstancePaths(same));
  InstancePaths at_root = p;
  at_root.Save = "/i";
  Error err = ValidateInstancePaths(at_root);
  EXPECT_EQ(operationOf(err), "validate_instance_paths");
  // No cause here: the root lies within itself, so containment accepts it and the separate
  // equality check refuses it.
  EXPECT_TRUE(err.Unwrap().empty());
  InstancePaths unclean = p;
  unclean.Root = "/i/";
  err = ValidateInstancePaths(unclean);
  EXPECT_EQ(operationOf(err), "validate_instance_paths");
  // The root's own form is checked first, before any of the five directories, and is refused
  // without a cause.
  EXPECT_TRUE(err.Unwrap().empty());
  InstancePaths outside = p;
  outside.Log = "/elsewhere";
  err = ValidateInstancePaths(outside);
  // As finds the outer failure first. The containment refusal is the single cause behind it.
  EXPECT_EQ(operationOf(err), "validate_instance_paths");
  EXPECT_EQ(err.Unwrap().size(), 1u);
}

// Size, canonical form and equal paths are refused under the request's own operation name. A path
// outside the root keeps the name given by the containment check, because that error is passed on
// unwrapped.
TEST(ManagedPath, PublishRequestRules) {
  struct Case {
    PublishRequest request;
    std::string op;  // empty: accepted
  } cases[] = {
      {{"/m", "/m/staging/a", "/m/a", false, 0}, ""},
      {{"/m", "/m/staging/a", "/m/a", true, 1 << 20}, ""},
      {{"/m", "/m/staging/a", "/m/staging/a", false, 0}, "validate_atomic_publish"},
      {{"/m", "/m/staging/a", "/m/a", false, -1}, "validate_atomic_publish"},
      {{"/m", "/m/staging/../a", "/m/a", false, 0}, "validate_atomic_publish"},
      {{"/m/", "/m/staging/a", "/m/a", false, 0}, "validate_atomic_publish"},
      {{"/m", "/m/staging/a", "m/a", false, 0}, "validate_atomic_publish"},
      {{"/m", "/m/staging/a", "/n/a", false, 0}, "validate_path_containment"},
      {{"/m", "/n/staging", "/m/a", false, 0}, "validate_path_containment"},
  };
  for (const Case& c : cases) {
    Error err = c.request.Validate();
    if (c.op.empty()) {
      EXPECT_FALSE(err) << c.request.StagingPath << " -> " << c.request.TargetPath << ": " << err.Message();
    } else {
      EXPECT_EQ(operationOf(err), c.op) << c.request.StagingPath << " -> " << c.request.TargetPath;
    }
  }
}

TEST(ManagedPath, SymlinkWalk) {
  test::TempDir dir;
  // Must be a canonical absolute path, or the calls below would be refused before the walk starts.
  std::string root = dir.path().string();
  std::filesystem::create_directories(dir.path() / "real" / "sub");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  EXPECT_FALSE(RejectManagedSymlinkPath(root, root + "/real/sub", false));
  // The link leads to an existing folder, so a check that followed links would accept this path.
  EXPECT_EQ(operationOf(RejectManagedSymlinkPath(root, root + "/link/sub", false)), "reject_managed_symlink");
  EXPECT_FALSE(RejectManagedSymlinkPath(root, root + "/real/missing", true));
  EXPECT_EQ(operationOf(RejectManagedSymlinkPath(root, root + "/real/missing", false)), "inspect_managed_path");
  // The missing component is the first of two, and allow_missing_leaf excuses only the last.
  EXPECT_EQ(operationOf(RejectManagedSymlinkPath(root, root + "/nope/missing", true)), "inspect_managed_path");
  // The relative path is ".", which returns before anything on disk is read.
  EXPECT_FALSE(RejectManagedSymlinkPath(root, root, false));

  // A dangling link is a link, not a missing leaf.
  std::filesystem::create_symlink(dir.path() / "gone", dir.path() / "real" / "dangling");
  // The link's own entry exists, so reading it without following succeeds and the missing target
  // plays no part.
  EXPECT_EQ(operationOf(RejectManagedSymlinkPath(root, root + "/real/dangling", true)), "reject_managed_symlink");
  // A leaf below a regular file is not missing: its parent is no directory.
  dir.Write("real/file", "x");
  EXPECT_EQ(operationOf(RejectManagedSymlinkPath(root, root + "/real/file/leaf", true)), "inspect_managed_path");
  // The walk refuses links but does not ask for a directory, so a regular file passes as the last
  // component.
  EXPECT_FALSE(RejectManagedSymlinkPath(root, root + "/real/file", false));
  // The root itself is the caller's and is not examined.
  EXPECT_FALSE(RejectManagedSymlinkPath(root + "/link", root + "/link/sub", false));
  // The lexical check comes before the walk, so it makes no difference whether this path exists.
  EXPECT_EQ(operationOf(RejectManagedSymlinkPath(root, "/elsewhere", false)), "validate_path_containment");
}

}  // namespace
}  // namespace qb::gamehost::runtime
