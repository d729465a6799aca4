// The process runner that starts SteamCMD under a tool identity: what the
// SteamCMD provider and its install runs ask of the platform. The platform
// runner runs SteamCMD as the identity's account in a fresh resource group,
// through the SteamCMD helper mode on a pseudo-terminal when a helper
// executable is configured, and records the capture mode and reads in the
// tool output diagnostics the context carries.
//
//   PlatformSteamCmdRunner runner(service_executable_path);
//   auto code = runner.RunSteamCmd(ctx, [&](std::string_view l) { parser.line(l); }, identity, spec,
//                                  {.Program = &workspace.Program(), .WorkingDirectory = &workspace.Workspace()});
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/records.h"
#include "platform/held_program.h"

namespace qb::gamehost::steamcmd {

inline const Error ErrSteamRunnerUnavailable = Error::New("steam tool process runner is unavailable");

using SteamLineCallback = std::function<void(std::string_view)>;

// What a run executes and where: held by the caller from the workspace it
// filled (the program proven to be the one placed there). Both required; the
// spec's paths name them in messages and argv[0] only.
struct SteamCmdHeld {
  const platform::HeldProgram* Program = nullptr;
  // Also the tool's HOME: its environment names it by the descriptor
  // handed at platform::kHandedToolHomeFd.
  const fs::Dir* WorkingDirectory = nullptr;
  // The folder "+force_install_dir" names, handed at
  // platform::kHandedToolInstallFd; none for a run that installs nothing.
  const fs::Dir* InstallFolder = nullptr;
};

class SteamCmdRunner {
 public:
  virtual ~SteamCmdRunner() = default;
  // Runs SteamCMD to its end, handing each output line to line while it
  // runs (possibly from two threads at once). The exit code whatever it is
  // once the process ran and ended; -1 and an error when it could not be
  // started, awaited or its end confirmed. The end of ctx stops it.
  virtual Result<int> RunSteamCmd(const Context& ctx, const SteamLineCallback& line,
                                  const runtime::InstanceIdentity& identity, const runtime::ProcessSpec& spec,
                                  const SteamCmdHeld& held) = 0;
};

class PlatformSteamCmdRunner final : public SteamCmdRunner {
 public:
  // helper_executable: the service executable that offers the SteamCMD
  // helper mode; empty runs SteamCMD on plain pipes.
  explicit PlatformSteamCmdRunner(std::string helper_executable) : helper_(std::move(helper_executable)) {}

  Result<int> RunSteamCmd(const Context& ctx, const SteamLineCallback& line,
                          const runtime::InstanceIdentity& identity, const runtime::ProcessSpec& spec,
                          const SteamCmdHeld& held) override;

 private:
  std::string helper_;
};

}  // namespace qb::gamehost::steamcmd
