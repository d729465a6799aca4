#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/crash_output.h"
#include "platform/service_host.h"
#include "platform/session_monitor.h"
#include "platform/settings.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

TEST(SystemdNotifyMessage, EveryState) {
  struct Case {
    ServiceStatus status;
    std::string want;
  };
  const Case cases[] = {
      {{ServiceState::StartPending, 0, 0, 5000, {}}, "EXTEND_TIMEOUT_USEC=5000000\nSTATUS=starting"},
      {{ServiceState::StartPending, 0, 2, 10000, "open_service_database"},
       "EXTEND_TIMEOUT_USEC=10000000\nSTATUS=starting: open_service_database"},
      {{ServiceState::Running, 0x185, 0, 0, {}}, "READY=1\nSTATUS=running"},
      {{ServiceState::StopPending, 0, 0, 15000, {}},
       "STOPPING=1\nEXTEND_TIMEOUT_USEC=15000000\nSTATUS=stopping"},
      {{ServiceState::Stopped, 0, 0, 0, {}}, "STATUS=stopped"},
  };
  for (const Case& c : cases) EXPECT_EQ(SystemdNotifyMessage(c.status), c.want);

  const ServiceStatus stopped{ServiceState::Stopped, 0, 0, 0, {}};
  const ServiceExit clean{false, 0, {}};
  EXPECT_EQ(SystemdNotifyMessage(stopped, &clean), "STATUS=stopped");
  const ServiceExit failed{true, 1, "bind_environment: data root is bound elsewhere"};
  EXPECT_EQ(SystemdNotifyMessage(stopped, &failed), "STATUS=failed: bind_environment: data root is bound elsewhere");
  const ServiceExit unexplained{true, 1, {}};
  EXPECT_EQ(SystemdNotifyMessage(stopped, &unexplained), "STATUS=failed: service-specific exit code 1");
}

// A joined error spans lines, and an error may be long: the status line
// stays one line, so nothing in it becomes another assignment of the message.
TEST(SystemdNotifyMessage, TheStatusLineIsOneBoundedLine) {
  const ServiceStatus stopped{ServiceState::Stopped, 0, 0, 0, {}};
  const ServiceExit joined{true, 1, "create_ipc_endpoint: socket busy\nREADY=1\nclose database: busy\n"};
  EXPECT_EQ(SystemdNotifyMessage(stopped, &joined),
            "STATUS=failed: create_ipc_endpoint: socket busy; READY=1; close database: busy");

  // A refusal's reason of a kilobyte, as a settings file's or a data
  // root's names its paths, is carried whole.
  std::string reason = "open_service_database: ";
  while (reason.size() < 1000) reason += "数据";
  const ServiceExit whole{true, 1, reason};
  EXPECT_EQ(SystemdNotifyMessage(stopped, &whole), "STATUS=failed: " + reason);

  // Only one longer than a notification systemd reads is cut.
  std::string longReason = "open_service_database: ";
  while (longReason.size() < 5000) longReason += "数据";
  const ServiceExit tooLong{true, 1, longReason};
  const std::string msg = SystemdNotifyMessage(stopped, &tooLong);
  EXPECT_LE(msg.size(), 3100u);
  EXPECT_TRUE(msg.ends_with("...")) << msg;
  EXPECT_EQ(msg.find('\n'), std::string::npos);
  // Cut on a character boundary: the line before the ellipsis is whole UTF-8.
  const std::string body = msg.substr(0, msg.size() - 3);
  EXPECT_TRUE(body.ends_with("数") || body.ends_with("据")) << body;
}

// No signal the host reads ends the service without its stop: a hang-up is
// a reload under systemd and a stop in a console, USR1 a reload in both,
// QUIT a TERM, and USR2 nothing.
TEST(ServiceHost, EachSignalIsARequest) {
  struct Case {
    int signo;
    bool systemd;
    bool shuttingDown;
    std::optional<ServiceCommand> want;
  };
  for (const Case& c : {Case{SIGHUP, true, false, ServiceCommand::ParamChange},
                        Case{SIGHUP, true, true, ServiceCommand::ParamChange},
                        Case{SIGHUP, false, false, ServiceCommand::Stop},
                        Case{SIGTERM, true, false, ServiceCommand::Stop},
                        Case{SIGTERM, true, true, ServiceCommand::Shutdown},
                        Case{SIGTERM, false, true, ServiceCommand::Stop},
                        Case{SIGINT, true, true, ServiceCommand::Stop},
                        Case{SIGINT, false, false, ServiceCommand::Stop},
                        Case{SIGUSR1, true, false, ServiceCommand::ParamChange},
                        Case{SIGUSR1, false, false, ServiceCommand::ParamChange},
                        Case{SIGQUIT, true, false, ServiceCommand::Stop},
                        Case{SIGQUIT, true, true, ServiceCommand::Shutdown},
                        Case{SIGQUIT, false, true, ServiceCommand::Stop},
                        Case{SIGUSR2, true, false, std::nullopt},
                        Case{SIGUSR2, false, false, std::nullopt}}) {
    EXPECT_EQ(signalCommand(c.signo, c.systemd, [&] { return c.shuttingDown; }), c.want)
        << c.signo << " systemd=" << c.systemd << " shutting down=" << c.shuttingDown;
  }
}

