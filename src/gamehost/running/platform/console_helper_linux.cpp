// The console helper (helper side, run from the service executable) and the
// service's end of its stop channel.
//
// The helper starts the game on a pseudo-terminal of its own, so that a stop
// can type Ctrl+C to it as an operator would; the terminal's line discipline
// turns that byte into SIGINT for the game's foreground process group. The
// service asks for it by writing one byte 0x03 to the helper's standard
// input; the helper answers with 8 bytes on its response pipe: the outcome
// and the errno of a failed step, both little-endian unsigned 32-bit.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/chan/chan.h"
#include "base/time/clock.h"
#include "gamehost/running/platform/adapter_internal.h"
#include "gamehost/running/platform/helper_modes.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "platform/cgroup_text.h"
#include "platform/process_rights.h"
#include "platform/pseudo_terminal.h"
#include "platform/sid.h"
#include "platform/sys_error.h"

extern char** environ;

namespace qb::gamehost::hostplatform {
namespace {

using namespace std::chrono_literals;
using qb::platform::SysError;
using runtime::NewFailure;

constexpr auto kPollStep = 25ms;
constexpr std::uint16_t kTerminalColumns = 240;
constexpr std::uint16_t kTerminalRows = 60;
constexpr std::size_t kMaxGameArguments = 256;
constexpr char kCtrlC = 0x03;
constexpr std::string_view kGroupPrefix = "quillbrook-game-";

Error stopFailure(std::string_view op, Error cause = {}) {
  return NewFailure(runtime::kStopChannelLost, op, std::move(cause));
}

void putLE32(char* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
std::uint32_t getLE32(const unsigned char* in) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
}

// Bytes waiting in a pipe, or the errno of the query.
Result<int> bytesWaiting(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return Fail(SysError("inspect stop channel", errno));
  return n;
}

bool isPipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// --- helper side -------------------------------------------------------------

// The helper runs as the instance's own unprivileged account: not root, no
// capabilities, real and effective IDs alike and that account's SID.
Error checkHelperIdentity(std::string_view sid) {
  const Error refused = Error::New("console helper requires the assigned nonprivileged instance identity");
  uid_t uid = ::getuid(), euid = ::geteuid();
  if (euid == 0 || uid != euid || ::getgid() != ::getegid() || qb::platform::SIDForUID(euid) != sid) return refused;
  auto caps = qb::platform::ProcessCapabilities::OfThisProcess();
  if (!caps) return Errorf("inspect console helper identity: %w", caps.error());
  return caps->Effective == 0 ? Error() : refused;
}

// The game inherits the helper's cgroup, so the instance's limits apply to
// it: the helper refuses to run outside an instance's group.
Error checkHelperGroup() {
  std::ifstream groups("/proc/self/cgroup");
  if (!groups) return Errorf("inspect console helper resource group: %w", SysError("open /proc/self/cgroup", errno));
  std::ostringstream text;
  text << groups.rdbuf();
  for (const qb::platform::CgroupMembership& m : qb::platform::ParseCgroupMemberships(text.str())) {
    if (std::string_view(m.Path).substr(m.Path.rfind('/') + 1).starts_with(kGroupPrefix)) return {};
  }
  return Error::New("console helper must already belong to an instance resource group");
}

// The game of this helper, for the termination handler, until it is reaped;
// and how many handlers are passing a termination on right now.
std::atomic<pid_t> runningGame{0};
std::atomic<int> passingOn{0};

// A service that lost the stop channel (it restarted) stops a game by
// terminating the helper's process group: the helper passes that on to the
// game's own group and goes on waiting for it.
void passTerminationOn(int) {
  passingOn.fetch_add(1);
  pid_t pid = runningGame.load();
  if (pid > 0) ::kill(-pid, SIGTERM);
  passingOn.fetch_sub(1);
}

// Called while the game that ended is still a zombie, before it is reaped:
// its number, and so its group's, is not another process's until then, and
// no handler reaches it after. A handler that read the number before it was
// cleared is waited for.
void forgetRunningGame() {
  runningGame.store(0);
  while (passingOn.load() != 0) std::this_thread::yield();
}

// What the child runs after fork: only async-signal-safe calls. The game is
// the program the service proved and handed down, never what its path
// names now.
[[noreturn]] void execGame(const qb::platform::HeldProgram& game, char* const* argv, int report_fd) {
  int err = game.Exec(argv, environ);
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

struct startedGame {
  pid_t pid = -1;
};

// Forks the game with setup run in the child first; an errno from setup or
// exec comes back through a pipe that a successful exec closes.
template <typename Setup>
Result<startedGame> forkGame(const qb::platform::HeldProgram& game, const std::vector<std::string>& command,
                             Setup&& setup, std::string_view op) {
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Errorf("%s: %w", op, SysError("create start report", errno)));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    // The game gets the default dispositions, not what the helper set.
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    if (int err = setup(); err != 0) {
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    execGame(game, argv.data(), report[1]);
  }
  int fork_err = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(Errorf("%s: %w", op, SysError("fork", fork_err)));
  }
  if (std::optional<int> child_err = readStartReport(report[0])) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Errorf("%s: %w", op, SysError("exec game", *child_err)));
  }
  runningGame.store(pid);
  return startedGame{pid};
}

