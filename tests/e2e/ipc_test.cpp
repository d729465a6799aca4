// Starts the real service executable in the console host and talks to its
// desktop pipe as the foreground user's desktop application would: with the
// test client library, and with the command-line client.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ipc/ipc_client.h"
#include "support/temp_dir.h"

extern char** environ;

namespace qb::e2e {
namespace {

namespace ipc = desktop::ipc;

// Bounds every wait so a broken service fails the test instead of hanging
// it; never reached by a working one.
constexpr auto kHangLimit = std::chrono::seconds(60);

// The desktop user: the test's own, or an unprivileged one when the test runs
// as root (root is LocalSystem, which the service never admits).
unsigned desktopUID() { return geteuid() == 0 ? 65534 : geteuid(); }

struct Process {
  pid_t pid = -1;
  int out = -1;  // standard output, for the command-line client
};

// Starts path with args and the test's environment plus extra; as uid when
// it differs from the test's.
Process spawn(const std::string& path, const std::vector<std::string>& args,
              const std::vector<std::string>& extra, unsigned uid) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("NOTIFY_SOCKET=") || v.starts_with("INVOCATION_ID=") ||
        v.starts_with("QUILLBROOK_")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    if (uid != geteuid() && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

std::string readAll(int fd) {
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

int waitExit(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Connects as the desktop user. Credentials are per thread on Linux, so one
// thread takes the uid for the connect (glibc's setuid would change them all).
Result<std::unique_ptr<test::IPCClient>> connectAsDesktopUser(const std::string& pipe) {
  Result<std::unique_ptr<test::IPCClient>> result = Fail(Error::New("not run"));
  std::thread connector([&] {
    bool switched = desktopUID() != geteuid();
    if (switched && ::syscall(SYS_setresuid, -1, desktopUID(), -1) != 0) {
      result = Fail(Error::New("cannot take the desktop user's uid"));
      return;
    }
    result = test::IPCClient::Connect(pipe);
    if (switched) (void)::syscall(SYS_setresuid, -1, 0, -1);
  });
  connector.join();
  return result;
}

TEST(ServiceIPC, TheForegroundUserCompletesHelloAndGetsNotReady) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the desktop user reaches the pipe folder
  const std::string pipeDir = dir.File("run");
  const std::string pipe = pipeDir + "/QuillBrook.Service.v1";
  Process service = spawn(QB_SERVICE_EXECUTABLE, {},
                          {"QUILLBROOK_SERVICE_HOST=console",
                           "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
                           "QUILLBROOK_PIPE_DIR=" + pipeDir,
                           "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID())},
                          geteuid());
  ASSERT_GT(service.pid, 0);

  // The pipe appears once the lifecycle has offered it to the foreground user.
  auto until = std::chrono::steady_clock::now() + kHangLimit;
  struct stat st {};
  while (::lstat(pipe.c_str(), &st) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0) << "the service offered no pipe";
  EXPECT_EQ(st.st_uid, desktopUID());
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  {
    auto client = connectAsDesktopUser(pipe);
    ASSERT_TRUE(client) << client.error().Message();
    auto hello = (*client)->Hello();
    ASSERT_TRUE(hello) << hello.error().Message();
    EXPECT_EQ(hello->ServiceVersion, "0.1.2");
    EXPECT_EQ(hello->ProtocolMajor, 1u);
    EXPECT_EQ(hello->ProtocolMinor, 20u);
    EXPECT_EQ(hello->SessionID.size(), 16u);

    // Upgrades are never prepared by this service.
    auto reply = (*client)->Call(ipc::OperationPrepareUpgrade);
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(reply->Status, ipc::StatusError);
    ASSERT_TRUE(reply->Error);
    EXPECT_EQ(reply->Error->Code, "OPERATION_NOT_READY");
    EXPECT_EQ(reply->Error->Category, ipc::ErrorUnavailable);
    EXPECT_EQ(reply->Error->MessageKey, "error.operation_not_ready");
    EXPECT_TRUE(reply->Error->Retryable);
  }

  // The command-line client, as the desktop user, in the next session.
  Process cli = spawn(QB_IPC_CLIENT_EXECUTABLE, {"--pipe", pipe, "--op", "12"}, {}, desktopUID());
  std::string out = readAll(cli.out);
  EXPECT_EQ(waitExit(cli.pid), 0) << out;
  EXPECT_NE(out.find("hello service_version=0.1.2 protocol=1.20 "), std::string::npos) << out;
  EXPECT_NE(out.find("response operation=12 status=3 category=5 code=OPERATION_NOT_READY "
                     "message_key=error.operation_not_ready retryable=true\n"),
            std::string::npos)
      << out;

  ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
  (void)readAll(service.out);
  EXPECT_EQ(waitExit(service.pid), 0);
  EXPECT_NE(::lstat(pipe.c_str(), &st), 0) << "the pipe is removed at stop";
}

}  // namespace
}  // namespace qb::e2e
