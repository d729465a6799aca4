// Short-lived tool processes (SteamCMD and the helper that wraps it) run as
// a low-privilege tool account, so that nothing a tool leaves behind outlives
// its run. Each run gets a fresh resource group (a cgroup) of its own; the
// child is held before exec until it is inside that group, so no code of the
// tool runs outside it, and the group is killed and removed when the run
// returns. Also the line reader that turns a tool's output stream into lines.
//
//   auto account = ResolveToolAccount(identity_sid);
//   auto code = RunToolProcess(ctx, *account, spec, lines_to(cb), lines_to(cb));
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "platform/held_program.h"
#include "platform/system_account.h"

namespace qb::platform {

// Joined into the clean-up failures of runs of an isolated tool tree, so the
// caller can tell that the end of the tool's process tree was not confirmed.
inline const Error ErrToolTreeUnconfirmed = Error::New("tool process tree termination could not be confirmed");

// The descriptor number at which a run hands its tool the program named by
// HandedProgram (the SteamCMD helper finds SteamCMD there).
inline constexpr int kHandedProgramFd = 3;
// And a handed script's held folder (HeldProgram::folderFd), when it has
// one, so that the tool runs it by its name there.
inline constexpr int kHandedFolderFd = 4;
// The folders a tool is told of by name (its HOME and temporary folders in
// the workspace or task it runs in, SteamCMD's install folder) are handed
// as "/proc/self/fd/N" of a descriptor the caller held, left open across
// the exec under a number fixed per role: through its path the tool's own
// lookups after the exec would reach whatever the owner of a folder above
// it had put there by then.
inline constexpr int kHandedToolHomeFd = 5;
inline constexpr int kHandedToolInstallFd = 6;

// One folder handed to a tool: the caller's held folder and its number.
struct HandedToolFolder {
  const fs::Dir* Folder = nullptr;
  int Number = -1;
};

struct ToolProcessSpec {
  std::string Executable;              // absolute; argv[0] and messages, never looked up
  std::vector<std::string> Arguments;  // without the program
  std::string WorkingDirectory;        // absolute; messages, never looked up
  // The whole environment of the tool, "NAME=value" entries.
  std::vector<std::string> Environment;
  // The tool runs from its own isolated tool directory.
  bool IsolatedToolTree = false;
  // What the run executes: the program the caller opened beneath the
  // folder it holds and proved to be the one placed there, run from its
  // descriptor whatever Executable names by then. Required.
  const HeldProgram* Program = nullptr;
  // The working directory, held by the caller; the tool enters it by
  // fchdir, as its own account. Required.
  const fs::Dir* WorkingFolder = nullptr;
  // A second held program handed to the tool at kHandedProgramFd, for a
  // tool that starts it (the SteamCMD helper); none when absent.
  const HeldProgram* HandedProgram = nullptr;
  // The folders the tool's environment and arguments name, each at its
  // number (kHandedToolHomeFd, kHandedToolInstallFd).
  std::vector<HandedToolFolder> HandedFolders;
};

// Counters of the caller's that a run feeds; each may be absent.
class ToolOutputObserver {
 public:
  virtual ~ToolOutputObserver() = default;
  // "CONPTY" or "PIPE", and why the pipe was used ("" when not a fallback).
  virtual void SetMode(std::string_view mode, std::string_view fallback_reason) = 0;
  // One read of count bytes; failed for any error other than end of data.
  virtual void RecordRead(std::uint64_t count, bool failed) = 0;
};

// The read side of one of a tool's output streams. A read blocks until bytes
// arrive, the stream ends (0) or the run releases its consumers (-1).
class ToolStream {
 public:
  virtual ~ToolStream() = default;
  // >0 bytes read, 0 at the end of the stream, -1 on an error.
  virtual long Read(char* buffer, std::size_t size) = 0;
};

// Takes a stream and returns when it is done with it.
using ToolStreamConsumer = std::function<void(ToolStream&)>;

// The account a tool identity's SID ("S-1-22-1-<uid>") names, as the
// account database has it.
Result<SystemAccount> ResolveToolAccount(std::string_view sid);

// Runs the tool as account with standard input on the null device and its
// standard output and error on two pipes handed to the consumers (each on a
// thread of its own, so consumers that share state must be safe for
// concurrent calls). Returns once the tool's group is empty and both streams
// ended, with the tool's exit code (128 plus the signal for a tool ended by
// one); -1 with every error. A context that ends while the tool runs kills
// the group and returns the context's cause joined with the kill's result.
Result<int> RunToolProcess(const Context& ctx, const SystemAccount& account, const ToolProcessSpec& spec,
                           const ToolStreamConsumer& stdout_consumer, const ToolStreamConsumer& stderr_consumer);

// The tool groups of one service carry its mark, "tool-<mark>-<pid>-...",
// so that a service sweeps only its own: another service on the machine
// (another data root; a test run beside another) keeps its groups whatever
// becomes of the process numbers, while a restarted service, of the same
// mark, sweeps those its predecessor left. The mark is the first 8 hex
// digits of the SHA-256 of owner (the folder the service alone holds, its
// data root); set it once, before the first run. Unset, the mark is "qb".
void MarkToolGroupsOf(std::string_view owner);
// "tool-<mark>-": the start of every name of this service's tool groups.
std::string ToolGroupPrefix();

// Kills and removes the tool groups of this service's mark that a service
// process no longer alive left behind (a service killed during a tool run):
// their tools would otherwise run on unwatched. Groups of live service
// processes, and every group of another mark, are left.
Error SweepOrphanToolGroups(const Context& ctx);

// Wraps a stream so every read is counted in observer (which may be null).
std::unique_ptr<ToolStream> ObservedToolStream(ToolStream& source, ToolOutputObserver* observer);

// Splits the stream into lines: CR or LF ends a line, empty lines are not
// passed, a line keeps at most 65,536 bytes (the rest up to its end is
// dropped), and a pending line is passed when reading ends for any reason.
// An absent callback only consumes the stream.
void StreamToolLines(ToolStream& stream, const std::function<void(std::string_view)>& line);

// The observed line reader: read counting, terminal control sequences
// removed, then line splitting.
void StreamObservedToolOutput(ToolStream& stream, ToolOutputObserver* observer,
                              const std::function<void(std::string_view)>& line);

}  // namespace qb::platform
