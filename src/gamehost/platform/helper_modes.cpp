#include "gamehost/platform/helper_modes.h"

#include "platform/steam_tool_helper.h"

#include <string_view>

namespace qb::gamehost::platform {
namespace {

constexpr std::string_view kSteamToolFlag = "--internal-steamcmd-console-v1";

}  // namespace

SteamToolHelperOutcome TryRunSteamToolHelper(std::span<const std::string> args) {
  if (args.empty() || args[0] != kSteamToolFlag) return {false, 0};
  return {true, qb::platform::RunSteamToolHelper(args.subspan(1))};
}

ConsoleHelperOutcome RunLocalConsoleHelper(std::span<const std::string> args) {
  if (args.size() < 3 || args.size() > 259) {
    return {1, Error::New("invalid local console helper arguments")};
  }
  return {1, Error::New("console helper must already belong to a managed Job")};
}

}  // namespace qb::gamehost::platform
