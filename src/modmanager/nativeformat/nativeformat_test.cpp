/*
 * Checks which inputs the two Info.json readers and the extension rules accept, what they return
 * and how they refuse. The reader tests start from one valid JSON text per variant and swap a
 * single fragment through replace, so that one change explains a refusal. Refusals are checked by
 * error kind, and for Workshop items also by the code and object of the InfoError when there is
 * one. The extension tests call the functions directly on short paths and lists.
 */
#include <gtest/gtest.h>

#include "modmanager/nativeformat/nativeformat.h"

namespace qb::modmanager::nativeformat {
namespace {

// Changes only the first occurrence. When from is absent the test is marked failed and the text
// comes back unchanged, so a case that no longer matches its base text is reported instead of
// quietly testing the valid file.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  const std::size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The cases below look for pieces of this text byte for byte, spaces included, so changing its
// layout makes their replacements miss.
const std::string kPackage = R"({"ModName": "Mod", "PackageName": "PalMod", "Thumbnail": "thumb.png",
  "Version": "1.0", "DebugMode": false, "MinRevision": 12, "Author": "me", "Dependencies": ["UE4SS"],
  "Tags": ["x"], "InstallRule": [{"Type": "Lua", "IsServer": true, "Targets": ["./Scripts"]}]})";

// The Paks rule names two targets, and the Lua rule has no IsServer, which makes it a client rule
// that the reader drops.
const std::string kWorkshop = R"({"PackageName": "PalMod", "Version": "1.0", "MinRevision": 0,
  "Dependencies": null, "InstallRule": [{"Type": "Paks", "IsServer": true, "Targets": ["Paks/", "Paks"]},
  {"Type": "Lua", "Targets": ["Scripts"]}]})";

TEST(NativeInfo, PackageVariantReadsEveryKey) {
  Result<Info> info = ParseInfo(kPackage);
  ASSERT_TRUE(info) << info.error().Message();
  // The JSON number 12 comes back as the string "12", and the target keeps its leading "./"
  // because rules hold what the file says.
  EXPECT_EQ(*info, (Info{"PalMod", "1.0", "12", {"UE4SS"}, {{"Lua", "./Scripts"}}}));
}

TEST(NativeInfo, PackageVariantRefusals) {
  // Each pair is the fragment to find and its replacement. Names are compared without regard to
  // letter case, so "palmod" counts as the package itself and "ue4ss" repeats "UE4SS". The number
  // 9223372036854775808 is 2^63, one above the largest accepted value, which is tested further
  // down.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("Tags": ["x"],)", ""},                                       // missing key
      {R"("Tags": ["x"])", R"("Tags": null)"},                         // null
      {R"("Author")", R"("author")"},                                  // key in another case
      {R"("Author": "me")", R"("Author": "me", "Author": "me")"},      // repeated key
      {R"("DebugMode": false)", R"("DebugMode": true)"},
      {R"("DebugMode": false)", R"("DebugMode": "false")"},
      {R"("MinRevision": 12)", R"("MinRevision": "12")"},
      {R"("MinRevision": 12)", R"("MinRevision": 012)"},
      {R"("MinRevision": 12)", R"("MinRevision": 9223372036854775808)"},
      {R"("./Scripts")", R"("Scripts")"},
      {R"("Type": "Lua")", R"("Type": "Paks")"},
      {R"("IsServer": true)", R"("IsServer": false)"},
      {R"(["UE4SS"])", R"(["palmod"])"},                               // its own name
      {R"(["UE4SS"])", R"(["UE4SS", "ue4ss"])"},
      {R"("thumb.png")", R"("a/../thumb.png")"},
      {R"("thumb.png")", "\"e\xCC\x81.png\""},                         // not NFC
      {R"("Author": "me")", R"("Author": "a	b")"},                     // tab
      {R"("Author": "me")", R"("Author": "")"},
  };
  for (const auto& [from, to] : cases) {
    Result<Info> info = ParseInfo(replace(kPackage, from, to));
    EXPECT_FALSE(info) << to;
    if (!info) EXPECT_TRUE(Is(info.error(), domain::ErrInvalidValue));
  }
  // A second value after the object is refused, white space is not.
  EXPECT_FALSE(ParseInfo(kPackage + "{}"));
  EXPECT_TRUE(ParseInfo(kPackage + " \n"));
  EXPECT_TRUE(ParseInfo(replace(kPackage, R"("MinRevision": 12)", R"("MinRevision": 9223372036854775807)")));
  // The bytes C2 85 are U+0085, a control character above the ASCII range, which the text check
  // lets through, unlike the tab in the table above.
  EXPECT_TRUE(ParseInfo(replace(kPackage, R"("Author": "me")", "\"Author\": \"a\xC2\x85\"")));
  const std::string ue4ss = replace(kPackage, R"({"Type": "Lua", "IsServer": true, "Targets": ["./Scripts"]})",
                                    R"({"Type": "UE4SS", "IsServer": true, "Targets": ["."]})");
  EXPECT_TRUE(ParseInfo(ue4ss));
  // The target must be spelled exactly: "." passes for this rule type, "./" does not.
  EXPECT_FALSE(ParseInfo(replace(ue4ss, R"(["."])", R"(["./"])")));
  // One path segment may have 255 bytes; 256 is the first length refused.
  EXPECT_TRUE(ParseInfo(replace(kPackage, R"("thumb.png")", "\"" + std::string(255, 'a') + "\"")));
  EXPECT_FALSE(ParseInfo(replace(kPackage, R"("thumb.png")", "\"" + std::string(256, 'a') + "\"")));
}

