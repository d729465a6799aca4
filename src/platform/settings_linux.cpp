/*
 * Reads settings from environment variables and answers questions about the running process, such
 * as what started it and where its executable is. serviceSetting refuses a variable set to
 * nothing, while envOr, used for host detection and the test overrides, takes empty for unset.
 * Nothing is cached, so a call sees the environment as it is at that moment. CheckServiceSettings
 * runs the parsers of the service's own settings and joins their errors, so one call can report
 * several bad values.
 */
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

#include "platform/settings.h"

namespace qb::platform {
namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return v;
}

// One of the service's own settings: nullopt when unset. Set to nothing it
// is refused, not taken for unset: a wrapper's variable that expanded to
// nothing would otherwise point a console run at the system's data root.
Result<std::optional<std::string>> serviceSetting(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::optional<std::string>();
  if (*v == '\0') {
    return Fail(Errorf("%s is set but empty: unset it for its default, or give it a value", name));
  }
  return std::optional<std::string>(v);
}

Result<std::string> folderSetting(const char* name, const char* fallback) {
  const std::string value = QB_TRY(serviceSetting(name)).value_or(fallback);
  // front() needs a non-empty string: serviceSetting refuses an empty value, and both callers pass
  // a non-empty fallback.
  if (value.front() != '/') {
    return Fail(Errorf("%s must be an absolute path, not %q", name, value));
  }
  // Normalised as text only, without resolving links: "/srv//qb/../data/" becomes "/srv/data". The
  // root is tested afterwards, so "/srv/.." is refused too.
  std::string clean = std::filesystem::path(value).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean == "/") {
    return Fail(Errorf("%s must name a folder below the file-system root, not %q", name, value));
  }
  return clean;
}

}  // namespace

Result<std::string> MachineDataDir() { return folderSetting("QUILLBROOK_PROGRAMDATA", "/var/lib"); }

Result<std::string> LocalSocketDir() { return folderSetting("QUILLBROOK_PIPE_DIR", "/run/quillbrook"); }

ServiceHostKind DetectServiceHost() {
  // Tested first, so "console" wins even when systemd's variables were inherited. Another value is
  // ignored here; ServiceHostFromEnvironment refuses it before it calls this.
  if (envOr("QUILLBROOK_SERVICE_HOST", "") == "console") return ServiceHostKind::kConsole;
  if (!envOr("NOTIFY_SOCKET", "").empty() || !envOr("INVOCATION_ID", "").empty()) {
    return ServiceHostKind::kSystemd;
  }
  return ServiceHostKind::kNone;
}

