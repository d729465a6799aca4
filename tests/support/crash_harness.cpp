#include "support/crash_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

extern char** environ;

namespace qb::test {

namespace {

constexpr std::string_view kPathVar = "QB_CRASH_PATH";
constexpr std::string_view kReportsVar = "QB_CRASH_FD";

bool isHarnessVariable(std::string_view entry) {
  for (std::string_view name : {kPathVar, kReportsVar}) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
  }
  return false;
}

}  // namespace

CrashChild CrashChild::Start(std::string_view child_test, const std::string& path) {
  CrashChild child;
  int fds[2];
  if (::pipe(fds) != 0) return child;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  // Everything the child needs is made before the fork; after it only
  // async-signal-safe calls run until exec.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!isHarnessVariable(*e)) env.emplace_back(*e);
  }
  env.push_back(std::string(kPathVar) + "=" + path);
  env.push_back(std::string(kReportsVar) + "=" + std::to_string(fds[1]));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=" + std::string(child_test);
  char* argv[] = {self.data(), filter.data(), nullptr};

  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, STDOUT_FILENO);
    ::execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return child;
  }
  child.pid_ = pid;
  child.reports_ = fds[0];
  return child;
}

CrashChild::CrashChild(CrashChild&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reports_(std::exchange(other.reports_, -1)) {}

CrashChild& CrashChild::operator=(CrashChild&& other) noexcept {
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    reports_ = std::exchange(other.reports_, -1);
  }
  return *this;
}

CrashChild::~CrashChild() { reset(); }

void CrashChild::reset() {
  if (pid_ > 0) Kill();
  if (reports_ >= 0) ::close(std::exchange(reports_, -1));
}

bool CrashChild::Read(std::int64_t& value) {
  if (reports_ < 0) return false;
  std::size_t got = 0;
  auto* p = reinterpret_cast<char*>(&value);
  while (got < sizeof value) {
    ssize_t n = ::read(reports_, p + got, sizeof value - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

int CrashChild::Kill() {
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

std::optional<CrashChildSetup> CrashChildEnvironment() {
  const char* path = std::getenv(std::string(kPathVar).c_str());
  const char* fd = std::getenv(std::string(kReportsVar).c_str());
  if (path == nullptr || fd == nullptr) return std::nullopt;
  return CrashChildSetup{path, std::atoi(fd)};
}

bool Report(int reports, std::int64_t value) {
  return ::write(reports, &value, sizeof value) == static_cast<ssize_t>(sizeof value);
}

void Spin(int iterations) {
  volatile int spin = 0;
  while (spin < iterations) spin = spin + 1;
}

}  // namespace qb::test
