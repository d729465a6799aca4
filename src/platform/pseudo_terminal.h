// A pseudo-terminal: the terminal a console program runs on when the service
// must be able to type to it (Ctrl+C) and read what it shows. The program is
// given the replica end as its controlling terminal; the service keeps the
// controller end, writes keystrokes to it and reads the program's output.
#pragma once

#include <cstdint>

#include "base/error/error.h"

namespace qb::platform {

class PseudoTerminal {
 public:
  // A new pair with the given window size; both ends close-on-exec.
  static Result<PseudoTerminal> Open(std::uint16_t columns, std::uint16_t rows);

  PseudoTerminal() = default;
  PseudoTerminal(PseudoTerminal&& other) noexcept;
  PseudoTerminal& operator=(PseudoTerminal&& other) noexcept;
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  ~PseudoTerminal();

  // The service's end: keystrokes are written to it, output read from it.
  int controller() const { return controller_; }
  // The program's end, its controlling terminal and standard streams.
  int replica() const { return replica_; }
  // Once the program holds its own copy.
  void CloseReplica();
  void Close();

 private:
  int controller_ = -1;
  int replica_ = -1;
};

// In a child after fork (async-signal-safe): a new session whose controlling
// terminal is fd, which becomes standard input, output and error. The errno
// of the first failing step, or 0.
int AttachControllingTerminal(int fd);

}  // namespace qb::platform
