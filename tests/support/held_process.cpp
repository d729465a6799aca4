#include "support/held_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace qb::test {

HeldProcess HeldProcess::Open(pid_t pid, std::string_view name) {
  HeldProcess held;
  if (pid <= 0) return held;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return held;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  held.fd_ = fd;
  held.pid_ = pid;
  // Read after the descriptor is open, and still running after the read:
  // the command line is the held process's.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
  if (cmdline.find(name) == std::string::npos || held.Exited()) return HeldProcess();
  return held;
}

HeldProcess::~HeldProcess() {
  if (fd_ >= 0) ::close(fd_);
}

HeldProcess::HeldProcess(HeldProcess&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(std::exchange(other.pid_, -1)) {}

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

bool HeldProcess::Exited() const {
  if (fd_ < 0) return true;
  struct pollfd p {fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void HeldProcess::Signal(int sig) const {
  if (fd_ >= 0) (void)::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0);
}

void HeldProcess::Stop(std::chrono::milliseconds grace) {
  if (fd_ < 0) return;
  Signal(SIGTERM);
  struct pollfd p {fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(grace.count())) <= 0) {
    Signal(SIGKILL);
    p.revents = 0;
    (void)::poll(&p, 1, static_cast<int>(grace.count()));
  }
  ::close(std::exchange(fd_, -1));
}

bool OfferNextPid(pid_t wanted) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  last << (wanted - 1);
  last.flush();
  return static_cast<bool>(last);
}

}  // namespace qb::test
