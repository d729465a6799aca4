// The native mod installers the node knows, one row a kind: the game whose
// server installs its own mods while it starts, the signed installation it
// runs in, the launch flag that switches it on and the two folders of the
// install tree it writes. A manifest's installer is checked against its
// row, and a start reads the row of the installer it runs.
//
//   const NativeModInstallerKind* row = NativeModInstallerOf(installer.Kind);
#pragma once

#include <cstdint>
#include <string_view>

#include "gamehost/adapter/game_kinds.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::adapter {

struct NativeModInstallerKind {
  std::string_view Kind;
  std::string_view GameID;
  std::int64_t MinimumMinor;  // of the adapter protocol
  std::string_view Provider;
  std::string_view PlatformID;      // the one platform it installs on
  std::string_view GameEntrypoint;  // below the install folder; the server starts in its folder
  std::string_view LaunchFlag;      // the argument that switches it on
  // Below the install folder: its SteamCMD's folder (a cache) and the mods
  // it installs (data).
  std::string_view ToolDirectory;
  std::string_view ModsDirectory;
};

inline constexpr NativeModInstallerKind kARKSteamWorkshopInstaller{
    .Kind = nativemods::kARKSteamWorkshop,
    .GameID = gamekind::kARKSurvivalEvolved,
    .MinimumMinor = 17,
    .Provider = "STEAMCMD",
    .PlatformID = hostplatform::kPlatformUbuntuAMD64,
    .GameEntrypoint = "game/ShooterGame/Binaries/Linux/ShooterGameServer",
    .LaunchFlag = "-automanagedmods",
    .ToolDirectory = "game/Engine/Binaries/ThirdParty/SteamCMD/Linux",
    .ModsDirectory = "game/ShooterGame/Content/Mods",
};

inline constexpr const NativeModInstallerKind* kNativeModInstallers[] = {&kARKSteamWorkshopInstaller};

// The row of an installer kind; none for a kind the node does not know.
constexpr const NativeModInstallerKind* NativeModInstallerOf(std::string_view kind) {
  for (const NativeModInstallerKind* row : kNativeModInstallers) {
    if (row->Kind == kind) return row;
  }
  return nullptr;
}

// The row of the installer a game's server runs; none for a game without one.
constexpr const NativeModInstallerKind* NativeModInstallerOfGame(std::string_view game_id) {
  for (const NativeModInstallerKind* row : kNativeModInstallers) {
    if (row->GameID == game_id) return row;
  }
  return nullptr;
}

}  // namespace qb::gamehost::adapter
