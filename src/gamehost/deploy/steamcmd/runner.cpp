/*
 * Turns a tool identity, a process spec and the held directories into the platform's tool process
 * spec and runs it through platform::RunSteamTool. The identity is checked and resolved to an
 * account first, so a refused run reaches no process start. The diagnostics carried by the context
 * are wrapped in an observer that gets the capture mode and the reads during that call.
 */
#include "gamehost/deploy/steamcmd/runner.h"

#include "gamehost/running/runtime/tool_output.h"
#include "platform/steam_tool_helper.h"

namespace qb::gamehost::steamcmd {
namespace {

// The platform's counters fed into the operation's diagnostics.
class diagnosticsObserver final : public platform::ToolOutputObserver {
 public:
  explicit diagnosticsObserver(runtime::ToolOutputDiagnostics d) : d_(std::move(d)) {}
  void SetMode(std::string_view mode, std::string_view reason) override { d_.SetMode(mode, reason); }
  void RecordRead(std::uint64_t count, bool failed) override { d_.RecordRead(count, failed); }

 private:
  runtime::ToolOutputDiagnostics d_;
};

}  // namespace

Result<int> PlatformSteamCmdRunner::RunSteamCmd(const Context& ctx, const SteamLineCallback& line,
                                                const runtime::InstanceIdentity& identity,
                                                const runtime::ProcessSpec& spec, const SteamCmdHeld& held) {
  if (identity.Privileged || identity.OpaqueID.empty()) {
    return Fail(Error::New("low privilege tool identity is unavailable"));
  }
  // The tool spec built below takes over Environment alone, so start-up variables would be lost
  // without notice if they were accepted here.
  if (!spec.StartupEnvironment.empty()) {
    return Fail(Error::New("a SteamCMD run takes no separate start-up environment"));
  }
  auto account = platform::ResolveToolAccount(identity.OpaqueID);
  if (!account) return Fail(Errorf("low privilege tool identity is unavailable: %w", account.error()));
  platform::ToolProcessSpec tool{.Executable = spec.Executable,
                                 .Arguments = spec.Arguments,
                                 .WorkingDirectory = spec.WorkingDirectory,
                                 .Environment = spec.Environment,
                                 .IsolatedToolTree = spec.IsolatedToolTree,
                                 .Program = held.Program,
                                 .WorkingFolder = held.WorkingDirectory};
  tool.HandedFolders.push_back({held.WorkingDirectory, platform::kHandedToolHomeFd});
  // A run without an install folder hands nothing at this descriptor, so its arguments must not
  // name it.
  if (held.InstallFolder != nullptr) tool.HandedFolders.push_back({held.InstallFolder, platform::kHandedToolInstallFd});
  // Passed by address, so it has to stay alive until RunSteamTool returns.
  diagnosticsObserver observer(runtime::ToolOutputDiagnosticsFromContext(ctx));
  return platform::RunSteamTool(ctx, *account, identity.OpaqueID, tool, helper_, line, &observer);
}

}  // namespace qb::gamehost::steamcmd
