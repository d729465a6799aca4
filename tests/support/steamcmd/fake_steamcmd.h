// A fake SteamCMD for tests: a program that replays a transcript written in
// SteamCMD's output grammar, writes the files a real run leaves (app
// manifest, content log, game files) and can stall or die. Tests write the
// transcript with Transcript and start FakeSteamCmdPath() with the usual
// SteamCMD arguments and FAKE_STEAMCMD_TRANSCRIPT set.
//
// ToolAccount makes a low-privilege system account for a test's tool runs
// (and removes it again); SteamToolHelperHostPath is a program that runs the
// SteamCMD helper mode as the service executable does.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/system_account.h"

namespace qb::test {

// The fake's executable, a copy the service runs as a program of the
// system's (see SystemProgramCopy).
std::string FakeSteamCmdPath();

// Writes transcript (JSON text) into dir and returns its path.
std::string WriteSteamCmdTranscript(const std::filesystem::path& dir, const std::string& transcript);

// text as a JSON string of a transcript, quoted, its quotes and backslashes
// escaped: enough for the lines and file contents the tests replay.
std::string TranscriptString(const std::string& text);

// Packs a SteamCMD package as the signed one is laid out, with the system's
// tar, into tarball (.tar.gz): steamcmd.sh runs the fake with the transcript
// at transcript, as a real package's steamcmd.sh runs linux32/steamcmd.
// work is a folder of the caller's for the package's files. The empty text,
// or tar's complaint.
std::string MakeSteamCmdPackage(const std::filesystem::path& work, const std::string& transcript,
                                const std::string& tarball);

// The helper-mode host: argv[1] is the helper flag, then the helper's
// arguments. A copy, as FakeSteamCmdPath is.
std::string SteamToolHelperHostPath();

// A system account of the test's own, removed on destruction.
class ToolAccount {
 public:
  ToolAccount();
  ~ToolAccount();
  ToolAccount(const ToolAccount&) = delete;
  ToolAccount& operator=(const ToolAccount&) = delete;

  const platform::SystemAccount& account() const { return account_; }
  std::string SID() const;

 private:
  platform::SystemAccount account_;
};

// The SteamCMD tool account has one fixed name on a machine, so test
// programs that run at the same time share it. Each holds one of these for
// as long as it relies on the account (take it before the account is made);
// the last to let go runs remove, the others leave the account to it.
class SharedSteamToolAccount {
 public:
  explicit SharedSteamToolAccount(std::function<void()> remove);
  ~SharedSteamToolAccount();
  SharedSteamToolAccount(const SharedSteamToolAccount&) = delete;
  SharedSteamToolAccount& operator=(const SharedSteamToolAccount&) = delete;

 private:
  int fd_ = -1;
  std::function<void()> remove_;
};

// Lets every account reach and read path (mode 0755 on it), for the
// folders tool runs work in.
void OpenToTools(const std::filesystem::path& path);

}  // namespace qb::test