TEST(NativeInfo, WorkshopVariantKeepsServerRulesOnly) {
  Result<Info> info = ParseWorkshopInfo(kWorkshop);
  ASSERT_TRUE(info) << info.error().Message();
  // One rule with two targets becomes two entries, each with its target as written. "Paks/" and
  // "Paks" both stay, and null dependencies read as an empty list.
  EXPECT_EQ(*info, (Info{"PalMod", "1.0", "0", {}, {{"Paks", "Paks/"}, {"Paks", "Paks"}}}));
  // A package file without Tags, or with Tags null, is a valid Workshop file.
  EXPECT_TRUE(ParseWorkshopInfo(replace(kPackage, R"("Tags": ["x"],)", "")));
  EXPECT_TRUE(ParseWorkshopInfo(replace(kPackage, R"("Tags": ["x"])", R"("Tags": null)")));
}

TEST(NativeInfo, WorkshopVariantNamesItsProblems) {
  struct Case {
    std::string_view from, to, code, object;
  };
  // An empty code marks a refusal that must carry no InfoError, only ErrInvalidValue. In the first
  // row the Paks rule loses its IsServer, so no server rule is left and the error names the
  // package.
  const Case cases[] = {
      {R"("IsServer": true, )", "", "WORKSHOP_CLIENT_ONLY", "PalMod"},
      {R"("Type": "Paks")", R"("Type": "Scripts")", "WORKSHOP_RULE_UNKNOWN", "Scripts"},
      {R"("Type": "Paks")", R"("Type": "")", "WORKSHOP_INFO_INVALID", "InstallRule.Type"},
      {R"("Version": "1.0", )", "", "WORKSHOP_INFO_INVALID", "Version"},
      {R"("MinRevision": 0)", R"("MinRevision": -1)", "WORKSHOP_INFO_INVALID", "MinRevision"},
      {R"("PackageName": "PalMod")", R"("PackageName": "Pal-Mod")", "WORKSHOP_INFO_INVALID", "PackageName"},
      {R"(["Paks/", "Paks"])", R"(["Paks", "PAKS"])", "", ""},
      {R"("Dependencies": null, )", "", "", ""},
      {R"("Version")", R"("version")", "", ""},
  };
  for (const Case& c : cases) {
    Result<Info> info = ParseWorkshopInfo(replace(kWorkshop, c.from, c.to));
    // Has to stop the test here, since the lines below read the error of a result that would hold
    // none.
    ASSERT_FALSE(info) << c.to;
    EXPECT_TRUE(Is(info.error(), domain::ErrInvalidValue));
    const InfoError* e = As<InfoError>(info.error());
    if (c.code.empty()) {
      EXPECT_EQ(e, nullptr) << c.to;
      continue;
    }
    ASSERT_NE(e, nullptr) << c.to;
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Object, c.object);
  }
  // Client-only without a usable package name names the file.
  Result<Info> unnamed =
      ParseWorkshopInfo(R"({"InstallRule": [{"Type": "Paks", "IsServer": false, "Targets": ["."]}]})");
  ASSERT_FALSE(unnamed);
  ASSERT_NE(As<InfoError>(unnamed.error()), nullptr);
  EXPECT_EQ(As<InfoError>(unnamed.error())->Object, "Info.json");
  // An unknown client rule is tolerated; two server rules of one type whose
  // targets differ by "./" and letter case are the same rule.
  EXPECT_TRUE(ParseWorkshopInfo(replace(kWorkshop, R"("Type": "Lua")", R"("Type": "Other")")));
  EXPECT_FALSE(ParseWorkshopInfo(replace(kWorkshop, R"({"Type": "Lua", "Targets": ["Scripts"]})",
                                         R"({"Type": "Paks", "IsServer": true, "Targets": ["./paks"]})")));
}

