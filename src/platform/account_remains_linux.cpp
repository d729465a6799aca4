#include <fcntl.h>
#include <linux/capability.h>
#include <linux/mount.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/fs/fs.h"
#include "platform/directory_chain.h"
#include "platform/holders_linux.h"
#include "platform/process_fd.h"
#include "platform/process_rights.h"
#include "platform/proc_text.h"
#include "platform/sys_error.h"
#include "platform/system_account.h"
#include "platform/tool_access.h"

namespace qb::platform {
namespace {

using detail::fdHolder;

// The most a kernel list this file reads may hold: some thousands of lines
// at the kernel's own limits on IPC objects and processes.
constexpr std::size_t kListingLimit = 64 << 20;

// How long a process of the account that is ending is waited for.
constexpr auto kEndingProcessWait = std::chrono::seconds(5);

// The whole of a kernel file at path (one of /proc's), read from its start.
Result<std::string> readKernelFile(int dirfd, const char* path) {
  fdHolder fd{::openat(dirfd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.fd < 0) return Fail(SysError(std::string("read ") + path, errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError(std::string("read ") + path, errno));
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > kListingLimit) return Fail(Errorf("%s is too long to read", path));
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

template <class T>
bool number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// --- processes -------------------------------------------------------------

// A process that runs as the account (any of its real, effective, saved and
// file system uids) could make anything afresh after the rest is walked:
// the account is freed only with none left. Read from /proc, where every
// process of the machine is listed (the service and the purge share the
// machine's process namespace).
Error clearProcesses(const Context& ctx, const SystemAccount& account, const RecordedFoldersWalk&) {
  fdHolder proc{::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (proc.fd < 0) return SysError("open /proc", errno);
  std::vector<std::string> running;
  QB_CHECK(ListNames(proc.fd, [&](std::string_view name) -> Error {
    if (ctx.Err()) return Cause(ctx);
    pid_t pid = 0;
    if (!number(name, pid)) return {};
    fdHolder process{::openat(proc.fd, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Ended meanwhile.
    if (process.fd < 0) return {};
    auto status = readKernelFile(process.fd, "status");
    if (!status) return {};
    const ProcStatus ids = ParseProcStatus(*status);
    if (std::find(ids.UIDs.begin(), ids.UIDs.end(), account.UID) == ids.UIDs.end()) return {};
    // A process that has ended and waits to be reaped holds nothing and
    // makes nothing.
    if (const std::size_t state = status->find("\nState:\t");
        state != std::string::npos && state + 8 < status->size() &&
        ((*status)[state + 8] == 'Z' || (*status)[state + 8] == 'X')) {
      return {};
    }
    running.emplace_back(name);
    return {};
  }));
  // One still ending (its group may be empty already while its exit is
  // not done) is waited for, a while.
  std::string pids;
  for (const std::string& pid : running) {
    auto process = ProcessFD::Open(std::stoi(pid));
    if (!process && Is(process.error(), ErrProcessGone)) continue;
    if (process) {
      auto [bounded, cancel] = WithTimeout(ctx, kEndingProcessWait);
      const Error waited = process->WaitExited(bounded);
      cancel();
      if (!waited) continue;
    }
    pids += (pids.empty() ? "" : ", ") + pid;
  }
  if (pids.empty()) return {};
  return Errorf("processes still run as it (pid %s)", pids);
}

// --- the folders the caller recorded ---------------------------------------

Error clearRecordedFolders(const Context& ctx, const SystemAccount&, const RecordedFoldersWalk& recorded) {
  if (!recorded) return Error::New("no walk of the folders recorded for it was given");
  return recorded(ctx);
}

// --- shared folders ---------------------------------------------------------

Error clearSharedFiles(const Context& ctx, const SystemAccount& account, const RecordedFoldersWalk&) {
  return RemoveAccountSharedFiles(ctx, account);
}

// --- SysV IPC ---------------------------------------------------------------

// One of the kernel's lists of SysV IPC objects (/proc/sysvipc/<file>: a
// header line naming the columns, then an object a line), the column of
// its ids, and the call that removes one.
struct sysvKind {
  const char* file;
  std::string_view idColumn;
  std::string_view noun;
  int (*remove)(int id);
};

const sysvKind kSharedMemory{"sysvipc/shm", "shmid", "shared memory segment",
                             [](int id) { return ::shmctl(id, IPC_RMID, nullptr); }};
const sysvKind kMessageQueues{"sysvipc/msg", "msqid", "message queue",
                              [](int id) { return ::msgctl(id, IPC_RMID, nullptr); }};
const sysvKind kSemaphores{"sysvipc/sem", "semid", "semaphore set",
                           [](int id) { return ::semctl(id, 0, IPC_RMID); }};

struct sysvObject {
  int id = 0;
  uid_t owner = 0, creator = 0;
};

// The objects of the list whose owner or creator is uid.
Result<std::vector<sysvObject>> sysvObjectsOf(const sysvKind& kind, uid_t uid) {
  fdHolder proc{::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (proc.fd < 0) return Fail(SysError("open /proc", errno));
  const std::string text = QB_TRY(readKernelFile(proc.fd, kind.file));
  const auto malformed = [&] { return Fail(Errorf("/proc/%s does not read as the kernel writes it", kind.file)); };
  std::size_t end = text.find('\n');
  if (end == std::string::npos) return malformed();
  const std::vector<std::string_view> header = fields(std::string_view(text).substr(0, end));
  auto column = [&](std::string_view name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const std::size_t id = column(kind.idColumn), owner = column("uid"), creator = column("cuid");
  if (id >= header.size() || owner >= header.size() || creator >= header.size()) return malformed();
  std::vector<sysvObject> out;
  for (std::size_t at = end + 1; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::vector<std::string_view> line = fields(std::string_view(text).substr(at, end - at));
    if (line.empty()) continue;
    sysvObject object;
    if (line.size() < header.size() || !number(line[id], object.id) || !number(line[owner], object.owner) ||
        !number(line[creator], object.creator)) {
      return malformed();
    }
    if (object.owner == uid || object.creator == uid) out.push_back(object);
  }
  return out;
}

// fn on a thread of its own that runs as uid alone: the kernel lets an
// IPC object's owner or creator remove it (others need CAP_SYS_ADMIN,
// which the service does not hold), and the thread can then remove no
// object of any other account. The C library's setresuid would change
// every thread of the process: the system call changes the caller's, and
// the thread ends with it.
Error asAccount(uid_t uid, const std::function<Error()>& fn) {
  Error out;
  std::thread worker([&] {
    if (::syscall(SYS_setresuid, uid, uid, uid) != 0) {
      out = SysError("take uid " + std::to_string(uid), errno);
      return;
    }
    out = fn();
  });
  worker.join();
  return out;
}

// Removes every object of the kind that the account owns or created, then
// reads the list again: a shared memory segment another process still has
// attached stays listed (and may still be attached by its id) until that
// process lets go, and keeps the account until then.
Error clearSysv(const Context& ctx, const sysvKind& kind, const SystemAccount& account) {
  if (ctx.Err()) return Cause(ctx);
  const std::vector<sysvObject> found = QB_TRY(sysvObjectsOf(kind, account.UID));
  if (found.empty()) return {};
  QB_CHECK(asAccount(account.UID, [&]() -> Error {
    std::vector<Error> errs;
    for (const sysvObject& object : found) {
      // Gone meanwhile: EINVAL or EIDRM.
      if (kind.remove(object.id) != 0 && errno != EINVAL && errno != EIDRM) {
        errs.push_back(SysError(Errorf("remove %s %d", kind.noun, static_cast<long long>(object.id)).Message(), errno));
      }
    }
    return Join(errs);
  }));
  const std::vector<sysvObject> left = QB_TRY(sysvObjectsOf(kind, account.UID));
  std::vector<Error> errs;
  for (const sysvObject& object : left) {
    errs.push_back(Errorf("%s %d (owner uid %d, creator uid %d) is still there after its removal: another process "
                          "has it attached, and it goes when that process lets go of it",
                          kind.noun, static_cast<long long>(object.id), static_cast<long long>(object.owner),
                          static_cast<long long>(object.creator)));
  }
  return Join(errs);
}

Error clearSharedMemory(const Context& ctx, const SystemAccount& account, const RecordedFoldersWalk&) {
  return clearSysv(ctx, kSharedMemory, account);
}
Error clearMessageQueues(const Context& ctx, const SystemAccount& account, const RecordedFoldersWalk&) {
  return clearSysv(ctx, kMessageQueues, account);
}
Error clearSemaphores(const Context& ctx, const SystemAccount& account, const RecordedFoldersWalk&) {
  return clearSysv(ctx, kSemaphores, account);
}

// --- POSIX message queues ---------------------------------------------------

// The kernel's magic number of the message queue file system (ipc/mqueue.c).
constexpr long kMqueueMagic = 0x19800202;

// The POSIX message queues of this process's IPC namespace as a folder:
// where systemd mounts them, /dev/mqueue; on a machine without that mount
// (a container), a mount of their file system made for the walk and
// attached nowhere, which goes when its descriptor is closed. A queue
// exists whether or not it is mounted anywhere, so neither is no error
// but a failure: the queues cannot be told.
Result<fs::Dir> openMessageQueueFolder() {
  if (auto mounted = fs::Dir::Open("/dev/mqueue")) {
    struct statfs st {};
    if (::fstatfs(mounted->fd(), &st) == 0 && st.f_type == kMqueueMagic) return mounted;
  }
  // A mount needs CAP_SYS_ADMIN, and a process whose system calls are
  // filtered (the service's unit leaves out the mount calls, and a call left
  // out ends the process) must not try one.
  fdHolder proc{::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (proc.fd < 0) return Fail(SysError("open /proc", errno));
  const std::string status = QB_TRY(readKernelFile(proc.fd, "self/status"));
  const auto rights = ProcessCapabilities::Parse(status);
  if (status.find("\nSeccomp:\t0\n") == std::string::npos || !rights || !rights->Has(CAP_SYS_ADMIN)) {
    return Fail(Error::New("no message queue file system is mounted at /dev/mqueue, and this process may not mount "
                           "one to list them: mount it there (mount -t mqueue mqueue /dev/mqueue)"));
  }
  fdHolder context{static_cast<int>(::syscall(SYS_fsopen, "mqueue", FSOPEN_CLOEXEC))};
  if (context.fd < 0) return Fail(SysError("no /dev/mqueue, and open a message queue file system", errno));
  if (::syscall(SYS_fsconfig, context.fd, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
    return Fail(SysError("no /dev/mqueue, and make a message queue file system", errno));
  }
  fdHolder mount{static_cast<int>(::syscall(SYS_fsmount, context.fd, FSMOUNT_CLOEXEC,
                                            MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC))};
  if (mount.fd < 0) return Fail(SysError("no /dev/mqueue, and mount a message queue file system", errno));
  // The mount's own descriptor lists nothing; its root opened for reading
  // does, and keeps the mount while it is held.
  const int root = ::openat(mount.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Fail(SysError("open the message queue file system", errno));
  return fs::Dir::FromFd(root, "the POSIX message queues");
}

Error clearPosixQueues(const Context& ctx, const SystemAccount& account, const RecordedFoldersWalk&) {
  fs::Dir queues = QB_TRY(openMessageQueueFolder());
  return RemoveAccountsFromTreeAt(ctx, queues, {account.UID}, {account.GID});
}

}  // namespace

const std::array<AccountRemainKind, 7> kAccountRemainKinds = {{
    {"processes", clearProcesses},
    {"files and access list entries in the folders recorded for it", clearRecordedFolders},
    {"files in the shared folders (/dev/shm, /run/lock)", clearSharedFiles},
    {"SysV shared memory segments", clearSharedMemory},
    {"SysV message queues", clearMessageQueues},
    {"SysV semaphore sets", clearSemaphores},
    {"POSIX message queues", clearPosixQueues},
}};

Error ClearAccountRemains(const Context& ctx, const SystemAccount& account, const RecordedFoldersWalk& recorded) {
  if (account.UID == 0) return Error::New("root's remains are never cleared");
  std::vector<Error> errs;
  for (const AccountRemainKind& kind : kAccountRemainKinds) {
    if (Error err = kind.clear(ctx, account, recorded)) errs.push_back(Errorf("%s: %w", kind.what, err));
  }
  return Join(errs);
}

}  // namespace qb::platform
