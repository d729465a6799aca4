#include "platform/process_identity.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/proc_text.h"
#include "platform/process_fd.h"
#include "platform/process_rights.h"
#include "platform/sid.h"
#include "platform/sys_error.h"

namespace qb::platform {
namespace {

std::string procPath(pid_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

// The whole of a /proc file; ErrProcessGone when the process has no entry.
Result<std::string> readProc(pid_t pid, std::string_view name) {
  const std::string path = procPath(pid, name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    if (err == ENOENT || err == ESRCH) return Fail(Errorf("read %s: %w", path.c_str(), ErrProcessGone));
    return Fail(SysError("read", path, err));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(SysError("read", path, errno));
  return text.str();
}

Result<std::int64_t> bootSeconds() {
  static const Result<std::int64_t> cached = []() -> Result<std::int64_t> {
    std::ifstream in("/proc/stat");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("btime ")) return std::strtoll(line.c_str() + 6, nullptr, 10);
    }
    return Fail(Error::New("boot time is unavailable"));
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

// Field 22 of stat: the start time in clock ticks since boot.
Result<std::uint64_t> startTicks(pid_t pid) {
  const std::string text = QB_TRY(readProc(pid, "stat"));
  return QB_TRY(ParseProcStat(text)).StartTime;
}

// Proves that the process the pidfd names is still the one the reads saw.
Error stillRunning(const ProcessFD& fd) {
  if (fd.Exited()) return Errorf("process %d: %w", fd.pid(), ErrProcessGone);
  return {};
}

}  // namespace

std::string SIDForGID(unsigned gid) {
  if (gid == 0) return std::string(kAdministratorsGroupSID);
  return "S-1-22-2-" + std::to_string(gid);
}

Result<std::string> ProcessStartMarker(pid_t pid) {
  ProcessFD fd = QB_TRY(ProcessFD::Open(pid));
  const std::uint64_t ticks = QB_TRY(startTicks(pid));
  QB_CHECK(stillRunning(fd));
  const std::int64_t boot = QB_TRY(bootSeconds());
  const long hz = clockTicks();
  const std::int64_t nanos = boot * 1'000'000'000LL + static_cast<std::int64_t>(ticks / hz) * 1'000'000'000LL +
                             static_cast<std::int64_t>(ticks % hz) * (1'000'000'000LL / hz);
  return std::to_string(nanos);
}

Result<ProcessCredentials> ReadProcessCredentials(pid_t pid) {
  ProcessFD fd = QB_TRY(ProcessFD::Open(pid));
  std::string status = QB_TRY(readProc(pid, "status"));
  QB_CHECK(stillRunning(fd));
  const ProcStatus parsed = ParseProcStatus(status);
  const std::vector<unsigned>& uids = parsed.UIDs;
  const std::vector<unsigned>& gids = parsed.GIDs;
  const std::vector<unsigned>& groups = parsed.Groups;
  auto caps = ProcessCapabilities::Parse(status);
  if (uids.size() < 3 || gids.size() < 3 || !caps) return Fail(Error::New("malformed process status"));
  const std::uint64_t capEff = caps->Effective;
  ProcessCredentials creds;
  creds.UserSID = SIDForUID(uids[1]);
  creds.Elevated = capEff != 0 || uids[0] == 0 || uids[1] == 0 || uids[2] == 0;
  for (const auto& list : {std::vector<unsigned>(gids.begin(), gids.begin() + 3), groups}) {
    for (unsigned gid : list) {
      std::string sid = SIDForGID(gid);
      if (std::find(creds.Groups.begin(), creds.Groups.end(), sid) == creds.Groups.end()) {
        creds.Groups.push_back(std::move(sid));
      }
    }
  }
  return creds;
}

Result<std::vector<std::string>> ProcessMappedFiles(pid_t pid, std::size_t max) {
  ProcessFD fd = QB_TRY(ProcessFD::Open(pid));
  std::string maps = QB_TRY(readProc(pid, "maps"));
  QB_CHECK(stillRunning(fd));
  return ParseMappedFiles(maps, max);
}

}  // namespace qb::platform
