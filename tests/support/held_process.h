// A process this program did not start as its own child (a daemon a shell
// put in the background, whose number came back on the shell's output), held
// by a pidfd: once it has ended and its parent reaped it, its number may go
// to any later process of the machine (another test program), and a signal
// by number would reach that one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string_view>

#include "platform/process_fd.h"

namespace qb::test {

class HeldProcess {
 public:
  HeldProcess() = default;
  // Holds pid when it is running with name in its command line (a shell
  // that is about to exec name has it there as well); nothing otherwise.
  static HeldProcess Open(pid_t pid, std::string_view name);

  bool Held() const { return process_.Valid(); }
  pid_t pid() const { return process_.Valid() ? process_.pid() : -1; }
  bool Exited() const { return !process_.Valid() || process_.Exited(); }
  // To the held process only, never to a later one of its number.
  void Signal(int sig) const;
  // SIGTERM, up to grace for it to end, then SIGKILL; then lets go of it.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  platform::ProcessFD process_;
};

// Makes wanted the number the next process created is likely to get, where
// this process may set its PID namespace's last number; false where it may
// not. Another process of the machine may take it first: callers check.
bool OfferNextPid(pid_t wanted);

}  // namespace qb::test
