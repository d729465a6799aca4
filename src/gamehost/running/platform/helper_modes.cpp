/*
 * Compares the first argument with one fixed flag and, on an exact match, hands the remaining
 * arguments to the platform helper and returns its exit code.
 */
#include "gamehost/running/platform/helper_modes.h"

#include "platform/steam_tool_helper.h"

#include <string_view>

namespace qb::gamehost::hostplatform {
namespace {

constexpr std::string_view kSteamToolFlag = "--internal-steamcmd-console-v1";

}  // namespace

SteamToolHelperOutcome TryRunSteamToolHelper(std::span<const std::string> args) {
  if (args.empty() || args[0] != kSteamToolFlag) return {false, 0};
  return {true, qb::platform::RunSteamToolHelper(args.subspan(1))};
}

}  // namespace qb::gamehost::hostplatform
