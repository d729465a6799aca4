// The install record: its strict reading, and its check against the
// description of the package that was deployed.
#include <gtest/gtest.h>

#include "base/time/format.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/palworld/palworld_test_packages.h"

namespace qb::modmanager::executor::native::palworld {
namespace {

using testutil::Edit;
using testutil::betterChat;
using testutil::installManifest;
using testutil::kInfo;

// Exercises ParseManifest and Description::VerifyRecord on a good record from installManifest and
// on altered copies of it. The first test checks the values read, the second runs a table of
// malformed records that must give ErrInvalidValue, and the third compares records with the
// betterChat description. There every refusal must carry the file conflict code, even when the
// cause is a record that does not parse.
TEST(ParseManifest, ReadsTheSixFieldsAndSortsThePaths) {
  Result<Manifest> m = ParseManifest(installManifest());
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Files, (std::vector<std::string>{"game/Mods/ManagedMods/BetterChat/Info.json",
                                                "game/Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts/main.lua"}));
  EXPECT_EQ(m->Directories, (std::vector<std::string>{"game/Mods/ManagedMods/BetterChat"}));
  EXPECT_EQ(m->SourceDirectory, 1u);
  EXPECT_EQ(FormatRFC3339Nano(m->InstalledAt), "2026-03-01T10:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(m->WorkshopUpdatedAt), "2026-02-01T09:30:00.25Z");
}

// Most cases alter one detail of a good record, so that a refusal can be traced to that detail.
TEST(ParseManifest, RefusesEveryOtherForm) {
  const std::string good = installManifest();
  std::string many = "[";
  // Builds "f0" to "f4096", which is 4097 distinct names and one more than the parser's limit of
  // 4096 for a list.
  for (int i = 0; i < 4097; ++i) many += (i ? ",\"f" : "\"f") + std::to_string(i) + "\"";
  many += "]";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a seventh member", Edit(good, R"("Backups": [])", R"("Backups": [], "Extra": 1)")},
      {"a missing member", Edit(good, R"("Backups": [], )", "")},
      {"a member twice", Edit(good, R"("Backups": [])", R"("Backups": [], "Backups": [])")},
      {"a null member", Edit(good, R"("Backups": [])", R"("Backups": null)")},
      {"a backup", Edit(good, R"("Backups": [])", R"("Backups": ["x"])")},
      {"the item as a string", Edit(good, R"("WorkshopId": 1)", R"("WorkshopId": "1")")},
      {"item zero", Edit(good, R"("WorkshopId": 1)", R"("WorkshopId": 0)")},
      {"a leading zero", Edit(good, R"("WorkshopId": 1)", R"("WorkshopId": 01)")},
      {"a fraction", Edit(good, R"("WorkshopId": 1)", R"("WorkshopId": 1.0)")},
      {"4097 files", installManifest(many)},
      {"an entry of 1025 bytes", installManifest("[\"" + std::string(1025, 'a') + "\"]")},
      {"a control character", installManifest(R"(["Mods/a\u0001b"])")},
      {"two files in two cases", installManifest(R"(["Mods/A.lua", "Mods/a.lua"])")},
      {"a directory that is a file", installManifest(R"(["Mods/a"])", R"(["Mods/a"])")},
      {"a numeric offset", Edit(good, "2026-03-01T10:00:00Z", "2026-03-01T10:00:00+00:00")},
      {"trailing data", good + "x"},
      {"empty", ""},
  };
  for (const auto& [name, raw] : cases) {
    SCOPED_TRACE(name);
    Result<Manifest> m = ParseManifest(raw);
    // ASSERT rather than EXPECT, because the next line reads m.error(), which an accepted record
    // would not have.
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), domain::ErrInvalidValue)) << m.error().Message();
  }
  // The counterpart to the cases with lists of their own: a plain file and an empty directory list
  // pass through the same helper, so those refusals come from the entries and not from how the
  // record is built.
  EXPECT_TRUE(ParseManifest(installManifest(R"(["Mods/a.lua"])", "[]")));
}

TEST(VerifyRecord, AcceptsExactlyTheAllowedDeployment) {
  const Description d = betterChat();
  // An Error is false when there is none, so EXPECT_FALSE means the record was accepted.
  EXPECT_FALSE(d.VerifyRecord(kInfo, installManifest()));
  const std::string lua = R"("Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts/main.lua")";
  const std::string info = R"("Mods/ManagedMods/BetterChat/Info.json")";
  // Each row gives a name, the file list, the directory list and whether the record is accepted.
  // The two accepted rows list the files in opposite orders, which shows that order is ignored.
  // "Mods/NativeMods/UE4SS/Mods/Other" lies below the native root but is no parent of an expected
  // file, so it is refused. The settings file and the record itself are refused because
  // VerifyRecord leaves mutable data and the install manifest out of the expected files.
  const std::vector<std::tuple<const char*, std::string, std::string, bool>> cases = {
      {"the native root and below", "[" + lua + "," + info + "]",
       R"(["Mods/NativeMods/UE4SS", "Mods/NativeMods/UE4SS/Mods", "Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts"])", true},
      {"no directories", "[" + info + "," + lua + "]", "[]", true},
      {"the managed root itself", "[" + lua + "," + info + "]", R"(["Mods/ManagedMods"])", false},
      {"the Mods folder", "[" + lua + "," + info + "]", R"(["Mods"])", false},
      {"a native directory with no expected file", "[" + lua + "," + info + "]",
       R"(["Mods/NativeMods/UE4SS/Mods/Other"])", false},
      {"a missing file", "[" + lua + "]", "[]", false},
      {"an extra file", "[" + lua + "," + info + R"(, "Mods/ManagedMods/BetterChat/x.txt"])", "[]", false},
      {"the mutable path", "[" + lua + "," + info + R"(, "Mods/NativeMods/UE4SS/Mods/BetterChat/settings.json"])", "[]",
       false},
      {"the record itself", "[" + lua + "," + info + R"(, "Mods/ManagedMods/BetterChat/InstallManifest.json"])", "[]",
       false},
      {"a file in another case", R"(["Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts/Main.lua", )" + info + "]", "[]",
       false},
  };
  for (const auto& [name, files, dirs, ok] : cases) {
    SCOPED_TRACE(name);
    Error err = d.VerifyRecord(kInfo, installManifest(files, dirs));
    if (ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(domain::CodeOf(err), domain::CodeFileConflict) << err.Message();
    }
  }
  // Info.json is compared byte for byte, so a changed line ending is enough for a conflict even
  // though the JSON means the same.
  EXPECT_EQ(domain::CodeOf(d.VerifyRecord(Edit(kInfo, "\n", "\r\n"), installManifest())), domain::CodeFileConflict);
  // Item 2 is a valid number to the parser; the refusal comes from comparing it with the
  // description's directory.
  EXPECT_EQ(domain::CodeOf(d.VerifyRecord(kInfo, Edit(installManifest(), R"("WorkshopId": 1)", R"("WorkshopId": 2)"))),
            domain::CodeFileConflict);
  // ParseManifest refuses "{}" for its missing members, and VerifyRecord reports that as a
  // conflict.
  EXPECT_EQ(domain::CodeOf(d.VerifyRecord(kInfo, "{}")), domain::CodeFileConflict);
  // The empty text equals the empty description's own Info.json bytes, so it is the lack of
  // outputs that refuses this one.
  EXPECT_EQ(domain::CodeOf(Description().VerifyRecord("", installManifest())), domain::CodeFileConflict);
}

}  // namespace
}  // namespace qb::modmanager::executor::native::palworld