// Serves at most one stop request while it waits for the game; target is
// where Ctrl+C is typed (-1: the game has no terminal).
Result<int> waitGame(pid_t pid, consoleStopReceiver* receiver, int target) {
  for (;;) {
    // Seen ended but left a zombie: reaped only once no termination can be
    // passed on to its number.
    siginfo_t ended{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError("wait for game", errno));
    if (ended.si_pid == pid) {
      forgetRunningGame();
      int status = 0;
      pid_t reaped;
      while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      if (reaped != pid) return Fail(SysError("wait for game", errno));
      return exitCodeOf(status);
    }
    if (receiver == nullptr || receiver->completed) {
      struct pollfd none {};
      (void)::poll(&none, 0, static_cast<int>(kPollStep.count()));
      continue;
    }
    struct pollfd in {receiver->request, POLLIN, 0};
    int ready = ::poll(&in, 1, static_cast<int>(kPollStep.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    auto waiting = bytesWaiting(receiver->request);
    if (!waiting || (*waiting == 0 && (in.revents & (POLLHUP | POLLERR)) != 0)) {
      // The service has gone: the game runs on without a stop channel.
      receiver->completed = true;
      continue;
    }
    if (*waiting == 0) continue;
    receiver->completed = true;
    std::uint32_t outcome = kStopRequestInvalid, error = 0;
    char byte = 0;
    ssize_t n = ::read(receiver->request, &byte, 1);
    if (n < 0) {
      error = static_cast<std::uint32_t>(errno);
    } else if (n == 1 && byte == kCtrlC && *waiting == 1) {
      if (target < 0) {
        outcome = kStopFallbackUnavailable;
      } else {
        ssize_t w = ::write(target, &kCtrlC, 1);
        outcome = w == 1 ? kStopDelivered : kStopForwardFailed;
        if (w < 0) error = static_cast<std::uint32_t>(errno);
      }
    }
    char answer[8];
    putLE32(answer, outcome);
    putLE32(answer + 4, error);
    (void)!::write(receiver->response, answer, sizeof answer);
  }
}

// Copies the terminal's output to standard output until the terminal ends or
// the wake-up says the game has gone (then what is left is drained). After a
// write error it keeps reading, so the game never blocks on a full terminal.
Error forwardTerminal(int controller, int wake) {
  Error failed;
  char buf[8192];
  bool draining = false;
  for (;;) {
    if (!draining) {
      struct pollfd fds[2] = {{controller, POLLIN, 0}, {wake, POLLIN, 0}};
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Join(failed, SysError("wait for game terminal", errno));
      if (fds[0].revents == 0 && (fds[1].revents & POLLIN) != 0) {
        draining = true;
        ::fcntl(controller, F_SETFL, ::fcntl(controller, F_GETFL) | O_NONBLOCK);
      }
    }
    ssize_t n = ::read(controller, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EIO: every holder of the replica end has gone.
    if (n <= 0) return failed;
    if (failed) continue;
    std::string_view rest(buf, static_cast<std::size_t>(n));
    while (!rest.empty()) {
      ssize_t w = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = SysError("forward game terminal", w < 0 ? errno : EPIPE);
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(w));
    }
  }
}

Result<int> runOnTerminal(const qb::platform::HeldProgram& game, const std::vector<std::string>& command,
                          consoleStopReceiver& receiver) {
  if (command.empty() || command[0].empty() || command[0][0] != '/') {
    return Fail(Error::New("invalid pseudo-terminal command"));
  }
  auto opened = qb::platform::PseudoTerminal::Open(kTerminalColumns, kTerminalRows);
  if (!opened) return Fail(Errorf("%w: %w", ErrPseudoTerminalUnavailable, opened.error()));
  qb::platform::PseudoTerminal pty = std::move(*opened);
  const int replica = pty.replica();
  const int response = receiver.response;
  auto started = forkGame(
      game, command,
      [&]() -> int {
        if (int err = qb::platform::AttachControllingTerminal(replica)) return err;
        // The stop channel stays the helper's.
        ::close(response);
        return 0;
      },
      "start game on pseudo-terminal");
  if (!started) return Fail(Errorf("%w: %w", ErrPseudoTerminalUnavailable, started.error()));
  pty.CloseReplica();
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    Error err = SysError("create terminal wake-up", errno);
    ::kill(started->pid, SIGKILL);
    (void)waitGame(started->pid, nullptr, -1);
    return Fail(err);
  }
  chan::Channel<Error> forwarded(1);
  std::thread forwarder([&, controller = pty.controller()] { (void)forwarded.TrySend(forwardTerminal(controller, wake)); });
  auto code = waitGame(started->pid, &receiver, pty.controller());
  std::uint64_t one = 1;
  (void)!::write(wake, &one, sizeof one);
  forwarder.join();
  ::close(wake);
  pty.Close();
  Error copy;
  if (auto r = forwarded.TryRecv()) copy = std::move(*r);
  if (!code) return Fail(Join(code.error(), copy));
  if (copy) return Fail(copy);
  return *code;
}

Result<int> runWithoutTerminal(const qb::platform::HeldProgram& game, const std::vector<std::string>& command,
                               consoleStopReceiver& receiver) {
  if (command.empty() || command[0].empty() || command[0][0] != '/') return Fail(Error::New("invalid game command"));
  const int response = receiver.response;
  auto started = forkGame(
      game, command,
      [&]() -> int {
        // The request pipe is the helper's; the game reads nothing.
        int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd < 0) return errno;
        if (::dup2(null_fd, 0) < 0) return errno;
        ::close(null_fd);
        ::close(response);
        return 0;
      },
      "start game without pseudo-terminal");
  if (!started) return Fail(started.error());
  return waitGame(started->pid, &receiver, -1);
}

}  // namespace

