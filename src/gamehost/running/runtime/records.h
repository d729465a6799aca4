// The records that pass between the process supervisor, the platform adapter
// and the instance operations, with the checks every supervisor operation
// shares: how a process is launched and stopped, which started process a
// handle names, what the platform can enforce, and the bytes of a stop line
// written to a game's standard input. InstancePaths and InstanceIdentity
// live with the managed path rules (paths.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/ports.h"
#include "gamehost/running/runtime/resources.h"

namespace qb::gamehost::runtime {

// How a graceful stop asks a process to end.
using StopMechanism = std::string;
inline constexpr std::string_view kStopMechanismOSSignal = "OS_SIGNAL";
inline constexpr std::string_view kStopMechanismStdinLine = "STDIN_LINE";

// The bytes a stop line is written in; empty means "UTF8".
using StdinEncoding = std::string;
inline constexpr std::string_view kStdinEncodingUTF8 = "UTF8";
inline constexpr std::string_view kStdinEncodingUTF16LE = "UTF16LE";

// The bounds of a graceful stop's timeout, for a launch and a stop directive.
inline constexpr Duration kMinimumStopTimeout = std::chrono::seconds(30);
inline constexpr Duration kMaximumStopTimeout = std::chrono::seconds(600);

// The resource group (a cgroup of its own) that confines every process of an
// instance.
struct ResourceHandle {
  std::string InstanceID;
  std::string OpaqueID;  // the adapter's name of the group
  ResourcePolicy Policy;
  friend bool operator==(const ResourceHandle&, const ResourceHandle&) = default;
};

// How to launch a process. Paths are absolute canonical paths; environment
// entries read name, "=", value.
struct ProcessSpec {
  // A tool started from its own isolated tool directory, without the console
  // helper.
  bool IsolatedToolTree = false;
  std::string Executable;
  std::vector<std::string> Arguments;  // without the program
  std::vector<std::string> Environment;
  // Entries an adapter gives the process only at start-up; this platform has
  // one environment, so the Linux adapter appends them to Environment.
  std::vector<std::string> StartupEnvironment;
  std::string WorkingDirectory;
  Duration GracefulStopTimeout{0};
  // The service keeps the process's standard input to write stop lines to it.
  bool ManagedStdin = false;
  std::vector<std::string> LogRoots;  // where the game writes logs, under the instance root
  friend bool operator==(const ProcessSpec&, const ProcessSpec&) = default;

  // The checks before every start, each failure without cause:
  // UNSAFE_MANAGED_PATH "validate_process_spec" for a stop timeout outside
  // 30 s to 600 s or a non-canonical executable or working directory; the
  // ValidateManagedPath refusal, unchanged, for an executable outside
  // paths.Install or a working directory outside paths.Root;
  // UNSAFE_MANAGED_PATH "validate_process_log_roots" for more than 16 log
  // roots or one that is not canonical inside paths.Root;
  // RUNTIME_STATE_CONFLICT "validate_process_arguments" for more than 256
  // arguments, more than 128 environment entries in both lists, a zero
  // character in an argument, or more than 256 KiB of paths, arguments and
  // entries together; RUNTIME_STATE_CONFLICT "validate_process_environment"
  // for a malformed entry or a name repeated in either list regardless of
  // letter case.
  Error Validate(const InstancePaths& paths) const;
};

// One start of a process. The adapter alone interprets StartMarker (which
// keeps a reused PID from being taken for the game) and OpaqueID; everyone
// else compares and stores them verbatim.
struct ProcessHandle {
  std::string InstanceID;
  std::int64_t PID = 0;
  std::string StartMarker;
  std::string OpaqueID;
  friend bool operator==(const ProcessHandle&, const ProcessHandle&) = default;
};

// The stored form: a JSON object keyed by the field names.
QB_JSON_FIELDS(ProcessHandle, field("InstanceID", &ProcessHandle::InstanceID), field("PID", &ProcessHandle::PID),
               field("StartMarker", &ProcessHandle::StartMarker), field("OpaqueID", &ProcessHandle::OpaqueID));

// A started process with the firewall rules applied for it, as the state
// store records them.
struct RunningProcess {
  ProcessHandle Process;
  FirewallOwnership Firewall;
  friend bool operator==(const RunningProcess&, const RunningProcess&) = default;
};

struct ExitStatus {
  std::int64_t ExitCode = 0;
  bool OOMKilled = false;  // ended because it hit the memory limit
  bool Expected = false;   // the exit was asked for, by a stop
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// How a graceful stop asks a process to end.
struct StopDirective {
  StopMechanism Mechanism;
  std::string StdinLine;  // for "STDIN_LINE"
  runtime::StdinEncoding StdinEncoding;
  Duration Timeout{0};
  friend bool operator==(const StopDirective&, const StopDirective&) = default;

