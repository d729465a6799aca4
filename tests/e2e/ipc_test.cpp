// Starts the real service executable in the console host and talks to its
// desktop pipe as the foreground user's desktop application would: with the
// test client library, and with the command-line client.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/service_process.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qb::e2e {
namespace {

namespace ipc = desktop::ipc;

// A process's standard error joined to the output spawn reads: a start
// that is refused, or a client's refusal, says why there.
const std::vector<std::string> kErrorsToOutput = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};

// The service in the console host on a data root in dir, serving the
// desktop user on the socket folder.
Process startConsoleService(const test::TempDir& dir, const std::string& socketDir) {
  return spawn(ServiceExecutable(), {},
               {"QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
                "QUILLBROOK_PIPE_DIR=" + socketDir, "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID())},
               geteuid());
}

TEST(ServiceIPC, TheForegroundUserCompletesHelloAndGetsNotReady) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the desktop user reaches the pipe folder
  const std::string socketDir = dir.File("run");
  const std::string pipe = socketDir + "/QuillBrook.Service.v1";
  Process service = spawn(ServiceExecutable(), {},
                          {"QUILLBROOK_SERVICE_HOST=console",
                           "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
                           "QUILLBROOK_PIPE_DIR=" + socketDir,
                           "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID())},
                          geteuid());
  ASSERT_GT(service.pid, 0);

  ASSERT_TRUE(waitForPipe(pipe)) << "the service offered no pipe";
  struct stat st {};
  ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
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

  // The command-line client, as the desktop user, in the next session:
  // the refused request does not stop the next one, and the refusal is the
  // client's exit status.
  Process cli = spawn(IPCClientExecutable(), {"--pipe", pipe, "--op", "12", "--op", "6"}, {}, desktopUID(), {},
                      kErrorsToOutput);
  std::string out = readAll(cli.out);
  EXPECT_EQ(waitExit(cli.pid), 3) << out;
  EXPECT_NE(out.find("error: operation PrepareUpgrade answered ERROR: code=OPERATION_NOT_READY category=UNAVAILABLE "
                     "message_key=error.operation_not_ready\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("hello service_version=0.1.2 protocol=1.20 "), std::string::npos) << out;
  EXPECT_NE(out.find("response operation=PrepareUpgrade status=ERROR category=UNAVAILABLE code=OPERATION_NOT_READY "
                     "message_key=error.operation_not_ready retryable=true\n"),
            std::string::npos)
      << out;
  // Every answer names its operation and status, and shows its payload
  // field by field, never as one hexadecimal blob.
  const std::size_t state = out.find("\nresponse operation=GetNetworkState status=OK ");
  ASSERT_NE(state, std::string::npos) << out;
  EXPECT_NE(out.find(" service_state=", state), std::string::npos) << out;
  EXPECT_NE(out.find(" control_state=", state), std::string::npos) << out;
  EXPECT_EQ(out.find("payload="), std::string::npos) << out;
  EXPECT_EQ(out.find("operation=6 "), std::string::npos) << out;

  ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
  (void)readAll(service.out);
  EXPECT_EQ(waitExit(service.pid), 0);
  EXPECT_NE(::lstat(pipe.c_str(), &st), 0) << "the pipe is removed at stop";
}

// A desktop client that completed Hello and then says nothing holds the one
// session for as long as it likes; every other client, the command-line
// client among them, is told busy at once (closed before its Hello is
// answered, well within that Hello's deadline) instead of waiting in the
// socket's backlog, and is served once the first has gone.
TEST(ServiceIPC, WhileASilentClientHoldsTheSessionOthersAreToldBusyAtOnce) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string socketDir = dir.File("run");
  const std::string pipe = socketDir + "/QuillBrook.Service.v1";
  Process service = startConsoleService(dir, socketDir);
  ASSERT_GT(service.pid, 0);
  ASSERT_TRUE(waitForPipe(pipe)) << "the service offered no pipe";

  auto silent = connectAsDesktopUser(pipe);
  ASSERT_TRUE(silent) << silent.error().Message();
  ASSERT_TRUE((*silent)->Hello());

  // More clients than the socket's backlog holds: none waits.
  for (int i = 0; i < 20; ++i) {
    auto other = connectAsDesktopUser(pipe);
    ASSERT_TRUE(other) << "client " << i << ": " << other.error().Message();
    (*other)->deadline = std::chrono::seconds(60);
    (*other)->busyAttempts = 1;
    (*other)->receiveLimit = std::chrono::seconds(60);
    auto hello = (*other)->SendHello();
    if (!hello) continue;  // closed before its Hello was out: told busy too
    const auto deadline = std::chrono::system_clock::time_point(std::chrono::milliseconds(hello->DeadlineUnixMilliseconds));
    auto answer = (*other)->Await(*hello);
    ASSERT_FALSE(answer) << "client " << i << " was served beside the silent one";
    EXPECT_FALSE(As<test::IPCNoAnswerInTime>(answer.error())) << answer.error().Message();
    EXPECT_TRUE(Is(answer.error(), ipc::ErrEndOfStream)) << answer.error().Message();
    EXPECT_LT(std::chrono::system_clock::now(), deadline) << "the busy answer came after the Hello's deadline";
  }
  Process cli = spawn(IPCClientExecutable(), {"--pipe", pipe, "--wait-busy", "0", "--op", "6"}, {}, desktopUID(), {},
                      kErrorsToOutput);
  const std::string out = readAll(cli.out);
  EXPECT_EQ(waitExit(cli.pid), 1) << out;
  EXPECT_NE(out.find("error: hello: the service closed the connection before answering Hello"), std::string::npos)
      << out;
  EXPECT_NE(out.find("another desktop session is being served"), std::string::npos) << out;

  // The silent client's session was not disturbed.
  auto reply = (*silent)->Call(ipc::OperationGetNetworkState);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->Status, ipc::StatusOK);
  ASSERT_FALSE((*silent)->Close());

  // Once it has gone, the next client is served, as the command-line
  // client that waits for a busy socket (its default) is: its Hello is
  // repeated while the first session is still ending.
  Process waiting = spawn(IPCClientExecutable(), {"--pipe", pipe, "--op", "6"}, {}, desktopUID(), {}, kErrorsToOutput);
  const std::string served = readAll(waiting.out);
  EXPECT_EQ(waitExit(waiting.pid), 0) << served;
  EXPECT_NE(served.find("\nresponse operation=GetNetworkState status=OK "), std::string::npos) << served;

  ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
  (void)readAll(service.out);
  EXPECT_EQ(waitExit(service.pid), 0);
  const std::string programLog = test::ReadFile(dir.File("programdata") + "/QuillBrook/logs/service.log");
  EXPECT_NE(programLog.find("\"code\":\"IPC_PIPE_BUSY\""), std::string::npos) << programLog;
}

// Programs of the console user that connect and write nothing delay the
// desktop's own client by nothing: its Hello is answered, and a request in
// its session too, while each silent one still waits for its first byte
// (none has been cut off at its 5 s limit yet); they are cut off after.
TEST(ServiceIPC, SilentConnectionsDoNotHoldUpTheDesktopClient) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string socketDir = dir.File("run");
  const std::string pipe = socketDir + "/QuillBrook.Service.v1";
  const std::string log = dir.File("programdata") + "/QuillBrook/logs/service.log";
  Process service = startConsoleService(dir, socketDir);
  ASSERT_GT(service.pid, 0);
  ASSERT_TRUE(waitForPipe(pipe)) << "the service offered no pipe";

  std::vector<std::unique_ptr<test::IPCClient>> silent;
  for (int i = 0; i < 4; ++i) {
    auto connected = connectAsDesktopUser(pipe);
    ASSERT_TRUE(connected) << connected.error().Message();
    silent.push_back(std::move(*connected));
  }
  auto desktop = connectAsDesktopUser(pipe);
  ASSERT_TRUE(desktop) << desktop.error().Message();
  auto hello = (*desktop)->Hello();
  ASSERT_TRUE(hello) << hello.error().Message();
  auto reply = (*desktop)->Call(ipc::OperationGetNetworkState);
  ASSERT_TRUE(reply) << reply.error().Message();
  EXPECT_EQ(reply->Status, ipc::StatusOK);
  EXPECT_EQ(test::ReadFile(log).find("IPC_CLIENT_REJECTED"), std::string::npos)
      << "the desktop client was served only after a silent one was cut off";

  for (auto& s : silent) {
    auto end = s->Receive();
    ASSERT_FALSE(end) << "a silent client got an answer";
    EXPECT_TRUE(Is(end.error(), ipc::ErrEndOfStream)) << end.error().Message();
  }
  // The service records why it cut a silent client off once it has; the
  // record, not the end of the stream, tells the test it is written.
  EXPECT_TRUE(waitForLogged(log, "local socket client did not write within 5s")) << test::ReadFile(log);
  ASSERT_FALSE((*desktop)->Close());
  ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
  (void)readAll(service.out);
  EXPECT_EQ(waitExit(service.pid), 0);
}

