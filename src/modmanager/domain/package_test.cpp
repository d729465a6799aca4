/*
 * Exercises package identity, the validation and JSON round trip of a committed row, and the
 * derivation of mod directories. The directory tests work at two levels: a table feeds single
 * paths to managedModSlotDirectory, then lists of paths go through DeriveManagedModDirectory,
 * which adds path validation and folded comparison. An Error converts to true when set, so
 * EXPECT_FALSE on Validate means the value was accepted.
 */
#include "modmanager/domain/package.h"

#include <gtest/gtest.h>

namespace qb::modmanager::domain {
namespace {

// A valid identity without a runtime identity; tests change one field at a time, so a failure
// points at that field.
PackageIdentity identity() {
  return PackageIdentity{.PackageRef = "018f3a4e-7b1c-7d2e-9f00-000000000001",
                         .SourceID = "018f3a4e-7b1c-7d2e-9f00-000000000002",
                         .EcosystemID = "steam.workshop",
                         .PackageID = "3141592653",
                         .RuntimeIdentity = std::nullopt};
}

TEST(PackageIdentityTest, SamePackageComparesTheSourceTripleOnly) {
  PackageIdentity a = identity();
  PackageIdentity b = identity();
  // Neither the reference nor the runtime identity takes part in SamePackage, so changing both
  // must not matter.
  b.PackageRef = "018f3a4e-7b1c-7d2e-9f00-000000000099";
  b.RuntimeIdentity = "Other";
  EXPECT_TRUE(a.SamePackage(b));
  b = identity();
  // The package key is compared byte for byte, so a difference in case alone makes two packages.
  b.PackageID = "ModA";
  a.PackageID = "moda";
  EXPECT_FALSE(a.SamePackage(b));
  PackageIdentity invalid = identity();
  // validKey has no space in its character set.
  invalid.EcosystemID = "steam workshop";
  EXPECT_TRUE(Is(invalid.Validate(), ErrInvalidValue));
  // Even compared with itself an invalid identity is refused, because SamePackage validates both
  // sides before it compares.
  EXPECT_FALSE(invalid.SamePackage(invalid));
  invalid = identity();
  // The leading space breaks validText, which shows that the optional field is checked once it is
  // present.
  invalid.RuntimeIdentity = " padded";
  EXPECT_TRUE(Is(invalid.Validate(), ErrInvalidValue));
}

TEST(CommittedPackageTest, VersionsAndStates) {
  const Digest digest(std::string(64, 'a'));
  EXPECT_TRUE(Is((InstalledVersion{"latest", digest}).Validate(), ErrInvalidValue));
  // Only the exact lower-case alias is refused; "Latest" passes as ordinary text.
  EXPECT_FALSE((InstalledVersion{"Latest", digest}).Validate());
  // The digest must be lower-case hex, so 64 letters of the right length still fail in upper case.
  EXPECT_TRUE(Is((InstalledVersion{"1.0", Digest(std::string(64, 'A'))}).Validate(), ErrInvalidValue));

  CommittedPackage row{.Identity = identity(),
                       .InstalledVersion = InstalledVersion{"1.0", digest},
                       .Enabled = true,
                       .Generation = NewDecimal(3).value(),
                       .Consistency = "RECOVERY_REQUIRED",
                       .LoadState = "LOADED"};
  EXPECT_FALSE(row.Validate());
  CommittedPackage nothing = row;
  // A row without an installed version is valid.
  nothing.InstalledVersion.reset();
  EXPECT_FALSE(nothing.Validate());
  CommittedPackage bad = row;
  bad.Consistency = "PARTIAL";
  EXPECT_TRUE(Is(bad.Validate(), ErrInvalidValue));
  bad = row;
  // A default Decimal is not present, which differs from a present zero and fails validation.
  bad.Generation = Decimal();
  EXPECT_TRUE(Is(bad.Validate(), ErrInvalidValue));

  // The round trip goes through text, so a field left out of the JSON field list would come back
  // with its default and break the equality.
  const std::string text = json::Marshal(row).value();
  CommittedPackage back;
  ASSERT_FALSE(DecodeJSON(text, &back));
  EXPECT_EQ(back, row);
}

TEST(ManagedModDirectoryTest, SlotDirectories) {
  struct Case {
    const char* path;
    const char* slot;  // null: none
  };
  // Paths that end at the slot itself give none, since a file must lie inside it. The Workshop
  // rows also refuse an app number with a leading zero, with eleven digits or with a letter, and
  // an item name with a space.
  for (const Case& c : {
           Case{"game/Mods/ManagedMods/Foo/bin/a.dll", "game/Mods/ManagedMods/Foo"},
           Case{"game/Mods/ManagedMods/Foo", nullptr},
           Case{"game/Mods/NativeMods/UE4SS/Mods/X/dlls/main.dll", "game/Mods/NativeMods/UE4SS/Mods/X"},
           Case{"game/Pal/Content/Paks/~WorkshopMods/W/a.pak", "game/Pal/Content/Paks/~WorkshopMods/W"},
           Case{"game/Pal/Content/Paks/LogicMods/L/a.pak", "game/Pal/Content/Paks/LogicMods/L"},
           Case{"game/Mods/Workshop/1/f", "game/Mods/Workshop/1"},
           Case{"game/mods/ManagedMods/Foo/a", nullptr},
           Case{"steamapps/workshop/content/480/123/x.pak", "steamapps/workshop/content/480/123"},
           Case{"steamapps/workshop/content/480/a_b+c.d-e/x", "steamapps/workshop/content/480/a_b+c.d-e"},
           Case{"steamapps/workshop/content/480/123", nullptr},
           Case{"steamapps/workshop/content/0480/123/x", nullptr},
           Case{"steamapps/workshop/content/12345678901/123/x", nullptr},
           Case{"steamapps/workshop/content/480/1 2/x", nullptr},
           Case{"steamapps/workshop/content/48a/1/x", nullptr},
           Case{"other/file", nullptr},
       }) {
    std::optional<RelativePath> slot = managedModSlotDirectory(RelativePath(c.path));
    if (c.slot == nullptr) {
      EXPECT_FALSE(slot) << c.path;
    } else {
      ASSERT_TRUE(slot) << c.path;
      EXPECT_EQ(slot->String(), c.slot);
    }
  }
}

TEST(ManagedModDirectoryTest, AllPathsMustShareOneSlot) {
  // Foo and foo fold to one key, and the result keeps the spelling of the first path.
  auto dir = DeriveManagedModDirectory({"game/Mods/ManagedMods/Foo/a", "game/Mods/ManagedMods/foo/b"});
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->String(), "game/Mods/ManagedMods/Foo");
  EXPECT_FALSE(DeriveManagedModDirectory(
      {"game/Mods/ManagedMods/Foo/a", "game/Mods/ManagedMods/foo/b", "game/Mods/Workshop/Foo/c"}));
  EXPECT_FALSE(DeriveManagedModDirectory({}));
  // The text before ".." names the same slot as the first path, so only the validation of the
  // whole path refuses this list.
  EXPECT_FALSE(DeriveManagedModDirectory({"game/Mods/ManagedMods/Foo/a", "game/Mods/ManagedMods/Foo/../b"}));
  // Non-ASCII letters fold too.
  EXPECT_TRUE(DeriveManagedModDirectory({"game/Mods/ManagedMods/\u00c9t\u00e9/a", "game/Mods/ManagedMods/\u00e9T\u00c9/b"}));
  // By the same rule as the tree check of managed paths: a precomposed and a
  // decomposed é name one directory, ß never equals SS, and the Kelvin sign
  // is a K.
  EXPECT_TRUE(DeriveManagedModDirectory({"game/Mods/ManagedMods/Caf\u00e9/a", "game/Mods/ManagedMods/cafe\u0301/b"}));
  EXPECT_FALSE(DeriveManagedModDirectory({"game/Mods/ManagedMods/Stra\u00dfe/a", "game/Mods/ManagedMods/STRASSE/b"}));
  EXPECT_TRUE(DeriveManagedModDirectory({"game/Mods/ManagedMods/kit/a", "game/Mods/ManagedMods/\u212aIT/b"}));
}

}  // namespace
}  // namespace qb::modmanager::domain
