// The process entry: picks the executable's role from its command line (one
// of the two helper modes, or the service under a service manager) and turns
// the outcome into the process exit code.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "gamehost/running/platform/helper_modes.h"
#include "platform/service_host.h"

namespace qb::cmd::service {

inline constexpr std::string_view serviceName = "QuillBrookService";

// Runs the service under the service host with the service's bootstrap.
Result<platform::ServiceExit> RunServiceHost();

// The roles the entry routes to; the defaults are the real ones.
struct entryDeps {
  std::function<gamehost::hostplatform::SteamToolHelperOutcome(std::span<const std::string>)>
      TryRunSteamToolHelper = gamehost::hostplatform::TryRunSteamToolHelper;
  std::function<gamehost::hostplatform::ConsoleHelperOutcome(std::span<const std::string>)>
      RunLocalConsoleHelper = gamehost::hostplatform::RunLocalConsoleHelper;
  std::function<Result<bool>()> IsService = platform::IsService;
  std::function<Result<platform::ServiceExit>()> RunServiceHost = service::RunServiceHost;
  // Tells the service manager why a start was refused before the host ran.
  std::function<void(std::string_view)> NotifyRefusal = platform::NotifyStartRefused;
  // Writes one line to standard error.
  std::function<void(std::string_view)> printLine;
  // Writes text and a line end to standard output (--help, --version).
  std::function<void(std::string_view)> printOut;
};

// What --help prints.
std::string helpText();

// `args` are the arguments after the program name. Returns the exit code.
int runEntry(std::span<const std::string> args, const entryDeps& deps = {});

}  // namespace qb::cmd::service
