/*
 * Exercises the repeated-key renderer, the two Workshop directory checks and the text rule with
 * tables of small inputs, then sends a full request through Prepare. Expected results are plain
 * strings: code turns an error into its name, or "OK" for none, and renderer rows hold either the
 * whole output file or such a name. The last test builds one valid request and lets each row spoil
 * a copy of it, so a row's error comes from its single change.
 */
#include <gtest/gtest.h>

#include "modmanager/executor/families/activation/activation_test_support.h"

namespace qb::modmanager::executor::families::activation {
namespace {

using testutil::code;
using testutil::field;

// Serves as the resolver's answer, the start argument and the expected file value, which have to
// agree byte for byte.
const std::string kWorkshop = "/srv/palworld/game/Mods/Workshop";

// Builds a list field in the form prepareRepeatedFields produces: items joined by line feeds, none
// after the last. No items gives empty text, which asks for the removal of lines.
replacement list(std::string ref, std::vector<std::string> items) {
  std::string joined;
  for (const std::string& i : items) joined += (joined.empty() ? "" : "\n") + i;
  return field(std::move(ref), joined, "STRING_LIST");
}

// Comparing whole files, not single lines, shows that user lines, other sections, comments and
// line endings come through unchanged.
TEST(RepeatedINI, RewritesOnlyTheManagedLines) {
  using names = std::optional<std::vector<std::string>>;
  const names managed = std::vector<std::string>{"OldMod", "NewMod", "ThirdMod"};
  // The user's line stands before the managed one, so pairing values with lines without regard to
  // the managed names would overwrite UserMod and fail the first row.
  const std::string file = "[PalModSettings]\nbGlobalEnableMod=true\nActiveModList=UserMod\nActiveModList=OldMod\n";
  struct row {
    std::string name, input;
    std::vector<replacement> fields;
    names managed;
    std::string want;
  };
  // In the row with the empty list, OldMod and NewMod are managed and go, UserMod stays, and ";
  // kept" remains as a line of its own. Without managed names A, B, C become X, Y: two lines
  // rewritten in place, the third removed. A name that matches a managed one except for letter
  // case is a conflict, whether it comes from the plan or from the file.
  std::vector<row> rows = {
      {"managed line replaced, user line kept", file, {list("ActiveModList", {"NewMod"})}, managed,
       "[PalModSettings]\nbGlobalEnableMod=true\nActiveModList=UserMod\nActiveModList=NewMod\n"},
      {"a further item appended at the end of the section", file + "[Other]\nx=1\n",
       {list("ActiveModList", {"NewMod", "ThirdMod"})}, managed,
       "[PalModSettings]\nbGlobalEnableMod=true\nActiveModList=UserMod\nActiveModList=NewMod\n"
       "ActiveModList=ThirdMod\n[Other]\nx=1\n"},
      {"item in another letter case", file, {list("ActiveModList", {"newmod"})}, managed, "MOD_FILE_CONFLICT"},
      {"managed line in another letter case", "[PalModSettings]\nActiveModList=oldmod\n",
       {list("ActiveModList", {"NewMod"})}, managed, "MOD_FILE_CONFLICT"},
      {"empty list removes the managed lines, comment kept",
       "[PalModSettings]\nActiveModList=OldMod ; kept\nActiveModList=UserMod\nActiveModList=NewMod\n",
       {list("ActiveModList", {})}, managed, "[PalModSettings]\n; kept\nActiveModList=UserMod\n"},
      {"without managed names every line takes part",
       "[PalModSettings]\nActiveModList=A\nActiveModList=B\nActiveModList=C\n", {list("ActiveModList", {"X", "Y"})},
       std::nullopt, "[PalModSettings]\nActiveModList=X\nActiveModList=Y\n"},
      {"without managed names missing lines appended", "[PalModSettings]\r\nActiveModList=A\r\n",
       {list("ActiveModList", {"A", "B"})}, std::nullopt, "[PalModSettings]\r\nActiveModList=A\r\nActiveModList=B\r\n"},
      {"repeated single key", "[PalModSettings]\nbGlobalEnableMod=true\nbGlobalEnableMod=true\n",
       {field("bGlobalEnableMod", "true", "BOOLEAN")}, std::nullopt, "MOD_FILE_CONFLICT"},
      {"repeated list outside the section", "[Other]\nActiveModList=A\nActiveModList=B\n",
       {list("ActiveModList", {"A"})}, std::nullopt, "MOD_FILE_CONFLICT"},
      {"missing file", "",
       {field("ConfigVersion", "1.0", "FIXED_STRING"), field("bGlobalEnableMod", "true", "BOOLEAN"),
        list("ActiveModList", {"A", "B"}), field("WorkshopRootDir", kWorkshop, "MANAGED_DIRECTORY")},
       std::nullopt,
       "[PalModSettings]\nConfigVersion=1.0\nbGlobalEnableMod=true\nActiveModList=A\nActiveModList=B\n"
       "WorkshopRootDir=" + kWorkshop + "\n"},
      {"only a byte-order mark", "\xEF\xBB\xBF", {field("bGlobalEnableMod", "true", "BOOLEAN")}, std::nullopt,
       "\xEF\xBB\xBF[PalModSettings]\nbGlobalEnableMod=true\n"},
      {"no final line feed", "[PalModSettings]\nx=1", {field("bGlobalEnableMod", "true", "BOOLEAN")}, std::nullopt,
       "[PalModSettings]\nx=1\nbGlobalEnableMod=true\n"},
      {"fixed value must already match", "[PalModSettings]\nConfigVersion=0.9\n",
       {field("ConfigVersion", "1.0", "FIXED_STRING")}, std::nullopt, "MOD_FILE_CONFLICT"},
      {"single value in place, inline comment kept", "[palmodsettings]\nbglobalenablemod = false # mine\n",
       {field("bGlobalEnableMod", "true", "BOOLEAN")}, std::nullopt, "[palmodsettings]\nbglobalenablemod = true # mine\n"},
  };
  for (const row& r : rows) {
    auto got = renderRepeatedINI(r.input, r.fields, maxConfigBytes, r.managed);
    // An output and an error name share one comparison, so a row that unexpectedly succeeds prints
    // the file it produced.
    EXPECT_EQ(got ? *got : code(got.error()), r.want) << r.name;
  }
  std::vector<std::string> tooMany;
  // M0 to M500 are 501 different names, one of them the wanted M1, so the refusal comes from the
  // number of names and not from an unknown item.
  for (int i = 0; i < 501; ++i) tooMany.push_back("M" + std::to_string(i));
  EXPECT_EQ(code(testutil::errOf(renderRepeatedINI("", {list("ActiveModList", {"M1"})}, maxConfigBytes, tooMany))),
            "MOD_INVALID_INPUT");
}

// Covers both spellings of the option, "-workshopdir=X" and "-workshopdir X", and a command line
// without it, which passes.
TEST(RepeatedINI, WorkshopStartArguments) {
  const std::string dir = "C:\\Game\\game\\Mods\\Workshop";
  struct row {
    std::vector<std::string> args;
    std::string want;
  };
  // The lower-case path is refused although it may mean the same Windows folder: the option name
  // is folded, its value is not. Naming the right directory twice is refused as well.
  std::vector<row> rows = {
      {{"-port=8211", "-WorkshopDir", dir}, "OK"},
      {{"-workshopdir=" + dir}, "OK"},
      {{"-port=8211"}, "OK"},
      {{"-WorkshopDir", "c:\\game\\game\\mods\\workshop"}, "MOD_FILE_CONFLICT"},
      {{"-nomods"}, "MOD_FILE_CONFLICT"},
      {{"-NoMods=1"}, "MOD_FILE_CONFLICT"},
      {{"-workshopdir=" + dir, "-WorkshopDir", dir}, "MOD_FILE_CONFLICT"},
      {{"-workshopdir"}, "MOD_FILE_CONFLICT"},
      {{"-workshopdir="}, "MOD_FILE_CONFLICT"},
  };
  // back() needs at least one argument, so a row with an empty argument list must not be added
  // here.
  for (const row& r : rows) EXPECT_EQ(code(ValidateWorkshopArguments(r.args, dir)), r.want) << r.args.back();
}

TEST(RepeatedINI, WorkshopDirectoryOfTheSettingsFile) {
  struct row {
    std::string input, want;
  };
  // WorkshopRootDir counts only inside the mod section, hence the foreign path under [Other]
  // passes. ActiveModList may repeat there while bGlobalEnableMod may not, and an empty file
  // passes because the key is absent.
  std::vector<row> rows = {
      {"[PalModSettings]\nWorkshopRootDir=" + kWorkshop + " ; note\n", "OK"},
      {"[PalModSettings]\nWorkshopRootDir=/srv/other\n", "MOD_FILE_CONFLICT"},
      {"[Other]\nWorkshopRootDir=/srv/other\n[PalModSettings]\nActiveModList=A\nActiveModList=B\n", "OK"},
      {"[PalModSettings]\nbGlobalEnableMod=true\nbGlobalEnableMod=true\n", "MOD_FILE_CONFLICT"},
      {"[PalModSettings]\nnovalue\n", "MOD_FILE_CONFLICT"},
      {"", "OK"},
  };
  for (const row& r : rows) EXPECT_EQ(code(ValidateWorkshopDirectory(r.input, kWorkshop)), r.want) << r.input;
  // The empty input would pass on its own; the empty directory is what is refused.
  EXPECT_EQ(code(ValidateWorkshopDirectory("", "")), "MOD_INVALID_INPUT");
  // One byte more than 1048576, made of line feeds alone, so nothing but the size can be the
  // reason.
  EXPECT_EQ(code(ValidateWorkshopDirectory(std::string(1048577, '\n'), kWorkshop)), "MOD_INVALID_INPUT");
}

TEST(RepeatedINI, SafeRepeatTexts) {
  EXPECT_TRUE(validRepeatText("Better Chat 2"));
  for (std::string bad : {"", " a", "a ", "a\"b", "a'b", "a;b", "a#b", "a[b", "a]b", "a=b", "a\tb", "a\u0085b",
                          "a\u2028b", "a\uFEFFb", "\xff"}) {
    EXPECT_FALSE(validRepeatText(bad)) << bad;
  }
}

// The whole road through Prepare: material with its four field kinds, the
// directory resolved, the start arguments and the current file checked.
TEST(RepeatedINI, PrepareWritesTheSettingsFile) {
  // The adjacent literals join into one JSON array. Its order matters: missing keys are appended
  // to the file in field order.
  const std::string fields =
      R"([{"field_ref":"ConfigVersion","value_type":"FIXED_STRING","fixed_value":"1.0"},)"
      R"({"field_ref":"bGlobalEnableMod","value_type":"BOOLEAN"},)"
      R"({"field_ref":"ActiveModList","value_type":"STRING_LIST"},)"
      R"({"field_ref":"WorkshopRootDir","value_type":"MANAGED_DIRECTORY",)"
      R"("managed_directory":{"root":"INSTALL","relative":"game/Mods/Workshop"}}])";
  // The request keeps a pointer to files, so files must outlive the request and its copies.
  testutil::memoryFiles files;
  Request req;
  req.Family = testutil::familyDocument("INI_REPEAT_V1", "INI_REPEAT_V1", "INSTALL", "game/Mods/PalModSettings.ini", fields);
  req.Target = {ports::RootInstall, domain::RelativePath("game/Mods/PalModSettings.ini")};
  req.Owners = {{"ConfigVersion", "MOD"}, {"bGlobalEnableMod", "MOD"}, {"ActiveModList", "MOD"}, {"WorkshopRootDir", "MOD"}};
  // Only the boolean and the list take values; the fixed string and the directory get theirs
  // elsewhere. NewMod is given twice to show that one line is written.
  req.Values = {{"bGlobalEnableMod", true}, {"ActiveModList", std::vector<std::string>{"NewMod", "NewMod"}}};
  req.Files = &files;
  req.MaxBytes = maxConfigBytes;
  ports::ManagedPath resolved;
  // Records the path it is asked for in resolved, which is checked after the call.
  req.ResolveDirectory = [&](const Context&, const ports::ManagedPath& dir) -> Result<std::string> {
    resolved = dir;
    return kWorkshop;
  };
  req.StartupArguments = {"-WorkshopDir=" + kWorkshop};
  req.ManagedPackageNames = std::vector<std::string>{"NewMod", "OldMod"};
  files.content = "[PalModSettings]\nConfigVersion=1.0\nActiveModList=UserMod\nActiveModList=OldMod\n";

  auto got = Prepare(Background(), req);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(*got);
  // ConfigVersion already matches and UserMod is not managed, so both lines stay. OldMod turns
  // into NewMod in place, and the two missing keys follow at the end of the section.
  EXPECT_EQ((*got)->content(),
            "[PalModSettings]\nConfigVersion=1.0\nActiveModList=UserMod\nActiveModList=NewMod\n"
            "bGlobalEnableMod=true\nWorkshopRootDir=" + kWorkshop + "\n");
  EXPECT_EQ(resolved.Relative.String(), "game/Mods/Workshop");

  struct row {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture; what they need must
    // come from the request.
    void (*change)(Request&) = nullptr;
    std::string want;
  };
  // The value for ConfigVersion makes three values against the two that fields take, which is
  // enough for a refusal. The stale-plan row shows that the resolver's own error is not replaced
  // by another.
  std::vector<row> rows = {
      {"global switch off", [](Request& r) { r.Values["bGlobalEnableMod"] = false; }, "MOD_INVALID_INPUT"},
      {"value for a fixed field", [](Request& r) { r.Values["ConfigVersion"] = true; }, "MOD_INVALID_INPUT"},
      {"list value missing", [](Request& r) { r.Values.erase("ActiveModList"); }, "MOD_INVALID_INPUT"},
      {"unsafe item", [](Request& r) { r.Values["ActiveModList"] = std::vector<std::string>{"a=b"}; },
       "MOD_INVALID_INPUT"},
      {"no resolver", [](Request& r) { r.ResolveDirectory = nullptr; }, "MOD_INVALID_INPUT"},
      {"relative directory",
       [](Request& r) { r.ResolveDirectory = [](const Context&, const ports::ManagedPath&) -> Result<std::string> { return std::string("game/Mods"); }; },
       "MOD_INVALID_INPUT"},
      {"directory with ..",
       [](Request& r) { r.ResolveDirectory = [](const Context&, const ports::ManagedPath&) -> Result<std::string> { return std::string("/srv/../etc"); }; },
       "MOD_INVALID_INPUT"},
      {"resolver failure passes unchanged",
       [](Request& r) { r.ResolveDirectory = [](const Context&, const ports::ManagedPath&) -> Result<std::string> { return Fail(domain::CodePlanStale.AsError()); }; },
       "MOD_PLAN_STALE"},
      {"start arguments point elsewhere", [](Request& r) { r.StartupArguments = {"-workshopdir=/srv/x"}; },
       "MOD_FILE_CONFLICT"},
      {"mods switched off at start", [](Request& r) { r.StartupArguments = {"-NoMods"}; }, "MOD_FILE_CONFLICT"},
      {"owner not MOD", [](Request& r) { r.Owners["ActiveModList"] = "USER"; }, "MOD_FILE_CONFLICT"},
  };
  for (const row& r : rows) {
    // Works on a copy, so changes do not pile up from row to row.
    Request changed = req;
    r.change(changed);
    EXPECT_EQ(code(testutil::errOf(Prepare(Background(), changed))), r.want) << r.name;
  }

  // The settings file already points the game at another directory.
  files.content = "[PalModSettings]\nWorkshopRootDir=/srv/other\n";
  // The request is the unspoiled one, so the conflict comes from the file's directory alone. The
  // content is swapped after the loop because the copies share files.
  EXPECT_EQ(code(testutil::errOf(Prepare(Background(), req))), "MOD_FILE_CONFLICT");
}

}  // namespace
}  // namespace qb::modmanager::executor::families::activation
