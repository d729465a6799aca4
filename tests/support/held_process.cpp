#include "support/held_process.h"

#include <poll.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace qb::test {

HeldProcess HeldProcess::Open(pid_t pid, std::string_view name) {
  HeldProcess held;
  if (pid <= 0) return held;
  auto opened = platform::ProcessFD::Open(pid);
  if (!opened) return held;
  held.process_ = std::move(*opened);
  // Read after the descriptor is open, and still running after the read:
  // the command line is the held process's.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
  if (cmdline.find(name) == std::string::npos || held.Exited()) return HeldProcess();
  return held;
}

void HeldProcess::Signal(int sig) const {
  if (process_.Valid()) (void)process_.Signal(sig);
}

void HeldProcess::Stop(std::chrono::milliseconds grace) {
  if (!process_.Valid()) return;
  Signal(SIGTERM);
  struct pollfd p {process_.fd(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(grace.count())) <= 0) {
    Signal(SIGKILL);
    p.revents = 0;
    (void)::poll(&p, 1, static_cast<int>(grace.count()));
  }
  process_ = platform::ProcessFD();
}

bool OfferNextPid(pid_t wanted) {
  std::ofstream last("/proc/sys/kernel/ns_last_pid");
  last << (wanted - 1);
  last.flush();
  return static_cast<bool>(last);
}

}  // namespace qb::test
