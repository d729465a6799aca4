// Starts the real service executable: its refusals and helper routing, and a
// whole run under a fake systemd notify socket.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/executables.h"
#include "support/notify_socket.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qb::e2e {
namespace {

namespace stdfs = std::filesystem;

// Bounds a wait so a broken service fails the test instead of hanging it;
// never reached by a working one.
constexpr int kHangLimitMs = 60'000;

// The environment of this test without anything that selects a service host.
std::vector<std::string> cleanEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("NOTIFY_SOCKET=") || v.starts_with("INVOCATION_ID=") ||
        v.starts_with("QUILLBROOK_")) {
      continue;
    }
    env.emplace_back(v);
  }
  return env;
}

struct Child {
  pid_t pid = -1;
  int stderr_fd = -1;
};

Child start(const std::vector<std::string>& args, std::vector<std::string> env, bool journalStream = false);

// A data root away from the package's place is made only by its first step,
// never by a start: the service with no arguments is started on one so made
// when the data root env places is not there yet.
void initDataRootFor(const std::vector<std::string>& env) {
  auto named = std::find_if(env.begin(), env.end(),
                            [](const std::string& e) { return e.starts_with("QUILLBROOK_PROGRAMDATA="); });
  if (named == env.end()) return;
  std::error_code ec;
  if (stdfs::exists(stdfs::symlink_status(named->substr(named->find('=') + 1) + "/QuillBrook", ec))) return;
  Child init = start({"--init-data-root"}, env);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(init.stderr_fd, buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(init.stderr_fd);
  int status = 0;
  EXPECT_EQ(::waitpid(init.pid, &status, 0), init.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "quillbrook-service --init-data-root: " << said;
}

// With journalStream, the environment names the child's standard error as
// systemd names a stream of its journal (JOURNAL_STREAM=device:inode).
Child start(const std::vector<std::string>& args, std::vector<std::string> env, bool journalStream) {
  if (args.empty()) initDataRootFor(env);
  int pipefd[2];
  EXPECT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  if (journalStream) {
    struct stat st {};
    EXPECT_EQ(::fstat(pipefd[1], &st), 0);
    env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
  }
  std::vector<char*> argv{const_cast<char*>(ServiceExecutable())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    ::dup2(pipefd[1], STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(pipefd[1]);
  return {pid, pipefd[0]};
}

// What fd gives until text has come (an empty text: until its end), each
// wait bounded by the hang limit.
std::string readUntil(int fd, std::string_view text) {
  std::string out;
  char buf[4096];
  while (text.empty() || out.find(text) == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kHangLimitMs) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string readToEnd(int fd) {
  std::string out = readUntil(fd, {});
  ::close(fd);
  return out;
}

int exitCode(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Outcome {
  int code;
  std::string err;
};

Outcome runToEnd(const std::vector<std::string>& args) {
  Child c = start(args, cleanEnvironment());
  std::string err = readToEnd(c.stderr_fd);
  return {exitCode(c.pid), err};
}

TEST(ServiceExecutable, RefusesOutsideAServiceManagerAndRoutesHelpers) {
  const std::string refusal =
      "quillbrook-service must be started by systemd or with QUILLBROOK_SERVICE_HOST=console\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{}, 1, refusal},
      // Only the first argument selects the console helper; any other is
      // refused with the usage, before anything starts.
      {{"x", "--internal-game-console-v2"},
       64,
       "quillbrook-service: unexpected argument \"x\"\nusage: quillbrook-service [-h | --help | --version | --init-data-root]\n"},
      {{"--internal-game-console-v2", "S-1-22-1-1000"},
       1,
       "game console helper: invalid local console helper arguments\n"},
      {{"--internal-game-console-v2", "S-1-22-1-1000", "stop", "/srv/game/server"},
       1,
       "game console helper: console helper requires the assigned nonprivileged instance identity\n"},
      {{"--internal-steamcmd-console-v1", "S-1-22-1-1000", "/opt/steamcmd/steamcmd.sh"},
       1,
       "{\"version\":1,\"status\":\"FAILED\",\"started\":false,\"exit_code\":1}\n"},
  };
  for (const Case& c : cases) {
    Outcome out = runToEnd(c.args);
    EXPECT_EQ(out.code, c.code) << c.args.size();
    EXPECT_EQ(out.err, c.err);
  }
}

std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment of a run under the fake systemd notify socket
// dir/notify.sock, on a data root in dir, with no console user.
std::vector<std::string> systemdEnvironment(const test::TempDir& dir) {
  std::vector<std::string> env = cleanEnvironment();
  env.push_back("NOTIFY_SOCKET=" + dir.File("notify.sock"));
  env.push_back("QUILLBROOK_PROGRAMDATA=" + dir.File("ProgramData"));
  env.push_back("QUILLBROOK_PIPE_DIR=" + dir.File("run"));
  env.push_back("QUILLBROOK_FOREGROUND_UID=none");
  return env;
}

TEST(ServiceExecutable, ReportsStartRunningAndStopToSystemd) {
  test::TempDir dir;
  test::NotifySocket notify(dir.File("notify.sock"));
  Child child = start({}, systemdEnvironment(dir));

  std::optional<std::string> msg = notify.Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "EXTEND_TIMEOUT_USEC=5000000\nSTATUS=starting");
  // A slow machine may add checkpoints before the service runs, each naming
  // the part of the start it is in.
  for (msg = notify.Next(); msg && msg->starts_with("EXTEND_TIMEOUT_USEC=10000000\n");
       msg = notify.Next()) {
    EXPECT_TRUE(msg->starts_with("EXTEND_TIMEOUT_USEC=10000000\nSTATUS=starting: ")) << *msg;
  }
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "READY=1\nSTATUS=running");

  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  msg = notify.Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "STOPPING=1\nEXTEND_TIMEOUT_USEC=15000000\nSTATUS=stopping");
  msg = notify.Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "STATUS=stopped");

  std::string err = readToEnd(child.stderr_fd);
  EXPECT_EQ(exitCode(child.pid), 0) << err;

  const stdfs::path root = dir.path() / "ProgramData" / "QuillBrook";
  const std::string log = readFile(root / "logs" / "service.log");
  for (const char* record :
       {"\"msg\":\"QuillBrook service bootstrap started\",\"pid\":",
        "\"msg\":\"QuillBrook service bootstrap completed\"",
        "\"msg\":\"QuillBrook service stop requested\",\"control\":\"stop\"",
        "\"msg\":\"QuillBrook service stopped\""}) {
    EXPECT_NE(log.find(record), std::string::npos) << record << "\n" << log;
  }
  EXPECT_TRUE(stdfs::exists(root / "data" / "service.db"));
  // The same records went to standard error.
  EXPECT_NE(err.find("\"msg\":\"QuillBrook service stopped\""), std::string::npos);
}

int count(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// logrotate without copytruncate under systemd: the log is renamed away and
// the postrotate sends a hang-up. The service reopens its log under the name
// and runs on (no stop, no drain); the renamed file gets nothing more, and
// the stop after it is written to the new log.
TEST(ServiceExecutable, AHangUpUnderSystemdReopensTheLogAndTheServiceRunsOn) {
  test::TempDir dir;
  test::NotifySocket notify(dir.File("notify.sock"));
  Child child = start({}, systemdEnvironment(dir));
  std::optional<std::string> msg;
  do {
    msg = notify.Next();
  } while (msg && !msg->starts_with("READY=1"));
  ASSERT_TRUE(msg);

  const stdfs::path logs = dir.path() / "ProgramData" / "QuillBrook" / "logs";
  stdfs::rename(logs / "service.log", logs / "service.log-20261231");
  ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
  // The service writes each record to standard error too: the request is
  // awaited on that pipe, not by looking at the file again and again.
  const std::string requested = "\"code\":\"SERVICE_LOG_REOPEN_REQUESTED\"";
  ASSERT_NE(readUntil(child.stderr_fd, requested).find(requested), std::string::npos);
  EXPECT_EQ(::kill(child.pid, 0), 0) << "the hang-up ended the service";
  const std::string reopened = readFile(logs / "service.log");
  EXPECT_NE(reopened.find("\"code\":\"SERVICE_LOG_REOPENED\""), std::string::npos) << reopened;
  EXPECT_EQ(reopened.find("stop requested"), std::string::npos) << reopened;

  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  msg = notify.Next();
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, "STOPPING=1\nEXTEND_TIMEOUT_USEC=15000000\nSTATUS=stopping");
  std::string err = readToEnd(child.stderr_fd);
  EXPECT_EQ(exitCode(child.pid), 0) << err;
  const std::string log = readFile(logs / "service.log");
  EXPECT_EQ(count(log, "\"msg\":\"QuillBrook service stop requested\""), 1) << log;
  EXPECT_NE(log.find("\"msg\":\"QuillBrook service stopped\""), std::string::npos) << log;
  const std::string renamed = readFile(logs / "service.log-20261231");
  EXPECT_NE(renamed.find("bootstrap completed"), std::string::npos) << renamed;
  EXPECT_EQ(renamed.find("SERVICE_LOG_RE"), std::string::npos) << renamed;
  EXPECT_EQ(renamed.find("stop requested"), std::string::npos) << renamed;
}

// A data root bound to another environment is stored state a restart
// cannot mend: the start ends with status 65 (which the unit does not
// restart on) and says why.
TEST(ServiceExecutable, AStartRefusedByItsStoredStateEndsWithStatus65AndSaysWhy) {
  test::TempDir dir;
  const stdfs::path root = dir.path() / "ProgramData" / "QuillBrook";
  stdfs::create_directories(root);
  std::ofstream(root / "api-origin.json") << "{\"api_origin\":\"https://elsewhere.example\"}\n";
  test::NotifySocket notify(dir.File("notify.sock"));
  std::vector<std::string> env = cleanEnvironment();
  env.push_back("NOTIFY_SOCKET=" + dir.File("notify.sock"));
  env.push_back("QUILLBROOK_PROGRAMDATA=" + dir.File("ProgramData"));
  env.push_back("QUILLBROOK_FOREGROUND_UID=none");
  Child child = start({}, env);
  std::string err = readToEnd(child.stderr_fd);
  EXPECT_EQ(exitCode(child.pid), 65) << err;
  EXPECT_NE(err.find("\"phase\":\"bind_environment\""), std::string::npos) << err;

  std::vector<std::string> messages;
  while (auto m = notify.Next()) {
    messages.push_back(*m);
    if (m->starts_with("STATUS=stopped") || m->starts_with("STATUS=failed")) break;
  }
  ASSERT_FALSE(messages.empty());
  // The manager's status line says which part of the start failed and why.
  EXPECT_EQ(messages.back(), "STATUS=failed: bind_environment: 本机数据属于另一环境；请先卸载、停止服务并归档 " +
                                 root.string() + " 与桌面应用的 QuillBrook 数据后再切换");
  for (const auto& m : messages) EXPECT_EQ(m.find("READY=1"), std::string::npos) << m;
}

// Run as a service, the executable writes nothing through a link in its
// data root's place or its log folder's: it ends with exit code 1 and the
// other user's folder the link leads to stays empty.
TEST(ServiceExecutable, WritesNothingThroughALinkedDataRootOrLogFolder) {
  // A link in the data root's place stays a failure (1); one in the log
  // folder's or the log file's place is refused as a setting (78), naming
  // the link and the bind mount that moves the logs instead.
  enum class linked { root, logs, file };
  for (const linked where : {linked::root, linked::logs, linked::file}) {
    const int row = static_cast<int>(where);
    test::TempDir dir;
    const stdfs::path theirs = dir.path() / "theirs";
    stdfs::create_directories(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 60001, 60001), 0);
    const stdfs::path root = dir.path() / "ProgramData" / "QuillBrook";
    stdfs::create_directories(root.parent_path());
    std::string named;
    if (where == linked::root) {
      stdfs::create_directory_symlink(theirs, root);
    } else if (where == linked::logs) {
      stdfs::create_directories(root);
      stdfs::create_directory_symlink(theirs, root / "logs");
      named = (root / "logs").string();
    } else {
      stdfs::create_directories(root / "logs");
      stdfs::create_symlink(theirs / "service.log", root / "logs" / "service.log");
      named = (root / "logs" / "service.log").string();
    }
    test::NotifySocket notify(dir.File("notify.sock"));
    std::vector<std::string> env = cleanEnvironment();
    env.push_back("NOTIFY_SOCKET=" + dir.File("notify.sock"));
    env.push_back("QUILLBROOK_PROGRAMDATA=" + dir.File("ProgramData"));
    env.push_back("QUILLBROOK_FOREGROUND_UID=none");
    Child child = start({}, env);
    std::string err = readToEnd(child.stderr_fd);
    EXPECT_EQ(exitCode(child.pid), where == linked::root ? 1 : 78) << row << ": " << err;
    EXPECT_TRUE(stdfs::is_empty(theirs)) << row << ": " << err;
    if (!named.empty()) {
      EXPECT_NE(err.find("\"phase\":\"create_service_log\""), std::string::npos) << err;
      EXPECT_NE(err.find(named + " is a symbolic link, which the service does not follow; to keep the logs "
                                 "elsewhere, bind-mount that folder on " +
                         root.string() + "/logs"),
                std::string::npos)
          << err;
    }
  }
}

