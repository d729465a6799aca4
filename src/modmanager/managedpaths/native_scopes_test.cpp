/*
 * Exercises the scope, collision and snapshot rules with GoogleTest, using path strings and
 * hand-built records instead of a real install. The small builders yield values that pass
 * validation, and a case then changes one property to show which rule refuses it. Functions that
 * return an Error are read the other way round from a bool: EXPECT_FALSE means accepted and
 * EXPECT_TRUE means refused.
 */
#include "modmanager/managedpaths/native_scopes.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"

namespace qb::modmanager::managedpaths {
namespace {

using domain::CodeFileConflict;
using domain::CodeInvalidInput;
using domain::HasCode;
using ports::ManagedPath;

// Also part of the backup path built in collision(), because a backup has to belong to the
// application being checked.
constexpr const char* kApp = "01890a5d-ac96-774b-bcce-b302099a8057";
constexpr const char* kPkg = "01890a5d-ac96-774b-bcce-b302099a8058";

ManagedPath install(std::string relative) { return {ports::RootInstall, std::move(relative)}; }

// Builds a scope within every limit, so that a case can break one rule at a time. Writable is on,
// which means that turning on CleanupOnApply alone already makes the scope invalid.
NativeMutableScope scope(std::string root) {
  NativeMutableScope s;
  s.Root = install(std::move(root));
  s.PackageRef = kPkg;
  s.AllowedExtensions = {".ini", ".txt"};
  s.MaxBytes = 1024;
  s.MaxFiles = 4;
  s.MaxDepth = 2;
  s.Writable = true;
  return s;
}

// An empty extra list still yields both built-in roots, and their order is part of what is
// checked.
TEST(NativeOutputRoots, BuiltInRootsComeFirstAndExtraRootsKeepClearOfGameAndLoaderPaths) {
  auto none = NativeOutputRoots({});
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 2u);
  EXPECT_EQ((*none)[0].Relative.String(), "game/Mods/NativeMods/UE4SS");
  EXPECT_EQ((*none)[1].Relative.String(), "game/Mods/ManagedMods");