TEST(NativeExtensions, Programs) {
  // Only the last segment's extension counts, so "dir.dll/readme" is no program. After ".so."
  // there must be digits: "libx.so.1.22" matches, "libx.so." and "libx.so.x" do not. A bare ".so"
  // counts too.
  const std::pair<std::string_view, bool> cases[] = {
      {"a/b.DLL", true},        {"x.DyLib", true},     {"bin/run.exe", true}, {"noext", false},
      {"dir.dll/readme", false}, {"libx.so.1", true},  {"libx.so.1.22", true}, {"libx.so", true},
      {"libx.so.x", false},     {"libx.so.", false},   {"a.json", false},     {".so", true},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(IsWorkshopProgram(path), want) << path;
  EXPECT_TRUE(IsForbiddenMutableExtension("a.utoc"));
  EXPECT_TRUE(IsForbiddenMutableExtension("a/B.Class"));
  EXPECT_TRUE(IsForbiddenMutableExtension("libx.so.3"));
  EXPECT_FALSE(IsForbiddenMutableExtension("a.json"));
}

TEST(NativeExtensions, MutableLists) {
  // An Error tests true when it holds a failure, so EXPECT_FALSE means that the list is valid.
  EXPECT_FALSE(ValidateMutableExtensions(DefaultMutableDataExtensions()));
  std::vector<std::string> many;
  // Gives .e100 to .e132, 33 entries already in ascending order, so their number is the only thing
  // wrong. Dropping the last one below leaves the 32 allowed.
  for (int i = 0; i < 33; ++i) many.push_back(".e" + std::to_string(100 + i));
  const std::vector<std::vector<std::string>> bad = {
      {}, many, {".Txt"}, {"txt"}, {"."}, {"." + std::string(16, 'a')}, {".txt", ".cfg"}, {".txt", ".txt"},
      {".js"}, {".pak"}};
  for (const auto& list : bad) EXPECT_TRUE(Is(ValidateMutableExtensions(list), domain::ErrInvalidValue));
  many.pop_back();
  EXPECT_FALSE(ValidateMutableExtensions(many));
  EXPECT_FALSE(ValidateMutableExtensions({"." + std::string(15, 'a')}));
  EXPECT_TRUE(MatchesMutableExtension("Saves/A.JSON", {".json"}));
  EXPECT_FALSE(MatchesMutableExtension("Saves/noext", {".json"}));
  // A forbidden extension does not match even when the allowed list names it.
  EXPECT_FALSE(MatchesMutableExtension("x.pak", {".pak"}));
  std::vector<std::string> copy = DefaultMutableDataExtensions();
  copy.clear();
  EXPECT_EQ(DefaultMutableDataExtensions().size(), 13u);
}

}  // namespace
}  // namespace qb::modmanager::nativeformat
