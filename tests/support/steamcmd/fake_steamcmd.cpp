#include "support/steamcmd/fake_steamcmd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <thread>
#include <fstream>
#include <stdexcept>

#include "platform/sid.h"
#include "support/run_command.h"
#include "support/system_program_copy.h"
#include "support/run_mark.h"

namespace qb::test {

std::string FakeSteamCmdPath() { return SystemProgramCopy(QB_FAKE_STEAMCMD); }

std::string MakeSteamCmdPackage(const std::filesystem::path& work, const std::string& transcript,
                                const std::string& tarball) {
  std::filesystem::create_directories(work / "linux32");
  // As SteamCMD's own script does, it finds its folder from $0 and needs
  // its linux32/ there: a run that hands it no such $0 fails as the real
  // tool would.
  std::ofstream(work / "steamcmd.sh") << "#!/bin/sh\nSTEAMROOT=\"$(cd \"${0%/*}\" && echo $PWD)\"\n"
                                      << "[ -f \"$STEAMROOT/linux32/steamcmd\" ] || { echo \"no $STEAMROOT/linux32/steamcmd\" >&2; exit 42; }\n"
                                      << "exec " << FakeSteamCmdPath() << " --transcript=" << transcript
                                      << " \"$@\"\n";
  std::ofstream(work / "linux32" / "steamcmd") << "binary\n";
  std::ofstream(work / "linux32" / "steamerrorreporter") << "binary\n";
  auto [rc, out] =
      RunCommand("tar -C '" + work.string() + "' -czf '" + tarball + "' steamcmd.sh linux32 2>&1");
  return rc == 0 ? "" : "tar: " + out;
}

std::string SteamToolHelperHostPath() { return SystemProgramCopy(QB_STEAM_TOOL_HELPER_HOST); }

std::string WriteSteamCmdTranscript(const std::filesystem::path& dir, const std::string& transcript) {
  const auto path = dir / "steamcmd-transcript.json";
  std::ofstream(path, std::ios::binary) << transcript;
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  return path.string();
}

std::string TranscriptString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

ToolAccount::ToolAccount() {
  static std::atomic<int> counter{0};
  std::string name = "qbt-tool" + RunMark() + "-" + std::to_string(counter++);
  // The account tools lock the account database: test programs running at
  // the same time may find it held for a moment.
  Result<platform::SystemAccount> made = Fail(Error::New("not tried"));
  for (int attempt = 0; attempt < 20; ++attempt) {
    made = platform::EnsureSystemAccount(Background(), name, "/nonexistent");
    if (made) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!made) throw std::runtime_error("make tool account: " + made.error().Message());
  account_ = *made;
}

ToolAccount::~ToolAccount() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!platform::RemoveSystemAccount(Background(), account_.Name, platform::NoRecordedFolders)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string ToolAccount::SID() const { return platform::SIDForUID(account_.UID); }

// One lock file for the machine, not under TMPDIR: programs of one test run
// may each have their own temporary folder.
constexpr const char* kSteamToolAccountLock = "/tmp/quillbrook-test-steam-tool-account.lock";

SharedSteamToolAccount::SharedSteamToolAccount(std::function<void()> remove) : remove_(std::move(remove)) {
  fd_ = ::open(kSteamToolAccountLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0 || ::flock(fd_, LOCK_SH) != 0) {
    throw std::runtime_error("lock the shared SteamCMD tool account: " + std::string(std::strerror(errno)));
  }
}

SharedSteamToolAccount::~SharedSteamToolAccount() {
  // Upgrading succeeds only when no other program holds its share; one
  // that fails leaves the account to the holder still using it.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && remove_) remove_();
  ::close(fd_);
}

void OpenToTools(const std::filesystem::path& path) {
  std::filesystem::permissions(path, std::filesystem::perms(0755));
}

}  // namespace qb::test
