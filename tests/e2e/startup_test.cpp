// Starts the real service executable with bad settings and unusable data
// roots: each start is refused with a message that says what and why on
// standard error and, where the log could be written, in the log; and what a
// start repairs is left clean and logged.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time/clock.h"
#include "base/time/format.h"
#include "e2e/executables.h"
#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "e2e/service_process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::e2e {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// How the child is started beyond its environment.
struct How {
  std::optional<uid_t> uid;  // run as this user (and its group) instead of the test's
  std::string readOnly;      // this folder made read-only, in a mount namespace of the child's own
  std::string cwd;           // the working folder, when set
  std::vector<std::string> args;  // the command line after the program
  bool closeStreams = false;      // started with descriptors 0, 1 and 2 closed, as `<&- >&- 2>&-` does
  std::vector<std::string> wrapper;  // the program started through this command, its words before the program's
  // The data root as the test left it: no first step makes it first
  // (initDataRootFor) when it is missing.
  bool dataRootAsFound = false;
};

struct Child {
  pid_t pid = -1;
  int stderr_fd = -1;
  int stdout_fd = -1;  // the test's own standard output unless args were given
};

// The service in the console host with the test's environment, nothing of
// the service's own kept, plus extra.
Child startService(const std::vector<std::string>& extra, const How& how = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("NOTIFY_SOCKET=") || v.starts_with("INVOCATION_ID=") || v.starts_with("QUILLBROOK_")) continue;
    env.emplace_back(v);
  }
  // The console host unless the test names a service host of its own.
  if (std::none_of(extra.begin(), extra.end(),
                   [](const std::string& e) { return e.starts_with("QUILLBROOK_SERVICE_HOST="); })) {
    env.emplace_back("QUILLBROOK_SERVICE_HOST=console");
  }
  env.insert(env.end(), extra.begin(), extra.end());
  if (how.args.empty() && !how.dataRootAsFound) initDataRootFor(extra, how.uid.value_or(::geteuid()));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const std::string& w : how.wrapper) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(const_cast<char*>(ServiceExecutable()));
  for (const std::string& a : how.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int outs[2] = {-1, -1};
  if (!how.args.empty()) EXPECT_EQ(::pipe2(outs, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    if (outs[1] >= 0) ::dup2(outs[1], STDOUT_FILENO);
    if (!how.readOnly.empty()) {
      const char* at = how.readOnly.c_str();
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(at, at, nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, at, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        ::_exit(125);
      }
    }
    if (!how.cwd.empty() && ::chdir(how.cwd.c_str()) != 0) ::_exit(124);
    if (how.uid && (::setgid(*how.uid) != 0 || ::setuid(*how.uid) != 0)) ::_exit(126);
    if (how.closeStreams) {
      for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (outs[1] >= 0) ::close(outs[1]);
  return {pid, fds[0], outs[0]};
}

std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until the log says the bootstrap completed for the starts'th time.
bool waitStarted(const stdfs::path& log, int starts = 1) {
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < until) {
    const std::string text = readFile(log);
    int seen = 0;
    for (auto at = text.find("QuillBrook service bootstrap completed"); at != std::string::npos;
         at = text.find("QuillBrook service bootstrap completed", at + 1)) {
      ++seen;
    }
    if (seen >= starts) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The text as a JSON string holds it: quotes escaped.
std::string jsonText(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

class StartupRefusal : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(dir_.path().c_str(), 0755); }
  std::string programData() const { return dir_.File("ProgramData"); }
  // The environment of a console run on the test's data root, with no
  // console user.
  std::vector<std::string> consoleEnv() const {
    return {"QUILLBROOK_PROGRAMDATA=" + programData(), "QUILLBROOK_FOREGROUND_UID=none",
            "QUILLBROOK_PIPE_DIR=" + dir_.File("run")};
  }
  // Starts the service, waits for its start and stops it with SIGTERM, which
  // must end it with 0; returns its standard error.
  std::string startAndStop(const std::vector<std::string>& env) {
    const stdfs::path log = dataRoot() / "logs" / "service.log";
    const std::string before = readFile(log);
    int starts = 1;
    for (auto at = before.find("bootstrap completed"); at != std::string::npos;
         at = before.find("bootstrap completed", at + 1)) {
      ++starts;
    }
    Child child = startService(env);
    EXPECT_TRUE(waitStarted(log, starts));
    EXPECT_EQ(::kill(child.pid, SIGTERM), 0);
    const std::string err = readAll(child.stderr_fd);
    EXPECT_EQ(waitExit(child.pid), 0) << err;
    return err;
  }
  stdfs::path dataRoot() const { return stdfs::path(programData()) / "QuillBrook"; }
  // Starts the service, waits until it serves (its starts'th start in the
  // log) and stops it as the service manager does: a clean stop.
  void runOnce(const std::vector<std::string>& env, int starts = 1) {
    Child child = startService(env);
    ASSERT_TRUE(waitStarted(dataRoot() / "logs" / "service.log", starts));
    ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
    const std::string err = readAll(child.stderr_fd);
    EXPECT_EQ(waitExit(child.pid), 0) << err;
  }
  test::TempDir dir_;
};

TEST_F(StartupRefusal, EachBadSettingOrUnusableDataRootSaysWhatAndWhy) {
  const std::string pd = programData();
  const std::string root = dataRoot().string();
  const std::string longPipes = dir_.File(std::string(100, 'p'));
  const std::string filePipes = dir_.File("pipes-file");
  struct row {
    const char* name;
    std::vector<std::string> env;
    std::string message;
    bool logged;  // the refusal is also in the service log
    std::function<void()> setUp = [] {};
    How how = {};
  };
  std::vector<row> rows = {
      {"relative program data", {"QUILLBROOK_PROGRAMDATA=var/lib"},
       "QUILLBROOK_PROGRAMDATA must be an absolute path, not \"var/lib\"", false},
      {"program data at the file-system root", {"QUILLBROOK_PROGRAMDATA=/"},
       "QUILLBROOK_PROGRAMDATA must name a folder below the file-system root, not \"/\"", false},
      // A wrapper's variable that expanded to nothing: not the system's data
      // root in its place.
      {"program data set but empty", {"QUILLBROOK_PROGRAMDATA="}, "QUILLBROOK_PROGRAMDATA is set but empty", false},
      {"socket folder set but empty", {"QUILLBROOK_PROGRAMDATA=" + pd, "QUILLBROOK_PIPE_DIR="},
       "QUILLBROOK_PIPE_DIR is set but empty", false},
      {"service host of another letter case", {"QUILLBROOK_PROGRAMDATA=" + pd, "QUILLBROOK_SERVICE_HOST=Console"},
       "QUILLBROOK_SERVICE_HOST must be \"console\" or unset, not \"Console\"", false},
      {"data root that is a file", {"QUILLBROOK_PROGRAMDATA=" + pd}, "data root " + root + " is not a folder", false,
       [&] {
         stdfs::create_directories(pd);
         std::ofstream(root) << "x";
       }},
      {"data root on a read-only mount", {"QUILLBROOK_PROGRAMDATA=" + pd},
       "data root " + root + " is on a read-only file system", false, [&] { stdfs::create_directories(root); },
       How{.readOnly = pd}},
      {"data root of another owner", {"QUILLBROOK_PROGRAMDATA=" + pd},
       "data root " + root + " belongs to uid 0, but the service runs as uid 65534 and keeps its data only in a "
           "folder of its own: data root belongs to another account; give back the folder itself (chown 65534 -- '" +
           root + "'), not with chown -R",
       false,
       [&] {
         stdfs::create_directories(root);
         ::chmod(pd.c_str(), 0755);
         ::chmod(root.c_str(), 0755);
       },
       How{.uid = 65534, .readOnly = {}, .cwd = {}}},
      {"foreground user that is no number", {"QUILLBROOK_PROGRAMDATA=" + pd, "QUILLBROOK_FOREGROUND_UID=alice"},
       "QUILLBROOK_FOREGROUND_UID must be a user ID or \"none\", not \"alice\"", false},
      {"foreground user root", {"QUILLBROOK_PROGRAMDATA=" + pd, "QUILLBROOK_FOREGROUND_UID=0"},
       "QUILLBROOK_FOREGROUND_UID is 0: root is the system account, which the service never serves", false},
      {"archive threads out of range", {"QUILLBROOK_PROGRAMDATA=" + pd, "QUILLBROOK_ARCHIVE_THREADS=257"},
       "QUILLBROOK_ARCHIVE_THREADS must be a number from 1 to 256, not \"257\"", false},
      {"relative socket folder",
       {"QUILLBROOK_PROGRAMDATA=" + pd, "QUILLBROOK_FOREGROUND_UID=none", "QUILLBROOK_PIPE_DIR=run"},
       "QUILLBROOK_PIPE_DIR must be an absolute path, not \"run\"", false},
      {"socket folder that is a file",
       {"QUILLBROOK_PROGRAMDATA=" + pd, "QUILLBROOK_FOREGROUND_UID=none", "QUILLBROOK_PIPE_DIR=" + filePipes},
       "local socket folder " + filePipes + " cannot hold the socket QuillBrook.Service.v1", true,
       [&] {
         initDataRootFor({"QUILLBROOK_PROGRAMDATA=" + pd}, ::geteuid());
         std::ofstream(filePipes) << "x";
       }},
      // Away from the package's place a start makes no data root: a missing
      // one, or an empty folder (a disk not mounted there), is refused with
      // the way out, and nothing is made.
      {"data root missing", {"QUILLBROOK_PROGRAMDATA=" + pd},
       "the data root " + root + " does not exist; a data root that QUILLBROOK_PROGRAMDATA places is made only by its "
           "first step, never by a start: if it is on a disk, that disk is likely not mounted",
       false, [&] { stdfs::create_directories(pd); }},
      {"data root an empty folder", {"QUILLBROOK_PROGRAMDATA=" + pd},
       "the data root " + root + " is an empty folder; a data root that QUILLBROOK_PROGRAMDATA places",
       false, [&] { stdfs::create_directories(root); }},
      {"data root bound to another environment", {"QUILLBROOK_PROGRAMDATA=" + pd, "QUILLBROOK_FOREGROUND_UID=none"},
       "请先卸载、停止服务并归档 " + root + " 与桌面应用的 QuillBrook 数据后再切换", true,
       [&] {
         stdfs::create_directories(root);
         std::ofstream(root + "/api-origin.json") << "{\"api_origin\":\"https://api.elsewhere.example\"}\n";
       }},
      {"socket folder too deep for a socket address",
       {"QUILLBROOK_PROGRAMDATA=" + pd, "QUILLBROOK_FOREGROUND_UID=none", "QUILLBROOK_PIPE_DIR=" + longPipes},
       "local socket folder " + longPipes + " cannot hold the socket QuillBrook.Service.v1", true,
       [&] { initDataRootFor({"QUILLBROOK_PROGRAMDATA=" + pd}, ::geteuid()); }},
  };
  // A refused setting, or data of another environment, is refused again at
  // the next start: systemd is told not to restart it (78, 65); the data
  // root's other refusals (a file, a read-only mount) keep 1.
  const std::set<std::string> settings = {"relative program data", "program data at the file-system root",
                                          "program data set but empty", "socket folder set but empty",
                                          "service host of another letter case",
                                          "foreground user that is no number", "foreground user root",
                                          "archive threads out of range", "relative socket folder",
                                          "data root missing", "data root an empty folder"};
  const bool rootBefore = stdfs::exists("/QuillBrook");
  const bool systemRootBefore = stdfs::exists("/var/lib/QuillBrook");
  for (row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    stdfs::remove_all(pd, ec);
    stdfs::remove_all(filePipes, ec);
    r.setUp();
    r.how.cwd = dir_.path().string();
    r.how.dataRootAsFound = true;
    Child child = startService(r.env, r.how);
    const std::string err = readAll(child.stderr_fd);
    const std::set<std::string> stored = {"data root bound to another environment", "data root of another owner"};
    const int want = settings.contains(r.name) ? 78 : stored.contains(r.name) ? 65 : 1;
    EXPECT_EQ(waitExit(child.pid), want) << err;
    EXPECT_NE(err.find("\"msg\":\"QuillBrook service bootstrap failed\""), std::string::npos) << err;
    EXPECT_NE(err.find(jsonText(r.message)), std::string::npos) << err;
    const std::string log = readFile(dataRoot() / "logs" / "service.log");
    if (r.logged) {
      EXPECT_NE(log.find(jsonText(r.message)), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "") << "no log where the data root is refused";
    }
    // A refused variable is refused before the data root is made or locked.
    if (settings.contains(r.name) && !std::string_view(r.name).starts_with("data root")) {
      EXPECT_FALSE(stdfs::exists(pd)) << "nothing made for a refused setting";
    }
    if (r.name == std::string_view("data root missing")) EXPECT_FALSE(stdfs::exists(root)) << "nothing made";
    if (r.name == std::string_view("data root an empty folder")) EXPECT_TRUE(stdfs::is_empty(root)) << "nothing made";
  }
  EXPECT_FALSE(stdfs::exists(dir_.path() / "var")) << "nothing made for a relative path";
  if (!rootBefore) EXPECT_FALSE(stdfs::exists("/QuillBrook")) << "nothing made at the file-system root";
  if (!systemRootBefore) EXPECT_FALSE(stdfs::exists("/var/lib/QuillBrook")) << "nothing made in the system's place";
}

// A development override naming a user ID no account has is served (a test
// may make one up), and said once in the log.
TEST_F(StartupRefusal, AForegroundUserWithNoAccountIsWarnedOnce) {
  uid_t unused = 61000;
  while (::getpwuid(unused) != nullptr) ++unused;
  const std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + programData(),
                                     "QUILLBROOK_FOREGROUND_UID=" + std::to_string(unused),
                                     "QUILLBROOK_PIPE_DIR=" + dir_.File("run")};
  ASSERT_NO_FATAL_FAILURE(runOnce(env));
  const std::string log = readFile(dataRoot() / "logs" / "service.log");
  const std::string warning = "\"msg\":\"QUILLBROOK_FOREGROUND_UID names no account of this machine";
  const std::size_t first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << "said once\n" << log;
  EXPECT_NE(log.find("\"uid\":" + std::to_string(unused), first), std::string::npos) << log;
}

// Another user who made a folder above the data root or the socket folder
// first (in a sticky shared folder, as /tmp) could move the service's folder
// away and put their own in its place, and so read its data or answer the
// desktop: the start is refused as a folder of the service's own that
// another account may change is (65, which systemd does not restart),
// naming the folder, its owner and the command that closes it, and nothing
// is made in that user's folder. Run as printed, the command lets the next
// start serve.
TEST_F(StartupRefusal, AFolderAboveTheDataRootOrTheSocketFolderMadeFirstByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs root";
  constexpr uid_t kOther = 60001;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 01777), 0);
  struct row {
    const char* name;
    std::string shared;  // the other user's folder
    std::vector<std::string> env;
    std::string message;
    stdfs::path log;  // the log of the start the command lets serve
    bool logged;
  };
  const std::string data = dir_.File("shared-data"), run = dir_.File("shared-run");
  const std::string sockets = run + "/quillbrook";
  const std::vector<row> rows = {
      {"data root below it", data,
       {"QUILLBROOK_PROGRAMDATA=" + data, "QUILLBROOK_FOREGROUND_UID=none", "QUILLBROOK_PIPE_DIR=" + dir_.File("run")},
       "data root " + data + "/QuillBrook is refused: the folder " + data + " above it belongs to uid 60001",
       stdfs::path(data) / "QuillBrook" / "logs" / "service.log", false},
      {"socket folder below it", run,
       {"QUILLBROOK_PROGRAMDATA=" + programData(), "QUILLBROOK_FOREGROUND_UID=none", "QUILLBROOK_PIPE_DIR=" + sockets},
       "local socket folder " + sockets + " cannot hold the socket QuillBrook.Service.v1: local socket folder " + sockets +
           " is refused: the folder " + run + " above it belongs to uid 60001",
       dataRoot() / "logs" / "service.log", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    pid_t maker = ::fork();
    if (maker == 0) {
      if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(126);
      ::_exit(::mkdir(r.shared.c_str(), 0777) == 0 ? 0 : 1);
    }
    ASSERT_EQ(waitExit(maker), 0) << "the other user makes the folder first";
    // Away from /var/lib a start finds a data root made by its first step
    // (which, refused below such a folder, never ran there): one put there.
    const bool ownRoot = r.name == std::string_view("data root below it");
    if (ownRoot) {
      stdfs::create_directories(r.shared + "/QuillBrook");
      std::ofstream(r.shared + "/QuillBrook/service.lock").close();
    }
    Child child = startService(r.env);
    const std::string err = readAll(child.stderr_fd);
    EXPECT_EQ(waitExit(child.pid), 65) << err;
    EXPECT_NE(err.find("\"msg\":\"QuillBrook service bootstrap failed\""), std::string::npos) << err;
    EXPECT_NE(err.find(jsonText(r.message)), std::string::npos) << err;
    const std::string command = "chown 0:0 -- '" + r.shared + "' && chmod go-w -- '" + r.shared + "'";
    EXPECT_NE(err.find(jsonText("make it the service's, closed to other accounts (" + command + ")")),
              std::string::npos)
        << err;
    const std::string log = readFile(dataRoot() / "logs" / "service.log");
    if (r.logged) EXPECT_NE(log.find(jsonText(r.message)), std::string::npos) << log;
    std::error_code ec;
    EXPECT_EQ(std::distance(stdfs::recursive_directory_iterator(r.shared, ec), stdfs::recursive_directory_iterator()),
              ownRoot ? 2 : 0)
        << "nothing made in the other user's folder but the data root put there";

    auto [status, out] = test::RunCommand("bash -c \"" + command + "\" 2>&1");
    ASSERT_EQ(status, 0) << command << "\n" << out;
    Child again = startService(r.env);
    ASSERT_TRUE(waitStarted(r.log)) << readFile(r.log);
    ASSERT_EQ(::kill(again.pid, SIGTERM), 0);
    const std::string againErr = readAll(again.stderr_fd);
    EXPECT_EQ(waitExit(again.pid), 0) << againErr;
  }
}

TEST_F(StartupRefusal, ASecondServiceOnTheSameDataRootIsRefused) {
  const std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + programData(), "QUILLBROOK_FOREGROUND_UID=none",
                                     "QUILLBROOK_PIPE_DIR=" + dir_.File("run")};
  Child first = startService(env);
  ASSERT_TRUE(waitStarted(dataRoot() / "logs" / "service.log"));
  EXPECT_EQ(readFile(dataRoot() / "service.lock"), std::to_string(first.pid) + "\n");
  // A "stale lock" clean-up: the lock is the data root folder's own, so the
  // file going changes nothing.
  ASSERT_TRUE(stdfs::remove(dataRoot() / "service.lock"));
  const std::string logBefore = readFile(dataRoot() / "logs" / "service.log");
  auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : stdfs::recursive_directory_iterator(dataRoot())) names.insert(e.path().string());
    return names;
  };
  const std::set<std::string> before = listing();

  Child second = startService(env);
  const std::string err = readAll(second.stderr_fd);
  EXPECT_EQ(waitExit(second.pid), 1) << err;
  EXPECT_NE(err.find("another QuillBrook service is already running on this data root: process " +
                     std::to_string(first.pid) + " holds " + dataRoot().string()),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\"phase\":\"lock_data_root\""), std::string::npos) << err;
  EXPECT_EQ(listing(), before) << "the refused service made nothing";
  // The running service goes on writing its own records (the console user's
  // refresh), so its log only grows: never truncated, nothing of the second.
  const std::string logAfter = readFile(dataRoot() / "logs" / "service.log");
  EXPECT_EQ(logAfter.substr(0, logBefore.size()), logBefore) << "the running service's log is not touched";
  EXPECT_EQ(logAfter.find("bootstrap started", logBefore.size()), std::string::npos) << logAfter;
  EXPECT_EQ(logAfter.find("already running", logBefore.size()), std::string::npos) << logAfter;

  ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
  const std::string firstErr = readAll(first.stderr_fd);
  EXPECT_EQ(waitExit(first.pid), 0) << firstErr;

  // Once the first has stopped, the data root is free again.
  Child third = startService(env);
  ASSERT_TRUE(waitStarted(dataRoot() / "logs" / "service.log", 2));
  ASSERT_EQ(::kill(third.pid, SIGTERM), 0);
  const std::string thirdErr = readAll(third.stderr_fd);
  EXPECT_EQ(waitExit(third.pid), 0) << thirdErr;
}