// Under systemd standard error is a stream of the journal: every record
// there carries its level as the journal's priority, so `journalctl -p err`
// finds the failure; the service log keeps the plain JSON lines.
TEST(ServiceExecutable, RecordsReachTheJournalAtTheirLevel) {
  test::TempDir dir;
  const stdfs::path root = dir.path() / "ProgramData" / "QuillBrook";
  stdfs::create_directories(root);
  std::ofstream(root / "api-origin.json") << "{\"api_origin\":\"https://elsewhere.example\"}\n";
  test::NotifySocket notify(dir.File("notify.sock"));
  std::vector<std::string> env = cleanEnvironment();
  env.push_back("NOTIFY_SOCKET=" + dir.File("notify.sock"));
  env.push_back("QUILLBROOK_PROGRAMDATA=" + dir.File("ProgramData"));
  env.push_back("QUILLBROOK_FOREGROUND_UID=none");
  Child child = start({}, env, true);
  const std::string err = readToEnd(child.stderr_fd);
  EXPECT_EQ(exitCode(child.pid), 65) << err;

  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_FALSE(lines.empty()) << err;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("<6>{") || line.starts_with("<4>{") || line.starts_with("<3>{")) << line;
    const bool error = line.find("\"level\":\"ERROR\"") != std::string::npos;
    EXPECT_EQ(line.starts_with("<3>"), error) << line;
  }
  EXPECT_TRUE(lines.front().starts_with("<6>{") && lines.front().find("bootstrap started") != std::string::npos)
      << lines.front();
  EXPECT_NE(err.find("<3>{\"time\":"), std::string::npos) << err;
  EXPECT_NE(err.find("\"msg\":\"QuillBrook service bootstrap failed\",\"phase\":\"bind_environment\""),
            std::string::npos)
      << err;
  const std::string log = readFile(root / "logs" / "service.log");
  EXPECT_TRUE(log.starts_with("{\"time\":")) << log;
  EXPECT_EQ(log.find("<3>"), std::string::npos) << log;
  EXPECT_EQ(log.find("<6>"), std::string::npos) << log;
}

