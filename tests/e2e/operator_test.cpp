// The service under its operator's tools, through the real executable: its
// log rotated by a rename and a reload, by copytruncate, past its limit
// twice, and by logrotate itself with the package's file; the signals a
// daemon is commonly sent, in both hosts; and a program of the console user
// that opens more connections than the service has descriptors.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service_process.h"
#include "support/read_file.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::e2e {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The service's limit, as the service and the package's logrotate file
// know it.
constexpr std::size_t kLogLimit = 8'388'608;

enum class Host { kConsole, kSystemd };
const char* hostName(Host host) { return host == Host::kConsole ? "console" : "systemd"; }

int count(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Whole JSON lines of the service's shape, at least bytes of them.
std::string records(std::size_t bytes, std::string_view tag) {
  const std::string line = "{\"time\":\"2026-12-31T09:00:00Z\",\"level\":\"INFO\",\"msg\":\"" + std::string(tag) +
                           "\",\"pad\":\"" + std::string(120, 'p') + "\"}\n";
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  return out;
}

void append(const stdfs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

// One service on a data root and socket folder of its own, serving the
// desktop user: in the console host, or in the systemd host (as systemd
// starts it, with an invocation ID and no notify socket to answer).
class Road {
 public:
  Road() {
    // The desktop user reaches the socket folder below the test's.
    EXPECT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  // With openFiles, the service's soft limit of open files.
  void Start(Host host, std::optional<rlim_t> openFiles = std::nullopt) {
    std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + dir_.File("programdata"),
                                 "QUILLBROOK_PIPE_DIR=" + dir_.File("run"),
                                 "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID())};
    env.push_back(host == Host::kConsole ? "QUILLBROOK_SERVICE_HOST=console"
                                         : "INVOCATION_ID=0123456789abcdef0123456789abcdef");
    service_ = spawn(ServiceExecutable(), {}, env, geteuid(), {}, {}, openFiles);
  }
  ~Road() {
    if (!ended_ && service_.pid > 0) {
      ::kill(service_.pid, SIGKILL);
      (void)waitExit(service_.pid);
    }
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  pid_t pid() const { return service_.pid; }
  std::string pipe() const { return dir_.File("run") + "/QuillBrook.Service.v1"; }
  stdfs::path logs() const { return stdfs::path(dir_.File("programdata")) / "QuillBrook" / "logs"; }
  stdfs::path log() const { return logs() / "service.log"; }
  const test::TempDir& dir() const { return dir_; }

  // The socket is offered: the service has started and serves.
  bool Ready() { return waitForPipe(pipe()) && WaitLog("bootstrap completed"); }

  // Until file holds what times times (a bounded wait: liveness only).
  bool WaitLog(std::string_view what, int times = 1, const std::optional<stdfs::path>& file = std::nullopt) const {
    const auto until = std::chrono::steady_clock::now() + kHangLimit;
    while (count(test::ReadFile(file.value_or(log())), what) < times) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // A reload as the unit's ExecReload= sends it, awaited by its record.
  bool Reload() {
    const int before = count(test::ReadFile(log()), "SERVICE_LOG_REOPEN_REQUESTED");
    return ::kill(service_.pid, SIGHUP) == 0 && WaitLog("SERVICE_LOG_REOPEN_REQUESTED", before + 1);
  }

  // Still running: neither ended nor a zombie.
  bool Running() const {
    int status = 0;
    return ::waitpid(service_.pid, &status, WNOHANG) == 0;
  }

  // A Hello of the desktop user is answered.
  ::testing::AssertionResult HelloAnswered() const {
    auto client = connectAsDesktopUser(pipe());
    if (!client) return ::testing::AssertionFailure() << "connect: " << client.error().Message();
    auto hello = (*client)->Hello();
    if (!hello) return ::testing::AssertionFailure() << "Hello: " << hello.error().Message();
    (void)(*client)->Close();
    return ::testing::AssertionSuccess();
  }

  // The exit code once the process has ended (-1 for a signal's end).
  int Ended() {
    (void)readAll(service_.out);
    ended_ = true;
    return waitExit(service_.pid);
  }
  int Stop() {
    EXPECT_EQ(::kill(service_.pid, SIGTERM), 0);
    return Ended();
  }

 private:
  test::TempDir dir_;
  Process service_;
  bool ended_ = false;
};

// Whether the signal is still pending for the process as a whole (blocked by
// every thread, not yet read by the host).
bool pending(pid_t pid, int signo) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("ShdPnd:")) continue;
    const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signo - 1)) & 1;
  }
  return false;
}