// A wrapper that closed the standard streams: they are /dev/null in the
// service, whose records go to its log alone, and nothing of them lands in
// a file it opened (the lock file stays its pid).
TEST_F(StartupRefusal, ClosedStandardStreamsAreTheNullDevice) {
  Child child = startService(consoleEnv(), {.closeStreams = true});
  ASSERT_TRUE(waitStarted(dataRoot() / "logs" / "service.log"));
  for (int fd = 0; fd <= 2; ++fd) {
    std::error_code ec;
    const auto target = stdfs::read_symlink("/proc/" + std::to_string(child.pid) + "/fd/" + std::to_string(fd), ec);
    EXPECT_EQ(target, "/dev/null") << fd << ": " << ec.message();
  }
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  EXPECT_EQ(waitExit(child.pid), 0);
  ::close(child.stderr_fd);
  EXPECT_EQ(readFile(dataRoot() / "service.lock"), std::to_string(child.pid) + "\n");
  const std::string log = readFile(dataRoot() / "logs" / "service.log");
  EXPECT_NE(log.find("\"msg\":\"QuillBrook service stop requested\""), std::string::npos) << log;
}

// In a console a hang-up is the terminal gone: the service stops with the
// drain of a SIGTERM (its stop record, its socket file removed, exit 0).
// A log renamed away before it (logrotate without copytruncate) is noticed
// at the next record, which goes to a new log under the name, and the
// renamed file keeps what it had.
TEST_F(StartupRefusal, AHangUpInAConsoleStopsWithTheDrainAndAMovedLogIsFollowed) {
  const std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + programData(),
                                     "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID()),
                                     "QUILLBROOK_PIPE_DIR=" + dir_.File("run")};
  Child child = startService(env);
  const stdfs::path logs = dataRoot() / "logs";
  ASSERT_TRUE(waitStarted(logs / "service.log"));
  const stdfs::path socket = stdfs::path(dir_.File("run")) / "QuillBrook.Service.v1";
  ASSERT_TRUE(waitForPipe(socket.string()));
  stdfs::rename(logs / "service.log", logs / "service.log.old");
  const std::string before = readFile(logs / "service.log.old");

  ASSERT_EQ(::kill(child.pid, SIGHUP), 0);
  const std::string err = readAll(child.stderr_fd);
  EXPECT_EQ(waitExit(child.pid), 0) << err;
  EXPECT_FALSE(stdfs::exists(socket)) << "the drain removes the socket file";
  EXPECT_EQ(readFile(logs / "service.log.old"), before) << "nothing more into the renamed log";
  const std::string log = readFile(logs / "service.log");
  EXPECT_TRUE(log.starts_with("{\"time\":")) << log;
  EXPECT_NE(log.find("\"code\":\"SERVICE_LOG_REOPENED\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"QuillBrook service stop requested\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"msg\":\"QuillBrook service stopped\""), std::string::npos) << log;
}

