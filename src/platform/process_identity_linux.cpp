#include "platform/process_identity.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/process_fd.h"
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

// Field 22 of stat: the start time in clock ticks since boot. The command
// name in parentheses may itself hold spaces and parentheses.
Result<std::uint64_t> startTicks(pid_t pid) {
  std::string text = QB_TRY(readProc(pid, "stat"));
  const auto close = text.rfind(')');
  if (close == std::string::npos) return Fail(Error::New("malformed process status"));
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  // Fields 3 (state) to 21 come before the start time.
  for (int i = 3; i <= 21; ++i) {
    if (!(rest >> field)) return Fail(Error::New("malformed process status"));
  }
  std::uint64_t ticks = 0;
  if (!(rest >> field)) return Fail(Error::New("malformed process status"));
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (ec != std::errc{} || p != field.data() + field.size()) return Fail(Error::New("malformed process status"));
  return ticks;
}

// Proves that the process the pidfd names is still the one the reads saw.
Error stillRunning(const ProcessFD& fd) {
  if (fd.Exited()) return Errorf("process %d: %w", fd.pid(), ErrProcessGone);
  return {};
}

std::vector<unsigned> numbers(std::string_view text) {
  std::vector<unsigned> out;
  std::istringstream in{std::string(text)};
  unsigned v = 0;
  while (in >> v) out.push_back(v);
  return out;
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
  std::vector<unsigned> uids, gids, groups;
  std::uint64_t capEff = 0;
  bool haveCaps = false;
  std::istringstream lines(status);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key(line.data(), colon);
    const std::string_view value(line.data() + colon + 1, line.size() - colon - 1);
    if (key == "Uid") uids = numbers(value);
    if (key == "Gid") gids = numbers(value);
    if (key == "Groups") groups = numbers(value);
    if (key == "CapEff") {
      std::string hex(value);
      hex.erase(std::remove_if(hex.begin(), hex.end(), [](char c) { return c == ' ' || c == '\t'; }), hex.end());
      auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), capEff, 16);
      haveCaps = ec == std::errc{} && p == hex.data() + hex.size();
    }
  }
  if (uids.size() < 3 || gids.size() < 3 || !haveCaps) return Fail(Error::New("malformed process status"));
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
  std::vector<std::string> out;
  std::istringstream lines(maps);
  for (std::string line; std::getline(lines, line) && out.size() < max;) {
    // address perms offset dev inode pathname; the path starts at the first
    // "/" after the inode and runs to the end of the line.
    std::istringstream fields(line);
    std::string address, perms, offset, dev, inode;
    if (!(fields >> address >> perms >> offset >> dev >> inode) || inode == "0") continue;
    const auto at = fields.tellg();
    if (at < 0) continue;
    const auto slash = line.find('/', static_cast<std::size_t>(at));
    if (slash == std::string::npos) continue;
    std::string path = line.substr(slash);
    // A file replaced or removed after it was mapped.
    if (path.ends_with(" (deleted)")) continue;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace qb::platform
