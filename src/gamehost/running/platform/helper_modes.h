// The two helper modes of the service executable: the SteamCMD tool helper
// ("--internal-steamcmd-console-v1") and the game console helper
// ("--internal-game-console-v2"), which the game host starts from the service
// executable itself. The process entry routes to them before anything else.
//
// The SteamCMD helper runs SteamCMD on a pseudo-terminal (platform/
// steam_tool_helper.h); the console helper runs its game on a pseudo-terminal
// of its own and serves the game's stop channel.
#pragma once

#include <span>
#include <string>

#include "base/error/error.h"

namespace qb::gamehost::hostplatform {

struct SteamToolHelperOutcome {
  bool handled = false;
  int exit_code = 0;
};

// Given the arguments after the program name: not handled unless the first is
// exactly "--internal-steamcmd-console-v1"; then handled, with the JSON result
// record written to standard error and its exit code.
SteamToolHelperOutcome TryRunSteamToolHelper(std::span<const std::string> args);

struct ConsoleHelperOutcome {
  int exit_code = 0;
  Error err;
};

// Given the arguments after "--internal-game-console-v2" (the owner's SID,
// the stop receiver, the game program, then its arguments: 3 to 259 in all):
// runs the game on a pseudo-terminal and returns its exit code. A refusal is
// code 1 and an error saying why; clean-up errors after the game ran are
// returned with its code.
ConsoleHelperOutcome RunLocalConsoleHelper(std::span<const std::string> args);

}  // namespace qb::gamehost::hostplatform
