/*
 * Pins down which manifest texts ParseWorkshopManifest accepts, which error code each refusal
 * carries, and the exact argument list WorkshopCommandArguments builds. The parser tests feed it
 * text assembled in memory, mostly through one helper that wraps an item table in an otherwise
 * complete manifest. Refusals fall into two groups: CodeFileConflict for text or an app id that
 * cannot be used, and CodePlanStale for readable text that does not show the asked item as
 * finished.
 */
#include "modmanager/providers/steam/workshop_manifest.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"

namespace qb::modmanager::providers::steam {
namespace {

// extra lands at the app level, before WorkshopItemsInstalled, and itemTable inside item 3000.
// Text in extra that closes with a // comment must end in a line break, or the comment would
// swallow the next key.
std::string manifest(std::string_view itemTable, std::string_view extra = "") {
  return std::string("\"AppWorkshop\"\n{\n\t\"appid\"\t\t\"1623730\"\n") + std::string(extra) +
         "\t\"WorkshopItemsInstalled\"\n\t{\n\t\t\"3000\"\n\t\t{\n" + std::string(itemTable) + "\t\t}\n\t}\n}\n";
}
const char* kItem = "\t\t\t\"size\"\t\t\"1234\"\n\t\t\t\"manifest\"\t\t\"987654321\"\n";

TEST(WorkshopManifest, ReadsTheInstalledRevisionAndSize) {
  auto got = ParseWorkshopManifest(manifest(kItem, "\t\"NeedsUpdate\"\t\"0\"\n// a comment\n/* another */\n"),
                                   "1623730", "3000");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Manifest, "987654321");
  EXPECT_EQ(got->Bytes, 1234);
  // Escapes are decoded: "\x31\062" is "12".
  auto escaped = ParseWorkshopManifest(
      manifest("\t\t\t\"size\"\t\"\\x31\\062\"\n\t\t\t\"manifest\"\t\"5\"\n"), "1623730", "3000");
  ASSERT_TRUE(escaped) << escaped.error().Message();
  EXPECT_EQ(escaped->Bytes, 12);
}

TEST(WorkshopManifest, RefusesWhatIsNoManifestOrNoFinishedItem) {
  // The two lengths sit on either side of the limit: 8190 characters pass, as key and as value,
  // and 8191 fail as a key.
  const std::string longText(8190, 'k');
  const std::string tooLong(8191, 'k');
  std::string deep = "\"AppWorkshop\"{";
  // The head opens one table and this loop 16 more, 17 in all. The 17 closing braces balance them,
  // so depth is the only thing left to refuse.
  for (int i = 0; i < 16; ++i) deep += "\"k\"{";
  for (int i = 0; i < 17; ++i) deep += "}";
  struct Case {
    const char* name;
    std::string data;
    std::string app = "1623730";
    std::string item = "3000";
    const domain::ErrorCode* code;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"lower-case head", "\"appworkshop\"{}", "1623730", "3000", &domain::CodeFileConflict},
      {"Size and size", manifest(std::string(kItem) + "\t\t\t\"Size\"\t\"1\"\n"), "1623730", "3000",
       &domain::CodeFileConflict},
      {"bytes after the end", manifest(kItem) + "x", "1623730", "3000", &domain::CodeFileConflict},
      {"seventeen tables", deep, "1623730", "3000", &domain::CodeFileConflict},
      {"a line break in a string", "\"AppWorkshop\"{\"a\"\"b\nc\"}", "1623730", "3000", &domain::CodeFileConflict},
      {"an unknown escape", "\"AppWorkshop\"{\"a\"\"\\q\"}", "1623730", "3000", &domain::CodeFileConflict},
      {"an unclosed comment", manifest(kItem) + "/*", "1623730", "3000", &domain::CodeFileConflict},
      {"app id 0", manifest(kItem), "0", "3000", &domain::CodeFileConflict},
      {"key of 8190 characters", manifest(kItem, "\t\"" + longText + "\"\t\"" + longText + "\"\n"), "1623730",
       "3000", nullptr},
      {"key of 8191 characters", manifest(kItem, "\t\"" + tooLong + "\"\t\"v\"\n"), "1623730", "3000",
       &domain::CodeFileConflict},
      {"needs update", manifest(kItem, "\t\"NeedsUpdate\"\t\"1\"\n"), "1623730", "3000", &domain::CodePlanStale},
      {"needs download as a table", manifest(kItem, "\t\"NeedsDownload\"{}\n"), "1623730", "3000",
       &domain::CodePlanStale},
      {"size 0", manifest("\"size\"\"0\"\"manifest\"\"5\""), "1623730", "3000", &domain::CodePlanStale},
      {"size with a leading zero", manifest("\"size\"\"012\"\"manifest\"\"5\""), "1623730", "3000",
       &domain::CodePlanStale},
      {"size with a plus", manifest("\"size\"\"+12\"\"manifest\"\"5\""), "1623730", "3000", &domain::CodePlanStale},
      {"no manifest", manifest("\"size\"\"12\""), "1623730", "3000", &domain::CodePlanStale},
      {"another app", manifest(kItem), "1623731", "3000", &domain::CodePlanStale},
      {"another item", manifest(kItem), "1623730", "3001", &domain::CodePlanStale},
  };
  for (const Case& c : cases) {
    auto got = ParseWorkshopManifest(c.data, c.app, c.item);
    if (c.code == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      // An unexpected acceptance ends the whole test here, because the next check reads the error,
      // which exists only on failure. Later rows are then not run.
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(domain::HasCode(got.error(), *c.code)) << c.name << ": " << got.error().Message();
    }
  }
}

TEST(WorkshopCommandArguments, TenArgumentsForValidIdentifiersOnly) {
  auto args = WorkshopCommandArguments("1623730", "2893451234");
  ASSERT_TRUE(args);
  // Compared as a whole vector, so order counts too: each setting is followed by its value, and
  // the app id comes before the item id.
  EXPECT_EQ(*args, (std::vector<std::string>{"+@ShutdownOnFailedCommand", "1", "+@NoPromptForPassword", "1", "+login",
                                             "anonymous", "+workshop_download_item", "1623730", "2893451234",
                                             "+quit"}));
  // 4294967296 is 2^32 and 18446744073709551616 is 2^64, each one past the largest value of an
  // unsigned 32-bit app id and 64-bit item id. The other rows cover zero in either place and a
  // leading zero.
  for (auto [app, item] : std::vector<std::pair<const char*, const char*>>{
           {"0", "1"}, {"01623730", "1"}, {"4294967296", "1"}, {"1623730", "0"}, {"1623730", "18446744073709551616"}}) {
    auto bad = WorkshopCommandArguments(app, item);
    ASSERT_FALSE(bad) << app << " " << item;
    EXPECT_TRUE(Is(bad.error(), domain::ErrInvalidValue)) << app << " " << item;
  }
}

}  // namespace
}  // namespace qb::modmanager::providers::steam