// Every signal a daemon is commonly sent either stops the service with its
// drain (exit 0, its stop records, the socket file removed), reopens its log
// and the service serves on, or is ignored and the service serves on. None
// ends it undrained.
TEST(OperatorRoad, EverySignalStopsWithTheDrainReloadsOrIsIgnored) {
  enum Want { kStops, kReloads, kIgnored };
  struct Case {
    Host host;
    int signo;
    Want want;
  };
  const Case cases[] = {
      {Host::kConsole, SIGTERM, kStops},   {Host::kConsole, SIGINT, kStops},    {Host::kConsole, SIGQUIT, kStops},
      {Host::kConsole, SIGHUP, kStops},    {Host::kConsole, SIGUSR1, kReloads}, {Host::kConsole, SIGUSR2, kIgnored},
      {Host::kConsole, SIGPIPE, kIgnored}, {Host::kSystemd, SIGTERM, kStops},   {Host::kSystemd, SIGQUIT, kStops},
      {Host::kSystemd, SIGHUP, kReloads},  {Host::kSystemd, SIGUSR1, kReloads}, {Host::kSystemd, SIGUSR2, kIgnored},
      {Host::kSystemd, SIGPIPE, kIgnored},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(hostName(c.host)) + " host, " + sigabbrev_np(c.signo));
    Road road;
    road.Start(c.host);
    ASSERT_TRUE(road.Ready()) << test::ReadFile(road.log());
    ASSERT_EQ(::kill(road.pid(), c.signo), 0);
    if (c.want == kStops) {
      EXPECT_EQ(road.Ended(), 0);
      EXPECT_FALSE(stdfs::exists(road.pipe())) << "the drain removes the socket file";
      const std::string log = test::ReadFile(road.log());
      EXPECT_EQ(count(log, "\"msg\":\"QuillBrook service stop requested\""), 1) << log;
      EXPECT_NE(log.find("\"msg\":\"QuillBrook service stopped\""), std::string::npos) << log;
      continue;
    }
    if (c.want == kReloads) {
      EXPECT_TRUE(road.WaitLog("SERVICE_LOG_REOPEN_REQUESTED")) << test::ReadFile(road.log());
    } else {
      // Read by the host (or dropped by the kernel, as SIGPIPE is), then
      // the service is seen to run on.
      const auto until = std::chrono::steady_clock::now() + kHangLimit;
      while (pending(road.pid(), c.signo) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(pending(road.pid(), c.signo));
    }
    EXPECT_TRUE(road.Running());
    EXPECT_TRUE(road.HelloAnswered());
    EXPECT_EQ(road.Stop(), 0);
    const std::string log = test::ReadFile(road.log());
    EXPECT_EQ(count(log, "\"msg\":\"QuillBrook service stop requested\""), 1) << log;
    EXPECT_EQ(count(log, "SERVICE_LOG_REOPEN_REQUESTED"), c.want == kReloads ? 1 : 0) << log;
  }
}

// The package's logrotate file, for this road's data root, its reload the
// hang-up the unit's ExecReload= sends.
std::string logrotateConfig(const Road& road) {
  std::string text = test::ReadFile(LogrotateConfig());
  auto replace = [&](std::string_view from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  };
  replace("/var/lib/QuillBrook/logs/service.log", road.log().string());
  replace("if systemctl --quiet is-active quillbrook.service; then systemctl reload quillbrook.service; fi",
          "kill -HUP " + std::to_string(road.pid()));
  const std::string path = road.dir().File("logrotate.conf");
  std::ofstream(path) << text;
  return path;
}