// A log that outgrew its limit before a start (a crash's, under
// Restart=on-failure) is kept whole as service.1.log, the crash's last
// records with it, and the new log says so first.
TEST_F(StartupRefusal, ALogOverItsLimitIsKeptWholeWithItsCrashRecords) {
  stdfs::create_directories(dataRoot() / "logs");
  const std::string record = "{\"time\":\"2026-12-28T09:00:00Z\",\"level\":\"INFO\",\"msg\":\"busy\"}\n";
  std::string old;
  while (old.size() <= 9'400'000) old += record;
  old += "QuillBrook service crashed: fatal signal (signal 11 SIGSEGV)\n";
  std::ofstream(dataRoot() / "logs" / "service.log", std::ios::binary) << old;
  const std::string err = startAndStop(consoleEnv());

  EXPECT_EQ(readFile(dataRoot() / "logs" / "service.1.log"), old);
  const std::string log = readFile(dataRoot() / "logs" / "service.log");
  EXPECT_TRUE(log.starts_with("{\"time\":")) << log.substr(0, 400);
  const size_t note = log.find("\"code\":\"SERVICE_LOG_ROTATED\"");
  EXPECT_NE(note, std::string::npos) << log;
  EXPECT_LT(note, log.find("bootstrap started")) << log;
  EXPECT_NE(log.find("\"previous_bytes\":" + std::to_string(old.size())), std::string::npos) << log;
  EXPECT_LT(log.size(), 100'000u);
  EXPECT_NE(err.find("SERVICE_LOG_ROTATED"), std::string::npos) << "the note goes to standard error too";
}

// A data root put back by tar or rsync as another account: the next start
// takes every folder and file of that account back, a line for each folder,
// before it reads any of them (the key and the secrets among them), and
// what they hold is kept.
TEST_F(StartupRefusal, ADataRootRestoredAsAnotherAccountIsTakenBackALineForEachFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another account need root";
  constexpr uid_t kOther = 60002;
  const std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + programData(), "QUILLBROOK_FOREGROUND_UID=none",
                                     "QUILLBROOK_PIPE_DIR=" + dir_.File("run")};
  ASSERT_NO_FATAL_FAILURE(runOnce(env));
  const stdfs::path root = dataRoot();
  const std::string secret = (root / "secrets" / (std::string(32, 'a') + ".bin")).string();
  std::ofstream(secret) << "sealed bytes";
  stdfs::create_directories(root / "gamehost" / "state");
  const std::vector<stdfs::path> restored = {root / "data",       root / "data" / "service.db", root / "secrets",
                                             secret,              root / "protection",         root / "protection" / "machine.key",
                                             root / "logs" / "service.log"};
  for (const stdfs::path& p : restored) {
    ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), stdfs::is_directory(p) ? 0755 : 0644), 0) << p;
  }
  ASSERT_EQ(::chmod((root / "gamehost" / "state").c_str(), 0777), 0);
  // What chmod -R a+rwX leaves of the service's scratch folder.
  stdfs::create_directories(root / "temp");
  ASSERT_EQ(::chmod((root / "temp").c_str(), 0777), 0);
  const std::string key = readFile(root / "protection" / "machine.key");
  const std::size_t logBefore = readFile(root / "logs" / "service.log").size();

  ASSERT_NO_FATAL_FAILURE(runOnce(env, 2));
  const std::string log = readFile(root / "logs" / "service.log").substr(logBefore);
  std::vector<stdfs::path> named = restored;
  named.push_back(root / "gamehost" / "state");
  named.push_back(root / "temp");
  // One line for each folder taken back with what it held, and for what
  // was taken in a folder of the service's own, each entry named once.
  std::vector<std::string> lines;
  std::istringstream records(log);
  for (std::string line; std::getline(records, line);) {
    if (line.find("\"code\":\"DATA_ROOT_ENTRY_TAKEN_BACK\"") != std::string::npos) lines.push_back(line);
  }
  EXPECT_LT(lines.size(), named.size()) << log;
  for (const stdfs::path& p : named) {
    SCOPED_TRACE(p.string());
    std::size_t found = 0;
    for (const std::string& line : lines) {
      const std::size_t list = line.find("\"named\":\"");
      found += line.find("\"path\":\"" + p.string() + "\"") != std::string::npos;
      for (const std::string& end : {std::string(","), std::string("\"")}) {
        found += list != std::string::npos && line.find(p.string() + end, list) != std::string::npos;
      }
    }
    EXPECT_EQ(found, 1u) << "named once\n" << log;
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0700u : 0600u);
  }
  EXPECT_EQ(readFile(root / "protection" / "machine.key"), key) << "the key is kept";
  EXPECT_EQ(readFile(secret), "sealed bytes") << "the secret is kept";
}

