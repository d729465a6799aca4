#include "cmd/service/entry.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "cmd/service/bootstrap.h"
#include "cmd/service/control_handler.h"
#include "cmd/service/exit_status.h"
#include "cmd/service/purge_take_back.h"
#include "cmd/service/service_log.h"
#include "desktop/service/ipchandler/ipc_handler.h"
#include "desktop/storage/data_root.h"

namespace qb::cmd::service {
namespace {

void writeLine(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Hands each record to a line printer, without its line end.
class lineWriter final : public log::Writer {
 public:
  explicit lineWriter(std::function<void(std::string_view)> print) : print_(std::move(print)) {}
  Error Write(std::string_view data) override {
    while (data.ends_with('\n')) data.remove_suffix(1);
    print_(data);
    return {};
  }

 private:
  std::function<void(std::string_view)> print_;
};

// text as lines of at most 110 characters, broken at blanks, the first
// after first and the others after rest.
std::string wrapped(std::string_view text, std::string_view first, std::string_view rest) {
  constexpr std::size_t width = 110;
  std::string out(first);
  std::size_t column = first.size();
  bool lineStart = true;
  while (!text.empty()) {
    const std::size_t blank = text.find(' ');
    const std::string_view word = text.substr(0, blank);
    text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
    if (!lineStart && column + 1 + word.size() > width) {
      out += '\n';
      out += rest;
      column = rest.size();
      lineStart = true;
    }
    if (!lineStart) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineStart = false;
  }
  return out + "\n";
}

constexpr std::string_view usageLine = "usage: quillbrook-service [-h | --help | --version | --init-data-root]";

// Makes the data root QUILLBROOK_PROGRAMDATA places (the first step a start
// elsewhere than the package's place needs), bound to this build's service
// API origin; one that already holds entries is left as it is.
int runInitDataRoot(const std::function<void(std::string_view)>& print) {
  auto database = desktop::storage::DefaultServicePath();
  if (!database) {
    print("quillbrook-service --init-data-root: " + database.error().Message());
    return kExitConfigRefused;
  }
  const std::string root = desktop::storage::DataRootOf(*database);
  auto made = desktop::storage::InitDataRoot(root, buildServiceAPI().origin);
  if (!made) {
    print("quillbrook-service --init-data-root: " + made.error().Message());
    return 1;
  }
  print(*made ? "quillbrook-service: data root made at " + root + "; the service starts a new node there"
              : "quillbrook-service: " + root + " holds entries already (a data root): nothing was made or changed");
  return 0;
}

}  // namespace

std::string helpText() {
  std::string text(usageLine);
  text +=
      "\n\n"
      "The QuillBrook background service: the overlay network of this PC, its game servers as a game host node,\n"
      "and their mods. systemd runs it from quillbrook.service; QUILLBROOK_SERVICE_HOST=console runs it in the\n"
      "foreground for development.\n"
      "\n"
      "  -h, --help  print this help and exit\n"
      "  --version   print the version and exit\n"
      "  --init-data-root\n"
      "              make the data root QUILLBROOK_PROGRAMDATA places (a start makes one only in\n"
      "              /var/lib/QuillBrook) and exit; one that holds entries is left as it is\n"
      "\n"
      "Exit status:\n";
  std::vector<std::string> final;
  for (const ExitStatusCauses& entry : ExitStatusTable()) {
    text += wrapped(ExitStatusLine(entry), "  ", "      ");
    if (entry.final) final.push_back(std::to_string(entry.status));
  }
  std::string named;
  for (std::size_t i = 0; i < final.size(); ++i) {
    named += (i == 0 ? "" : i + 1 == final.size() ? " or " : ", ") + final[i];
  }
  text += "\nsystemd does not restart the service after " + named +
          ": the unit stays failed with the cause in its status line\n"
          "(systemctl status quillbrook).\n"
          "\n"
          "See quillbrook-service(8).";
  return text;
}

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
      writeLine(STDERR_FILENO, line);
    }
  };
  auto answer = [&](std::string_view text) {
    if (deps.printOut) {
      deps.printOut(text);
    } else {
      writeLine(STDOUT_FILENO, text);
    }
  };

  // Under systemd a refusal is the unit's status line too, as the
  // bootstrap's own refusals are.
  auto refused = [&](const std::string& reason) {
    if (deps.NotifyRefusal) deps.NotifyRefusal(reason);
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

  if (!args.empty() && args[0] == kPurgeTakeBackArgument) return runPurgeTakeBack(args.subspan(1), print);
  if (args.size() == 1 && args[0] == kPurgeRecordsArgument) return runPurgeRecords(answer, print);
  if (args.size() == 1 && args[0] == kPurgeAccountsArgument) return runPurgeAccounts(answer, print);

  // The service takes no arguments of its own: an operator's --help and
  // --version are answered whatever the environment says, and anything else
  // is refused before a service could start and ignore it.
  if (!args.empty()) {
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
      answer(helpText());
      return 0;
    }
    if (args.size() == 1 && args[0] == "--init-data-root") return runInitDataRoot(print);
    if (args.size() == 1 && args[0] == "--version") {
      answer("quillbrook-service " + std::string(desktop::service::ServiceVersion));
      return 0;
    }
    const bool option =
        args[0] == "--help" || args[0] == "-h" || args[0] == "--version" || args[0] == "--init-data-root";
    const std::string refusal = "unexpected argument \"" + args[option ? 1 : 0] + "\"";
    print("quillbrook-service: " + refusal);
    print(usageLine);
    refused(refusal);
    return kExitUsage;
  }

  Result<bool> isService = deps.IsService();
  if (!isService) {
    // A refused service host setting is a refused start like the
    // bootstrap's own: its record, and the status systemd does not restart
    // after, since the same environment gives the same refusal.
    std::shared_ptr<log::Writer> out =
        deps.printLine ? std::make_shared<lineWriter>(deps.printLine) : serviceStderrWriter();
    log::Logger(std::make_shared<log::JSONHandler>(std::vector<std::shared_ptr<log::Writer>>{out},
                                                   log::JSONHandlerOptions{}))
        .Error("QuillBrook service bootstrap failed",
               {{"phase", "read_service_settings"}, {"error", isService.error()}});
    refused("read_service_settings: " + isService.error().Message());
    return kExitConfigRefused;
  }
  if (!*isService) {
    print("quillbrook-service must be started by systemd or with QUILLBROOK_SERVICE_HOST=console");
    return 1;
  }

  Result<platform::ServiceExit> exit = deps.RunServiceHost();
  if (!exit) {
    print(exit.error().Message());
    refused(exit.error().Message());
    return 1;
  }
  // The service manager here learns a failed run only from the exit status,
  // so a run that ended with an exit code is a failed process too; the
  // refusals a restart cannot mend keep their own status.
  const int status = static_cast<int>(exit->exit_code);
  return isServiceExitStatus(status) ? status : 1;
}

}  // namespace qb::cmd::service
