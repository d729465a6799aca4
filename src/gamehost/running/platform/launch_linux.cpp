// Starting a game process on this platform: fork into a new session, switch
// to the instance's account, wait at a gate until the parent has put the
// child into the instance's cgroup, then exec the program held and proven
// before the fork, from its descriptor.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "gamehost/running/platform/adapter.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/platform/adapter_internal.h"

namespace qb::gamehost::hostplatform {
namespace {

constexpr const char* kGamePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

using qb::platform::SysError;

// The lowest number a child keeps nothing at on purpose: below it are the
// standard three, the console helper's and the handed folders'.
constexpr int kFirstFreeFd = 10;
static_assert(kHandedTemporaryFd < kFirstFreeFd && kGameProgramFolderFd < kHandedRootFd);

// In the child, between fork and exec: only async-signal-safe calls.
// A failure before exec is reported as the negative errno, so that only
// exec's own errors are taken as the program's.
[[noreturn]] void childFail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void runChild(const spawnRequest& request, char* const* argv, char* const* envp, int null_fd,
                           int gate_fd, int report_fd) {
  // The child's own channels and the working directory go above the
  // numbers it hands on first, so that none of the dup2s below takes one of
  // them.
  auto moveUp = [&](int& fd) {
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
    if (moved < 0) childFail(report_fd, -errno);
    fd = moved;
  };
  moveUp(report_fd);
  moveUp(gate_fd);
  moveUp(null_fd);
  int working = request.workingDirectoryFd;
  moveUp(working);
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT}) ::signal(sig, SIG_DFL);
  if (::setsid() < 0) childFail(report_fd, -errno);
  int in = request.stdinFd >= 0 ? request.stdinFd : null_fd;
  int out = request.stdoutFd >= 0 ? request.stdoutFd : null_fd;
  int err = request.stderrFd >= 0 ? request.stderrFd : null_fd;
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) childFail(report_fd, -errno);
  // What the child keeps goes to its fixed number below kFirstFreeFd: each
  // source is first copied above them all, so no dup2 takes a descriptor a
  // later one still needs, and the copies close on exec.
  struct kept {
    int fd;
    int number;
  };
  kept keep[3 + kHandedFolderRoles];
  std::size_t kept_count = 0;
  if (request.extraFd >= 0) {
    keep[kept_count++] = {request.extraFd, kStopResponseFd};
    if (request.gameProgramFd >= 0) {
      keep[kept_count++] = {request.gameProgramFd, kGameProgramFd};
      if (request.gameProgramFolderFd >= 0) keep[kept_count++] = {request.gameProgramFolderFd, kGameProgramFolderFd};
    }
  }
  for (const handedFolder& folder : request.handed) {
    if (folder.fd >= 0 && kept_count < std::size(keep)) keep[kept_count++] = {folder.fd, folder.number};
  }
  for (std::size_t i = 0; i < kept_count; ++i) {
    keep[i].fd = ::fcntl(keep[i].fd, F_DUPFD_CLOEXEC, kFirstFreeFd);
    if (keep[i].fd < 0) childFail(report_fd, -errno);
  }
  for (std::size_t i = 0; i < kept_count; ++i) {
    if (::dup2(keep[i].fd, keep[i].number) < 0) childFail(report_fd, -errno);
  }
  // Whatever else the service has open stays out of the game: the numbers
  // below kFirstFreeFd that hand nothing on, and everything above them.
  for (int number = 3; number < kFirstFreeFd; ++number) {
    bool handed = false;
    for (std::size_t i = 0; i < kept_count; ++i) handed = handed || keep[i].number == number;
    if (!handed) (void)::fcntl(number, F_SETFD, FD_CLOEXEC);
  }
#ifdef SYS_close_range
  (void)::syscall(SYS_close_range, static_cast<unsigned>(kFirstFreeFd), ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  if (request.account != nullptr) {
    if (::setgroups(0, nullptr) != 0) childFail(report_fd, -errno);
    if (::setresgid(request.account->gid, request.account->gid, request.account->gid) != 0) {
      childFail(report_fd, -errno);
    }
    if (::setresuid(request.account->uid, request.account->uid, request.account->uid) != 0) {
      childFail(report_fd, -errno);
    }
  }
  if (::fchdir(working) != 0) childFail(report_fd, -errno);
  char go = 0;
  ssize_t n;
  do {
    n = ::read(gate_fd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);  // the parent gave up on this start
  childFail(report_fd, request.program->Exec(argv, envp));
}

}  // namespace

