// Resource groups on this platform: a cgroup per instance (through the
// platform layer's ResourceGroup), and the names, keys and /proc readings the
// adapter shares between its files.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/time/clock.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/platform/adapter_internal.h"
#include "platform/proc_text.h"
#include "platform/process_identity.h"
#include "platform/system_account.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::hostplatform {
namespace {

using qb::platform::SysError;

// Reads in pieces because files in /proc do not report a useful size. The limit is tested after
// each append, so a longer file comes back cut off at no more than 64 KiB plus one buffer, without
// an error.
Result<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open " + path, errno));
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(SysError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 64 * 1024) break;
  }
  ::close(fd);
  return out;
}

}  // namespace

namespace {

// Hex of the first bytes of SHA-256 over tag, NUL and id, two digits per byte, so bytes may be at
// most 32. The NUL marks where the tag ends: without it, "ab" with "c" would hash like "a" with
// "bc".
std::string taggedDigest(std::string_view tag, std::string_view instance_id, std::size_t bytes) {
  std::string tagged(tag);
  tagged.push_back('\0');
  tagged.append(instance_id);
  crypto::Sha256Digest digest = crypto::Sha256Sum(tagged);
  return encoding::HexEncode(encoding::ByteView(digest.data(), bytes));
}

}  // namespace

// Six digest bytes make 12 hex digits, so the name is always 16 characters, whatever the length of
// the id.
std::string instanceAccountName(std::string_view instance_id) {
  return "qbgh" + taggedDigest("quillbrook-game-user", instance_id, 6);
}

// An absent account is a success with an empty optional; any other lookup failure is returned as
// an error.
Result<std::optional<std::uint32_t>> InstanceAccountUID(std::string_view instance_id) {
  auto account = qb::platform::LookupSystemAccount(instanceAccountName(instance_id));
  if (!account && Is(account.error(), qb::platform::ErrAccountAbsent)) return std::optional<std::uint32_t>();
  if (!account) return Fail(account.error());
  return std::optional<std::uint32_t>(account->UID);
}

std::string InstanceAccountName(std::string_view instance_id) { return instanceAccountName(instance_id); }

// Uses its own tag, so the digest here is not an extension of the one in the account name.
std::string instanceGroupName(std::string_view instance_id) {
  return "quillbrook-game-" + taggedDigest("quillbrook-game-job", instance_id, 16);
}

std::string resourceGroupKey(std::string_view instance_id) { return "cgroup:" + instanceGroupName(instance_id); }

// The cap is in thousandths of a processor: with 4 processors, 4000 passes and 4001 is refused.
// Zero processors refuse every cap, even 0.
Error checkCPUCap(std::uint32_t cap_milli, std::uint32_t processors) {
  // Widened before multiplying, since a 32-bit product could overflow.
  std::uint64_t budget = static_cast<std::uint64_t>(processors) * 1000;
  if (budget == 0 || cap_milli > budget) return ErrCPUCapExceedsHost;
  return {};
}

std::string processKey(std::int64_t pid, std::string_view start_marker) {
  return "linux-process:" + std::to_string(pid) + ":" + std::string(start_marker);
}

// Rebuilds the key from the handle's own PID and start marker and compares it with the stored one.
// This checks only that the handle agrees with itself; it does not look at the running process.
Error validateProcessOwnership(const runtime::ProcessHandle& handle) {
  if (handle.InstanceID.empty() || handle.StartMarker.empty() || handle.PID <= 0 ||
      handle.OpaqueID != processKey(handle.PID, handle.StartMarker)) {
    return ErrProcessOwnership;
  }
  return {};
}

// Sorts the errno of a failed start into missing, forbidden or unusable executable, keeping the
// cause inside the failure. Any other errno returns the cause unclassified.
Error classifyStartErrno(int err, Error cause) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return runtime::NewFailure(runtime::kStartExecutableUnavailable, "create_game_process", cause);
    case EACCES:
    case EPERM:
      return runtime::NewFailure(runtime::kStartPermissionDenied, "create_game_process", cause);
    case ENOEXEC:
    case ELIBBAD:
    case EISDIR:
      return runtime::NewFailure(runtime::kStartExecutableInvalid, "create_game_process", cause);
    default:
      return cause;
  }
}

Result<procStat> readProcStat(pid_t pid) {
  auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return Fail(text.error());
  const qb::platform::ProcStat parsed = QB_TRY(qb::platform::ParseProcStat(*text));
  procStat st;
  st.state = parsed.State;
  st.ppid = parsed.PPID;
  st.pgrp = parsed.PGRP;
  st.session = parsed.Session;
  st.utime = parsed.UTime;
  st.stime = parsed.STime;
  st.cutime = parsed.CUTime;
  st.cstime = parsed.CSTime;
  st.starttime = parsed.StartTime;
  return st;
}

Result<std::string> startMarkerFor(pid_t pid) { return qb::platform::ProcessStartMarker(pid); }

Result<std::shared_ptr<instanceGroup>> instanceGroup::Open(const std::string& name, bool create) {
  qb::platform::ResourceGroup group = QB_TRY(qb::platform::ResourceGroup::Open(name, create));
  return std::shared_ptr<instanceGroup>(new instanceGroup(std::move(group)));
}

// Returns at most max live members; max 0 gives an empty list. The limit counts live processes
// only, as it is tested against the output and not the member list.
Result<std::vector<pid_t>> instanceGroup::ProcessIDs(std::size_t max) {
  std::vector<pid_t> members = QB_TRY(group_.Processes());
  std::vector<pid_t> out;
  for (pid_t pid : members) {
    if (out.size() == max) break;
    // A member that has exited but is not yet reaped runs nothing.
    auto st = readProcStat(pid);
    // A process can vanish between the listing and this read, so a failed read skips the member
    // instead of failing the call.
    if (!st || st->state == 'Z' || st->state == 'X' || st->state == 'x') continue;
    out.push_back(pid);
  }
  return out;
}

Result<std::uint32_t> instanceGroup::ActiveProcesses() {
  std::vector<pid_t> live = QB_TRY(ProcessIDs(SIZE_MAX));
  return static_cast<std::uint32_t>(live.size());
}

Error instanceGroup::Terminate(const Context& ctx) { return group_.Kill(ctx); }

// Wraps the busy error together with ErrJobStillRunning, so callers can test for the latter
// without knowing the platform layer's error.
Error instanceGroup::Remove() {
  Error err = group_.Remove();
  if (Is(err, qb::platform::ErrResourceGroupBusy)) return Errorf("%w: %w", err, ErrJobStillRunning);
  return err;
}

// Only waits, and ends no process itself. Emptiness is tested before the context, so a job that is
// already empty succeeds even under a cancelled context; otherwise cancellation returns its cause,
// also during the sleep.
Error waitJobEmpty(const Context& ctx, instanceGroup& job) {
  for (;;) {
    std::uint32_t active = QB_TRY(job.ActiveProcesses());
    if (active == 0) return {};
    if (ctx.Err()) return Cause(ctx);
    // Real time: the kernel empties the job; this only spaces out the polls.
    if (SystemClockInstance().Sleep(ctx, std::chrono::milliseconds(50))) return Cause(ctx);
  }
}

}  // namespace qb::gamehost::hostplatform
