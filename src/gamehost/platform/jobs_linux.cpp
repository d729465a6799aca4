// Resource groups on this platform: the sessions of an instance's games,
// found again through /proc.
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
#include "gamehost/platform/adapter_internal.h"
#include "gamehost/runtime/failure.h"

namespace qb::gamehost::platform {
namespace {

Error sysError(std::string_view what, int err) { return Errorf("%s: %s", what, std::strerror(err)); }

// Reads in 1 KiB steps to the end of the file, retrying reads that a signal interrupted. Once more
// than 64 KiB is held it stops without an error, so a longer file comes back cut.
Result<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open " + path, errno));
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may itself change errno.
      int err = errno;
      ::close(fd);
      return Fail(sysError("read " + path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > 64 * 1024) break;
  }
  ::close(fd);
  return out;
}

// Seconds since the epoch at which the machine booted ("btime" of /proc/stat).
Result<std::int64_t> bootTime() {
  // The static runs the read once, even with concurrent first callers, and keeps its result, an
  // error included. Start markers made by this process therefore share one boot second.
  static const Result<std::int64_t> cached = []() -> Result<std::int64_t> {
    auto text = readSmallFile("/proc/stat");
    if (!text) return Fail(text.error());
    // The leading newline ties the match to the start of a line; the 7 added below skips it, the
    // word and the space.
    size_t at = text->find("\nbtime ");
    if (at == std::string::npos) return Fail(Error::New("boot time is unavailable"));
    return std::strtoll(text->c_str() + at + 7, nullptr, 10);
  }();
  return cached;
}

long clockTicks() {
  static const long ticks = [] {
    long t = ::sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  return ticks;
}

// The numeric entries of /proc.
Result<std::vector<pid_t>> allProcesses() {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return Fail(sysError("open /proc", errno));
  std::vector<pid_t> out;
  while (struct dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    // The whole name must be a positive number: "42" is taken, "self" and "12a" are not.
    if (end != e->d_name && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(dir);
  return out;
}

// Zombies keep a /proc entry but run nothing, so a job can count as empty before its leader has
// been waited for.
bool live(const procStat& st) { return st.state != 'Z' && st.state != 'X' && st.state != 'x'; }

}  // namespace

// The zero byte separates the fixed tag, 19 characters long, from the ID. Half of the digest, 16
// bytes, gives 32 hex digits, so the name has the same length for any ID.
std::string windowsObjectName(std::string_view instance_id) {
  std::string tagged("quillbrook-game-job", 19);
  tagged.push_back('\0');
  tagged.append(instance_id);
  crypto::Sha256Digest digest = crypto::Sha256Sum(tagged);
  return "Global\\QuillBrookGameHost-" + encoding::HexEncode(encoding::ByteView(digest.data(), 16));
}

std::string resourceGroupKey(std::string_view instance_id) { return "windows-job:" + windowsObjectName(instance_id); }

// Maps weights 1 to 100 onto 1 to 9 by integer division: 50 gives 1 + 392 / 99 = 4. Zero is
// handled first because the unsigned subtraction would wrap.
std::uint32_t cpuRateWeight(std::uint32_t cpu_weight) {
  if (cpu_weight == 0) return 1;
  return 1 + (cpu_weight - 1) * 8 / 99;
}

// Expresses the cap in ten-thousandths of the whole host, at 1000 units per processor. Rounding up
// keeps a tiny cap from becoming 0: 1 of 3000 gives (10000 + 2999) / 3000 = 4. The zero check also
// guards the division.
Result<std::uint32_t> cpuHardCapRate(std::uint32_t cap_milli, std::uint32_t processors) {
  std::uint64_t budget = static_cast<std::uint64_t>(processors) * 1000;
  if (budget == 0 || cap_milli > budget) return Fail(ErrCPUCapExceedsHost);
  std::uint64_t scaled = static_cast<std::uint64_t>(cap_milli) * 10000;
  return static_cast<std::uint32_t>((scaled + budget - 1) / budget);
}

std::string processKey(std::int64_t pid, std::string_view start_marker) {
  return "windows-process:" + std::to_string(pid) + ":" + std::string(start_marker);
}

// The key is rebuilt from PID and marker and compared whole, so a handle that mixes the parts of
// two processes is refused.
Error validateWindowsProcessOwnership(const runtime::ProcessHandle& handle) {
  if (handle.InstanceID.empty() || handle.StartMarker.empty() || handle.PID <= 0 ||
      handle.OpaqueID != processKey(handle.PID, handle.StartMarker)) {
    return ErrProcessOwnership;
  }
  return {};
}

// Errors that point at the executable or at permissions get a failure code around the cause;
// others, such as ENOMEM, come back unchanged.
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
  // The command name in parentheses may itself hold spaces and parentheses.
  size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return Fail(Error::New("malformed process status"));
  // Skips the parenthesis and the space to land on the state letter, which the check above has
  // shown to exist.
  const char* p = text->c_str() + close + 2;
  procStat st;
  st.state = *p;
  std::vector<std::uint64_t> fields;  // from field 4 (ppid) on
  const char* cur = p + 1;
  while (*cur != '\0' && fields.size() < 19) {
    while (*cur == ' ') ++cur;
    char* end = nullptr;
    long long v = std::strtoll(cur, &end, 10);
    if (end == cur) break;
    fields.push_back(static_cast<std::uint64_t>(v));
    cur = end;
  }
  if (fields.size() < 19) return Fail(Error::New("malformed process status"));
  // Index i holds field i + 4: utime, field 14, is at 10, and starttime, field 22, is at 18, the
  // last one needed.
  st.ppid = static_cast<pid_t>(fields[0]);
  st.pgrp = static_cast<pid_t>(fields[1]);
  st.session = static_cast<pid_t>(fields[2]);
  st.utime = fields[10];
  st.stime = fields[11];
  st.cutime = fields[12];
  st.cstime = fields[13];
  st.starttime = fields[18];
  return st;
}

Result<std::string> startMarkerFor(pid_t pid) {
  procStat st = QB_TRY(readProcStat(pid));
  std::int64_t boot = QB_TRY(bootTime());
  long ticks = clockTicks();
  // Whole seconds and leftover ticks are converted apart, so the full tick count is not multiplied
  // by a billion. At 100 ticks per second, 12345 gives 123 s plus 45 * 10,000,000 ns.
  std::int64_t nanos = boot * 1'000'000'000LL + static_cast<std::int64_t>(st.starttime / ticks) * 1'000'000'000LL +
                       static_cast<std::int64_t>(st.starttime % ticks) * (1'000'000'000LL / ticks);
  return std::to_string(nanos);
}

jobObject::~jobObject() {
  bool kill;
  {
    // Terminate locks mu_ itself, so the flag is copied and the lock dropped before the call.
    std::lock_guard lock(mu_);
    kill = killOnClose_;
  }
  if (kill) (void)Terminate();
}

void jobObject::SetLimits(std::uint64_t memory_bytes, std::uint32_t cpu_flags, std::uint32_t cpu_value) {
  std::lock_guard lock(mu_);
  memoryBytes_ = memory_bytes;
  cpuFlags_ = cpu_flags;
  cpuValue_ = cpu_value;
}

void jobObject::SetKillOnClose(bool kill) {
  std::lock_guard lock(mu_);
  killOnClose_ = kill;
}

void jobObject::Assign(pid_t leader, std::uint64_t leader_start_time) {
  std::lock_guard lock(mu_);
  // The key is the leader's PID, which setsid also makes the session ID. Assigning a PID again
  // replaces its entry and clears the reaped mark.
  sessions_[leader] = session{leader_start_time, false};
}

// To be called once the leader has been waited for: from then on its number may belong to another
// process. An unknown PID is ignored.
void jobObject::LeaderReaped(pid_t leader) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(leader);
  if (it != sessions_.end()) it->second.leaderReaped = true;
}

// The caller holds mu_. One pass over /proc collects the live members, then finished sessions are
// dropped, so even a plain count can change sessions_.
Result<std::vector<std::pair<pid_t, procStat>>> jobObject::membersLocked() {
  std::vector<std::pair<pid_t, procStat>> members;
  if (sessions_.empty()) return members;
  std::vector<pid_t> pids = QB_TRY(allProcesses());
  std::set<pid_t> occupied;  // sessions with a live member
  std::set<pid_t> foreign;   // reaped leaders whose number a new process holds
  for (pid_t pid : pids) {
    auto st = readProcStat(pid);
    if (!st) continue;  // gone meanwhile
    auto it = sessions_.find(st->session);
    bool member = false;
    if (it != sessions_.end()) {
      if (pid == st->session && it->second.leaderReaped) {
        // The reaped leader cannot be this process, so its number has been reused and the old
        // session is gone.
        foreign.insert(st->session);
        continue;
      }
      member = true;
    } else if (auto lead = sessions_.find(pid);
               lead != sessions_.end() && !lead->second.leaderReaped && lead->second.leaderStartTime == st->starttime) {
      // A leader between fork and setsid still sits in the service's session.
      member = true;
    }
    if (member && live(*st)) {
      // A leader before setsid still reports the service's session, so it is recorded under its
      // own PID, the key it was assigned with.
      occupied.insert(it != sessions_.end() ? st->session : pid);
      members.emplace_back(pid, *st);
    }
  }
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Without the reaped mark an entry stays, even if no live member was found.
    bool stale = it->second.leaderReaped && (foreign.contains(it->first) || !occupied.contains(it->first));
    if (foreign.contains(it->first)) {
      // Members of the new session may have been collected before its leader came up in the scan.
      std::erase_if(members, [&](const auto& m) { return m.second.session == it->first; });
    }
    it = stale ? sessions_.erase(it) : std::next(it);
  }
  return members;
}

Result<std::uint32_t> jobObject::ActiveProcesses() {
  std::lock_guard lock(mu_);
  auto members = QB_TRY(membersLocked());
  return static_cast<std::uint32_t>(members.size());
}

Result<std::vector<pid_t>> jobObject::ProcessIDs(std::size_t max) {
  std::lock_guard lock(mu_);
  auto members = QB_TRY(membersLocked());
  std::vector<pid_t> out;
  for (const auto& m : members) {
    if (out.size() == max) break;
    out.push_back(m.first);
  }
  return out;
}

// Signals each member of one snapshot, carries on after a failure and returns the first error.
// ESRCH is no error, as the process has already gone. It does not wait for the processes to end.
Error jobObject::Terminate() {
  std::lock_guard lock(mu_);
  auto members = QB_TRY(membersLocked());
  Error first;
  for (const auto& m : members) {
    if (::kill(m.first, SIGKILL) != 0 && errno != ESRCH && !first) first = sysError("terminate job process", errno);
  }
  return first;
}

Result<std::uint64_t> jobObject::CPUTicks() {
  std::lock_guard lock(mu_);
  auto members = QB_TRY(membersLocked());
  std::uint64_t ticks = 0;
  for (const auto& [pid, st] : members) {
    ticks += st.utime + st.stime;
    // Only a leader adds the times of children it has waited for: 12 of its own and 6 of theirs
    // give 18.
    if (sessions_.contains(pid)) ticks += st.cutime + st.cstime;
  }
  return ticks;
}

// The map holds weak pointers and so does not keep a job alive. Lookup and creation share one
// lock, so concurrent callers with the same name get the same object.
std::shared_ptr<jobObject> jobDirectory::Open(const std::string& name) {
  std::lock_guard lock(mu_);
  std::erase_if(jobs_, [](const auto& entry) { return entry.second.expired(); });
  if (auto job = jobs_[name].lock()) return job;
  auto job = std::make_shared<jobObject>(name);
  jobs_[name] = job;
  return job;
}

// Emptiness is checked before the context, so an empty job succeeds even if ctx has already ended.
// A failure to list the processes ends the wait with that error.
Error waitWindowsJobEmpty(const Context& ctx, jobObject& job) {
  for (;;) {
    std::uint32_t active = QB_TRY(job.ActiveProcesses());
    if (active == 0) return {};
    if (ctx.Err()) return Cause(ctx);
    if (SystemClockInstance().Sleep(ctx, std::chrono::milliseconds(50))) return Cause(ctx);
  }
}

}  // namespace qb::gamehost::platform
