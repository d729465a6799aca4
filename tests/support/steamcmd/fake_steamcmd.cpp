#include "support/steamcmd/fake_steamcmd.h"

#include <fstream>

namespace qb::test {

std::string FakeSteamCmdPath() { return QB_FAKE_STEAMCMD; }

std::string WriteSteamCmdTranscript(const std::filesystem::path& dir, const std::string& transcript) {
  const auto path = dir / "steamcmd-transcript.json";
  std::ofstream(path, std::ios::binary) << transcript;
  return path.string();
}

}  // namespace qb::test