std::vector<std::string> isolatedEnvironment(const std::vector<std::string>& explicit_entries,
                                             const launchAccount& account) {
  static constexpr std::string_view kProfile[] = {"HOME",          "TMPDIR",        "USER",           "LOGNAME",
                                                  "PATH",          "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                  "XDG_CACHE_HOME", "XDG_STATE_HOME"};
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (const std::string& e : explicit_entries) {
    std::string_view name = nameOf(e);
    if (std::find(std::begin(kProfile), std::end(kProfile), name) != std::end(kProfile)) continue;
    // A later entry of the same name wins, as a shell's assignment would.
    std::erase_if(env, [&](const std::string& kept) { return nameOf(kept) == name; });
    env.push_back(e);
  }
  env.push_back("HOME=" + handedFolderName(kHandedHomeFd));
  // Where programs keep their settings, data and caches: inside the
  // profile, whatever the request asked for.
  env.push_back("XDG_CONFIG_HOME=" + handedFolderName(kHandedHomeFd) + "/.config");
  env.push_back("XDG_DATA_HOME=" + handedFolderName(kHandedHomeFd) + "/.local/share");
  env.push_back("XDG_CACHE_HOME=" + handedFolderName(kHandedHomeFd) + "/.cache");
  env.push_back("XDG_STATE_HOME=" + handedFolderName(kHandedHomeFd) + "/.local/state");
  env.push_back("TMPDIR=" + handedFolderName(kHandedTemporaryFd));
  env.push_back("USER=" + account.name);
  env.push_back("LOGNAME=" + account.name);
  env.push_back(kGamePath);
  return env;
}

namespace {

constexpr std::string_view kHandedFolderPrefix = "/proc/self/fd/";

// Where a path may begin in a value or an argument, and where a folder's
// path may end short of the rest of the text.
bool startsPath(std::string_view text, std::size_t at) {
  return at == 0 || std::string_view(" \t\n=:;,\"'(<[{").find(text[at - 1]) != std::string_view::npos;
}
bool endsFolder(std::string_view text, std::size_t at) {
  return at == text.size() || std::string_view("/ \t\n=:;,\"')>]}").find(text[at]) != std::string_view::npos;
}

}  // namespace

std::string handedFolderName(int number) { return fs::DescriptorPath(number); }

std::string handOnFolders(std::string_view text, const std::vector<handedFolder>& folders, unsigned& used) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const handedFolder* best = nullptr;
    std::size_t best_index = 0;
    if (text[i] == '/' && startsPath(text, i)) {
      for (std::size_t f = 0; f < folders.size(); ++f) {
        const std::string& path = folders[f].path;
        if (path.empty() || text.compare(i, path.size(), path) != 0 || !endsFolder(text, i + path.size())) continue;
        if (best == nullptr || path.size() > best->path.size()) {
          best = &folders[f];
          best_index = f;
        }
      }
    }
    if (best == nullptr) {
      out += text[i++];
      continue;
    }
    out += handedFolderName(best->number);
    used |= 1U << best_index;
    i += best->path.size();
  }
  return out;
}

Error checkHandedEnvironment(const std::vector<std::string>& env) {
  static constexpr std::string_view kFolderNames[] = {"HOME", "TMPDIR", "TMP", "TEMP", "LD_LIBRARY_PATH",
                                                      "LD_PRELOAD"};
  for (const std::string& entry : env) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    const bool names_folders = std::find(std::begin(kFolderNames), std::end(kFolderNames), name) !=
                                   std::end(kFolderNames) ||
                               name.starts_with("XDG_") || name.starts_with("DOORSTOP_");
    if (!names_folders || name.size() == entry.size()) continue;
    // The loader splits its preload list at white space as well.
    const std::string_view separators = name == "LD_PRELOAD" ? ": \t" : ":";
    std::string_view value = std::string_view(entry).substr(name.size() + 1);
    while (!value.empty()) {
      const std::size_t end = std::min(value.find_first_of(separators), value.size());
      std::string_view element = value.substr(0, end);
      value.remove_prefix(std::min(end + 1, value.size()));
      if (!element.starts_with('/')) continue;
      bool handed = false;
      if (element.starts_with(kHandedFolderPrefix)) {
        const std::size_t at = kHandedFolderPrefix.size();
        std::string_view number = element.substr(at, element.find('/', at) - at);
        for (int n = kHandedRootFd; n <= kHandedTemporaryFd; ++n) handed = handed || number == std::to_string(n);
      }
      if (!handed) {
        return runtime::NewFailure(runtime::kUnsafeManagedPath, "hand_folder_name",
                                   Errorf("%w: %s names %q", ErrFolderNotHanded, name, element));
      }
    }
  }
  return {};
}

Error checkNothingThrough(const std::vector<std::string>& texts, std::string_view root) {
  if (root.empty()) return {};
  for (const std::string& text : texts) {
    bool through = false;
    for (std::size_t at = text.find(root); at != std::string::npos && !through; at = text.find(root, at + 1)) {
      through = endsFolder(text, at + root.size());
    }
    if (!through) continue;
    return runtime::NewFailure(runtime::kUnsafeManagedPath, "hand_folder_name",
                               Errorf("%w: %q names a path through %s", ErrFolderNotHanded, text, root));
  }
  return {};
}