// A key file of another account with a second name (a hard link to that
// account's own file) is never taken over: the start is refused with 65,
// naming it and the command that gives the service a copy of its own, and
// the other account's file keeps its owner and its bytes.
TEST_F(StartupRefusal, AKeyFileOfAnotherAccountWithASecondNameIsRefusedNotTakenOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another account need root";
  constexpr uid_t kOther = 60002;
  const std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + programData(), "QUILLBROOK_FOREGROUND_UID=none",
                                     "QUILLBROOK_PIPE_DIR=" + dir_.File("run")};
  ASSERT_NO_FATAL_FAILURE(runOnce(env));
  const stdfs::path key = dataRoot() / "protection" / "machine.key";
  const std::string theirs = dir_.File("their-file");
  std::ofstream(theirs) << std::string(32, 'k');
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0600), 0);
  stdfs::remove(key);
  ASSERT_EQ(::link(theirs.c_str(), key.c_str()), 0);
  const std::size_t logBefore = readFile(dataRoot() / "logs" / "service.log").size();

  Child child = startService(env);
  const std::string err = readAll(child.stderr_fd);
  EXPECT_EQ(waitExit(child.pid), 65) << err;
  // Refused before the log is opened: the record is on standard error (the
  // journal), and nothing was written in the data root.
  EXPECT_NE(err.find("\"phase\":\"take_back_data_root\""), std::string::npos) << err;
  EXPECT_EQ(readFile(dataRoot() / "logs" / "service.log").size(), logBefore);
  EXPECT_NE(err.find(key.string() + ": it belongs to uid 60002 and has 2 names"), std::string::npos) << err;
  EXPECT_NE(err.find(jsonText("copy=$(mktemp -- '" + key.string() + ".XXXXXX') && cp -a -- '" + key.string() +
                              "' \"$copy\" && mv -f -T -- \"$copy\" '" + key.string() + "'")),
            std::string::npos)
      << err;
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther) << "the other account's file is not taken";
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(theirs), std::string(32, 'k'));
}

