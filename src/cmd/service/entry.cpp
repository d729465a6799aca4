#include "cmd/service/entry.h"

#include <unistd.h>

#include <cerrno>

#include "base/time/clock.h"
#include "cmd/service/bootstrap.h"
#include "cmd/service/control_handler.h"

namespace qb::cmd::service {
namespace {

void writeStderrLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Result<platform::ServiceExit> RunServiceHost() {
  // The one place the service chooses real time: everything below it is
  // handed this clock, so tests can run the same roads on a manual one.
  const Clock& clock = SystemClockInstance();
  controlHandler handler([&clock](BootstrapProgress& progress) { return buildServiceLifecycle(progress, clock); },
                         clock);
  return platform::RunService(serviceName, handler);
}

int runEntry(std::span<const std::string> args, const entryDeps& deps) {
  auto print = [&](std::string_view line) {
    if (deps.printLine) {
      deps.printLine(line);
    } else {
      writeStderrLine(line);
    }
  };

  gamehost::hostplatform::SteamToolHelperOutcome steam = deps.TryRunSteamToolHelper(args);
  if (steam.handled) return steam.exit_code;

  if (!args.empty() && args[0] == "--internal-game-console-v2") {
    gamehost::hostplatform::ConsoleHelperOutcome out = deps.RunLocalConsoleHelper(args.subspan(1));
    if (out.err) {
      print("game console helper: " + out.err.Message());
      if (out.exit_code == 0) out.exit_code = 1;
    }
    return out.exit_code;
  }

  Result<bool> isService = deps.IsService();
  if (!isService) {
    print(isService.error().Message());
    return 1;
  }
  if (!*isService) {
    print("quillbrook-service must be started by systemd or with QUILLBROOK_SERVICE_HOST=console");
    return 1;
  }

  Result<platform::ServiceExit> exit = deps.RunServiceHost();
  if (!exit) {
    print(exit.error().Message());
    return 1;
  }
  // The service manager here learns a failed run only from the exit status,
  // so a run that ended with an exit code is a failed process too.
  return exit->exit_code == 0 ? 0 : 1;
}

}  // namespace qb::cmd::service