// The game's account writes the temporary folder and may have put anything
// at the profile's name: the service's own folders beside it, another
// account's folder. The profile is given to the account only when this
// call made it (its identity right after mkdirat is the one opened, owned
// by the service, empty); a folder found there is used only as the
// account's own, and changed in nothing but its mode.
Result<heldProfile> prepareProfileFolder(const fs::Dir& temporary, const std::string& temporary_path,
                                         const launchAccount& account) {
  const std::string path = temporary_path + "/profile";
  const fs::RelPath name = fs::RelPath::MustParse("profile");
  auto refused = [&](std::string_view why) {
    return Fail(Errorf("%w: %s %s", ErrProfileIdentityUnsafe, path, why));
  };
  bool made = false;
  std::optional<fs::FileID> made_id;
  if (Error err = temporary.Mkdir(name, 0700); !err) {
    made = true;
    auto info = temporary.Lstat(name);
    if (!info) return Fail(Errorf("inspect instance profile %s: %w", path, info.error()));
    made_id = info->id;
  } else if (!Is(err, fs::ErrExists)) {
    return Fail(Errorf("create instance profile: %w", err));
  }
  auto profile = temporary.OpenDir(name);
  if (!profile) {
    if (Is(profile.error(), fs::ErrIsLink) || Is(profile.error(), fs::ErrNotDir)) {
      return refused("is not a folder");
    }
    return Fail(Errorf("open instance profile: %w", profile.error()));
  }
  const int fd = profile->fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("inspect instance profile", errno));
  const fs::FileID id{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  if (made) {
    auto entries = profile->ReadDir();
    if (!entries) return Fail(Errorf("inspect instance profile %s: %w", path, entries.error()));
    if (id != *made_id || st.st_uid != ::geteuid() || !entries->empty()) {
      return refused("was replaced after the service made it");
    }
    if (::fchown(fd, account.uid, account.gid) != 0) return Fail(SysError("own instance profile", errno));
  } else if (st.st_uid != account.uid) {
    return Fail(Errorf("%w: %s belongs to uid %d, not to the instance account %s", ErrProfileIdentityUnsafe, path,
                       static_cast<int>(st.st_uid), account.name));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return Fail(SysError("protect instance profile", errno));
  return heldProfile{std::move(*profile), path};
}

std::optional<int> readStartReport(int report_fd) {
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(report_fd, &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  ::close(report_fd);
  if (got == static_cast<ssize_t>(sizeof child_err)) return child_err;
  return std::nullopt;
}

Result<spawnedProcess> spawnInJob(const spawnRequest& request, instanceGroup& job) {
  if (request.program == nullptr || !request.program->valid()) {
    return Fail(Errorf("%w: the program to start is not held", ErrDirectoryIdentityUnsafe));
  }
  if (request.gameProgramFd >= 0 && request.extraFd < 0) {
    return Fail(Error::New("create game process: a handed-down program needs the helper's stop channel"));
  }
  if (request.workingDirectoryFd < 0) {
    return Fail(Errorf("%w: the working directory %q is not held", ErrDirectoryIdentityUnsafe, request.workingDirectory));
  }
  // Everything the child needs is built before fork: after it, the child may
  // not allocate.
  std::vector<char*> argv;
  for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Fail(SysError("open null device", errno));
  int gate[2];
  int report[2];
  // A socket, not a pipe: a child that failed early has closed its end, and
  // sending to it must not raise SIGPIPE in the service.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
    int err = errno;
    ::close(null_fd);
    return Fail(SysError("create start gate", err));
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(null_fd);
    ::close(gate[0]);
    ::close(gate[1]);
    return Fail(SysError("create start report", err));
  }
  pid_t pid = ::fork();
  if (pid == 0) runChild(request, argv.data(), envp.data(), null_fd, gate[0], report[1]);
  int fork_err = errno;
  ::close(null_fd);
  ::close(gate[0]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(gate[1]);
    ::close(report[0]);
    return Fail(classifyStartErrno(fork_err, SysError("create game process", fork_err)));
  }

  // Only this process reaps the child, so its PID cannot be reused before
  // the descriptor is open.
  auto opened = qb::platform::ProcessFD::Open(pid);
  auto reap = [&] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  // The child waits at the gate: put it into the job first.
  std::string marker;
  Error setup = opened ? job.Assign(pid) : opened.error();
  if (!setup) {
    auto m = startMarkerFor(pid);
    if (m) {
      marker = *m;
    } else {
      setup = m.error();
    }
  }
  if (setup) {
    ::kill(pid, SIGKILL);
    ::close(gate[1]);
    ::close(report[0]);
    reap();
    return Fail(setup);
  }
  char go = 1;
  ssize_t wrote;
  do {
    wrote = ::send(gate[1], &go, 1, MSG_NOSIGNAL);
  } while (wrote < 0 && errno == EINTR);
  ::close(gate[1]);
  if (std::optional<int> child_err = readStartReport(report[0])) {
    reap();
    if (*child_err < 0) return Fail(SysError("prepare game process", -*child_err));
    return Fail(classifyStartErrno(*child_err, SysError("create game process", *child_err)));
  }
  if (wrote != 1) {
    // The child was never let through and has ended by itself.
    reap();
    return Fail(Error::New("create game process: start gate failed"));
  }
  return spawnedProcess{pid, marker, std::move(*opened)};
}

}  // namespace qb::gamehost::hostplatform