  struct Case {
    std::vector<std::string> extra;
    bool ok;
  };
  // Each row isolates a rule. Game/Mods/x fails only on the exact game/ prefix, and
  // ManagedModsExtra passes because a shared name prefix without a slash is no overlap. In the
  // last row the second path lies below the first once the accented letters are folded.
  for (const Case& c : std::vector<Case>{
           {{"game/Pal/Content/Paks"}, false},
           {{"GAME/PAL/CONTENT/PAKS"}, false},
           {{"game/pal/content"}, false},
           {{"game/Pal/Content/Paks/LogicMods"}, true},
           {{"game/Pal/Binaries/Win64"}, false},
           {{"game/Mods"}, false},
           {{"Game/Mods/x"}, false},
           {{"game/Mods/ManagedModsExtra"}, true},
           {{"game/Mods/ManagedMods/inner"}, false},
           {{"game/Extra", "game/Extra/deeper"}, false},
           {{"game/Extra", "game/Other"}, true},
           // The path folding rule, not ASCII lower case: U+017F folds with 's'.
           {{"game/Mod\u017F/Workshop/x"}, false},
           {{"game/Pal/Binarie\u017F"}, false},
           {{"game/Extra", "game/Extra\u017F"}, true},
           {{"game/\u00C9tat", "game/\u00E9TAT/x"}, false},
       }) {
    std::vector<ManagedPath> extra;
    for (const std::string& e : c.extra) extra.push_back(install(e));
    auto roots = NativeOutputRoots(extra);
    EXPECT_EQ(roots.has_value(), c.ok) << c.extra[0];
    // The code is checked as well, so a refusal for some other reason does not pass as a conflict.
    if (!c.ok) EXPECT_TRUE(HasCode(roots.error(), CodeFileConflict)) << c.extra[0];
  }
  EXPECT_FALSE(NativeOutputRoots({{ports::RootConfig, "game/x"}}));
  // Every entry is also a protected path, which alone would give a conflict. Getting the invalid
  // input code shows that the count is checked before any entry.
  std::vector<ManagedPath> many(4097, install("game/Mods/Workshop"));
  auto tooMany = NativeOutputRoots(many);
  ASSERT_FALSE(tooMany);
  EXPECT_TRUE(HasCode(tooMany.error(), CodeInvalidInput));
}

TEST(NativeMutableScopes, ScopesAreSortedDisjointRegisteredAndWithinTheirLimits) {
  const auto roots = *NativeOutputRoots({});
  // The second and fourth entries are registered on purpose: the cases that use them get past the
  // registration check and fail on folded overlap and on the output roots instead.
  std::vector<ManagedPath> dirs = {install("game/Mods/ManagedMods/A/data"), install("game/Mods/ManagedMods/a/DATA/x"),
                                   install("game/Mods/ManagedMods/B/cfg"), install("game/Other/x")};
  auto one = [&](NativeMutableScope s) { return ValidateNativeMutableScopes({s}, roots, dirs); };
  // The plain scope passes, so the refusals below come from what each case changes.
  EXPECT_FALSE(one(scope("game/Mods/ManagedMods/A/data")));
  // Out of order, twice, folded overlap.
  EXPECT_TRUE(HasCode(ValidateNativeMutableScopes(
                          {scope("game/Mods/ManagedMods/B/cfg"), scope("game/Mods/ManagedMods/A/data")}, roots, dirs),
                      CodeFileConflict));
  EXPECT_TRUE(HasCode(ValidateNativeMutableScopes(
                          {scope("game/Mods/ManagedMods/A/data"), scope("game/Mods/ManagedMods/A/data")}, roots, dirs),
                      CodeFileConflict));
  // The byte order is right here, since 'A' sorts before 'a', and both directories are registered.
  // Only the comparison of folded keys can refuse this pair.
  EXPECT_TRUE(
      HasCode(ValidateNativeMutableScopes(
                  {scope("game/Mods/ManagedMods/A/data"), scope("game/Mods/ManagedMods/a/DATA/x")}, roots, dirs),
              CodeFileConflict));
  // Not registered, outside every output root.
  EXPECT_TRUE(HasCode(one(scope("game/Mods/ManagedMods/C")), CodeFileConflict));
  // Registered in dirs, so it is the output root rule that fails.
  EXPECT_TRUE(HasCode(one(scope("game/Other/x")), CodeFileConflict));

  // The lambdas capture nothing, which lets them convert to a plain function pointer.
  struct Limit {
    void (*set)(NativeMutableScope&) = nullptr;
    bool ok;
  };
  // Limits are tried at the largest accepted value and one above it, for example 256 and 257
  // files. Clearing Writable makes CleanupOnApply acceptable.
  for (const Limit& l : std::vector<Limit>{
           {[](auto& s) { s.MaxBytes = 67108864; }, true},
           {[](auto& s) { s.MaxBytes = 67108865; }, false},
           {[](auto& s) { s.MaxFiles = 256; }, true},
           {[](auto& s) { s.MaxFiles = 257; }, false},
           {[](auto& s) { s.MaxDepth = 8; }, true},
           {[](auto& s) { s.MaxDepth = 0; }, false},
           {[](auto& s) { s.MaxDepth = 9; }, false},
           {[](auto& s) { s.CleanupOnApply = true; }, false},
           {[](auto& s) { s.Writable = false, s.CleanupOnApply = true; }, true},
           {[](auto& s) { s.PackageRef = "not-an-id"; }, false},
       }) {
    // A fresh scope for each row keeps one change from leaking into the next.
    NativeMutableScope s = scope("game/Mods/ManagedMods/A/data");
    l.set(s);
    EXPECT_EQ(!one(s), l.ok) << s.MaxBytes << " " << s.MaxFiles << " " << int(s.MaxDepth);
  }
  // 513 copies would also break the strict order and give a conflict, so the invalid input code
  // shows that the count is checked first.
  std::vector<NativeMutableScope> many(513, scope("game/Mods/ManagedMods/A/data"));
  EXPECT_TRUE(HasCode(ValidateNativeMutableScopes(many, roots, dirs), CodeInvalidInput));
}

TEST(NativeMutableScopes, DepthCountsSeparatorsBelowTheRootAndSaturatesAtNine) {
  struct Case {
    const char* target;
    bool directory;
    std::uint8_t depth;
    bool inside;
  };
  // With root a/b, the rest of a/b/c/d/e.txt is c/d/e.txt: two separators give depth 2 for a file
  // and 3 for a directory. The root itself and the sibling a/bc are outside. The last row has 20
  // separators and is still reported as 9.
  for (const Case& c :
       std::vector<Case>{{"a/b/c/d/e.txt", false, 2, true},
                         {"a/b/c/d/e.txt", true, 3, true},
                         {"a/b/f.txt", false, 0, true},
                         {"a/b/d", true, 1, true},
                         {"a/b", true, 0, false},
                         {"a/bc/x", false, 0, false},
                         {"a/b/1/2/3/4/5/6/7/8/9/f", false, 9, true},
                         {"a/b/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18/19/20/f", false, 9, true}}) {
    auto [depth, inside] = MutableScopeRelativeDepth("a/b", c.target, c.directory);
    EXPECT_EQ(depth, c.depth) << c.target;
    EXPECT_EQ(inside, c.inside) << c.target;
  }
}

TEST(NativeCollisions, GameWrittenFilesInTheWayOfTheNewLayoutAreFound) {
  // The new version wants a file at cfg, where the game has written a directory tree. Both cfg and
  // cfg/a are in the way, and the parent sorts first.
  auto found = DetectUpgradeDynamicCollisions({install("game/Mods/X/cfg/a/b.txt")}, {install("game/Mods/X/cfg")}, {});
  EXPECT_EQ(found.Files, (std::vector<ManagedPath>{install("game/Mods/X/cfg/a/b.txt")}));
  EXPECT_EQ(found.Directories, (std::vector<ManagedPath>{install("game/Mods/X/cfg"), install("game/Mods/X/cfg/a")}));
  // The match is made on folded text, but the result carries the spelling of the game-written
  // file.
  auto dir = DetectUpgradeDynamicCollisions({install("game/Mods/X/Data")}, {}, {install("game/mods/x/data")});
  EXPECT_EQ(dir.Files, (std::vector<ManagedPath>{install("game/Mods/X/Data")}));
  EXPECT_TRUE(dir.Directories.empty());
  EXPECT_TRUE(DetectUpgradeDynamicCollisions({}, {install("a")}, {}).Files.empty());
}

// Builds a record that ValidateCollisionSnapshots accepts for kApp. A file needs a hash and a
// backup, while a directory must have neither, so those are set for files only.
NativeSnapshot collision(std::string target, bool directory) {
  NativeSnapshot s;
  s.ApplicationID = kApp;
  s.Target = install(std::move(target));
  s.Before.Exists = true;
  s.Before.Directory = directory;
  s.Before.FileID = 7;
  s.Before.Security.SDDL = "O:0G:0D:P(u::rwx,g::---,o::---)";
  s.Before.Security.DACLProtected = true;
  if (!directory) {
    s.Before.Size = 3;
    s.Before.SHA256 = std::string(64, 'a');
    s.Backup = ManagedPath{ports::RootModJournal, std::string("native/") + kApp + "/000001.bin"};
  }
  return s;
}

TEST(NativeCollisions, ShadowingAndTheCollisionRecordRules) {
  const std::vector<NativeSnapshot> dirs = {collision("game/Mods/ManagedMods/A/data/d", true)};
  const std::vector<NativeSnapshot> files = {collision("game/Mods/ManagedMods/A/data/f", false)};
  EXPECT_TRUE(IsShadowedByCollision(install("game/mods/managedmods/a/data/D"), dirs));
  // A directory shadows its own path but nothing inside it; the file in the next check shadows
  // both.
  EXPECT_FALSE(IsShadowedByCollision(install("game/Mods/ManagedMods/A/data/d/x"), dirs));
  EXPECT_TRUE(IsShadowedByCollision(install("game/Mods/ManagedMods/A/data/f/x"), files));
  // The same relative path under another root is a different place.
  EXPECT_FALSE(IsShadowedByCollision({ports::RootConfig, "game/Mods/ManagedMods/A/data/f"}, files));

  const std::vector<NativeMutableScope> scopes = {scope("game/Mods/ManagedMods/A/data")};
  // The order matters: d sorts before f, and the reversed list below is refused for that alone.
  std::vector<NativeSnapshot> both = {dirs[0], files[0]};
  EXPECT_FALSE(ValidateCollisionSnapshots(kApp, both, scopes, {}));
  EXPECT_TRUE(Is(ValidateCollisionSnapshots(kApp, both, {}, {}), domain::ErrInvalidValue));
  std::vector<NativeSnapshot> reversed = {files[0], dirs[0]};
  EXPECT_TRUE(Is(ValidateCollisionSnapshots(kApp, reversed, scopes, {}), domain::ErrInvalidValue));
  // It claims that a file existed below f, which the collision record says was a file itself. Once
  // Before is cleared the target counts as absent, and the same snapshot is accepted.
  NativeSnapshot main = collision("game/Mods/ManagedMods/A/data/f/inner", false);
  EXPECT_TRUE(Is(ValidateCollisionSnapshots(kApp, both, scopes, {main}), domain::ErrInvalidValue));
  main.Before = {};
  EXPECT_FALSE(ValidateCollisionSnapshots(kApp, both, scopes, {main}));
  NativeSnapshot badBackup = files[0];
  // The directory no longer names kApp, so the backup does not belong to this application.
  badBackup.Backup->Relative = "native/other/000001.bin";
  EXPECT_TRUE(Is(ValidateCollisionSnapshots(kApp, {badBackup}, scopes, {}), domain::ErrInvalidValue));
}

TEST(NativeFacts, RestoresComparesContentAndSecurityButNotIdentity) {
  NativeFact recorded = collision("game/x", false).Before;
  NativeFact moved = recorded;
  moved.VolumeSerial = 99;
  // A restored object may get a new identity, so another volume serial or file id is fine. A file
  // id of zero is still refused for an existing object.
  moved.FileID = 12345;
  EXPECT_TRUE(moved.Restores(recorded));
  moved.FileID = 0;
  EXPECT_FALSE(moved.Restores(recorded));
  NativeFact otherSecurity = recorded;
  otherSecurity.Security.SDDL = "O:0G:0D:P(u::rw-,g::---,o::---)";
  EXPECT_FALSE(otherSecurity == recorded);
  EXPECT_FALSE(otherSecurity.Restores(recorded));
  // An absent object must be entirely blank; a leftover size is enough to fail.
  NativeFact stray;
  stray.Size = 1;
  EXPECT_FALSE(stray.Restores(NativeFact{}));
  EXPECT_FALSE(recorded.Restores(NativeFact{}));
  EXPECT_TRUE(NativeFact{}.Restores(NativeFact{}));
}

TEST(NativeFacts, StoredFormHasExactlyTheFieldsInOrder) {
  NativeSnapshot s = collision("game/x", false);
  auto text = json::Marshal(s);
  ASSERT_TRUE(text);
  // The whole text is compared, so renaming, adding or reordering a stored field breaks this test.
  EXPECT_EQ(*text, std::string("{\"ApplicationID\":\"") + kApp +
                       "\",\"Target\":{\"Root\":\"INSTALL\",\"Relative\":\"game/x\"},\"Before\":{\"Exists\":true,"
                       "\"Directory\":false,\"VolumeSerial\":0,\"FileID\":7,\"Size\":3,\"SHA256\":\"" +
                       std::string(64, 'a') +
                       "\",\"Security\":{\"SDDL\":\"O:0G:0D:P(u::rwx,g::---,o::---)\",\"DACLProtected\":true}},"
                       "\"Backup\":{\"Root\":\"MOD_JOURNAL\",\"Relative\":\"native/" +
                       kApp + "/000001.bin\"}}");
  NativeSnapshot back;
  ASSERT_FALSE(domain::DecodeJSON(*text, &back));
  EXPECT_EQ(back, s);
  NativeSnapshot absent;
  absent.ApplicationID = kApp;
  absent.Target = install("game/y");
  auto absentText = json::Marshal(absent);
  ASSERT_TRUE(absentText);
  // A missing backup is written as null and not left out.
  EXPECT_NE(absentText->find("\"Backup\":null"), std::string::npos);
  std::string extra = *text;
  // Replacing zero characters inserts the text. Decoding must then fail, because unknown fields
  // are not tolerated even inside a nested object.
  extra.replace(extra.find("\"Exists\""), 0, "\"Hidden\":1,");
  EXPECT_TRUE(domain::DecodeJSON(extra, &back));
}

}  // namespace
}  // namespace qb::modmanager::managedpaths