TEST(ServiceHost, EnvironmentSelectsTheHost) {
  unsetenv("NOTIFY_SOCKET");
  unsetenv("INVOCATION_ID");
  unsetenv("QUILLBROOK_SERVICE_HOST");
  EXPECT_FALSE(IsService().value());

  setenv("QUILLBROOK_SERVICE_HOST", "console", 1);
  EXPECT_TRUE(IsService().value());

  setenv("QUILLBROOK_SERVICE_HOST", "Console", 1);
  auto bad = IsService();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "QUILLBROOK_SERVICE_HOST must be \"console\" or unset, not \"Console\"");
  unsetenv("QUILLBROOK_SERVICE_HOST");

  setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
  EXPECT_TRUE(IsService().value());
  unsetenv("INVOCATION_ID");
}

// systemd names the stream it gave the service; a standard error that is
// something else (redirected by whoever started the process) is no journal.
TEST(ServiceHost, StandardErrorIsTheJournalOnlyWhenItIsTheNamedStream) {
  struct stat st {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  unsetenv("JOURNAL_STREAM");
  EXPECT_FALSE(StandardErrorIsJournal());
  const std::pair<std::string, bool> cases[] = {
      {mine, true},
      {std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino), false},
      {mine + "x", false},
      {"journal", false},
      {"", false},
  };
  for (const auto& [value, want] : cases) {
    setenv("JOURNAL_STREAM", value.c_str(), 1);
    EXPECT_EQ(StandardErrorIsJournal(), want) << value;
  }
  unsetenv("JOURNAL_STREAM");
}

TEST(SessionChangesBetween, LogonLogoffAndSwitch) {
  const ConsoleSession alice{"2", 1000u};
  const ConsoleSession bob{"3", 1001u};
  const ConsoleSession greeter{"c1", std::nullopt};
  using Changes = std::vector<std::pair<uint32_t, std::string>>;
  auto changes = [](const std::optional<ConsoleSession>& a, const std::optional<ConsoleSession>& b) {
    Changes out;
    for (const auto& c : SessionChangesBetween(a, b)) out.emplace_back(c.event_type, c.session);
    return out;
  };
  EXPECT_EQ(changes(std::nullopt, std::nullopt), Changes{});
  EXPECT_EQ(changes(alice, alice), Changes{});
  EXPECT_EQ(changes(std::nullopt, alice), (Changes{{SessionLogon, "2"}}));
  EXPECT_EQ(changes(greeter, alice), (Changes{{SessionLogon, "2"}}));
  EXPECT_EQ(changes(alice, std::nullopt), (Changes{{SessionLogoff, "2"}}));
  EXPECT_EQ(changes(alice, greeter), (Changes{{SessionLogoff, "2"}}));
  EXPECT_EQ(changes(alice, bob), (Changes{{SessionLogoff, "2"}, {SessionLogon, "3"}}));
  EXPECT_EQ(changes(std::nullopt, greeter), Changes{});
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs `crash` in a child whose crash output goes to a file that already
// holds one record, and returns the file's contents and how the child ended.
std::pair<std::string, int> crashInChild(void (*crash)()) {
  test::TempDir dir;
  const std::string path = dir.File("service.log");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || RouteCrashOutput(fd)) _exit(100);
    const char record[] = "{\"level\":\"INFO\",\"msg\":\"last record\"}\n";
    if (::write(fd, record, sizeof record - 1) < 0) _exit(101);
    crash();
    _exit(102);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {readAll(path), status};
}

TEST(CrashOutput, FatalSignalReportFollowsTheLastRecord) {
  auto [text, status] = crashInChild([] { ::raise(SIGSEGV); });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string first = "{\"level\":\"INFO\",\"msg\":\"last record\"}\n";
  ASSERT_TRUE(text.starts_with(first)) << text;
  std::string report = text.substr(first.size());
  EXPECT_TRUE(report.starts_with("QuillBrook service crashed: fatal signal (signal 11 SIGSEGV)"))
      << report;
  EXPECT_NE(report.find("backtrace of the failing thread:\n"), std::string::npos);
  // Nothing but the report after the record, and only one report.
  EXPECT_EQ(report.find("{"), std::string::npos);
  EXPECT_EQ(report.find("QuillBrook service crashed", 1), std::string::npos);
}

TEST(CrashOutput, UncaughtExceptionReportsItsTextOnce) {
  auto [text, status] = crashInChild([] {
    try {
      throw std::runtime_error("journal invariant broken");
    } catch (...) {
      std::terminate();
    }
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(text.find("QuillBrook service crashed: terminate called: uncaught exception: "
                      "journal invariant broken\n"),
            std::string::npos)
      << text;
  // The abort that follows does not add a second report.
  EXPECT_EQ(text.find("fatal signal"), std::string::npos);
}

}  // namespace
}  // namespace qb::platform