// A service started by a test program that is then killed outright (no
// destructor runs) dies with it, so that nothing is left holding the
// program's output pipe open for CTest to wait on.
TEST(ServiceIPC, AServiceDiesWithTheTestProgramThatStartedIt) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string pipe = dir.File("run") + "/QuillBrook.Service.v1";
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The test program: starts the service as a road does, says its PID and
    // waits to be killed.
    Process service = spawn(ServiceExecutable(), {},
                            {"QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
                             "QUILLBROOK_PIPE_DIR=" + dir.File("run"),
                             "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID())},
                            geteuid());
    (void)!::write(report[1], &service.pid, sizeof service.pid);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t service = -1;
  pollfd p{report[0], POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangLimit).count())) == 1) {
    (void)!::read(report[0], &service, sizeof service);
  }
  ::close(report[0]);
  const bool served = service > 0 && waitForPipe(pipe);
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  ASSERT_EQ(waitExit(program), -1);
  ASSERT_GT(service, 0) << "the test program started no service";
  EXPECT_TRUE(served) << "the service offered no pipe";
  // Gone, or a zombie its new parent has yet to reap.
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(service) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
  };
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (!gone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone()) << "the service outlived the test program that started it";
  if (!gone()) ::kill(service, SIGKILL);
}

