// The text of the kernel's per-process files and lock table, parsed from
// their bytes. The callers read the files; these functions never touch the
// file system, so the same code reads this machine's files and any bytes a
// fuzz target gives it. Part of what they read is chosen by others: a
// process names itself (the command name in stat, the paths it maps), and
// any user may take a lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace qb::platform {

// The fields of /proc/<pid>/stat the service uses. The command name (field
// 2) is in parentheses and may itself hold spaces, parentheses and line
// feeds: the fields after it are counted from its last ")".
struct ProcStat {
  std::string Name;   // the command name, as the process set it
  char State = '?';   // field 3: R, S, D, Z, X, ...
  pid_t PPID = 0;     // field 4
  pid_t PGRP = 0;     // field 5
  pid_t Session = 0;  // field 6
  std::uint64_t UTime = 0, STime = 0, CUTime = 0, CSTime = 0;  // fields 14 to 17, clock ticks
  std::uint64_t StartTime = 0;                                  // field 22, clock ticks since boot
};
// "malformed process status" when a field up to the start time is missing or
// not a number of its kind.
Result<ProcStat> ParseProcStat(std::string_view text);

// The ids of /proc/<pid>/status: the real, effective, saved and file-system
// ids and the supplementary groups. A list is empty when its line is missing
// or does not read as the kernel writes it. (Its capability sets are
// ProcessCapabilities::Parse's.)
struct ProcStatus {
  std::vector<unsigned> UIDs;
  std::vector<unsigned> GIDs;
  std::vector<unsigned> Groups;
};
ProcStatus ParseProcStatus(std::string_view text);

// The pid of a pidfd's fdinfo ("Pid:"): -1 once the process was reaped;
// nullopt when the line is missing or not a number.
std::optional<pid_t> ParseFdinfoPid(std::string_view text);

// The files a process maps (/proc/<pid>/maps), each once in the order first
// met, at most max: paths only (no anonymous or special mapping), and not
// one replaced or removed since it was mapped.
std::vector<std::string> ParseMappedFiles(std::string_view text, std::size_t max);

// The pid of a holder of the flock on the file of device dev and inode ino,
// as /proc/locks lists it ("1: FLOCK  ADVISORY  WRITE 1234 fd:01:131090 0
// EOF", device numbers in hexadecimal, the inode in decimal); nullopt when
// no line names one.
std::optional<pid_t> ParseFlockHolder(std::string_view text, dev_t dev, ino_t ino);

}  // namespace qb::platform