// A put-back data root holding a file of another account that the service
// never makes there (a sparse file of 1 TiB) is refused with 65, naming the
// file and the command that removes it: nothing is copied, the file system
// keeps its room, and the file is left as it was.
TEST_F(StartupRefusal, AFileOfAnotherAccountTheServiceNeverMakesIsRefusedNotCopied) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another account need root";
  constexpr uid_t kOther = 60002;
  const std::vector<std::string> env = consoleEnv();
  ASSERT_NO_FATAL_FAILURE(runOnce(env));
  const stdfs::path notes = dataRoot() / "data" / "notes.bin";
  std::ofstream(notes).close();
  stdfs::resize_file(notes, std::uintmax_t{1} << 40);
  ASSERT_EQ(::chown(notes.c_str(), kOther, kOther), 0);

  Child child = startService(env);
  const std::string err = readAll(child.stderr_fd);
  EXPECT_EQ(waitExit(child.pid), 65) << err;
  EXPECT_NE(err.find("\"phase\":\"take_back_data_root\""), std::string::npos) << err;
  EXPECT_NE(err.find(notes.string() + " belongs to uid 60002 and is no file the service keeps there"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("rm -- '" + notes.string() + "'"), std::string::npos) << err;
  for (const auto& e : stdfs::directory_iterator(dataRoot() / "data")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".notes.bin")) << "nothing copied beside it";
  }
  struct stat st {};
  ASSERT_EQ(::stat(notes.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  EXPECT_EQ(st.st_blocks, 0) << "the file is left as it was";
}

// A put-back data root on a file system that clones (xfs), where the other
// account cloned one file of 1 MiB in a backup of its own into files whose
// data is more than the disk's room, at a cost of about 1 MiB to it: the
// start judges every copy together, each counted whole, and refuses them
// with 65 before the first is made, naming why and the files to remove;
// every file is left as it was (the folders on the way are the service's). The file system is mounted in a mount
// namespace of the service's own, by the wrapper that also looks at what
// the start left once it ended.
TEST_F(StartupRefusal, ClonesOfAnotherAccountsFilePastTheRoomAreRefusedBeforeAnyCopy) {
  if (::geteuid() != 0 || !stdfs::exists("/dev/loop-control")) GTEST_SKIP() << "a loop mount needs root";
  const std::string image = dir_.File("disk.img");
  auto [made, out] = test::RunCommand("truncate -s 320M '" + image + "' && mkfs.xfs -q -f '" + image + "' 2>&1");
  if (made != 0) GTEST_SKIP() << "no xfs file system can be made here (scripts/install-deps): " << out;
  stdfs::create_directories(programData());
  auto [mounted, why] = test::RunCommand("unshare -m --propagation private sh -c 'mount -o loop \"$0\" \"$1\" && "
                                         "umount \"$1\"' '" + image + "' '" + programData() + "' 2>&1");
  if (mounted != 0) GTEST_SKIP() << "no loop mount here: " << why;
  const std::string clones = dataRoot().string() + "/gamehost/backups/inst-1";
  // $0 the image, $1 the program data folder it is mounted on, $2 the
  // folder of the clones; the service's words after them.
  const std::string script =
      "pd=\"$1\" clones=\"$2\"; shift 2; mount -o loop \"$0\" \"$pd\" || exit 120; "
      "mkdir -p -m 0700 \"$pd/QuillBrook\" && mkdir -p \"$clones\" && "
      "head -c 1048576 /dev/urandom >\"$clones/0.bin\" || exit 121; "
      "n=$(( $(stat -f -c '%a * %S' \"$pd\") / 1048576 + 16 )); i=1; "
      "while [ $i -lt $n ]; do cp --reflink=always \"$clones/0.bin\" \"$clones/$i.bin\" || exit 122; "
      "i=$((i + 1)); done; "
      "chown -R 60002:60002 \"$pd/QuillBrook/gamehost\" || exit 123; echo \"clones: $n\" >&2; "
      "\"$@\"; rc=$?; "
      "find \"$pd\" -name '.*.taken-back' | grep -q . && echo 'a copy was left' >&2; "
      "find \"$pd/QuillBrook/gamehost\" -type f ! -uid 60002 | grep -q . && echo 'a file was taken back' >&2; "
      "exit $rc";
  const How how{.wrapper = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, image,
                            programData(), clones}};
  Child child = startService(consoleEnv(), how);
  const std::string err = readAll(child.stderr_fd);
  EXPECT_EQ(waitExit(child.pid), 65) << err;
  EXPECT_NE(err.find("clones: "), std::string::npos) << err;
  EXPECT_NE(err.find("\"phase\":\"take_back_data_root\""), std::string::npos) << err;
  EXPECT_NE(err.find(" belongs to uid 60002 and holds 1048576 bytes of data; with the copies of the "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("bytes left on its file system"), std::string::npos) << err;
  EXPECT_NE(err.find("(rm -- '" + clones + "/"), std::string::npos) << err;
  EXPECT_EQ(err.find("a copy was left"), std::string::npos) << err;
  EXPECT_EQ(err.find("a file was taken back"), std::string::npos) << err;
}

// The folders of the data root as a start with a game host lays them out.
const char* const kLaidOutFolders[] = {"",
                                       "data",
                                       "secrets",
                                       "protection",
                                       "logs",
                                       "temp",
                                       "temp/diagnostics",
                                       "gamehost",
                                       "gamehost/state",
                                       "gamehost/tools",
                                       "gamehost/tools/packages",
                                       "gamehost/tools/workspace",
                                       "gamehost/tools/workspace/STEAMCMD",
                                       "gamehost/adapters",
                                       "gamehost/adapter-evidence",
                                       "gamehost/distribution-sources",
                                       "gamehost/instance-console"};

// A data root put back as another account's, whole (a cp -a of one that
// account made, or the data root given to it by chown -R), with what a
// process of that account left in the SteamCMD workspace: once the operator
// gives the data root back (chown 0), the next start takes back every
// folder of the service's layout and all below it, and nothing below the
// data root is that account's any more; a process of that account whose
// working folder is the SteamCMD workspace writes nothing there after it.
TEST_F(StartupRefusal, ADataRootPutBackAsAnotherAccountsIsTakenBackWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another account need root";
  constexpr uid_t kOther = 60002;
  std::vector<std::string> env = consoleEnv();
  env.push_back("QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG=" + testGameHostTrustConfig());
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "a cp -a of a data root of another account" : "the data root chowned to another account");
    stdfs::remove_all(dataRoot());
    ASSERT_NO_FATAL_FAILURE(runOnce(env));
    const stdfs::path root = dataRoot();
    const stdfs::path steam = root / "gamehost" / "tools" / "workspace" / "STEAMCMD";
    stdfs::create_directories(steam / "linux32");
    std::ofstream(steam / "steamcmd.sh") << "#!/bin/sh\n";
    std::ofstream(steam / "linux32" / "steamcmd") << "elf";
    stdfs::create_symlink("/etc/shadow", steam / "linux32" / "steamclient.so");
    const stdfs::path payload = root / "gamehost" / "tools" / "packages" / std::string(64, 'a') / "payload";
    stdfs::create_directories(payload);
    std::ofstream(payload / "steamcmd.sh") << "#!/bin/sh\n";
    // One folder of that account below each of the storage's folders, as a
    // backup, a staged job, a retained data set and a repository hold them.
    const stdfs::path stored[] = {root / "gamehost" / "backups" / "inst-1", root / "gamehost" / "staging" / "job-1",
                                  root / "gamehost" / "retained" / "r-1", root / "gamehost" / "repository" / "x"};
    for (const stdfs::path& f : stored) {
      stdfs::create_directories(f / "save");
      std::ofstream(f / "save" / "world.sav") << "world";
    }
    ASSERT_EQ(std::system(("chown -hR " + std::to_string(kOther) + ":" + std::to_string(kOther) + " '" +
                           root.string() + "' && chmod -R u+rwX,go+rX '" + root.string() + "'")
                              .c_str()),
              0);
    if (copied) {
      ASSERT_EQ(std::system(("cp -a '" + root.string() + "' '" + root.string() + ".copy' && rm -rf '" + root.string() +
                             "' && mv '" + root.string() + ".copy' '" + root.string() + "'")
                                .c_str()),
                0);
    }
    // The start refuses the folder itself and names the command.
    Child refused = startService(env);
    const std::string err = readAll(refused.stderr_fd);
    EXPECT_NE(waitExit(refused.pid), 0) << err;
    EXPECT_NE(err.find("chown 0 -- '" + root.string() + "'"), std::string::npos) << err;
    ASSERT_EQ(::chown(root.c_str(), 0, 0), 0);
    // A process of that account working in the SteamCMD workspace, which
    // writes the tool's files there once the start is done, and in each
    // storage folder of its own, holding a save there open: 0 when it could
    // write anything the service's folders name.
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
      char c = 0;
      if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(2);
      std::vector<int> saves;
      for (const stdfs::path& f : stored) saves.push_back(::open((f / "save" / "world.sav").c_str(), O_WRONLY));
      if (::chdir(steam.c_str()) != 0) ::_exit(2);
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      const int fd = ::open("steamcmd.sh", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
      bool wrote = fd >= 0 || ::mkdir("linux32", 0755) == 0;
      for (std::size_t i = 0; i < saves.size(); ++i) {
        // What it writes through the save it held reaches a file no name
        // leads to any more.
        if (saves[i] < 0 || ::pwrite(saves[i], "THEIRS", 6, 0) != 6) ::_exit(4);
        wrote = wrote || ::mkdir((stored[i] / "theirs").c_str(), 0755) == 0 ||
                ::mkdir((stored[i] / "save" / "theirs").c_str(), 0755) == 0;
      }
      ::_exit(wrote ? 0 : 1);
    }
    ::close(go[0]);

    runOnce(env, 2);
    // The writer is let go whatever the start did, so that it never waits on.
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    EXPECT_EQ(waitExit(writer), 1) << "the workspace and the storage are the service's: that account writes nothing "
                                      "there";
    if (HasFatalFailure()) return;
    for (const stdfs::path& f : stored) {
      SCOPED_TRACE(f.string());
      EXPECT_EQ(readFile(f / "save" / "world.sav"), "world") << "what the storage holds is kept, the service's copy";
      for (const auto& e : stdfs::recursive_directory_iterator(f)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
        EXPECT_EQ(st.st_uid, 0u) << e.path();
        EXPECT_EQ(st.st_mode & 077, 0u) << e.path();
      }
    }
    for (const char* folder : kLaidOutFolders) {
      SCOPED_TRACE(std::string("folder ") + folder);
      const stdfs::path at = root / folder;
      struct stat st {};
      ASSERT_EQ(::lstat(at.c_str(), &st), 0) << at;
      EXPECT_EQ(st.st_uid, 0u);
      // The data root itself the operator gave back, with the mode it had.
      if (*folder != 0) EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_mode & 022, 0u);
      for (const auto& e : stdfs::recursive_directory_iterator(at)) {
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
        EXPECT_EQ(st.st_uid, 0u) << e.path();
        EXPECT_EQ(st.st_mode & 022, 0u) << e.path();
      }
    }
    EXPECT_FALSE(stdfs::exists(steam / "steamcmd.sh")) << "the workspace is filled from the package before its use";
    EXPECT_FALSE(stdfs::is_symlink(steam / "linux32" / "steamclient.so"));
    EXPECT_FALSE(stdfs::exists(payload)) << "a payload that account held is no cache hit: it is fetched again";
  }
}

