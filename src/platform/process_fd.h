// Processes held by a pidfd: signals and waits that always reach the process
// the descriptor was opened for, never a later one that reused its PID. Also
// the bounded runner of the system's own tools (useradd, userdel, ...), whose
// output is kept for the error that names a failed run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "platform/sys_error.h"

namespace qb::platform {

// The process the descriptor was opened for has gone (ESRCH).
inline const Error ErrProcessGone = Error::New("process has exited");

// How a waited-for child ended: its exit code, or for a signal 128 plus the
// signal number, as a shell reports it.
struct ChildExit {
  int Code = 0;
  bool Signaled = false;
  int Signal = 0;
};

// The payload of a child process that ran and failed: how it ended, when
// that is known (a child that could not be waited for has no exit).
struct ChildExitError {
  std::optional<ChildExit> Exit;
};
// The exit code of the first child-process exit error in err's chain; -1
// for one whose exit is unknown; nothing when the chain holds none.
std::optional<int> SubprocessExitCode(const Error& err);

class ProcessFD {
 public:
  ProcessFD() = default;
  ~ProcessFD();
  ProcessFD(ProcessFD&& other) noexcept;
  ProcessFD& operator=(ProcessFD&& other) noexcept;
  ProcessFD(const ProcessFD&) = delete;
  ProcessFD& operator=(const ProcessFD&) = delete;

  // Opens the process; ErrProcessGone when no such process exists.
  static Result<ProcessFD> Open(pid_t pid);

  bool Valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }

  // Sends a signal; ErrProcessGone once the process has exited.
  Error Signal(int sig) const;
  // Sends a signal to the process group the process leads (what kill(-pid)
  // means while its PID is its own); ErrProcessGone when the group has no
  // process left. Exact on kernels that signal a group through the
  // descriptor; before those, only while the leader has not exited.
  Error SignalGroup(int sig) const;
  // True once the process has exited (for a child: it is a zombie or reaped).
  bool Exited() const;
  // Waits until the process exits, polling ctx; the context's cause when it
  // ends first.
  Error WaitExited(const Context& ctx) const;
  // For a child of this process: blocks until it exits and reaps it.
  Result<ChildExit> Reap() const;

 private:
  int fd_ = -1;
  pid_t pid_ = 0;
};

// What a tool run keeps of its output unless told otherwise.
inline constexpr std::size_t kToolOutputLimit = 64 * 1024;

// The result of one tool run: the exit, and standard output and error
// together (at most the run's output limit; Truncated when more was
// written and dropped).
struct ToolRun {
  ChildExit Exit;
  std::string Output;
  bool Truncated = false;
};

// Runs a program of the system (absolute path, no shell) with standard input
// on the null device, killing it when ctx ends or timeout passes; the
// context's cause then, else the run. The program is held as
// OpenSystemProgram holds it (from "/" without a link, it and every folder
// above it root's and writable by no one else) and run from that
// descriptor; anything else is refused before a process is made. Callers
// hand fixed paths of the system's installation only.
Result<ToolRun> RunSystemTool(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, std::size_t output_limit = kToolOutputLimit);

// As RunSystemTool, and a non-zero exit is an error that carries the tool's
// last output line and its ChildExitError.
Error RunSystemToolChecked(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout);

}  // namespace qb::platform