  // RUNTIME_STATE_CONFLICT without cause: "validate_stop_directive" for an
  // unknown mechanism, an "OS_SIGNAL" with an encoding, or a stop line that
  // is not 1 to 128 printable ASCII bytes without space;
  // "validate_stop_encoding" for a line's encoding other than empty, "UTF8"
  // or "UTF16LE"; "validate_stop_timeout" for a timeout outside 30 s to
  // 600 s. An "OS_SIGNAL" directive's line is not looked at.
  Error Validate() const;
};

// What the platform can enforce. A start needs all of it.
struct Capabilities {
  bool DedicatedIdentity = false;  // each instance runs under its own account
  bool FilesystemACL = false;      // directory access can be restricted to that account
  bool MemoryHardLimit = false;
  bool CPUControl = false;  // CPU weight or cap
  bool PortInspection = false;
  bool FirewallOwnership = false;  // firewall rules can be owned and removed
  bool AtomicPublish = false;      // staged content can be published in one step
  friend bool operator==(const Capabilities&, const Capabilities&) = default;

  // Nothing when every flag is set, else CAPABILITY_ABSENT
  // "validate_platform_capabilities" without cause.
  Error ValidateForStart() const;
};

struct ProcessMetricsSample {
  double CPUSeconds = 0;  // processor time used
  std::uint64_t MemoryBytes = 0;
  std::uint64_t UptimeSeconds = 0;
  friend bool operator==(const ProcessMetricsSample&, const ProcessMetricsSample&) = default;
};

// The install directory and the directories inside it the game may write.
struct LayoutPermissions {
  std::string InstallDir;
  std::vector<std::string> MutableRoots;
  friend bool operator==(const LayoutPermissions&, const LayoutPermissions&) = default;
};

// The bytes written to a game's standard input for a stop line: the line and
// a line feed, in UTF-8 (encoding empty or "UTF8") or UTF-16LE. The line
// must be 1 to 128 printable ASCII bytes without space, else
// RUNTIME_STATE_CONFLICT "validate_stop_directive"; an unknown encoding
// (names are compared exactly) is "validate_stop_encoding".
//
//   EncodeStopLine("stop", "UTF16LE") == "s\0t\0o\0p\0\n\0"
Result<std::string> EncodeStopLine(std::string_view line, std::string_view encoding);

// An instance identifier fit to name files and platform objects: 1 to 128
// bytes, a single path element on every platform (no "/", "\", zero
// character or volume prefix such as "C:", and not "." or ".."); else
// RUNTIME_STATE_CONFLICT "validate_instance_id" without cause.
Error ValidateInstanceID(std::string_view instance_id);

// A handle of a start of the expected instance: its InstanceID, a positive
// PID, a start marker and an opaque identifier; else RUNTIME_STATE_CONFLICT
// "validate_process_handle" without cause.
Error ValidateProcessHandle(const ProcessHandle& handle, std::string_view expected_instance_id);

// The identity may run the instance's processes: it names the instance, has
// an account name and identifier, and is not privileged.
bool IdentityUsable(const InstanceIdentity& identity, std::string_view instance_id);

// The handle names the instance and a resource group.
bool ResourceHandleUsable(const ResourceHandle& handle, std::string_view instance_id);

}  // namespace qb::gamehost::runtime
