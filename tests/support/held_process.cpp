#include "support/held_process.h"

#include <poll.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

namespace qb::test {

HeldProcess HeldProcess::Open(pid_t pid, std::string_view name) {
  HeldProcess held;
  if (pid <= 0) return held;
  auto opened = platform::ProcessFD::Open(pid);
  if (!opened) return held;
  held.process_ = std::move(*opened);
  // Read after the descriptor is open, and still running after the read:
  // the command line is the held process's. A process in the middle of its
  // exec (a shell's background job becoming the daemon) reads as an empty
  // command line for a moment, longer on a loaded machine; taken for another
  // program, the daemon was left running after its test, holding its device's
  // control socket against every later one.
  for (int tries = 0; tries < 200; ++tries) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), {});
    if (held.Exited()) return HeldProcess();
    if (!cmdline.empty()) return cmdline.find(name) == std::string::npos ? HeldProcess() : std::move(held);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return HeldProcess();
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
