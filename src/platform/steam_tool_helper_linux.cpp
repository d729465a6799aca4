#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "platform/cgroup_text.h"
#include "platform/held_program.h"
#include "platform/process_fd.h"
#include "platform/process_rights.h"
#include "platform/pseudo_terminal.h"
#include "platform/sid.h"
#include "platform/steam_tool_helper.h"

namespace qb::platform {
namespace {

constexpr std::size_t kMaxRecord = 4096;
constexpr std::size_t kMaxToolArguments = 256;
constexpr unsigned short kColumns = 240;
constexpr unsigned short kRows = 60;

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The helper's own identity: the account it runs as is the one named, no
// administrator, without elevated rights, and inside a resource group of the
// service (the helper never runs SteamCMD outside one).
bool validHelperIdentity(std::span<const std::string> args) {
  if (args.size() < 2 || args.size() > kMaxToolArguments + 2) return false;
  if (args[1].empty() || args[1][0] != '/') return false;
  uid_t uid = ::getuid();
  if (uid == 0 || ::geteuid() != uid || ::getegid() != ::getgid()) return false;
  std::string sid = SIDForUID(uid);
  if (sid != args[0] || sid == kLocalSystemSID) return false;
  // Effective capabilities make a process as strong as an elevated one.
  auto caps = ProcessCapabilities::OfThisProcess();
  if (!caps || caps->Effective != 0) return false;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  auto account = LookupSystemAccount(pw.pw_name);
  if (!account || account->Privileged()) return false;
  // A run's group is a leaf named "tool-..." beside the service's own.
  std::ifstream groups("/proc/self/cgroup");
  std::ostringstream text;
  text << groups.rdbuf();
  for (const CgroupMembership& m : ParseCgroupMemberships(text.str())) {
    if (std::string_view(m.Path).substr(m.Path.rfind('/') + 1).starts_with("tool-")) return true;
  }
  return false;
}

// SteamCMD on the terminal as a session of its own, the terminal its
// controlling one. Only async-signal-safe calls.
// The folders the run handed on (see kHandedToolHomeFd): what stood at
// their numbers, a folder, when the helper began, before anything of its
// own could take a number left free.
struct handedFolders {
  bool home = false;
  bool install = false;
};

handedFolders handedAtStart() {
  auto folder = [](int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  };
  return {folder(kHandedToolHomeFd), folder(kHandedToolInstallFd)};
}

// SteamCMD on the terminal as a session of its own, the terminal its
// controlling one. Only async-signal-safe calls. It keeps the folders
// handed on and nothing else of the helper's.
[[noreturn]] void runOnTerminal(int client, const HeldProgram& program, char* const* argv, int report_fd,
                                handedFolders handed) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int err = AttachControllingTerminal(client);
  if (err == 0) {
#ifdef SYS_close_range
    (void)::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    if (handed.home && ::fcntl(kHandedToolHomeFd, F_SETFD, 0) != 0) err = errno;
    if (handed.install && ::fcntl(kHandedToolInstallFd, F_SETFD, 0) != 0) err = errno;
    if (err == 0) err = program.Exec(argv, environ);
  }
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

SteamToolHelperResult runInPseudoTerminal(std::span<const std::string> command, int output_fd,
                                          handedFolders handed) {
  SteamToolHelperResult result;
  if (command.empty() || command[0].empty() || command[0][0] != '/') return result;
  // SteamCMD comes as the descriptor the service opened and proved in the
  // workspace it filled; its path is only argv[0].
  // Its held folder comes beside it when it has one; nothing is open at
  // that number otherwise (the run closed every descriptor above the ones
  // it hands on).
  const int folder = ::fcntl(kHandedFolderFd, F_GETFD) >= 0 ? kHandedFolderFd : -1;
  auto program = HeldProgram::Adopt(kHandedProgramFd, folder, command[0]);
  if (!program) return result;
  std::vector<char*> argv;
  for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto pty = PseudoTerminal::Open(kColumns, kRows);
  if (!pty) {
    result.Status = "PRESTART_UNAVAILABLE";
    return result;
  }
  // The helper's job: every process SteamCMD leaves behind becomes the
  // helper's child, so the helper can wait until they have all ended.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return result;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid == 0) runOnTerminal(pty->replica(), *program, argv.data(), report[1], handed);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return result;
  }
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return result;
  }
  result.Started = true;
  // Only SteamCMD and what it starts hold the terminal now: its output ends
  // (EIO) when the last of them closed it.
  pty->CloseReplica();
  bool forwardOK = true;
  std::thread forward([&] {
    char buf[8192];
    bool writing = true;
    for (;;) {
      ssize_t n = ::read(pty->controller(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EIO) forwardOK = false;
      if (n <= 0) break;
      // After a write error the output is still drained, so SteamCMD never
      // blocks on a full terminal.
      if (writing && !writeAll(output_fd, std::string_view(buf, static_cast<std::size_t>(n)))) {
        writing = false;
        forwardOK = false;
      }
    }
  });
  // The job is empty once no child is left: SteamCMD and every orphan of
  // its tree, which come to the helper as their reaper.
  bool waitOK = true;
  std::optional<int> code;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(-1, &status, 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      if (errno != ECHILD) waitOK = false;
      break;
    }
    if (done == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  forward.join();
  if (waitOK && forwardOK && code) {
    result.Status = "COMPLETED";
    result.ExitCode = *code;
  }
  return result;
}

Result<SteamToolHelperResult> decodeRecord(std::string_view text) {
  auto invalid = [] { return Fail(Error::New("invalid SteamCMD helper result")); };
  bool trailer = false;
  auto parsed = json::Parse(text, {.allow_duplicate_keys = true});
  if (!parsed && Is(parsed.error(), json::ErrTrailingData)) {
    const json::ReadError* at = As<json::ReadError>(parsed.error());
    if (at == nullptr || at->offset > text.size()) return invalid();
    trailer = true;
    parsed = json::Parse(text.substr(0, at->offset), {.allow_duplicate_keys = true});
  }
  if (!parsed || !parsed->is_object()) return invalid();
  SteamToolHelperResult r;
  bool seen[4] = {false, false, false, false};
  for (const json::Member& m : parsed->object()) {
    const json::Value& v = m.value;
    if (m.key == "version") {
      auto n = v.is_number() ? v.Uint64() : Result<uint64_t>(Fail(Error::New("type")));
      if (!n || *n > 0xFFFFFFFFu) return invalid();
      r.Version = static_cast<std::uint32_t>(*n);
      seen[0] = true;
    } else if (m.key == "status") {
      if (!v.is_string()) return invalid();
      r.Status = v.string_value();
      seen[1] = true;
    } else if (m.key == "started") {
      if (!v.is_bool()) return invalid();
      r.Started = v.bool_value();
      seen[2] = true;
    } else if (m.key == "exit_code") {
      auto n = v.is_number() ? v.Int64() : Result<int64_t>(Fail(Error::New("type")));
      if (!n || *n < INT32_MIN || *n > INT32_MAX) return invalid();
      r.ExitCode = static_cast<std::int32_t>(*n);
      seen[3] = true;
    } else {
      return invalid();
    }
  }
  if (!(seen[0] && seen[1] && seen[2] && seen[3])) return Fail(Error::New("incomplete SteamCMD helper result"));
  if (trailer || r.Version != 1) return Fail(Error::New("invalid SteamCMD helper result trailer"));
  bool consistent = (r.Status == "FAILED" && r.ExitCode == 1) ||
                    (r.Status == "PRESTART_UNAVAILABLE" && !r.Started && r.ExitCode == 1) ||
                    (r.Status == "COMPLETED" && r.Started);
  if (!consistent) return Fail(Error::New("inconsistent SteamCMD helper result"));
  return r;
}

}  // namespace

std::string EncodeSteamToolHelperResult(const SteamToolHelperResult& r) {
  std::string out = "{\"version\":" + std::to_string(r.Version) + ",\"status\":\"";
  // The status is one of three fixed words; anything else is not written.
  out += (r.Status == "COMPLETED" || r.Status == "PRESTART_UNAVAILABLE") ? r.Status : "FAILED";
  out += "\",\"started\":";
  out += r.Started ? "true" : "false";
  out += ",\"exit_code\":" + std::to_string(r.ExitCode) + "}\n";
  return out;
}

Result<SteamToolHelperResult> DecodeSteamToolHelperResult(ToolStream& stream) {
  std::string text;
  char buf[1024];
  for (;;) {
    long n = stream.Read(buf, sizeof buf);
    if (n < 0) return Fail(Error::New("unreadable or oversized SteamCMD helper result"));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxRecord) {
      // The rest is drained so the helper never blocks on a full pipe.
      while (stream.Read(buf, sizeof buf) > 0) {
      }
      return Fail(Error::New("unreadable or oversized SteamCMD helper result"));
    }
  }
  return decodeRecord(text);
}