Result<consoleStopReceiver> parseConsoleStopReceiver(std::string_view argument) {
  if (!argument.starts_with(kStopResponsePrefix)) return Fail(Error::New("missing console stop response handle"));
  std::string_view digits = argument.substr(kStopResponsePrefix.size());
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
      value == UINT64_MAX || value > INT32_MAX) {
    return Fail(Error::New("invalid console stop response handle"));
  }
  consoleStopReceiver receiver;
  receiver.request = STDIN_FILENO;
  receiver.response = static_cast<int>(value);
  if (!isPipe(receiver.request) || !isPipe(receiver.response)) {
    return Fail(Error::New("console stop requires inherited pipes"));
  }
  return receiver;
}

ConsoleHelperOutcome RunLocalConsoleHelper(std::span<const std::string> args) {
  if (args.size() < 3 || args.size() > 3 + kMaxGameArguments || args[2].empty() || args[2][0] != '/') {
    return {1, Error::New("invalid local console helper arguments")};
  }
  if (Error err = checkHelperIdentity(args[0])) return {1, err};
  if (Error err = checkHelperGroup()) return {1, err};
  auto receiver = parseConsoleStopReceiver(args[1]);
  if (!receiver) return {1, receiver.error()};
  // The game comes as the descriptor the service held and proved; its path
  // is only the game's argv[0].
  // A script's folder comes beside it; nothing stands there for a binary.
  struct stat folder {};
  const int folder_fd = ::fstat(kGameProgramFolderFd, &folder) == 0 && S_ISDIR(folder.st_mode) ? kGameProgramFolderFd : -1;
  auto game = qb::platform::HeldProgram::Adopt(kGameProgramFd, folder_fd, args[2]);
  if (!game) return {1, Errorf("console helper requires the game's held program: %w", game.error())};
  // A service that went away must not end the helper while it writes. A
  // hang-up sent to the whole unit (`systemctl kill -s HUP`) is the
  // service's reload, not the helper's: ended by it, the helper would close
  // the game's terminal and so hang the game up too. The game's own
  // hang-up stays the game's.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  struct sigaction term {};
  term.sa_handler = passTerminationOn;
  ::sigemptyset(&term.sa_mask);
  ::sigaction(SIGTERM, &term, nullptr);
  std::vector<std::string> command(args.begin() + 2, args.end());
  auto code = runOnTerminal(*game, command, *receiver);
  if (!code && Is(code.error(), ErrPseudoTerminalUnavailable)) {
    std::string line = "game console helper: pseudo-terminal unavailable, starting game without it: " +
                       code.error().Message() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    code = runWithoutTerminal(*game, command, *receiver);
  }
  Error closed;
  if (::close(receiver->response) != 0) closed = SysError("close console stop response", errno);
  if (!code) return {1, Join(code.error(), closed)};
  return {*code, closed};
}

// --- service side -------------------------------------------------------------

