#include "gamehost/platform/helper_modes.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace qb::gamehost::platform {
namespace {

constexpr std::string_view kSteamToolFlag = "--internal-steamcmd-console-v1";

// The helper's one record on standard error: the tool was refused before it
// started (the helper's job checks cannot pass), so "FAILED", not started,
// exit code 1. Nothing else is ever written there.
constexpr std::string_view kRefusedRecord =
    "{\"version\":1,\"status\":\"FAILED\",\"started\":false,\"exit_code\":1}\n";

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

SteamToolHelperOutcome TryRunSteamToolHelper(std::span<const std::string> args) {
  if (args.empty() || args[0] != kSteamToolFlag) return {false, 0};
  // Whether or not the record could be written, the exit code is 1.
  (void)writeAll(STDERR_FILENO, kRefusedRecord);
  return {true, 1};
}

}  // namespace qb::gamehost::platform