// A data root whose file system is full: the start fails at the service
// database, and the status line and the log record say the disk is full. The
// data root is a small tmpfs in a mount namespace of the child's own, made by
// a first start before the rest of it is filled.
TEST(ServiceExecutable, AFullDiskIsReportedAsAFullDisk) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  test::TempDir dir;
  const std::string programData = dir.File("ProgramData");
  stdfs::create_directories(programData);
  const std::string script = dir.File("full.sh");
  std::ofstream(script) << "set -e\n"
                           "mount -t tmpfs -o size=2m tmpfs \"$QUILLBROOK_PROGRAMDATA\"\n"
                           "\"$SVC\" --init-data-root 2>/dev/null\n"
                           "QUILLBROOK_SERVICE_HOST=console NOTIFY_SOCKET= \"$SVC\" 2>/dev/null & pid=$!\n"
                           "for i in $(seq 600); do\n"
                           "  grep -qs 'bootstrap completed' \"$QUILLBROOK_PROGRAMDATA/QuillBrook/logs/service.log\" && break\n"
                           "  sleep 0.1\n"
                           "done\n"
                           "kill -TERM $pid; wait $pid || true\n"
                           "dd if=/dev/zero of=\"$QUILLBROOK_PROGRAMDATA/fill\" bs=4k 2>/dev/null || true\n"
                           "exec \"$SVC\"\n";
  test::NotifySocket notify(dir.File("notify.sock"));
  std::vector<std::string> env = cleanEnvironment();
  env.push_back("NOTIFY_SOCKET=" + dir.File("notify.sock"));
  env.push_back("QUILLBROOK_PROGRAMDATA=" + programData);
  env.push_back("QUILLBROOK_PIPE_DIR=" + dir.File("run"));
  env.push_back("QUILLBROOK_FOREGROUND_UID=none");
  env.push_back(std::string("SVC=") + ServiceExecutable());
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* argv[] = {"/usr/bin/unshare", "-m", "/bin/sh", script.c_str(), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], STDERR_FILENO);
    ::execve(argv[0], const_cast<char* const*>(argv), envp.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  const std::string err = readToEnd(pipefd[0]);
  EXPECT_EQ(exitCode(pid), 1) << err;
  std::vector<std::string> messages;
  while (auto m = notify.Next()) {
    messages.push_back(*m);
    if (m->starts_with("STATUS=stopped") || m->starts_with("STATUS=failed")) break;
  }
  ASSERT_FALSE(messages.empty()) << err;
  EXPECT_TRUE(messages.back().starts_with("STATUS=failed: open_service_database: ")) << messages.back();
  EXPECT_NE(messages.back().find("database or disk is full"), std::string::npos) << messages.back();
  EXPECT_NE(err.find("\"phase\":\"open_service_database\""), std::string::npos) << err;
  EXPECT_NE(err.find("database or disk is full"), std::string::npos) << err;
  EXPECT_EQ(err.find("constraint failed"), std::string::npos) << err;
}

}  // namespace
}  // namespace qb::e2e