std::optional<std::vector<std::string>> consoleHelperCommand(bool console_store, const std::string& helper,
                                                             const runtime::InstanceIdentity& identity,
                                                             const runtime::ProcessSpec& spec) {
  // Every program here can run on a terminal; what decides is whether the
  // service can and may run it through the helper.
  if (!console_store || helper.empty() || helper[0] != '/' || spec.ManagedStdin || spec.IsolatedToolTree ||
      identity.OpaqueID.empty() || spec.Arguments.size() > kMaxGameArguments) {
    return std::nullopt;
  }
  std::vector<std::string> argv{helper, std::string(kConsoleHelperFlag), identity.OpaqueID,
                                std::string(kStopResponsePrefix) + std::to_string(kStopResponseFd), spec.Executable};
  argv.insert(argv.end(), spec.Arguments.begin(), spec.Arguments.end());
  return argv;
}

Result<consoleStopChannel::ends> consoleStopChannel::Open() {
  int request[2], response[2];
  if (::pipe2(request, O_CLOEXEC) != 0) return Fail(SysError("create console stop request", errno));
  if (::pipe2(response, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(request[0]);
    ::close(request[1]);
    return Fail(SysError("create console stop response", err));
  }
  ends out;
  out.channel.reset(new consoleStopChannel(request[1], response[0]));
  out.helperStdin = request[0];
  out.responseWrite = response[1];
  return out;
}

consoleStopChannel::~consoleStopChannel() { (void)close(); }

void consoleStopChannel::completeLocked(Error failure) {
  completed_ = true;
  failure_ = std::move(failure);
}

void consoleStopChannel::readResponseLocked() {
  if (!sent_ || completed_) return;
  if (response_ < 0) return completeLocked(stopFailure("console_stop_response_closed"));
  auto waiting = bytesWaiting(response_);
  if (!waiting) return completeLocked(stopFailure("console_stop_response", waiting.error()));
  if (*waiting < 8) return;
  unsigned char answer[8];
  std::size_t got = 0;
  while (got < sizeof answer) {
    ssize_t n = ::read(response_, answer + got, sizeof answer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return completeLocked(stopFailure("console_stop_response", SysError("read console stop response", n < 0 ? errno : EPIPE)));
    }
    got += static_cast<std::size_t>(n);
  }
  const std::uint32_t outcome = getLE32(answer), error = getLE32(answer + 4);
  if (outcome == kStopDelivered && error == 0) return completeLocked({});
  Error cause = error != 0 ? SysError("console helper", static_cast<int>(error)) : Error();
  const char* op = outcome == kStopForwardFailed         ? "console_stop_forward"
                   : outcome == kStopFallbackUnavailable ? "console_stop_fallback_unavailable"
                   : outcome == kStopRequestInvalid      ? "console_stop_request_invalid"
                                                         : "console_stop_response_invalid";
  completeLocked(stopFailure(op, cause));
}

Error consoleStopChannel::signal(const Context& ctx, const sync::Signal& done) {
  for (;;) {
    if (ctx.Err()) return Cause(ctx);
    {
      sync::MutexLock lock(mutex_);
      if (!sent_ && !completed_) {
        sent_ = true;
        ssize_t n = request_ >= 0 ? ::write(request_, &kCtrlC, 1) : -1;
        if (n != 1) {
          completeLocked(stopFailure("console_stop_request", n < 0 ? SysError("write console stop request", errno)
                                                                   : Error()));
        }
      }
      readResponseLocked();
      if (completed_) return failure_;
    }
    bool exited = false, ended = false;
    // Real time: the step spaces out the reads of the helper's response pipe.
    Timer tick = SystemClockInstance().NewTimer(kPollStep);
    chan::Select(TimerCase(tick, [](Time) {}), sync::SignalCase(done, [&] { exited = true; }),
                 DoneCase(ctx, [&] { ended = true; }));
    (void)tick.Stop();
    if (exited) {
      if (delivered()) return {};
      return stopFailure("console_stop_helper_exited");
    }
    if (ended) return Cause(ctx);
  }
}

bool consoleStopChannel::delivered() {
  sync::MutexLock lock(mutex_);
  readResponseLocked();
  return completed_ && !failure_;
}

Error consoleStopChannel::close() {
  sync::MutexLock lock(mutex_);
  Error err;
  if (request_ >= 0 && ::close(request_) != 0) err = SysError("close console stop request", errno);
  request_ = -1;
  if (response_ >= 0 && ::close(response_) != 0) err = Join(err, SysError("close console stop response", errno));
  response_ = -1;
  if (!completed_) completeLocked(stopFailure("console_stop_channel_closed"));
  return err;
}

}  // namespace qb::gamehost::hostplatform
