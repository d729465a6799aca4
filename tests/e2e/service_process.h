// What the end-to-end tests of the desktop pipe share: starting the real
// service (and the command-line client) as a child process, waiting for the
// pipe the service offers the foreground user, and connecting to it as that
// user.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/executables.h"
#include "base/crypto/ed25519.h"
#include "base/encoding/base64.h"
#include "base/json/json.h"
#include "base/wire/fields.h"
#include "gamehost/nodestate/trust/state.h"
#include "support/test_ca.h"
#include "support/run_command.h"
#include "support/ipc/ipc_client.h"
#include "support/read_file.h"
#include "support/run_mark.h"

extern char** environ;

namespace qb::e2e {

// Bounds every wait so a broken service fails the test instead of hanging
// it; never reached by a working one.
inline constexpr auto kHangLimit = std::chrono::seconds(60);

// The desktop user: the test's own, or an unprivileged one when the test runs
// as root (root is LocalSystem, which the service never admits).
inline unsigned desktopUID() { return geteuid() == 0 ? 65534 : geteuid(); }

// What runs a shell command as the user: its own uid and group and no
// supplementary groups, as a login of that user has none of root's (empty
// for the test's own user).
inline std::vector<std::string> asUserArgv(unsigned uid) {
  if (uid == geteuid()) return {};
  const std::string id = std::to_string(uid);
  return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"};
}
inline std::string asUser(unsigned uid) {
  std::string prefix;
  for (const std::string& word : asUserArgv(uid)) prefix += word + " ";
  return prefix;
}

struct Process {
  pid_t pid = -1;
  int out = -1;  // standard output, for the command-line client
};

// A file of the test laid over a system file (such as /etc/hosts) for one
// child only.
struct FileOverlay {
  std::string source;
  std::string target;
};

inline int waitExit(pid_t pid);
inline Process spawn(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra, unsigned uid,
                     const std::vector<FileOverlay>& overlays = {}, const std::vector<std::string>& wrapper = {},
                     std::optional<rlim_t> openFiles = std::nullopt);

// A data root away from the package's place is made only by its first step
// (quillbrook-service --init-data-root), never by a start: a service a test
// starts on a data root not there yet gets it made so first, as an operator
// who gives a service a place of its own does. One already there (a test's
// later start, or one it put in place) is left to the start.
inline void initDataRootFor(const std::vector<std::string>& extra, unsigned uid) {
  constexpr std::string_view setting = "QUILLBROOK_PROGRAMDATA=";
  auto named = std::find_if(extra.begin(), extra.end(), [&](const std::string& e) { return e.starts_with(setting); });
  if (named == extra.end() || named->size() == setting.size()) return;
  struct stat st {};
  if (::lstat((named->substr(setting.size()) + "/QuillBrook").c_str(), &st) == 0 || errno != ENOENT) return;
  Process init = spawn(ServiceExecutable(), {"--init-data-root"}, extra, uid);
  EXPECT_EQ(waitExit(init.pid), 0) << "quillbrook-service --init-data-root";
  ::close(init.out);
}

// Starts path with args and the test's environment (without what selects a
// service host or a setting of the service) plus extra; as uid when it
// differs from the test's. With overlays (root only), the child runs in a
// mount namespace of its own where each source is bind-mounted over its
// target, so that the rest of the machine never sees them. A wrapper (such
// as setpriv and its options, applying a unit's restrictions) is run in
// front of path, which it executes. With openFiles, the child's soft limit
// of open files is set to it (its hard limit kept), as systemd starts a
// service with 1024. The child is killed when the thread that started it
// ends (the test program's main thread, which runs every test): a test
// program that dies outright leaves no service behind holding CTest's output
// pipe, which would keep CTest waiting until its timeout with no test named.
// The service with no arguments is started on a data root made by its first
// step (initDataRootFor).
inline Process spawn(const std::string& path, const std::vector<std::string>& args,
                     const std::vector<std::string>& extra, unsigned uid, const std::vector<FileOverlay>& overlays,
                     const std::vector<std::string>& wrapper, std::optional<rlim_t> openFiles) {
  if (args.empty() && path == ServiceExecutable()) initDataRootFor(extra, uid);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("NOTIFY_SOCKET=") || v.starts_with("INVOCATION_ID=") || v.starts_with("QUILLBROOK_")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (const auto& w : wrapper) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    if (!overlays.empty()) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(125);
      }
      for (const auto& o : overlays) {
        if (::mount(o.source.c_str(), o.target.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(125);
      }
    }
    if (openFiles) {
      rlimit limit{};
      if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
      limit.rlim_cur = std::min(*openFiles, limit.rlim_max);
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    if (uid != geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    // After the change of user, which clears the setting; a parent already
    // gone by then has left the child to init.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

// A game host trust configuration of a made-up control server, in the form
// QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG takes: enough for the game host to
// open and serve the desktop, never to reach a control server. Its roots
// are the same at every revision, so a higher one is a newer configuration
// that carries them over (a package upgrade's).
inline std::string testGameHostTrustConfig(std::int64_t revision = 1) {
  static const test::TestCA hostCA("Host CA");
  const auto manifestRoot = crypto::Ed25519PublicKeyFromSeed(encoding::Bytes(32, 9));
  gamehost::trust::PublicConfig config;
  config.Version = 1;
  config.Revision = revision;
  config.ManifestRoots = {{"root-e2e", encoding::StdEncoding.Encode(*manifestRoot)}};
  config.HostCARoots = {{"ca-e2e", encoding::StdEncoding.Encode(encoding::ToBytes(hostCA.cert_der()))}};
  config.ControlEndpoint = {"wss://control.quillbrook.test", "/game-host-control/v1/connect"};
  config.TransferEndpoint = {"wss://transfer.quillbrook.test", "/game-host-transfer/v1"};
  return encoding::StdEncoding.Encode(encoding::ToBytes(*json::Marshal(config)));
}

inline std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The wait status of the process once it has ended (none when it was not
// this program's child to wait for). A process still running after three
// hang limits (a stop that never ends) fails the test with its threads'
// stacks and is killed, so that the road ends and says where the process
// hung.
inline std::optional<int> waitStatus(pid_t pid) {
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 3 * kHangLimit;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done != 0) {
      EXPECT_EQ(done, pid);
      if (done != pid) return std::nullopt;
      return status;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto stacks =
      test::RunCommand("gdb -p " + std::to_string(pid) + " -batch -nx -ex 'thread apply all bt 25' </dev/null");
  ADD_FAILURE() << "process " << pid << " did not exit within " << (3 * kHangLimit).count() << " s; its threads:\n"
                << stacks.second;
  ::kill(pid, SIGKILL);
  (void)::waitpid(pid, &status, 0);
  return status;
}

// The exit code, or -1 for a process that did not exit (a signal), as
// waitStatus waits for it.
inline int waitExit(pid_t pid) {
  const std::optional<int> status = waitStatus(pid);
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// Waits until the file holds what: a record the service writes after an
// event the test cannot see otherwise (a bounded wait: liveness only).
inline bool waitForLogged(const std::string& file, std::string_view what) {
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (test::ReadFile(file).find(what) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits until the pipe exists: the lifecycle has offered it to the
// foreground user.
inline bool waitForPipe(const std::string& pipe) {
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  struct stat st {};
  while (::lstat(pipe.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Connects as the user (the shared client makes the connection that user's).
inline Result<std::unique_ptr<test::IPCClient>> connectAsUser(const std::string& pipe, unsigned uid) {
  return test::IPCClient::ConnectAs(pipe, uid);
}
inline Result<std::unique_ptr<test::IPCClient>> connectAsDesktopUser(const std::string& pipe) {
  return connectAsUser(pipe, desktopUID());
}

// An account of its own for a second desktop user, removed at the end.
class DesktopAccount {
 public:
  DesktopAccount() : name_("qbe2e" + test::RunMark()) {
    auto [status, out] = test::RunCommand("useradd --no-create-home --shell /usr/sbin/nologin " + name_ + " 2>&1");
    if (status != 0) {
      ADD_FAILURE() << "useradd: " << out;
      return;
    }
    auto [found, id] = test::RunCommand("id -u " + name_);
    if (found == 0) uid_ = static_cast<unsigned>(std::stoul(id));
  }
  ~DesktopAccount() {
    if (uid_ != 0) (void)test::RunCommand("userdel " + name_ + " 2>&1");
  }
  DesktopAccount(const DesktopAccount&) = delete;
  DesktopAccount& operator=(const DesktopAccount&) = delete;
  unsigned uid() const { return uid_; }

 private:
  std::string name_;
  unsigned uid_ = 0;
};

// The text fields and varints of a message by number (the last of a
// repeated one): read with the wire primitives, since a text of hex digits
// or a UUID can pass for a nested message in a schema-less decoding.
struct wireFields {
  std::map<std::uint32_t, std::string> texts;
  std::map<std::uint32_t, std::uint64_t> numbers;
};
inline wireFields decodeFields(const encoding::Bytes& payload) {
  wireFields out;
  wire::FieldIterator it{encoding::ByteView(payload)};
  while (true) {
    auto f = it.Next();
    EXPECT_TRUE(f) << (f ? "" : f.error().Message());
    if (!f || !*f) break;
    out.texts[(*f)->number] = std::string(encoding::AsText((*f)->bytes));
    out.numbers[(*f)->number] = (*f)->value;
  }
  return out;
}

}  // namespace qb::e2e
