// Each game's player count, one row a game: the count kind its manifest must
// name, where the count comes from and what its profile must declare for
// that, and for a game that tells its count only on its console the command
// typed and the answers read. The manifest's validation and the observer
// that counts a running instance both read these rows, so a game's count is
// spelled once; the observer picks its reader with a switch on the row's
// source, so a source without a reader does not compile.
//
//   const CountParser* row = CountParserForKind(profile.Kind);
//   switch (row->Source) { case CountSource::Console: ... row->Console ... }
#pragma once

#include <string_view>

#include "base/error/error.h"
#include "gamehost/adapter/game_kinds.h"

namespace qb::gamehost::adapter {

struct Manifest;
struct PlayerCountProfile;

// Where a count kind's answer comes from: one of the network queries (at
// the profile's required port of the row's protocol), the game's console
// (typed into its managed standard input), or a log below the signed log
// roots.
enum class CountSource { SourceA2S, MinecraftStatus, ARKRcon, PalworldRest, Console, ValheimLog };

// Whether the source asks the game over the network.
constexpr bool NetworkCount(CountSource s) {
  switch (s) {
    case CountSource::SourceA2S:
    case CountSource::MinecraftStatus:
    case CountSource::ARKRcon:
    case CountSource::PalworldRest:
      return true;
    case CountSource::Console:
    case CountSource::ValheimLog:
      return false;
  }
  return false;
}

// A console count: the command that makes the game print its count on its
// standard output, the line it answers for an empty server, and the pattern
// (RE2 syntax, its one group the number) of the line that says how many are
// on.
struct ConsoleCount {
  std::string_view Command;
  std::string_view EmptyReply;
  std::string_view TotalPattern;
};

// The row of one game. A network count's profile names a required port of
// Protocol (and, when Authenticated, an instance-local one and a secret
// credential); Check is the game's own rule, when it has one.
struct CountParser {
  std::string_view GameID;
  std::string_view Kind;
  CountSource Source;
  std::string_view Protocol;
  bool Authenticated;
  Error (*Check)(const Manifest& m, const PlayerCountProfile& p) = nullptr;
  ConsoleCount Console{};  // Source Console only
};

// Palworld's metrics need its managed REST settings and their leased port.
Error PalworldCountCheck(const Manifest& m, const PlayerCountProfile& p);

inline constexpr CountParser kParsers[] = {
    {gamekind::kARKSurvivalEvolved, countkind::kSourceA2S, CountSource::SourceA2S, "UDP", false},
    {gamekind::kARKSurvivalAscended, countkind::kARKRcon, CountSource::ARKRcon, "TCP", true},
    {gamekind::kMinecraftJava, countkind::kMinecraftStatus, CountSource::MinecraftStatus, "TCP", false},
    {gamekind::kPalworld, countkind::kPalworldRestMetrics, CountSource::PalworldRest, "TCP", true, PalworldCountCheck},
    {gamekind::kValheim, countkind::kValheimNativeLog, CountSource::ValheimLog, "", false},
    {gamekind::kTerraria, countkind::kTerrariaConsolePlaying, CountSource::Console, "", false, nullptr,
     {.Command = "playing",
      .EmptyReply = "No players connected.",
      .TotalPattern = R"(^([0-9]{1,4}) players? connected\.$)"}},
};

// The row of the game, or of the kind; nullptr when none has it.
constexpr const CountParser* CountParserForGame(std::string_view gameID) {
  for (const CountParser& p : kParsers) {
    if (p.GameID == gameID) return &p;
  }
  return nullptr;
}
constexpr const CountParser* CountParserForKind(std::string_view kind) {
  for (const CountParser& p : kParsers) {
    if (p.Kind == kind) return &p;
  }
  return nullptr;
}

// Terraria's console count, the row's, for the tests and fuzz target that
// drive a console with it.
inline constexpr ConsoleCount kTerrariaConsoleCount = CountParserForGame(gamekind::kTerraria)->Console;

}  // namespace qb::gamehost::adapter
