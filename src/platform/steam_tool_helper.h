// SteamCMD runs and the SteamCMD helper mode of the service executable. The
// helper, selected by "--internal-steamcmd-console-v1" and itself started as
// the tool account inside the run's resource group, runs SteamCMD on a
// pseudo-terminal (SteamCMD prints its progress only to a terminal), copies
// the terminal's output to its standard output, stays the reaper of every
// process SteamCMD leaves behind until they all ended, and writes one JSON
// result record on its standard error. The service checks the record against
// the helper's exit code; when the helper could not make a pseudo-terminal it
// says so and the service runs SteamCMD directly on plain pipes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "platform/system_account.h"
#include "platform/tool_process.h"

namespace qb::platform {

inline constexpr std::string_view kSteamToolHelperFlag = "--internal-steamcmd-console-v1";

// The helper's result record.
struct SteamToolHelperResult {
  std::uint32_t Version = 1;
  std::string Status = "FAILED";  // "COMPLETED", "FAILED" or "PRESTART_UNAVAILABLE"
  bool Started = false;
  std::int32_t ExitCode = 1;

  friend bool operator==(const SteamToolHelperResult&, const SteamToolHelperResult&) = default;
};

// The record as one JSON object followed by a line feed.
std::string EncodeSteamToolHelperResult(const SteamToolHelperResult& result);
// Reads the helper's whole standard error: at most 4096 bytes holding one
// record of the four keys, consistent with itself.
Result<SteamToolHelperResult> DecodeSteamToolHelperResult(ToolStream& stream);

// The helper mode, given the arguments after the flag (the tool identity's
// SID, the SteamCMD path, then its arguments), with SteamCMD's held program
// at descriptor kHandedProgramFd: that descriptor is what runs, the path is
// its argv[0]. Writes only the record to standard error and returns the
// process's exit code.
int RunSteamToolHelper(std::span<const std::string> args);

// Runs SteamCMD (spec, its program and working directory held) as the tool
// account whose SID is identity_sid. With a helper executable (absolute, a
// program of the system's installation as OpenSystemProgram proves one) the
// run goes through the helper mode on a pseudo-terminal, the helper handed
// SteamCMD's descriptor; without one, or for an isolated tool tree, on plain
// pipes. Callers hand the service's own executable as the helper only.
// Each non-empty output line, terminal sequences removed, goes to line
// (which may be called from two threads at once and may be absent). Returns
// SteamCMD's exit code whatever it is once SteamCMD ran to its end; -1 and an
// error otherwise.
Result<int> RunSteamTool(const Context& ctx, const SystemAccount& account, std::string_view identity_sid,
                         const ToolProcessSpec& spec, const std::string& helper_executable,
                         const std::function<void(std::string_view)>& line, ToolOutputObserver* observer);

}  // namespace qb::platform