// Waits until the process ends or the path appears: a service that should
// refuse to start but offers its pipe is found out at once.
bool endsBeforePathAppears(pid_t pid, const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  struct stat st {};
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      return true;
    }
    if (::lstat(path.c_str(), &st) == 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A socket folder another user owns would let that user rename the
// service's socket away and bind their own under its name, where the
// desktop application would talk to them: the service refuses it at start.
TEST(ServiceIPC, ASocketFolderOfAnotherUserIsRefusedAtStart) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root";
  constexpr unsigned kOther = 60001;
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string socketDir = dir.File("run");
  ASSERT_EQ(::mkdir(socketDir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(socketDir.c_str(), kOther, kOther), 0);
  const std::string pipe = socketDir + "/QuillBrook.Service.v1";
  Process service = spawn(ServiceExecutable(), {},
                          {"QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + dir.File("programdata"),
                           "QUILLBROOK_PIPE_DIR=" + socketDir,
                           "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID())},
                          geteuid(), {}, kErrorsToOutput);
  ASSERT_GT(service.pid, 0);
  const bool ended = endsBeforePathAppears(service.pid, pipe);
  if (!ended) ::kill(service.pid, SIGTERM);
  const std::string out = readAll(service.out);
  // Another account's folder stays refused until the operator mends it, so
  // the unit does not restart into the same refusal.
  EXPECT_EQ(waitExit(service.pid), 65) << out;
  ASSERT_TRUE(ended) << "the service offered its pipe in another user's folder";
  EXPECT_NE(out.find("local socket folder is not the service's own: local socket folder " + socketDir +
                     " (mode 0755): it belongs to uid 60001"),
            std::string::npos)
      << out;
  struct stat st {};
  EXPECT_NE(::lstat(pipe.c_str(), &st), 0) << "no socket was made there";
}

// Two services on two data roots named the same socket folder: the second
// is refused at start and never takes the socket the first serves, and the
// desktop application still reaches the first.
TEST(ServiceIPC, ASecondServiceOnTheSameSocketFolderIsRefusedAndTheFirstKeepsServing) {
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string socketDir = dir.File("run");
  const std::string pipe = socketDir + "/QuillBrook.Service.v1";
  auto start = [&](const std::string& programData) {
    return spawn(ServiceExecutable(), {},
                 {"QUILLBROOK_SERVICE_HOST=console", "QUILLBROOK_PROGRAMDATA=" + dir.File(programData),
                  "QUILLBROOK_PIPE_DIR=" + socketDir, "QUILLBROOK_FOREGROUND_UID=" + std::to_string(desktopUID())},
                 geteuid(), {}, kErrorsToOutput);
  };
  Process first = start("first");
  ASSERT_GT(first.pid, 0);
  ASSERT_TRUE(waitForPipe(pipe)) << "the first service offered no pipe";
  struct stat before {};
  ASSERT_EQ(::lstat(pipe.c_str(), &before), 0);

  Process second = start("second");
  ASSERT_GT(second.pid, 0);
  const std::string secondOut = readAll(second.out);
  EXPECT_EQ(waitExit(second.pid), 1) << secondOut;
  EXPECT_NE(secondOut.find("another QuillBrook service serves this local socket folder: " + pipe), std::string::npos)
      << secondOut;

  struct stat after {};
  ASSERT_EQ(::lstat(pipe.c_str(), &after), 0) << "the first service's socket is gone";
  EXPECT_EQ(after.st_ino, before.st_ino) << "the first service's socket was replaced";
  {
    auto client = connectAsDesktopUser(pipe);
    ASSERT_TRUE(client) << client.error().Message();
    auto hello = (*client)->Hello();
    ASSERT_TRUE(hello) << hello.error().Message();
    EXPECT_EQ(hello->ServiceVersion, "0.1.2");
  }

  ASSERT_EQ(::kill(first.pid, SIGTERM), 0);
  (void)readAll(first.out);
  EXPECT_EQ(waitExit(first.pid), 0);
}

}  // namespace
}  // namespace qb::e2e
