/*
 * Opens a Linux pseudo-terminal pair, keeps both descriptors with a single owner that closes them,
 * and lets a forked child take one end as its controlling terminal.
 */
#include "platform/pseudo_terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/sys_error.h"

namespace qb::platform {

Result<PseudoTerminal> PseudoTerminal::Open(std::uint16_t columns, std::uint16_t rows) {
  struct winsize size {};
  size.ws_col = columns;
  size.ws_row = rows;
  PseudoTerminal pty;
  if (::openpty(&pty.controller_, &pty.replica_, nullptr, nullptr, &size) != 0) {
    return Fail(SysError("open pseudo-terminal", errno));
  }
  // If this fails, pty closes both ends as it goes out of scope.
  for (int fd : {pty.controller_, pty.replica_}) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Fail(SysError("open pseudo-terminal", errno));
  }
  return pty;
}

PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept
    : controller_(std::exchange(other.controller_, -1)), replica_(std::exchange(other.replica_, -1)) {}

PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&& other) noexcept {
  if (this != &other) {
    Close();
    controller_ = std::exchange(other.controller_, -1);
    replica_ = std::exchange(other.replica_, -1);
  }
  return *this;
}

PseudoTerminal::~PseudoTerminal() { Close(); }

// The reset to -1 makes a second call, or the later Close, do nothing for this end.
void PseudoTerminal::CloseReplica() {
  if (replica_ >= 0) ::close(replica_);
  replica_ = -1;
}

void PseudoTerminal::Close() {
  CloseReplica();
  if (controller_ >= 0) ::close(controller_);
  controller_ = -1;
}

int AttachControllingTerminal(int fd) {
  // setsid comes first because only a session leader without a controlling terminal can acquire
  // one.
  if (::setsid() < 0) return errno;
  if (::ioctl(fd, TIOCSCTTY, 0) != 0) return errno;
  // Copies made by dup2 do not inherit close-on-exec, so they survive the exec.
  for (int target = 0; target < 3; ++target) {
    if (::dup2(fd, target) < 0) return errno;
  }
  return 0;
}

}  // namespace qb::platform
