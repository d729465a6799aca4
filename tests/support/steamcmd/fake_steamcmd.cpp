#include "support/steamcmd/fake_steamcmd.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "platform/sid.h"

namespace qb::test {

std::string FakeSteamCmdPath() { return QB_FAKE_STEAMCMD; }

std::string SteamToolHelperHostPath() { return QB_STEAM_TOOL_HELPER_HOST; }

std::string WriteSteamCmdTranscript(const std::filesystem::path& dir, const std::string& transcript) {
  const auto path = dir / "steamcmd-transcript.json";
  std::ofstream(path, std::ios::binary) << transcript;
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  return path.string();
}

ToolAccount::ToolAccount() {
  static std::atomic<int> counter{0};
  std::string name = "qbt-tool" + std::to_string(::getpid() % 100000) + "-" + std::to_string(counter++);
  auto made = platform::EnsureSystemAccount(Background(), name, "/nonexistent");
  if (!made) throw std::runtime_error("make tool account: " + made.error().Message());
  account_ = *made;
}

ToolAccount::~ToolAccount() { (void)platform::RemoveSystemAccount(Background(), account_.Name); }

std::string ToolAccount::SID() const { return platform::SIDForUID(account_.UID); }

void OpenToTools(const std::filesystem::path& path) {
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace qb::test