// A put-back game host journal that names a folder outside the data root
// (here an instance's own folder), which the purge and an instance's
// deletion act on by what it recorded there, is not trusted for it: the
// start is refused with 65, naming the folder and the mark it left, and a
// purge meanwhile reaches nothing the journal names; once the operator,
// who knows the folder is this machine's, removes the mark, the service
// starts on it. A put-back journal that names nothing outside is trusted
// (the put-back row above).
TEST_F(StartupRefusal, APutBackGameHostJournalNamingAFolderOutsideIsTrustedOnlyOnceTheOperatorSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another account need root";
  constexpr uid_t kOther = 60002;
  std::vector<std::string> env = consoleEnv();
  env.push_back("QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG=" + testGameHostTrustConfig());
  ASSERT_NO_FATAL_FAILURE(runOnce(env));
  const stdfs::path state = dataRoot() / "gamehost" / "state";
  const std::string outside = dir_.File("games/inst-9");
  {
    auto conn = sqlite::Connection::OpenFile((state / "gamehost.db").string());
    ASSERT_TRUE(conn) << conn.error().Message();
    ASSERT_FALSE(conn->Exec("INSERT INTO instance_storage_bindings(instance_id, host_id, sequence, state, record_json) "
                            "VALUES('inst-9', 'host', 1, 'PREPARED', ?)",
                            R"({"Path":")" + outside + R"(","RootIdentity":"00000001-0000000000000002","State":"PREPARED"})"));
    ASSERT_FALSE(conn->Close());
  }
  ASSERT_EQ(std::system(("chown -R " + std::to_string(kOther) + " '" + state.string() + "'").c_str()), 0);

  const stdfs::path mark = dataRoot() / "gamehost-journal.put-back";
  Child refused = startService(env);
  const std::string err = readAll(refused.stderr_fd);
  EXPECT_EQ(waitExit(refused.pid), 65) << err;
  EXPECT_NE(err.find("\"phase\":\"take_back_data_root\""), std::string::npos) << err;
  EXPECT_NE(err.find("was put back by another account and names folders outside the data root (" + outside + ")"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("rm -- '" + mark.string() + "'"), std::string::npos) << err;
  EXPECT_TRUE(stdfs::exists(mark));
  struct stat st {};
  ASSERT_EQ(::stat((state / "gamehost.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the journal is the service's copy, its records outside not trusted";

  // Refused again until the mark goes, though the journal is root's now.
  Child again = startService(env);
  const std::string err2 = readAll(again.stderr_fd);
  EXPECT_EQ(waitExit(again.pid), 65) << err2;
  ASSERT_TRUE(stdfs::remove(mark));
  ASSERT_NO_FATAL_FAILURE(runOnce(env, 2));
  EXPECT_FALSE(stdfs::exists(mark));
}

// A folder below the game host root that the service never makes there,
// of another account, is refused with 65 and the command that removes it:
// nothing starts on it, and it is left as it was.
TEST_F(StartupRefusal, AnUnknownFolderOfAnotherAccountBelowTheGameHostIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another account need root";
  constexpr uid_t kOther = 60002;
  std::vector<std::string> env = consoleEnv();
  env.push_back("QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG=" + testGameHostTrustConfig());
  ASSERT_NO_FATAL_FAILURE(runOnce(env));
  const stdfs::path theirs = dataRoot() / "gamehost" / "mods";
  stdfs::create_directories(theirs);
  std::ofstream(theirs / "notes.txt") << "theirs";
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown((theirs / "notes.txt").c_str(), kOther, kOther), 0);

  Child child = startService(env);
  const std::string err = readAll(child.stderr_fd);
  EXPECT_EQ(waitExit(child.pid), 65) << err;
  EXPECT_NE(err.find("\"phase\":\"take_back_data_root\""), std::string::npos) << err;
  EXPECT_NE(err.find(theirs.string() + " belongs to uid 60002 and is no folder the service keeps there"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("rm -r -- '" + theirs.string() + "'"), std::string::npos) << err;
  struct stat st {};
  ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
  ASSERT_EQ(::stat((theirs / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOther);
}

// What a start killed early leaves, and a database that rotted, are mended
// by the next start, and the repair is logged.
TEST_F(StartupRefusal, AStartRepairsWhatItFindsAndLogsIt) {
  stdfs::create_directories(dataRoot() / "data");
  stdfs::create_directories(dataRoot() / "protection");
  std::ofstream(dataRoot() / "data" / "service.db") << std::string(8192, 'x');
  std::ofstream(dataRoot() / "protection" / ".qb-tmp-0123456789abcdef") << "half a key";
  const std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + programData(), "QUILLBROOK_FOREGROUND_UID=none",
                                     "QUILLBROOK_PIPE_DIR=" + dir_.File("run")};
  ASSERT_NO_FATAL_FAILURE(runOnce(env));

  const std::string log = readFile(dataRoot() / "logs" / "service.log");
  EXPECT_NE(log.find("\"msg\":\"service database was corrupt; it was moved aside and a new one created\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\"quarantine_path\":\"" + (dataRoot() / "data" / "corrupt").string()), std::string::npos)
      << log;
  ASSERT_TRUE(stdfs::is_directory(dataRoot() / "data" / "corrupt"));
  EXPECT_FALSE(stdfs::is_empty(dataRoot() / "data" / "corrupt"));
  std::vector<std::string> keys;
  for (const auto& e : stdfs::directory_iterator(dataRoot() / "protection")) keys.push_back(e.path().filename());
  EXPECT_EQ(keys, std::vector<std::string>{"machine.key"});
}

// After a power cut the log ends in NUL bytes after half a record: the next
// start cuts it back to its last whole line, says so once, and every line
// of the log is a whole record again.
TEST_F(StartupRefusal, ALogTornByAPowerCutIsCutBackToItsLastWholeRecord) {
  const std::string whole = "{\"time\":\"2026-12-28T09:00:00Z\",\"level\":\"INFO\",\"msg\":\"before the cut\"}\n";
  const std::string torn = "{\"time\":\"2026-12-28T09:00:01Z\",\"level\":\"IN" + std::string(4000, '\0');
  stdfs::create_directories(dataRoot() / "logs");
  std::ofstream(dataRoot() / "logs" / "service.log", std::ios::binary) << whole << torn;
  const std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + programData(), "QUILLBROOK_FOREGROUND_UID=none",
                                     "QUILLBROOK_PIPE_DIR=" + dir_.File("run")};
  ASSERT_NO_FATAL_FAILURE(runOnce(env));

  const std::string log = readFile(dataRoot() / "logs" / "service.log");
  ASSERT_TRUE(log.starts_with(whole)) << log;
  EXPECT_EQ(log.find('\0'), std::string::npos) << "NUL bytes are left in the log";
  std::istringstream lines(log);
  int warnings = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("{\"time\":\"") && line.ends_with("}")) << "not a whole record: " << line;
    if (line.find("\"code\":\"SERVICE_LOG_TORN_END_CUT\"") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"cut_bytes\":" + std::to_string(torn.size())), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1) << log;
}

// The network event log a power cut tore the same way keeps its whole
// events: the start cuts it back to its last whole line, says so once in
// the service log, and the log is written on from there.
TEST_F(StartupRefusal, ANetworkLogTornByAPowerCutKeepsItsWholeEvents) {
  const std::string at = FormatRFC3339Nano(SystemClockInstance().Now() - std::chrono::minutes(5));
  const std::string whole = "{\"event\":\"network.engine_started\",\"time\":\"" + at + "\"}\n";
  const std::string torn = "{\"event\":\"network.engine_st" + std::string(4000, '\0');
  stdfs::create_directories(dataRoot() / "logs");
  std::ofstream(dataRoot() / "logs" / "network.log", std::ios::binary) << whole << whole << torn;
  const std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + programData(), "QUILLBROOK_FOREGROUND_UID=none",
                                     "QUILLBROOK_PIPE_DIR=" + dir_.File("run")};
  ASSERT_NO_FATAL_FAILURE(runOnce(env));

  ASSERT_TRUE(stdfs::exists(dataRoot() / "logs" / "network.log")) << "the torn network log was deleted";
  const std::string network = readFile(dataRoot() / "logs" / "network.log");
  ASSERT_TRUE(network.starts_with(whole + whole)) << network;
  EXPECT_EQ(network.find('\0'), std::string::npos) << "NUL bytes are left in the network log";
  std::istringstream lines(network);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.starts_with("{") && line.ends_with("}")) << "not a whole event: " << line;
  }
  const std::string log = readFile(dataRoot() / "logs" / "service.log");
  std::istringstream records(log);
  int warnings = 0;
  for (std::string line; std::getline(records, line);) {
    if (line.find("\"code\":\"NETWORK_LOG_TORN_END_CUT\"") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find("\"level\":\"WARN\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"cut_bytes\":" + std::to_string(torn.size())), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1) << log;
}

