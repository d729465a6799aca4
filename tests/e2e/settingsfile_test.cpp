// An operator's edit of a settings file that the service cannot use, met
// by the real executable: for the mod runtime settings the start is refused
// with exit status 78 (systemd does not restart it) and one record that
// names the file, the key and the line and column of the fault; the file
// and the mod state beside it are left as they were.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "e2e/service_roads.h"
#include "support/modplan/signed_release_plan.h"

namespace qb::e2e {
namespace {

namespace stdfs = std::filesystem;

// "line L column C" of a byte offset, counted from 1 (the text here is
// ASCII, so a byte is a column).
std::string lineColumn(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + " column " + std::to_string(column);
}

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& e : stdfs::recursive_directory_iterator(folder)) names.insert(e.path().string());
  return names;
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ModSettingsFileRoad : public GameHostRoad {};

TEST_F(ModSettingsFileRoad, AnEditTheServiceCannotUseIsRefusedNamingTheFileTheKeyAndThePlace) {
  // A first start lays the game host's state out; the operator then writes
  // the settings, laid out over lines as a person edits them.
  StartService();
  ASSERT_NO_FATAL_FAILURE(StopService());
  stdfs::create_directories(ModStateDir());
  ASSERT_EQ(::chmod(ModStateDir().c_str(), 0700), 0);
  const test::ReleaseAsset asset{.Repository = "quill/mod", .Tag = "v1", .Name = "pkg.zip", .ReleaseID = 11,
                                 .AssetID = 22, .Content = "zip"};
  std::string good = test::SignedReleasePlan(asset, Time(std::chrono::system_clock::now())).RuntimeSettings();
  ASSERT_TRUE(good.starts_with(R"({"schema_version":1,"scope":"TEST",)")) << good.substr(0, 80);
  good.replace(0, std::string_view(R"({"schema_version":1,"scope":"TEST",)").size(),
               "{\n  \"schema_version\": 1,\n  \"scope\": \"TEST\",\n  ");
  const std::string file = ModStateDir() + "/runtime.json";

  struct row {
    const char* name;
    std::string text;
    std::string what;   // the fault, as the record words it
    std::string where;  // the key and the place
    std::string then;   // what the record says after them, when anything
  };
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  const std::string wrongType = with("\"schema_version\": 1", "\"schema_version\": \"1\"");
  const std::string unknownKey = with("\"scope\": \"TEST\",", "\"scope\": \"TEST\",\n  \"colour\": \"blue\",");
  const std::string brokenRule = with("\"scope\": \"TEST\"", "\"scope\": \"STAGING\"");
  const std::string cut = good.substr(0, good.find("\"scope\":") + std::string_view("\"scope\":").size());
  const std::vector<row> rows = {
      {"a value of the wrong type", wrongType, "json: cannot unmarshal string into field schema_version of type",
       "key schema_version, " + lineColumn(wrongType, wrongType.find("\"1\""))},
      {"a key the settings do not have", unknownKey, "json: unknown field \\\"colour\\\"",
       "key colour, " + lineColumn(unknownKey, unknownKey.find("\"blue\""))},
      {"a value a rule refuses", brokenRule, "scope must be \\\"TEST\\\" or \\\"PRODUCTION\\\"",
       "key scope, " + lineColumn(brokenRule, brokenRule.find("\"STAGING\""))},
      {"a file cut short", cut, "unexpected end of JSON input", lineColumn(cut, cut.size())},
      {"an empty file", "", "the file is empty", ""},
      // An editor's "UTF-8 with BOM": told how to save it.
      {"a byte order mark", "\xEF\xBB\xBF" + good, "invalid character 'ï' looking for beginning of value",
       "line 1 column 1",
       ": the file starts with a UTF-8 byte order mark, which JSON does not allow; save it as UTF-8 without one"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << r.text;
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    const std::set<std::string> before = namesIn(ModStateDir());
    const std::string logBefore = readFile(ProgramRoot() + "/logs/service.log");

    SpawnService();
    (void)readAll(service.out);
    EXPECT_EQ(waitExit(service.pid), 78) << "a refused settings file is not started again";
    service.pid = -1;

    const std::string log = readFile(ProgramRoot() + "/logs/service.log").substr(logBefore.size());
    // The fault, after the code the mod manager's callers match.
    const std::string line = "settings file " + file + ": " + (r.text.empty() ? "" : "MOD_INVALID_INPUT: ") + r.what;
    EXPECT_EQ(count(log, "\"msg\":\"QuillBrook service bootstrap failed\""), 1u) << log;
    EXPECT_EQ(count(log, "\"phase\":\"open_local_mod_management\""), 1u) << log;
    EXPECT_NE(log.find(line), std::string::npos) << log;
    if (!r.where.empty()) {
      EXPECT_NE(log.find("(" + r.where + ")" + r.then), std::string::npos) << r.where << r.then << "\n" << log;
    }
    EXPECT_EQ(readFile(file), r.text) << "the operator's file is left as it was";
    EXPECT_EQ(namesIn(ModStateDir()), before) << "nothing made beside it";
  }
}

// The settings file missing from a mod state folder that is there (the
// operator took it away to turn local mod management off), or a link or a
// folder in its place: each refused with 78 (the same tree is refused at
// every start), the record naming the file and what to do, nothing made or
// changed in the folder.
TEST_F(ModSettingsFileRoad, AFolderWithoutItsSettingsFileOrALinkOrFolderInItsPlaceIsRefusedWithTheRemedy) {
  StartService();
  ASSERT_NO_FATAL_FAILURE(StopService());
  const std::string folder = ModStateDir();
  const std::string file = folder + "/runtime.json";
  const std::string elsewhere = ProgramRoot() + "/../runtime-elsewhere.json";
  std::ofstream(elsewhere) << "{}";
  const std::string moveAside = ", move the folder " + folder + " out of the data root";
  struct row {
    const char* name;
    std::function<void()> make;
    std::string said;  // after "settings file <file>: "
  };
  const std::vector<row> rows = {
      {"a folder without its settings file", [] {},
       "MOD_RECOVERY_REQUIRED: missing, while the folder of local mod management's state is there: put the settings "
       "file back, or, to run without local mod management" + moveAside},
      {"a link in the file's place", [&] { stdfs::create_symlink(elsewhere, file); },
       "MOD_CAPABILITY_UNAVAILABLE: a symbolic link, which is not followed: put the settings file itself in its "
       "place, or, to run without local mod management" + moveAside},
      {"a folder in the file's place", [&] { stdfs::create_directory(file); },
       "MOD_CAPABILITY_UNAVAILABLE: a folder: put the settings file itself in its place, or, to run without local mod "
       "management" + moveAside},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    stdfs::remove_all(folder, ec);
    stdfs::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    r.make();
    const std::set<std::string> before = namesIn(folder);
    const std::string logBefore = readFile(ProgramRoot() + "/logs/service.log");

    SpawnService();
    (void)readAll(service.out);
    EXPECT_EQ(waitExit(service.pid), 78);
    service.pid = -1;

    const std::string log = readFile(ProgramRoot() + "/logs/service.log").substr(logBefore.size());
    EXPECT_EQ(count(log, "\"msg\":\"QuillBrook service bootstrap failed\""), 1u) << log;
    EXPECT_NE(log.find("\"phase\":\"open_local_mod_management\""), std::string::npos) << log;
    EXPECT_NE(log.find("settings file " + file + ": " + r.said), std::string::npos) << log;
    EXPECT_EQ(namesIn(folder), before) << "nothing made or changed in the folder";
  }
  EXPECT_EQ(readFile(elsewhere), "{}") << "the link's target is left as it was";
}

// The network transport settings are the one file whose refusal does not
// stop the service: it starts with automatic port mapping off, as it does
// for a file it cannot trust, and its warning names the file, the key and
// the place; the file is left as it was.
class TransportSettingsFileRoad : public DesktopRoad {};

TEST_F(TransportSettingsFileRoad, AnEditTheServiceCannotUseTurnsMappingOffNamingTheFileTheKeyAndThePlace) {
  stdfs::create_directories(ProgramRoot());
  ASSERT_EQ(::chmod(ProgramRoot().c_str(), 0700), 0);
  const std::string file = ProgramRoot() + "/network-transport.json";
  const std::string text = "{\n  \"schema_version\": 1,\n  \"automatic_port_mapping\": \"no\"\n}\n";
  std::ofstream(file, std::ios::binary) << text;
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);

  StartService();
  ASSERT_NO_FATAL_FAILURE(StopService());
  const std::string warning = ServiceLogLinesWith("network transport settings refused");
  EXPECT_EQ(count(warning, "network transport settings refused"), 1u) << warning;
  EXPECT_NE(warning.find("settings file " + file + ": CONFIG_INVALID: automatic_port_mapping must be true or false (key "
                         "automatic_port_mapping, " +
                         lineColumn(text, text.find("\"no\"")) + ")"),
            std::string::npos)
      << warning;
  EXPECT_EQ(readFile(file), text);
}

}  // namespace
}  // namespace qb::e2e
