// The four mod management roots of a test instance, as the game host leaves
// them before any mod commit.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "gamehost/deploy/deployment/mod_carry.h"

namespace qb::desktop::service {

// Install, config, temp and journal below tree, each open to its owner only,
// with a game binary in the install and a configuration file.
inline gamehost::deployment::ModManagementRoots makeInstanceRoots(const std::filesystem::path& tree) {
  namespace stdfs = std::filesystem;
  gamehost::deployment::ModManagementRoots roots;
  roots.Install = (tree / "install").string();
  roots.Config = (tree / "config").string();
  roots.Temporary = (tree / "temp").string();
  roots.Journal = (tree / "journal").string();
  for (const std::string* p : {&roots.Install, &roots.Config, &roots.Temporary, &roots.Journal}) {
    stdfs::create_directories(*p);
    stdfs::permissions(*p, stdfs::perms::owner_all);
  }
  stdfs::create_directories(tree / "install/game");
  std::ofstream(tree / "install/game/server.bin") << "binary";
  std::ofstream(tree / "config/server.ini") << "[x]";
  // The test stands in for the host, which reads each root's identity on
  // the handle it opened from the storage's anchor.
  for (const auto& [name, path] : {std::pair{"INSTALL", &roots.Install}, {"CONFIG", &roots.Config},
                                   {"TEMPORARY", &roots.Temporary}, {"MOD_JOURNAL", &roots.Journal}}) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
      roots.Identities[name] = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    }
  }
  return roots;
}

}  // namespace qb::desktop::service