// What the operator's rotations leave: every record kept in one file or
// another and none overwritten, the service on the same process writing to
// the file under the name. The service starts on a log just under its limit
// (so that a count of its own, kept across a cut, would pass it) or over it.
TEST(OperatorRoad, RotationsByRenameCopytruncateLimitAndLogrotateLoseNothing) {
  enum Kind { kRenameAndReload, kCopytruncate, kTwoPassesOfTheLimit, kLogrotate };
  struct Case {
    const char* what;
    Kind kind;
  };
  for (const Case& c : {Case{"rename and reload", kRenameAndReload}, Case{"copytruncate, then records", kCopytruncate},
                        Case{"two passes of 8 MiB", kTwoPassesOfTheLimit},
                        Case{"logrotate with the package's file, twice", kLogrotate}}) {
    SCOPED_TRACE(c.what);
    Road road;
    const stdfs::path logs = road.logs();
    std::string first;
    if (c.kind == kCopytruncate) first = records(kLogLimit - 2000, "before the start");
    if (c.kind == kTwoPassesOfTheLimit) first = records(kLogLimit + 1, "first pass");
    if (!first.empty()) {
      stdfs::create_directories(logs);
      append(road.log(), first);
    }
    road.Start(Host::kSystemd);
    ASSERT_TRUE(road.Ready()) << test::ReadFile(road.log()).substr(0, 2000);

    switch (c.kind) {
      case kRenameAndReload: {
        stdfs::rename(road.log(), logs / "service.log.1");
        const std::string renamed = test::ReadFile(logs / "service.log.1");
        ASSERT_TRUE(road.Reload());
        EXPECT_EQ(test::ReadFile(logs / "service.log.1"), renamed) << "nothing more into the renamed log";
        const std::string now = test::ReadFile(road.log());
        EXPECT_TRUE(now.starts_with("{\"time\":")) << now;
        EXPECT_NE(now.find("\"code\":\"SERVICE_LOG_REOPENED\""), std::string::npos) << now;
        break;
      }
      case kCopytruncate: {
        // logrotate's copytruncate: a copy, then the log cut to nothing
        // under the service; then more records than the 2000 bytes it had
        // left below its limit.
        stdfs::copy_file(road.log(), logs / "service.log.1");
        ASSERT_EQ(::truncate(road.log().c_str(), 0), 0);
        for (int i = 0; i < 25; ++i) ASSERT_TRUE(road.Reload()) << i;
        EXPECT_FALSE(stdfs::exists(logs / "service.1.log")) << "a log of a few kB was rotated as one past its limit";
        const std::string now = test::ReadFile(road.log());
        EXPECT_EQ(count(now, "SERVICE_LOG_REOPEN_REQUESTED"), 25) << now;
        EXPECT_TRUE(test::ReadFile(logs / "service.log.1").starts_with(first));
        break;
      }
      case kTwoPassesOfTheLimit: {
        // The first pass was rotated at the start; the second is written by
        // another into the log under the service, and the next record finds
        // the file past the limit.
        EXPECT_EQ(test::ReadFile(logs / "service.1.log"), first);
        const std::string second = records(kLogLimit, "second pass");
        append(road.log(), second);
        // The reload's record is the one that finds it past the limit.
        ASSERT_EQ(::kill(road.pid(), SIGHUP), 0);
        ASSERT_TRUE(road.WaitLog("SERVICE_LOG_ROTATED"));
        EXPECT_EQ(test::ReadFile(logs / "service.2.log"), first) << "the first pass was overwritten";
        const std::string kept = test::ReadFile(logs / "service.1.log");
        EXPECT_NE(kept.find(second), std::string::npos);
        EXPECT_NE(kept.find("SERVICE_LOG_ROTATED"), std::string::npos) << "the start's note went with its log";
        const std::string now = test::ReadFile(road.log());
        EXPECT_NE(now.find("\"previous_bytes\":" + std::to_string(kept.size())), std::string::npos) << now;
        EXPECT_EQ(now.find("dropped_path"), std::string::npos) << now;
        break;
      }
      case kLogrotate: {
        const std::string conf = logrotateConfig(road);
        const std::string state = road.dir().File("logrotate.state");
        for (int pass = 1; pass <= 2; ++pass) {
          SCOPED_TRACE(pass);
          const std::string before = test::ReadFile(road.log());
          const auto [status, out] = test::RunCommand("logrotate -f -s " + state + " " + conf + " 2>&1");
          ASSERT_EQ(status, 0) << out;
          // The reload's record is the new log's first.
          ASSERT_TRUE(road.WaitLog("SERVICE_LOG_REOPEN_REQUESTED", 1));
          EXPECT_EQ(test::ReadFile(logs / "service.log.1"), before) << "the rotated log is the log, whole";
          const std::string now = test::ReadFile(road.log());
          EXPECT_EQ(count(now, "SERVICE_LOG_REOPEN_REQUESTED"), 1) << now;
          struct stat st {};
          ASSERT_EQ(::stat(road.log().c_str(), &st), 0);
          EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
        // The first rotation compressed at the second (delaycompress).
        const auto [status, text] = test::RunCommand("zcat " + (logs / "service.log.2.gz").string());
        EXPECT_EQ(status, 0);
        EXPECT_NE(text.find("bootstrap completed"), std::string::npos) << text;
        break;
      }
    }
    EXPECT_TRUE(road.Running());
    EXPECT_EQ(road.Stop(), 0);
    EXPECT_NE(test::ReadFile(road.log()).find("\"msg\":\"QuillBrook service stopped\""), std::string::npos);
  }
}

// A program of the console user that connects again and again and writes
// nothing, as many times as the service has descriptors and more: at
// systemd's default limit the service holds its bound of silent clients
// and no more; at a limit below that it runs out of descriptors. Either way
// it stays up, says so in one line, and answers the desktop's Hello once
// the program has closed its connections.
TEST(OperatorRoad, ConnectionsBeyondTheDescriptorLimitLeaveTheServiceServing) {
  struct Case {
    const char* what;
    rlim_t openFiles;
    int connections;
    const char* code;
  };
  for (const Case& c : {Case{"systemd's default soft limit", 1024, 1100, "IPC_PENDING_CLIENTS_BOUND"},
                        Case{"a limit below the bound", 64, 300, "IPC_ACCEPT_EXHAUSTED"}}) {
    SCOPED_TRACE(c.what);
    Road road;
    road.Start(Host::kConsole, c.openFiles);
    ASSERT_TRUE(road.Ready()) << test::ReadFile(road.log());

    // The program, as the desktop user, connects again and again, each
    // connect waiting for room in the backlog, until the service has said
    // it takes no more (a signal then ends the connect that waits); it holds
    // what it connected until told to end.
    int held[2], done[2];
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    const std::string path = road.pipe();
    const unsigned uid = desktopUID();
    const pid_t program = ::fork();
    if (program == 0) {
      ::close(held[0]);
      ::close(done[1]);
      struct sigaction enough {};
      enough.sa_handler = [](int) {};  // no SA_RESTART: the waiting connect ends with EINTR
      if (::sigaction(SIGUSR1, &enough, nullptr) != 0) ::_exit(2);
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      limit.rlim_cur = limit.rlim_max;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
      if (uid != ::geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(3);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
      int n = 0;
      for (int i = 0; i < c.connections; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0) ::_exit(4);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
          ++n;
          continue;
        }
        const int code = errno;
        ::close(fd);
        if (code == EINTR) break;
      }
      (void)!::write(held[1], &n, sizeof n);
      char end;
      (void)!::read(done[0], &end, 1);
      ::_exit(0);
    }
    ::close(held[1]);
    ::close(done[0]);
    EXPECT_TRUE(road.WaitLog(c.code)) << test::ReadFile(road.log());
    EXPECT_TRUE(road.Running());
    ASSERT_EQ(::kill(program, SIGUSR1), 0);
    int connected = 0;
    ASSERT_EQ(::read(held[0], &connected, sizeof connected), static_cast<ssize_t>(sizeof connected));
    ::close(held[0]);
    EXPECT_GT(connected, 0);

    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(road.HelloAnswered());
    EXPECT_EQ(road.Stop(), 0);
    const std::string log = test::ReadFile(road.log());
    EXPECT_EQ(count(log, c.code), 1) << log;
    EXPECT_EQ(log.find("local IPC runtime"), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace qb::e2e
