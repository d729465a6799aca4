/*
 * Exercises Layout by itself, with neither an archive nor a disk: validate() gets one sound layout
 * and a table of bad ones, and target() is asked where single archive names land. The target()
 * cases keep three answers apart: a path, an empty optional for a name no mapping selects, and an
 * error for a name that is refused. Layouts are written positionally as strip prefix, mappings,
 * extensions and exact files, so reordering the fields of Layout would change what the cases mean.
 */
#include "modmanager/executor/staging/layout.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"

namespace qb::modmanager::executor::staging {
namespace {

using domain::CodeFileConflict;
using domain::CodeInvalidInput;
using domain::HasCode;

// Fixes the root to INSTALL; the one case that needs another root spells out its Mapping.
Mapping M(const char* source, const char* target) { return {source, {"INSTALL", target}}; }

TEST(Layout, Validate) {
  Layout ok{"", {M(".", "Mods")}, {".pak", ".7z"}, {}};
  EXPECT_FALSE(ok.validate());
  // Two codes are told apart: a malformed value or combination is CodeInvalidInput, while
  // well-formed entries that collide, such as "Mods" and "mods" once case is folded, are
  // CodeFileConflict.
  struct Case {
    const char* name;
    Layout layout;
    domain::ErrorCode want;
  } cases[] = {
      {"no mappings", {"", {}, {".pak"}, {}}, CodeInvalidInput},
      {"nothing allowed", {"", {M(".", "Mods")}, {}, {}}, CodeInvalidInput},
      {"nested sources", {"", {M("a", "X"), M("a/b", "Y")}, {".pak"}, {}}, CodeFileConflict},
      {"nested targets", {"", {M("a", "Mods"), M("b", "Mods/X")}, {".pak"}, {}}, CodeFileConflict},
      {"folded equal targets", {"", {M("a", "Mods"), M("b", "mods")}, {".pak"}, {}}, CodeFileConflict},
      {"dot beside another", {"", {M(".", "Mods"), M("b", "Other")}, {".pak"}, {}}, CodeInvalidInput},
      {"target under CONFIG", {"", {{"a", {"CONFIG", "x"}}}, {".pak"}, {}}, CodeInvalidInput},
      {"bad strip prefix", {"../pkg", {M(".", "Mods")}, {".pak"}, {}}, CodeInvalidInput},
      {"upper-case extension", {"", {M(".", "Mods")}, {".PAK"}, {}}, CodeInvalidInput},
      {"dash in extension", {"", {M(".", "Mods")}, {".p-k"}, {}}, CodeInvalidInput},
      {"extension without dot", {"", {M(".", "Mods")}, {"pak"}, {}}, CodeInvalidInput},
      {"18-byte extension", {"", {M(".", "Mods")}, {"." + std::string(17, 'a')}, {}}, CodeInvalidInput},
      {"duplicate exact files", {"", {M(".", "Mods")}, {}, {"a.dll", "A.DLL"}}, CodeFileConflict},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(HasCode(c.layout.validate(), c.want)) << c.name;
  }
  // The dot and 16 letters make 17 bytes, the longest extension accepted; the table's 18-byte case
  // is one past it.
  Layout longest{"", {M(".", "Mods")}, {"." + std::string(16, 'a')}, {}};
  EXPECT_FALSE(longest.validate());
}

TEST(Layout, Target) {
  Layout whole{"", {M(".", "Mods")}, {".pak"}, {}};
  // The extension matches regardless of case, but the target keeps the archive's spelling.
  auto t = whole.target("A/B.PAK");
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(**t, (ports::ManagedPath{"INSTALL", "Mods/A/B.PAK"}));
  EXPECT_TRUE(HasCode(whole.target("A/notes.txt").error(), CodeFileConflict));
  EXPECT_TRUE(HasCode(whole.target("A/noext").error(), CodeFileConflict));

  Layout prefixed{"pkg", {M(".", "Mods")}, {".pak"}, {}};
  EXPECT_TRUE(HasCode(prefixed.target("readme.txt").error(), CodeFileConflict));
  // "pkgx" begins with the letters of the prefix but is another directory, so the prefix has to
  // match whole segments.
  EXPECT_TRUE(HasCode(prefixed.target("pkgx/a.pak").error(), CodeFileConflict));
  EXPECT_EQ(**prefixed.target("pkg/a.pak"), (ports::ManagedPath{"INSTALL", "Mods/a.pak"}));

  // A mapping may select a single file, and its target is then the file's full install path, not a
  // directory to put it in.
  Layout single{"", {M("bin/tool.dll", "Binaries/tool.dll"), M("data", "Game/Data")}, {".dat"}, {"bin/tool.dll"}};
  EXPECT_EQ(**single.target("bin/tool.dll"), (ports::ManagedPath{"INSTALL", "Binaries/tool.dll"}));
  auto other = single.target("bin/other.dll");
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);  // not selected, so skipped
  EXPECT_EQ(**single.target("data/x/y.DAT"), (ports::ManagedPath{"INSTALL", "Game/Data/x/y.DAT"}));
  EXPECT_FALSE(*single.target("Data/x.dat"));  // sources compare case-sensitively
  EXPECT_FALSE(*single.target("unmapped.exe"));

  // An exact file needs no extension, but only where a mapping selects it.
  Layout exactOnly{"", {M("tools", "Tools")}, {}, {"tools/run"}};
  EXPECT_EQ(**exactOnly.target("tools/run"), (ports::ManagedPath{"INSTALL", "Tools/run"}));
  EXPECT_TRUE(HasCode(exactOnly.target("tools/other").error(), CodeFileConflict));
  EXPECT_FALSE(*exactOnly.target("run"));

  // The target must be a valid path too.
  Layout device{"", {M(".", "Mods")}, {".pak"}, {}};
  // CON is a reserved device name on Windows, even with an extension, so an allowed ".pak" does
  // not save it.
  EXPECT_TRUE(HasCode(device.target("CON.pak").error(), CodeFileConflict));
}

}  // namespace
}  // namespace qb::modmanager::executor::staging
