// The SteamCMD helper mode in a small program of its own, so that the
// platform's tests run the helper exactly as the service executable runs it,
// without building the whole service.
#include <string>
#include <vector>

#include "platform/steam_tool_helper.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != qb::platform::kSteamToolHelperFlag) return 2;
  return qb::platform::RunSteamToolHelper(std::span<const std::string>(args).subspan(1));
}
