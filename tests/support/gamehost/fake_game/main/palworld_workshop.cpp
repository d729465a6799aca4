// The fake game's stand-in for the Palworld server's own Workshop
// deployment (main.cpp's --palworld-workshop). What a server start does with
// the packages of its Workshop root:
//
//   game/Mods/PalModSettings.ini   bGlobalEnableMod=true, ActiveModList=<name>
//                                  (repeated) and WorkshopRootDir=<folder>
//   <WorkshopRootDir>/<id>/Info.json and the package's files
//
// Each active package (its PackageName in ActiveModList, its folder a
// Workshop number) has the files below the targets of its server install
// rules copied where the rule's type puts them, its Info.json copied to
// Mods/ManagedMods/<name>/Info.json and its install record written beside it
// (Mods/ManagedMods/<name>/InstallManifest.json: the files it wrote relative
// to game/, its record folder, no backups, the Workshop number and two UTC
// times). A deployed "ue4ss.dll" (any letter case) is then mapped into the
// process as the loader is, so that /proc/<pid>/maps shows it, and each Lua
// package's load is logged to Pal/Saved/Logs/Pal.log and to UE4SS.log beside
// each mapped loader as "PalWorkshop ready <name> <version>".
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/value.h"

namespace stdfs = std::filesystem;

namespace {

std::string utcNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
  return s.substr(start);
}

