#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>

#include "platform/peer_process.h"
#include "platform/proc_text.h"
#include "platform/sys_error.h"

namespace qb::platform {
namespace {


Result<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("read %s: %s", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Field 22 of /proc/<pid>/stat.
Result<std::uint64_t> readStartTime(pid_t pid) {
  std::string stat = QB_TRY(readSmallFile("/proc/" + std::to_string(pid) + "/stat"));
  auto parsed = ParseProcStat(stat);
  if (!parsed) return Fail(Errorf("process %d: unreadable start time", pid));
  return parsed->StartTime;
}

// The effective uid: the second number of the "Uid:" line of status.
Result<unsigned> readEffectiveUID(pid_t pid) {
  std::string status = QB_TRY(readSmallFile("/proc/" + std::to_string(pid) + "/status"));
  const ProcStatus parsed = ParseProcStatus(status);
  if (parsed.UIDs.size() < 2) return Fail(Errorf("process %d: unreadable uid", pid));
  return parsed.UIDs[1];
}

// The pid a pidfd names ("Pid:" of its fdinfo); -1 once the process was reaped.
Result<pid_t> pidOfPidfd(int pidfd) {
  std::string info = QB_TRY(readSmallFile("/proc/self/fdinfo/" + std::to_string(pidfd)));
  if (auto pid = ParseFdinfoPid(info)) return *pid;
  return Fail(Errorf("pidfd %d: no pid in fdinfo", pidfd));
}

// The pidfd's process as the kernel's pidfd information gives it (Linux
// 6.13): its pid and effective uid in one call, where the /proc route reads
// and parses two files. nullopt when the kernel has no such call.
struct pidfdIdentity {
  pid_t pid;
  unsigned effectiveUID;
};

// The kernel's first version of the structure (64 bytes); later kernels
// extend it and still answer a caller of this size.
struct pidfdInfo {
  std::uint64_t mask;
  std::uint64_t cgroupid;
  std::uint32_t pid, tgid, ppid, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
  std::uint32_t spare0;
};
constexpr std::uint64_t kPidfdInfoPID = 1u << 0;
constexpr std::uint64_t kPidfdInfoCreds = 1u << 1;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, pidfdInfo);

std::optional<Result<pidfdIdentity>> identifyByPidfd(int pidfd) {
  static_assert(sizeof(pidfdInfo) == 64);
  pidfdInfo info{};
  info.mask = kPidfdInfoPID | kPidfdInfoCreds;
  int r;
  do {
    r = ::ioctl(pidfd, kPidfdGetInfo, &info);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    if (errno == ENOTTY || errno == EINVAL || errno == EOPNOTSUPP) return std::nullopt;
    if (errno == ESRCH) return Result<pidfdIdentity>(Fail(ErrPeerProcessGone));
    return Result<pidfdIdentity>(Fail(SysError("identify process", errno)));
  }
  if ((info.mask & (kPidfdInfoPID | kPidfdInfoCreds)) != (kPidfdInfoPID | kPidfdInfoCreds)) return std::nullopt;
  return Result<pidfdIdentity>(pidfdIdentity{.pid = static_cast<pid_t>(info.pid), .effectiveUID = info.euid});
}

bool exited(int pidfd) {
  pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
  int r;
  do {
    r = ::poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  // A failed poll says nothing good about the process: take it as ended.
  return r != 0;
}

}  // namespace

Result<std::unique_ptr<PeerProcess>> PeerProcess::Open(pid_t pid) {
  if (pid <= 0) return Fail(Errorf("open process %d: invalid pid", pid));
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return Fail(SysError("open process", errno));
  return Adopt(fd);
}

Result<std::unique_ptr<PeerProcess>> PeerProcess::Adopt(int pidfd) {
  auto fail = [pidfd](Error err) {
    ::close(pidfd);
    return Fail(std::move(err));
  };
  pid_t pid = 0;
  unsigned uid = 0;
  if (auto identity = identifyByPidfd(pidfd)) {
    if (!*identity) return fail(identity->error());
    pid = (*identity)->pid;
    uid = (*identity)->effectiveUID;
    if (pid <= 0) return fail(ErrPeerProcessGone);
  } else {
    auto fromProc = pidOfPidfd(pidfd);
    if (!fromProc) return fail(fromProc.error());
    if (*fromProc <= 0) return fail(ErrPeerProcessGone);
    pid = *fromProc;
    auto effective = readEffectiveUID(pid);
    if (!effective) return fail(effective.error());
    uid = *effective;
  }
  auto start = readStartTime(pid);
  if (!start) return fail(start.error());
  // What /proc showed belongs to the pidfd's process only if that process was
  // still running after the reads: a pid is reused only once it was reaped.
  if (exited(pidfd)) return fail(ErrPeerProcessGone);
  return std::unique_ptr<PeerProcess>(new PeerProcess(pidfd, pid, *start, uid));
}

PeerProcess::~PeerProcess() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

std::string PeerProcess::Identity() const {
  return std::to_string(static_cast<std::uint32_t>(pid_)) + ":" + std::to_string(startTime_);
}

bool PeerProcess::Alive() const {
  sync::MutexLock lock(mu_);
  return pidfd_ >= 0 && !exited(pidfd_);
}

Error PeerProcess::Close() {
  sync::MutexLock lock(mu_);
  if (pidfd_ < 0) return {};
  int fd = std::exchange(pidfd_, -1);
  // The descriptor is released whatever close reports, so it is never closed twice.
  if (::close(fd) != 0 && errno != EINTR) return SysError("close process", errno);
  return {};
}

Result<std::unique_ptr<PeerProcess>> PeerProcess::Duplicate() const {
  sync::MutexLock lock(mu_);
  if (pidfd_ < 0) return Fail(ErrPeerProcessClosed);
  int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("duplicate process handle", errno));
  return std::unique_ptr<PeerProcess>(new PeerProcess(fd, pid_, startTime_, uid_));
}

}  // namespace qb::platform
