/*
 * Table-driven checks pin the text rules for managed paths: which single paths and which sets of
 * paths are accepted, what their comparison keys look like, and how Windows roots are split and
 * compared. Valid and refused inputs stand side by side at each limit, so an off-by-one in a
 * length, count or depth shows up. Refusals are compared by error code, and a tree clash must
 * carry a different code from an invalid path. No case needs a file system.
 */
#include "modmanager/managedpaths/paths.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"

namespace qb::modmanager::managedpaths {
namespace {

using domain::CodeFileConflict;
using domain::CodeInvalidInput;
using domain::HasCode;

// P checks nothing itself, so the tables can hold paths that ValidatePath has to refuse, such as
// an unknown root or an empty text.
ManagedPath P(const char* root, std::string rel) { return {root, std::move(rel)}; }

TEST(ValidatePath, ExtraRules) {
  EXPECT_FALSE(ValidatePath(P("INSTALL", "Mods/caf\xc3\xa9.pak")));
  // The byte limit applies to each segment and not to the whole path: 255 bytes plus "/b" is 257
  // bytes long and still passes.
  EXPECT_FALSE(ValidatePath(P("INSTALL", std::string(255, 'a') + "/b")));
  struct {
    const char* name;
    ManagedPath path;
  } refused[] = {
      {"256-byte segment", P("INSTALL", std::string(256, 'a'))},
      {"128 two-byte characters", P("INSTALL",
                                    [] {
                                      std::string s;
                                      // Two bytes a turn give 256 bytes in only 128 characters, so
                                      // a limit counted in characters would wrongly let this
                                      // segment through.
                                      for (int i = 0; i < 128; ++i) s += "\xc3\xa9";
                                      return s;
                                    }())},
      {"decomposed accent", P("INSTALL", "cafe\xcc\x81")},
      {"invalid UTF-8", P("INSTALL", "a\xff")},
      {"unknown root", P("STAGING", "a")},
      {"dot dot", P("CONFIG", "../a")},
      {"device name", P("INSTALL", "x/CON.txt")},
      {"empty", P("INSTALL", "")},
  };
  for (const auto& c : refused) {
    Error err = ValidatePath(c.path);
    EXPECT_TRUE(HasCode(err, CodeInvalidInput)) << c.name;
    // The second check holds the refusal to the bare code: the inner ErrInvalidValue must not be
    // reachable through the returned error.
    EXPECT_FALSE(Is(err, domain::ErrInvalidValue)) << c.name;
  }
}

TEST(FoldPath, OrbitMinimum) {
  // The literals are split after \x9f because a hexadecimal escape takes in every hex digit that
  // follows, and the "e" or "E" would become part of it.
  EXPECT_EQ(foldPath("stra\xc3\x9f"
                     "e/\xc5\xbf"),
            "STRA\xc3\x9f"
            "E/S");                                             // straße/ſ
  // U+00B5, U+039C and U+03BC form one folding orbit. Its smallest member is U+00B5, so the key of
  // all three is the micro sign and not the capital letter.
  EXPECT_EQ(foldPath("\xc2\xb5"), foldPath("\xce\x9c"));        // µ and Μ
  EXPECT_EQ(foldPath("\xce\xbc"), "\xc2\xb5");                  // μ folds to µ
  EXPECT_EQ(foldPath("k"), foldPath("\xe2\x84\xaa"));           // Kelvin sign
  EXPECT_EQ(foldPath("\xcf\x82"), "\xce\xa3");                  // ς to Σ
  EXPECT_EQ(foldPath("\xc4\xb0\xc4\xb1"), "\xc4\xb0\xc4\xb1");  // İ ı unchanged
  // Simple folding maps one code point to one code point, so "ß" is never expanded to two letters.
  EXPECT_NE(foldPath("\xc3\x9f"), foldPath("SS"));
  // Normalization runs before folding, which is why "e" with a combining accent and the
  // precomposed letter share a key even though ValidatePath refuses the first spelling.
  EXPECT_EQ(foldPath("e\xcc\x81"), foldPath("\xc3\xa9"));
  EXPECT_EQ(foldPath("a\\b/c"), "A\\B/C");
  EXPECT_EQ(foldPath("a\xff"), "A\xef\xbf\xbd");
}

// Clashes are judged within one root, so INSTALL and CONFIG may both hold a/b. A directory that is
// listed and also implied by a file below it is no duplicate as long as both spell it alike.
TEST(ValidatePathTree, Cases) {
  struct Case {
    const char* name;
    std::vector<ManagedPath> files;
    std::vector<ManagedPath> dirs;
    domain::ErrorCode want;  // empty: accepted
  } cases[] = {
      {"empty", {}, {}, {}},
      {"case variants", {P("INSTALL", "a.txt"), P("INSTALL", "A.TXT")}, {}, CodeFileConflict},
      {"same path twice", {P("INSTALL", "a"), P("INSTALL", "a")}, {}, CodeFileConflict},
      {"directory spelled two ways", {P("INSTALL", "Mods/a.pak"), P("INSTALL", "mods/b.pak")}, {}, CodeFileConflict},
      {"one directory", {P("INSTALL", "Mods/a.pak"), P("INSTALL", "Mods/b.pak")}, {}, {}},
      {"file as parent", {P("INSTALL", "x"), P("INSTALL", "x/y")}, {}, CodeFileConflict},
      {"directory as parent", {P("INSTALL", "x/y")}, {P("INSTALL", "x")}, {}},
      {"directory spelled otherwise", {P("INSTALL", "mods/a")}, {P("INSTALL", "Mods")}, CodeFileConflict},
      {"directory spelled alike", {P("INSTALL", "Mods/a")}, {P("INSTALL", "Mods")}, {}},
      {"file and directory", {P("INSTALL", "x")}, {P("INSTALL", "X")}, CodeFileConflict},
      {"two roots", {P("INSTALL", "a/b"), P("CONFIG", "a/b")}, {}, {}},
      {"folded file as parent", {P("INSTALL", "Readme"), P("INSTALL", "README/x")}, {}, CodeFileConflict},
      {"deep alias", {P("INSTALL", "a/B/c/x"), P("INSTALL", "a/b/c/y")}, {}, CodeFileConflict},
      {"final names may differ", {P("INSTALL", "d/Name"), P("INSTALL", "dir/name")}, {}, {}},
      {"invalid member", {P("INSTALL", "ok"), P("INSTALL", "a//b")}, {}, CodeInvalidInput},
  };
  for (const auto& c : cases) {
    Error err = ValidatePathTree(c.files, c.dirs);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_TRUE(HasCode(err, c.want)) << c.name << ": " << err.Message();
    }
  }
}

TEST(ValidatePathTree, EntryLimit) {
  std::vector<ManagedPath> files;
  // The names share one directory and differ only in their number, so the count is the only limit
  // this tree comes near.
  for (int i = 0; i < 100000; ++i) files.push_back(P("INSTALL", "f/" + std::to_string(i)));
  EXPECT_FALSE(ValidatePathTree(files, {}));
  // Files and directories count together: 100000 files and one directory make 100001 entries.
  EXPECT_TRUE(HasCode(ValidatePathTree(files, {P("INSTALL", "d")}), CodeInvalidInput));
}

TEST(SplitWindowsRoot, Shapes) {
  auto ok = splitWindowsRoot("d:\\Games\\Server");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->drive, "D:\\");
  EXPECT_EQ(ok->components, (std::vector<std::string>{"Games", "Server"}));
  // Each text breaks one shape rule, among them a forward slash, a UNC prefix, a bare drive, a
  // trailing backslash, a digit as drive, a device name and an empty component.
  for (const char* bad : {"D:/Games", "\\\\host\\share\\x", "C:\\", "C:\\Games\\", "1:\\Games", "C:\\Games\\CON",
                          "C:Games", "C:\\a\\\\b"}) {
    auto r = splitWindowsRoot(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(HasCode(r.error(), CodeInvalidInput)) << bad;
  }
}

TEST(WindowsRootsOverlap, Cases) {
  EXPECT_TRUE(windowsRootsOverlap("C:\\A", "c:\\a"));
  EXPECT_TRUE(windowsRootsOverlap("C:\\A\\B", "C:\\A"));
  EXPECT_TRUE(windowsRootsOverlap("D:\\Games", "d:\\GAMES\\Server"));
  // A shared text prefix is not enough: the shorter root has to end where a component of the
  // longer one ends, so C:\AB lies outside C:\A.
  EXPECT_FALSE(windowsRootsOverlap("C:\\AB", "C:\\A"));
  EXPECT_FALSE(windowsRootsOverlap("D:\\Games", "D:\\GamesOld"));
}

TEST(MutableScopeRelativeDepth, CountsFoldersBelowTheRootAndCapsAtNine) {
  using R = std::pair<std::uint8_t, bool>;
  // Below "a/b/" remains "c/d/e.txt" with two separators, hence depth 2. Taken as a directory, the
  // target itself adds one more level.
  EXPECT_EQ(MutableScopeRelativeDepth("a/b", "a/b/c/d/e.txt", false), R(2, true));
  EXPECT_EQ(MutableScopeRelativeDepth("a/b", "a/b/c/d/e.txt", true), R(3, true));
  EXPECT_EQ(MutableScopeRelativeDepth("a/b", "a/b/x.txt", false), R(0, true));
  EXPECT_EQ(MutableScopeRelativeDepth("a/b", "a/b", false), R(0, false));
  EXPECT_EQ(MutableScopeRelativeDepth("a/b", "a/b/", false), R(0, false));
  EXPECT_EQ(MutableScopeRelativeDepth("a/b", "a/bc/x", false), R(0, false));
  // Unlike the tree comparison, the root is matched byte for byte here, so another letter case
  // counts as outside.
  EXPECT_EQ(MutableScopeRelativeDepth("a/b", "A/b/x", false), R(0, false));
  EXPECT_EQ(MutableScopeRelativeDepth("a/b", "a/b/1/2/3/4/5/6/7/8/9/x", false), R(9, true));
  std::string twenty = "a/b/";
  // Twenty separators must also give 9, which shows that the depth stays at the cap and does not
  // go on counting.
  for (int i = 0; i < 20; ++i) twenty += "d/";
  EXPECT_EQ(MutableScopeRelativeDepth("a/b", twenty + "x", false), R(9, true));
}

}  // namespace
}  // namespace qb::modmanager::managedpaths