std::string readAll(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Where a rule's files go below game/, for the package name.
std::string destination(const std::string& type, const std::string& name) {
  if (type == "Lua") return "Mods/NativeMods/UE4SS/Mods/" + name + "/Scripts";
  if (type == "UE4SS") return "Mods/NativeMods/UE4SS";
  if (type == "PalSchema") return "Mods/NativeMods/UE4SS/Mods/PalSchema/mods/" + name;
  if (type == "Paks") return "Pal/Content/Paks/~WorkshopMods/" + name;
  if (type == "LogicMods") return "Pal/Content/Paks/LogicMods";
  return "";
}

bool decimal(const std::string& s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Deploys the active packages below game; false when the settings cannot be
// read. console prints a line as the server does.
bool deployPalworldWorkshop(const std::string& game, const std::function<void(const std::string&)>& console) {
  const stdfs::path root(game);
  std::ifstream ini(root / "Mods/PalModSettings.ini");
  if (!ini) {
    console("PALWORKSHOP NO SETTINGS");
    return false;
  }
  bool enabled = false;
  std::set<std::string> active;
  stdfs::path workshop;
  for (std::string line; std::getline(ini, line);) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '[') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(line.substr(0, eq));
    const std::string value = trim(line.substr(eq + 1));
    if (key == "bGlobalEnableMod") enabled = lower(value) == "true" || value == "1";
    if (key == "ActiveModList") active.insert(value);
    if (key == "WorkshopRootDir") workshop = stdfs::path(value).is_absolute() ? stdfs::path(value) : root / value;
  }
  if (!enabled || workshop.empty()) {
    console("PALWORKSHOP DISABLED");
    return true;
  }
  std::error_code ec;
  std::vector<stdfs::path> packages;
  for (const auto& entry : stdfs::directory_iterator(workshop, ec)) {
    if (entry.is_directory(ec) && decimal(entry.path().filename().string()) &&
        stdfs::is_regular_file(entry.path() / "Info.json", ec)) {
      packages.push_back(entry.path());
    }
  }
  std::sort(packages.begin(), packages.end());
  std::vector<std::string> loaders;
  std::vector<std::string> luaLoads;
  int deployed = 0;
  for (const auto& package : packages) {
    const std::string infoBytes = readAll(package / "Info.json");
    auto info = qb::json::Parse(infoBytes);
    if (!info || !info->is_object()) {
      console("PALWORKSHOP BAD INFO " + package.filename().string());
      continue;
    }
    const qb::json::Value* nameValue = info->Find("PackageName");
    const qb::json::Value* versionValue = info->Find("Version");
    const qb::json::Value* rules = info->Find("InstallRule");
    if (!nameValue || !nameValue->is_string() || !rules || !rules->is_array()) continue;
    const std::string name = nameValue->string_value();
    if (!active.contains(name)) continue;
    const std::string version = versionValue && versionValue->is_string() ? versionValue->string_value() : "";
    std::vector<std::string> files;
    bool lua = false;
    for (const qb::json::Value& rule : rules->array()) {
      const qb::json::Value* type = rule.Find("Type");
      const qb::json::Value* server = rule.Find("IsServer");
      const qb::json::Value* targets = rule.Find("Targets");
      if (!type || !type->is_string() || !server || !server->is_bool() || !server->bool_value() || !targets ||
          !targets->is_array()) {
        continue;
      }
      const std::string into = destination(type->string_value(), name);
      if (into.empty()) continue;
      lua = lua || type->string_value() == "Lua";
      for (const qb::json::Value& target : targets->array()) {
        if (!target.is_string()) continue;
        const stdfs::path from = (package / target.string_value()).lexically_normal();
        for (auto it = stdfs::recursive_directory_iterator(from, ec); !ec && it != stdfs::recursive_directory_iterator();
             it.increment(ec)) {
          if (!it->is_regular_file(ec)) continue;
          const stdfs::path relative = it->path().lexically_relative(from);
          // A Lua mod's own enabled.txt is the loader's, not installed.
          if (type->string_value() == "Lua" && relative == "enabled.txt") continue;
          const std::string to = into + "/" + relative.generic_string();
          stdfs::create_directories((root / to).parent_path(), ec);
          stdfs::copy_file(it->path(), root / to, stdfs::copy_options::overwrite_existing, ec);
          if (ec) {
            console("PALWORKSHOP COPY FAILED " + to + ": " + ec.message());
            return false;
          }
          files.push_back(to);
          if (lower(relative.filename().string()) == "ue4ss.dll") loaders.push_back((root / to).string());
        }
        ec.clear();
      }
    }
    const std::string managed = "Mods/ManagedMods/" + name;
    stdfs::create_directories(root / managed, ec);
    std::ofstream(root / managed / "Info.json", std::ios::binary | std::ios::trunc) << infoBytes;
    files.push_back(managed + "/Info.json");
    std::sort(files.begin(), files.end());
    std::string list;
    for (const std::string& f : files) list += (list.empty() ? "" : ", ") + quoted(f);
    const std::string now = utcNow();
    std::ofstream(root / managed / "InstallManifest.json", std::ios::binary | std::ios::trunc)
        << "{\"Files\": [" << list << "], \"Dirs\": [" << quoted(managed) << "], \"Backups\": [], \"WorkshopId\": "
        << package.filename().string() << ", \"LastInstallTimeUtc\": \"" << now
        << "\", \"LastWorkshopUpdateTimeUtc\": \"" << now << "\"}";
    if (lua) luaLoads.push_back(name + " " + version);
    ++deployed;
    console("PALWORKSHOP DEPLOYED " + name + " " + std::to_string(files.size()));
  }
  // The loader stays mapped for the life of the process.
  for (const std::string& loader : loaders) {
    const int fd = ::open(loader.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size <= 0 ||
        ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) {
      console("PALWORKSHOP LOADER NOT MAPPED " + loader);
      if (fd >= 0) ::close(fd);
      return false;
    }
    ::close(fd);
    console("PALWORKSHOP LOADER MAPPED " + loader);
  }
  if (!luaLoads.empty()) {
    stdfs::create_directories(root / "Pal/Saved/Logs", ec);
    std::vector<stdfs::path> logs = {root / "Pal/Saved/Logs/Pal.log"};
    for (const std::string& loader : loaders) logs.push_back(stdfs::path(loader).parent_path() / "UE4SS.log");
    for (const stdfs::path& path : logs) {
      std::ofstream log(path, std::ios::app);
      for (const std::string& load : luaLoads) log << "[" << utcNow() << "] PalWorkshop ready " << load << "\n";
    }
  }
  console("PALWORKSHOP READY " + std::to_string(deployed));
  return true;
}