bool StandardErrorIsJournal() {
  const std::string stream = envOr("JOURNAL_STREAM", "");
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char rest = 0;
  // The %c catches trailing text: "8:1234" converts two items and goes on, while "8:1234x"
  // converts three and is refused, as is an empty value.
  if (std::sscanf(stream.c_str(), "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  // Child processes inherit JOURNAL_STREAM, so its presence proves nothing. Device and inode must
  // match what descriptor 2 is now, which they no longer do once standard error is redirected to a
  // file.
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

Result<ServiceHostKind> ServiceHostFromEnvironment() {
  const std::string host = QB_TRY(serviceSetting("QUILLBROOK_SERVICE_HOST")).value_or("");
  if (!host.empty() && host != "console") {
    return Fail(Errorf("QUILLBROOK_SERVICE_HOST must be \"console\" or unset, not %q", host));
  }
  return DetectServiceHost();
}

// Success has three forms: an empty outer optional when the variable is unset, an override without
// a user for "none", and an override holding the uid for a number. Callers must keep the first two
// apart.
Result<std::optional<ForegroundOverride>> ForegroundUserOverride() {
  const std::optional<std::string> set = QB_TRY(serviceSetting("QUILLBROOK_FOREGROUND_UID"));
  if (!set) return std::optional<ForegroundOverride>();
  const std::string& v = *set;
  if (v == "none") return std::optional<ForegroundOverride>(ForegroundOverride{std::nullopt});
  auto invalid = [&] {
    return Fail(Errorf("QUILLBROOK_FOREGROUND_UID must be a user ID or \"none\", not %q", v));
  };
  unsigned long uid = 0;
  // The limit is tested after each digit, not once at the end, so a long run of digits is refused
  // early: "4294967294" is the highest accepted, "4294967295" is refused at its last digit.
  for (char c : v) {
    if (c < '0' || c > '9') return invalid();
    uid = uid * 10 + static_cast<unsigned>(c - '0');
    // (uid_t)-1 means "no user" to the kernel.
    if (uid > 0xfffffffeUL) return invalid();
  }
  if (uid == 0) {
    return Fail(Error::New(
        "QUILLBROOK_FOREGROUND_UID is 0: root is the system account, which the service never serves as the desktop "
        "user, so nobody would be served; name the desktop user's ID, or \"none\""));
  }
  return std::optional<ForegroundOverride>(ForegroundOverride{static_cast<unsigned>(uid)});
}

Result<std::size_t> ArchiveThreads() {
  const std::optional<std::string> set = QB_TRY(serviceSetting("QUILLBROOK_ARCHIVE_THREADS"));
  if (!set) {
    std::size_t processors = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the processors this process may run on, which can be fewer than the
    // machine has. The call fails when the kernel's mask does not fit cpu_set_t, hence the
    // fallback below.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) processors = static_cast<std::size_t>(CPU_COUNT(&set));
    if (processors == 0) processors = std::thread::hardware_concurrency();
    // One processor is left free: 8 give 7 threads, 1 gives 1. hardware_concurrency may return 0,
    // which also ends as 1.
    return processors > 1 ? processors - 1 : 1;
  }
  const std::string& v = *set;
  std::size_t n = 0;
  for (char c : v) {
    // Stopping once n has passed 256 keeps it from overflowing; the 0 then fails the range check
    // below. "300" leaves the loop as 300 and fails there as well.
    if (c < '0' || c > '9' || n > 256) {
      n = 0;
      break;
    }
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n < 1 || n > 256) return Fail(Errorf("QUILLBROOK_ARCHIVE_THREADS must be a number from 1 to 256, not %q", v));
  return n;
}

// TLS libraries that honour this variable append session keys to the file it names. The
// environment is shared by the whole process, so call this before other threads read it and before
// TLS is set up.
void DropSecretLoggingSettings() { ::unsetenv("SSLKEYLOGFILE"); }

Error CheckServiceSettings() {
  // A parsed value is discarded and becomes an empty Error; only failures carry content into Join.
  auto errorOf = [](const auto& result) { return result ? Error() : result.error(); };
  return Join(errorOf(ServiceHostFromEnvironment()), errorOf(MachineDataDir()), errorOf(LocalSocketDir()),
              errorOf(ForegroundUserOverride()), errorOf(ArchiveThreads()));
}

std::optional<TestServiceAPI> TestServiceAPIOverride() {
  std::string origin = envOr("QUILLBROOK_TEST_API_ORIGIN", "");
  // The origin switches the override on: without it, a root CA or control URL that is set has no
  // effect.
  if (origin.empty()) return std::nullopt;
  return TestServiceAPI{.origin = std::move(origin),
                        .rootCAFile = envOr("QUILLBROOK_TEST_API_ROOT_CA", ""),
                        .controlURL = envOr("QUILLBROOK_TEST_CONTROL_URL", "")};
}

std::optional<std::string> TestGameHostTrustConfigOverride() {
  std::string config = envOr("QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG", "");
  if (config.empty()) return std::nullopt;
  return config;
}

std::optional<std::string> TestSnapshotRootKeyOverride() {
  std::string key = envOr("QUILLBROOK_TEST_SNAPSHOT_ROOT_KEY", "");
  if (key.empty()) return std::nullopt;
  return key;
}

std::optional<std::vector<std::string>> TestNameServersOverride() {
  const std::string list = envOr("QUILLBROOK_TEST_NAME_SERVERS", "");
  if (list.empty()) return std::nullopt;
  std::vector<std::string> servers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    std::string one = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Empty items are dropped, so "a,,b," gives a and b. A list of only commas gives an empty
    // vector, not nullopt.
    if (!one.empty()) servers.push_back(std::move(one));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return servers;
}

std::optional<std::string> TestDeploymentArtifactRootCAOverride() {
  std::string file = envOr("QUILLBROOK_TEST_DEPLOYMENT_ARTIFACT_ROOT_CA", "");
  if (file.empty()) return std::nullopt;
  return file;
}

std::optional<std::string> TestDeploymentKillPointOverride() {
  std::string point = envOr("QUILLBROOK_TEST_DEPLOYMENT_KILL_AT", "");
  if (point.empty()) return std::nullopt;
  return point;
}

std::optional<std::string> TestPalworldServerSHA256Override() {
  std::string digest = envOr("QUILLBROOK_TEST_PALWORLD_SERVER_SHA256", "");
  if (digest.empty()) return std::nullopt;
  return digest;
}

std::optional<std::string> TestModCommitKillPointOverride() {
  std::string point = envOr("QUILLBROOK_TEST_MOD_COMMIT_KILL_AT", "");
  if (point.empty()) return std::nullopt;
  return point;
}

std::optional<TestModSourceNetwork> TestModSourceNetworkOverride() {
  std::string file = envOr("QUILLBROOK_TEST_MOD_SOURCE_ROOT_CA", "");
  if (file.empty()) return std::nullopt;
  TestModSourceNetwork out{.rootCAFile = file, .hosts = {}};
  const std::string list = envOr("QUILLBROOK_TEST_MOD_SOURCE_HOSTS", "");
  std::size_t start = 0;
  while (start < list.size()) {
    const std::size_t comma = list.find(',', start);
    const std::string one = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (const std::size_t eq = one.find('='); eq != std::string::npos) {
      const unsigned long port = std::strtoul(one.c_str() + eq + 1, nullptr, 10);
      // strtoul returns 0 when no digits follow the "=", so the range test drops that entry too.
      // From "a=8443,b,c=0" only a is kept, and a repeated host takes its last valid port.
      if (port > 0 && port <= 65535) out.hosts[one.substr(0, eq)] = static_cast<uint16_t>(port);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

Result<std::string> ExecutablePath() {
  std::string path(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n < 0) return Fail(Errorf("resolve service executable: %s", std::strerror(errno)));
  // readlink cuts a long target short without an error and adds no terminator. A completely filled
  // buffer therefore counts as truncated, and the resize below trims the unused zeros.
  if (static_cast<std::size_t>(n) == path.size()) return Fail(Error::New("resolve service executable: path too long"));
  path.resize(static_cast<std::size_t>(n));
  return path;
}

const char* OperatingSystemWireName() { return "Windows"; }

}  // namespace qb::platform
