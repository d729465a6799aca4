// A process held open by a pidfd: the form this platform gives to a process
// handle. The pidfd keeps naming the same process after it ends, so a later
// process that is given the same pid is never taken for it; the identity text
// (pid and start time) tells the two apart for anyone who only kept the text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error/error.h"
#include "base/sync/mutex.h"

namespace qb::platform {

// The process (or one of its records) is already closed.
inline const Error ErrPeerProcessClosed = Error::New("process handle already closed");
// The process ended before it could be identified.
inline const Error ErrPeerProcessGone = Error::New("process has already exited");

class PeerProcess {
 public:
  // Opens the process with this pid as it is now.
  static Result<std::unique_ptr<PeerProcess>> Open(pid_t pid);
  // Adopts a pidfd (from SO_PEERPIDFD) and identifies its process.
  static Result<std::unique_ptr<PeerProcess>> Adopt(int pidfd);

  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Start time in clock ticks since boot (/proc/<pid>/stat field 22).
  std::uint64_t StartTime() const { return startTime_; }
  // The effective uid of the process when it was opened.
  unsigned UID() const { return uid_; }
  // "<pid>:<start time>".
  std::string Identity() const;

  // True while the process runs; false once it has ended (also while it is
  // an unreaped zombie) and after Close.
  bool Alive() const;

  // Releases the pidfd; later calls return success.
  Error Close();

  // An independent record of the same process with a pidfd of its own.
  // ErrPeerProcessClosed after Close.
  Result<std::unique_ptr<PeerProcess>> Duplicate() const;

 private:
  PeerProcess(int pidfd, pid_t pid, std::uint64_t startTime, unsigned uid)
      : pidfd_(pidfd), pid_(pid), startTime_(startTime), uid_(uid) {}

  mutable sync::Mutex mu_;
  int pidfd_ GUARDED_BY(mu_);  // -1 after Close
  const pid_t pid_;
  const std::uint64_t startTime_;
  const unsigned uid_;
};

}  // namespace qb::platform