// A service database cut to nothing (a disk that lost its data, a copy
// that failed half-way) is no fresh database: the start moves it aside and
// says so, as it does for any other damage.
TEST_F(StartupRefusal, AnEmptyServiceDatabaseIsQuarantinedAndLogged) {
  stdfs::create_directories(dataRoot() / "data");
  std::ofstream(dataRoot() / "data" / "service.db").close();
  const std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + programData(), "QUILLBROOK_FOREGROUND_UID=none",
                                     "QUILLBROOK_PIPE_DIR=" + dir_.File("run")};
  ASSERT_NO_FATAL_FAILURE(runOnce(env));

  const std::string log = readFile(dataRoot() / "logs" / "service.log");
  EXPECT_NE(log.find("\"msg\":\"service database was corrupt; it was moved aside and a new one created\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(jsonText((dataRoot() / "data" / "service.db").string() + " is empty (0 bytes)")),
            std::string::npos)
      << log;
  std::vector<stdfs::path> moved;
  for (const auto& e : stdfs::directory_iterator(dataRoot() / "data" / "corrupt")) moved.push_back(e.path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(stdfs::file_size(moved[0]), 0u);
  EXPECT_GT(stdfs::file_size(dataRoot() / "data" / "service.db"), 0u);
}

// The service does not start without a game host journal it can trust: the
// refusal names the file, says what is wrong with it and what the operator
// can do, on standard error and in the log.
TEST_F(StartupRefusal, ACorruptGameHostJournalIsRefusedWithTheFileAndTheWayOut) {
  const stdfs::path state = dataRoot() / "gamehost" / "state";
  stdfs::create_directories(state);
  for (stdfs::path p = state; p != dataRoot().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
  std::string garbage(16384, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>((i * 131 + 7) % 251);
  std::ofstream(state / "gamehost.db", std::ios::binary) << garbage;
  const std::string journal = (state / "gamehost.db").string();
  // The journal is opened before the trust configuration is read, so any
  // configuration stands in for one here.
  const std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + programData(), "QUILLBROOK_FOREGROUND_UID=none",
                                     "QUILLBROOK_PIPE_DIR=" + dir_.File("run"),
                                     "QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG=e30="};
  Child child = startService(env);
  const std::string err = readAll(child.stderr_fd);
  // The status systemd does not restart: another start would meet the same
  // journal.
  EXPECT_EQ(waitExit(child.pid), 65) << err;
  const std::string log = readFile(dataRoot() / "logs" / "service.log");
  EXPECT_NE(err.find("\"phase\":\"open_local_game_host\""), std::string::npos) << err;
  for (const std::string& text : {"game host journal " + journal + ": ",
                                  std::string("game host journal is corrupt"),
                                  std::string("file is not a database"),
                                  std::string("the service cannot start until the game host journal is usable"),
                                  std::string("put back the file and its -wal and -shm files from a backup, or move "
                                              "them aside to start with an empty journal")}) {
    EXPECT_NE(err.find(jsonText(text)), std::string::npos) << text << "\n" << err;
    EXPECT_NE(log.find(jsonText(text)), std::string::npos) << text << "\n" << log;
  }
  EXPECT_EQ(readFile(journal), garbage) << "the refused journal is left as it was";
}

// What an operator tries first: --help and --version are answered on
// standard output and the service does not start, also with the console
// host asked for; any other argument is refused with the usage and the exit
// status systemd does not restart.
TEST_F(StartupRefusal, OptionsAreAnsweredAndOtherArgumentsRefusedWithoutAStart) {
  const std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + programData(), "QUILLBROOK_FOREGROUND_UID=none",
                                     "QUILLBROOK_PIPE_DIR=" + dir_.File("run")};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // what standard output starts with
    std::string err;  // standard error, whole
  };
  const Case cases[] = {
      {{"--version"}, 0, "quillbrook-service 0.1.2\n", ""},
      {{"--help"}, 0, "usage: quillbrook-service [-h | --help | --version | --init-data-root]\n", ""},
      {{"--start"}, 64, "",
       "quillbrook-service: unexpected argument \"--start\"\nusage: quillbrook-service [-h | --help | --version | --init-data-root]\n"},
      {{"--version", "--help"}, 64, "",
       "quillbrook-service: unexpected argument \"--help\"\nusage: quillbrook-service [-h | --help | --version | --init-data-root]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : std::string()));
    Child child = startService(env, {.args = c.args});
    const std::string out = readAll(child.stdout_fd);
    const std::string err = readAll(child.stderr_fd);
    EXPECT_EQ(waitExit(child.pid), c.status) << out << err;
    EXPECT_TRUE(out.starts_with(c.out)) << out;
    if (c.out.empty()) EXPECT_EQ(out, "");
    EXPECT_EQ(err, c.err);
    EXPECT_FALSE(stdfs::exists(dataRoot())) << "the service started";
  }
  // The version is the package's: the project's version in the build.
  auto helpWith = [&](const std::string& option) {
    Child help = startService(env, {.args = {option}});
    const std::string text = readAll(help.stdout_fd);
    (void)readAll(help.stderr_fd);
    EXPECT_EQ(waitExit(help.pid), 0) << option;
    return text;
  };
  const std::string text = helpWith("--help");
  EXPECT_EQ(helpWith("-h"), text) << "-h is --help";
  for (const char* line : {"  -h, --help  print this help and exit", "  --version   print the version and exit",
                           "  --init-data-root\n", "64, 65 or 78", "quillbrook-service(8)"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // The manual page's synopsis and options are the usage line's.
  const std::string man = readFile(ServiceManPage());
  EXPECT_NE(man.find(".SH SYNOPSIS\n.B quillbrook-service\n.RB [ \\-h \" | \" \\-\\-help \" | \" \\-\\-version \" | \" "
                     "\\-\\-init\\-data\\-root ]\n"),
            std::string::npos)
      << man;
  const std::size_t options = man.find(".SH OPTIONS\n");
  ASSERT_NE(options, std::string::npos) << man;
  const std::string listed = man.substr(options, man.find(".SH ", options + 1) - options);
  EXPECT_NE(listed.find(".TP\n.BR \\-h \", \" \\-\\-help\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find(".TP\n.B \\-\\-version\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find(".TP\n.B \\-\\-init\\-data\\-root\n"), std::string::npos) << listed;
  std::size_t entries = 0;
  for (auto at = listed.find(".TP\n"); at != std::string::npos; at = listed.find(".TP\n", at + 1)) ++entries;
  EXPECT_EQ(entries, 3u) << "no option of the manual page that the executable does not take\n" << listed;
}

// A game host journal cut to nothing is not taken for a first start without
// a word: the start moves it into corrupt/ beside it, logs where it went and
// the node identity made in its place, and serves.
TEST_F(StartupRefusal, AnEmptyGameHostJournalIsSetAsideAndLoggedBeforeANewIdentity) {
  const stdfs::path state = dataRoot() / "gamehost" / "state";
  stdfs::create_directories(state);
  for (stdfs::path p = state; p != dataRoot().parent_path(); p = p.parent_path()) ::chmod(p.c_str(), 0700);
  const stdfs::path journal = state / "gamehost.db";
  std::ofstream(journal).close();
  const std::vector<std::string> env{"QUILLBROOK_PROGRAMDATA=" + programData(), "QUILLBROOK_FOREGROUND_UID=none",
                                     "QUILLBROOK_PIPE_DIR=" + dir_.File("run"),
                                     "QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG=" + std::string(testGameHostTrustConfig())};
  Child child = startService(env);
  ASSERT_TRUE(waitStarted(dataRoot() / "logs" / "service.log")) << readFile(dataRoot() / "logs" / "service.log");
  ASSERT_EQ(::kill(child.pid, SIGTERM), 0);
  const std::string err = readAll(child.stderr_fd);
  EXPECT_EQ(waitExit(child.pid), 0) << err;

  const std::string log = readFile(dataRoot() / "logs" / "service.log");
  std::vector<stdfs::path> moved;
  for (const auto& e : stdfs::directory_iterator(state / "corrupt")) moved.push_back(e.path());
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(stdfs::file_size(moved[0]), 0u);
  EXPECT_TRUE(moved[0].filename().string().starts_with("gamehost.db.")) << moved[0];
  EXPECT_GT(stdfs::file_size(journal), 0u);
  const std::size_t at = log.find("\"code\":\"GAME_HOST_JOURNAL_RECOVERED\"");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string record = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
  EXPECT_NE(record.find("\"msg\":\"game host journal was empty; it was moved aside and a new one created with a new "
                        "node identity"),
            std::string::npos)
      << record;
  EXPECT_NE(record.find("\"quarantine_path\":\"" + jsonText(moved[0].string()) + "\""), std::string::npos) << record;
  EXPECT_NE(record.find(jsonText(journal.string() + " is empty (0 bytes)")), std::string::npos) << record;
  EXPECT_NE(record.find("\"installation_id\":\""), std::string::npos) << record;
  EXPECT_EQ(record.find("\"installation_id\":\"\""), std::string::npos) << record;
}

// The game host's trust state as its journal holds it (the service
// stopped), and written back as the journal writes it, with its digest.
gamehost::trust::State readTrustState(const stdfs::path& journal) {
  auto conn = sqlite::Connection::OpenFile(journal.string());
  EXPECT_TRUE(conn) << conn.error().Message();
  if (!conn) return {};
  auto row = conn->QueryOne<encoding::Bytes>("SELECT state_json FROM public_trust_state WHERE singleton_id = 1");
  EXPECT_TRUE(row) << row.error().Message();
  if (!row) return {};
  auto state = gamehost::trust::UnmarshalState(encoding::AsText(*row));
  EXPECT_TRUE(state) << state.error().Message();
  EXPECT_TRUE(conn->Close().ok());
  return state ? *state : gamehost::trust::State{};
}
void writeTrustState(const stdfs::path& journal, const gamehost::trust::State& state) {
  const std::string document = *gamehost::trust::MarshalState(state);
  const auto digest = crypto::Sha256Sum(document);
  auto conn = sqlite::Connection::OpenFile(journal.string());
  ASSERT_TRUE(conn) << conn.error().Message();
  ASSERT_FALSE(conn->Exec("UPDATE public_trust_state SET state_json = ?, state_sha256 = ? WHERE singleton_id = 1",
                          encoding::Bytes(document.begin(), document.end()),
                          encoding::Bytes(digest.begin(), digest.end())));
  ASSERT_FALSE(conn->Close());
}

// A PC whose clock was a day ahead when the service first started (a
// package's first start, before any time service synchronised) and was set
// right since: the next start opens, says once what the stamp held and the
// clock read, and the stamp takes the clock's time. A clock behind the time
// of a configuration change (a package upgrade) was moved back after it:
// refused with 65, the line naming both times and the wait, nothing stored
// changed; once the clock passes that time the start succeeds.
TEST_F(StartupRefusal, AClockAheadAtTheFirstStartIsSetRightButAClockBehindAnUpgradeIsRefused) {
  const stdfs::path journal = dataRoot() / "gamehost" / "state" / "gamehost.db";
  auto env = [&](std::int64_t revision) {
    std::vector<std::string> e = consoleEnv();
    e.push_back("QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG=" + testGameHostTrustConfig(revision));
    return e;
  };
  (void)startAndStop(env(1));
  gamehost::trust::State state = readTrustState(journal);
  const Time aDayAhead = state.ConfigChangedAt + std::chrono::hours(24);
  state.ConfigChangedAt = aDayAhead;
  writeTrustState(journal, state);

  (void)startAndStop(env(1));
  const std::string log = readFile(dataRoot() / "logs" / "service.log");
  const size_t at = log.find("\"code\":\"GAME_HOST_TRUST_STAMP_AHEAD\"");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string record = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
  EXPECT_NE(record.find("\"stamped_at\":\"" + FormatRFC3339Nano(aDayAhead) + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"clock\":\""), std::string::npos) << record;
  const gamehost::trust::State corrected = readTrustState(journal);
  EXPECT_LE(corrected.ConfigChangedAt, SystemClockInstance().Now());
  EXPECT_EQ(corrected.ConfigChangedFrom, 0);

  // The upgrade, at a clock a day ahead again; the clock set right after it.
  (void)startAndStop(env(2));
  state = readTrustState(journal);
  EXPECT_EQ(state.ConfigChangedFrom, 1);
  const Time upgradeStamp = state.ConfigChangedAt + std::chrono::hours(24);
  state.ConfigChangedAt = upgradeStamp;
  writeTrustState(journal, state);
  const gamehost::trust::State before = readTrustState(journal);
  Child refused = startService(env(2));
  const std::string err = readAll(refused.stderr_fd);
  EXPECT_EQ(waitExit(refused.pid), 65) << err;
  EXPECT_NE(err.find("\"phase\":\"open_local_game_host\""), std::string::npos) << err;
  EXPECT_NE(err.find("game host trust rollback rejected: clock is behind the last configuration change: the trust "
                     "configuration changed at " +
                     FormatRFC3339Nano(upgradeStamp) + " and the clock reads "),
            std::string::npos)
      << err;
  // A day less the moments since the upgrade, rounded up to the second.
  const bool waitNamed = err.find("; set the clock right, or, if it is right, wait 24h0m0s until it passes that time") !=
                             std::string::npos ||
                         err.find("; set the clock right, or, if it is right, wait 23h59m") != std::string::npos;
  EXPECT_TRUE(waitNamed) << err;
  EXPECT_EQ(readTrustState(journal), before) << "the refusal stored nothing";

  // The clock passes the stored time (here: the stamp is moved back to it).
  state.ConfigChangedAt = SystemClockInstance().Now() - std::chrono::seconds(1);
  writeTrustState(journal, state);
  (void)startAndStop(env(2));
}

// The previous release's data root: its trust state carries no change
// record (ConfigChangedFrom) and its journal no copy of one. A stamp of its
// first start a day ahead of the clock is taken as the first start's at any
// revision: the start opens, logs it and the stamp takes the clock's time.
// Its rewrite of this build's state at a downgrade (the same state without
// the member) loses nothing: the upgrade after it finds the record again.
TEST_F(StartupRefusal, APreviousReleasesDataRootIsTakenAsFirstStampedAndADowngradeKeepsTheChangeRecord) {
  const stdfs::path journal = dataRoot() / "gamehost" / "state" / "gamehost.db";
  auto env = [&](std::int64_t revision) {
    std::vector<std::string> e = consoleEnv();
    e.push_back("QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG=" + testGameHostTrustConfig(revision));
    return e;
  };
  // What the previous release leaves: the state without the member, its
  // digest beside it, and the journal's user_version untouched (0).
  auto asThePreviousRelease = [&](gamehost::trust::State state, bool firstStamp) {
    state.ConfigChangedFrom.reset();
    writeTrustState(journal, state);
    if (firstStamp) {
      auto conn = sqlite::Connection::OpenFile(journal.string());
      ASSERT_TRUE(conn) << conn.error().Message();
      ASSERT_FALSE(conn->Exec("PRAGMA user_version = 0"));
      ASSERT_FALSE(conn->Close());
    }
  };
  for (const std::int64_t revision : {1, 2}) {
    SCOPED_TRACE("revision " + std::to_string(revision));
    std::error_code ec;
    stdfs::remove_all(programData(), ec);
    (void)startAndStop(env(revision));
    gamehost::trust::State state = readTrustState(journal);
    const Time aDayAhead = state.ConfigChangedAt + std::chrono::hours(24);
    state.ConfigChangedAt = aDayAhead;
    ASSERT_NO_FATAL_FAILURE(asThePreviousRelease(state, true));

    (void)startAndStop(env(revision));
    const std::string log = readFile(dataRoot() / "logs" / "service.log");
    const size_t at = log.find("\"code\":\"GAME_HOST_TRUST_STAMP_AHEAD\"");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("\"stamped_at\":\"" + FormatRFC3339Nano(aDayAhead) + "\"", log.rfind('\n', at)),
              std::string::npos)
        << log;
    const gamehost::trust::State corrected = readTrustState(journal);
    EXPECT_LE(corrected.ConfigChangedAt, SystemClockInstance().Now());
    EXPECT_EQ(corrected.ConfigChangedFrom, 0) << "recorded as the first start's stamp";
  }

  // An upgrade's change (revision 2 to 3), a downgrade that rewrites the
  // state without its record, and the upgrade again: the record is back.
  (void)startAndStop(env(3));
  const gamehost::trust::State changed = readTrustState(journal);
  ASSERT_EQ(changed.ConfigChangedFrom, 2);
  ASSERT_NO_FATAL_FAILURE(asThePreviousRelease(changed, false));
  ASSERT_FALSE(readTrustState(journal).ConfigChangedFrom.has_value());
  (void)startAndStop(env(3));
  const gamehost::trust::State upgraded = readTrustState(journal);
  EXPECT_EQ(upgraded.ConfigChangedFrom, 2) << "the change record outlived the downgrade";
  EXPECT_EQ(upgraded.ConfigChangedAt, changed.ConfigChangedAt) << "a change's stamp stays";
}

}  // namespace
}  // namespace qb::e2e