int RunSteamToolHelper(std::span<const std::string> args) {
  const handedFolders handed = handedAtStart();
  SteamToolHelperResult result;
  if (validHelperIdentity(args)) result = runInPseudoTerminal(args.subspan(1), STDOUT_FILENO, handed);
  if (!writeAll(STDERR_FILENO, EncodeSteamToolHelperResult(result))) return 1;
  return result.ExitCode;
}

Result<int> RunSteamTool(const Context& ctx, const SystemAccount& account, std::string_view identity_sid,
                         const ToolProcessSpec& spec, const std::string& helper_executable,
                         const std::function<void(std::string_view)>& line, ToolOutputObserver* observer) {
  if (ctx.Err()) return Fail(Cause(ctx));
  auto absolute = [](const std::string& p) { return !p.empty() && p[0] == '/'; };
  if (!absolute(spec.Executable) || !absolute(spec.WorkingDirectory)) {
    return Fail(Error::New("tool process spec paths must be absolute"));
  }
  if (spec.Program == nullptr || !spec.Program->valid()) {
    return Fail(Error::New("tool process needs its program and working directory held"));
  }
  // With plain pipes both streams call line at the same time.
  ToolStreamConsumer lines = [&](ToolStream& stream) { StreamObservedToolOutput(stream, observer, line); };
  auto direct = [&](std::string_view reason) -> Result<int> {
    if (observer != nullptr) observer->SetMode("PIPE", reason);
    return RunToolProcess(ctx, account, spec, lines, lines);
  };
  std::string helper = spec.IsolatedToolTree ? std::string() : helper_executable;
  if (helper.empty()) return direct("HELPER_NOT_CONFIGURED");
  if (!absolute(helper) || identity_sid.empty()) return Fail(Error::New("invalid SteamCMD helper configuration"));
  // The helper is the service's own executable: held as a program of the
  // system's installation, and handed SteamCMD's descriptor to run.
  auto held_helper = OpenSystemProgram(ctx, helper);
  if (!held_helper) return Fail(Errorf("SteamCMD helper %s: %w", helper, held_helper.error()));
  ToolProcessSpec wrapped = spec;
  wrapped.Executable = helper;
  wrapped.Program = &*held_helper;
  wrapped.HandedProgram = spec.Program;
  wrapped.Arguments = {std::string(kSteamToolHelperFlag), std::string(identity_sid), spec.Executable};
  wrapped.Arguments.insert(wrapped.Arguments.end(), spec.Arguments.begin(), spec.Arguments.end());
  if (observer != nullptr) observer->SetMode("CONPTY", "");
  std::optional<Result<SteamToolHelperResult>> record;
  ToolStreamConsumer decode = [&](ToolStream& stream) { record = DecodeSteamToolHelperResult(stream); };
  auto code = RunToolProcess(ctx, account, wrapped, lines, decode);
  if (!code) return Fail(code.error());
  if (!record) return Fail(Error::New("unreadable or oversized SteamCMD helper result"));
  if (!*record) return Fail(record->error());
  const SteamToolHelperResult& r = **record;
  if (*code != r.ExitCode) return Fail(Error::New("SteamCMD helper exit code does not match its result"));
  if (r.Status == "COMPLETED") return *code;
  if (r.Status == "PRESTART_UNAVAILABLE") return direct("CONPTY_UNAVAILABLE");
  return Fail(Error::New("SteamCMD console helper failed"));
}

}  // namespace qb::platform
