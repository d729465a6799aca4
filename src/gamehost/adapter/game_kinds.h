// The games the node knows by name, and the per-game facilities their
// manifests select. Each is a wire value (a manifest's game_id or kind, a
// control message's profile kind), so it is spelled once here and every
// higher floor compares against the constant: a misspelt name no longer
// compiles into a branch nothing takes.
//
//   if (manifest.GameID == gamekind::kPalworld) ...
//   if (profile.Kind == countkind::kValheimNativeLog) ...
#pragma once

#include <array>
#include <string_view>

namespace qb::gamehost::adapter {

// A manifest's game_id.
namespace gamekind {
inline constexpr std::string_view kARKSurvivalEvolved = "ark_survival_evolved";
inline constexpr std::string_view kARKSurvivalAscended = "ark_survival_ascended";
inline constexpr std::string_view kMinecraftJava = "minecraft_java";
inline constexpr std::string_view kPalworld = "palworld";
inline constexpr std::string_view kValheim = "valheim";
inline constexpr std::string_view kTerraria = "terraria";
}  // namespace gamekind

// A player count profile's kind: how the node counts an instance's players.
namespace countkind {
inline constexpr std::string_view kSourceA2S = "SOURCE_A2S_COUNT_V1";
inline constexpr std::string_view kARKRcon = "ARK_RCON_COUNT_V1";
inline constexpr std::string_view kMinecraftStatus = "MINECRAFT_STATUS_COUNT_V1";
inline constexpr std::string_view kPalworldRestMetrics = "PALWORLD_REST_METRICS_V1";
inline constexpr std::string_view kValheimNativeLog = "VALHEIM_NATIVE_LOG_COUNT_V1";
inline constexpr std::string_view kTerrariaConsolePlaying = "TERRARIA_CONSOLE_PLAYING_V1";
// Every kind, in the wire's sorted order.
inline constexpr std::array<std::string_view, 6> kAll = {kARKRcon,           kMinecraftStatus, kPalworldRestMetrics,
                                                         kSourceA2S,         kTerrariaConsolePlaying, kValheimNativeLog};
}  // namespace countkind

// The game protocols a health, readiness, backup or player profile speaks.
namespace gameprotocol {
inline constexpr std::string_view kSourceA2SInfo = "SOURCE_A2S_INFO_V1";
inline constexpr std::string_view kMinecraftStatus = "MINECRAFT_STATUS_V1";
inline constexpr std::string_view kSourceRconReadiness = "SOURCE_RCON_READINESS_V1";
inline constexpr std::string_view kSourceRconPlayerAdmin = "SOURCE_RCON_PLAYER_ADMIN_V1";
inline constexpr std::string_view kSourceRconSaveWorld = "SOURCE_RCON_SAVE_WORLD_V1";
}  // namespace gameprotocol

// A native mod installer's kind.
namespace nativemods {
inline constexpr std::string_view kARKSteamWorkshop = "ARK_STEAM_WORKSHOP_V1";
}  // namespace nativemods

}  // namespace qb::gamehost::adapter
