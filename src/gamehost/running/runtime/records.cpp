#include "gamehost/running/runtime/records.h"

#include <cstddef>
#include <set>

#include "base/encoding/ascii.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::runtime {

namespace {

constexpr std::size_t kMaxLogRoots = 16;
constexpr std::size_t kMaxArguments = 256;
constexpr std::size_t kMaxEnvironmentEntries = 128;
constexpr std::size_t kMaxEnvironmentNameBytes = 128;
constexpr std::size_t kMaxLaunchBytes = 262144;
constexpr std::size_t kMaxStopLineBytes = 128;
constexpr std::size_t kMaxInstanceIDBytes = 128;

Error conflict(std::string_view operation) { return NewFailure(kRuntimeStateConflict, operation); }

bool stopTimeoutInRange(Duration timeout) { return timeout >= kMinimumStopTimeout && timeout <= kMaximumStopTimeout; }

// Printable ASCII without the space: a stop line can then never carry a
// second command or a control character into the game's console.
bool validStopLine(std::string_view line) {
  if (line.empty() || line.size() > kMaxStopLineBytes) return false;
  for (unsigned char c : line) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

bool asciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// The name of a "NAME=value" entry, matching ^[A-Za-z_][A-Za-z0-9_]{0,127}$,
// or empty when the entry is malformed.
std::string_view environmentName(std::string_view entry) {
  if (entry.find('\0') != std::string_view::npos) return {};
  std::size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq > kMaxEnvironmentNameBytes) return {};
  std::string_view name = entry.substr(0, eq);
  if (!asciiLetter(name[0]) && name[0] != '_') return {};
  for (char c : name) {
    if (!asciiLetter(c) && !asciiDigit(c) && c != '_') return {};
  }
  return name;
}

Error validateLogRoots(const ProcessSpec& spec, const InstancePaths& paths) {
  if (spec.LogRoots.size() > kMaxLogRoots) return NewFailure(kUnsafeManagedPath, "validate_process_log_roots");
  for (const std::string& root : spec.LogRoots) {
    if (ValidateManagedPath(paths.Root, root)) return NewFailure(kUnsafeManagedPath, "validate_process_log_roots");
  }
  return {};
}

Error validateEnvironment(const ProcessSpec& spec) {
  // A game's Windows build (under Proton or Wine) looks environment names up
  // without regard to case, so two spellings of one name would leave it to
  // chance which value the game sees.
  std::set<std::string, std::less<>> seen;
  for (const auto* list : {&spec.Environment, &spec.StartupEnvironment}) {
    for (const std::string& entry : *list) {
      std::string_view name = environmentName(entry);
      if (name.empty() || !seen.insert(encoding::ToLowerASCII(name)).second)
        return conflict("validate_process_environment");
    }
  }
  return {};
}

}  // namespace

Error ProcessSpec::Validate(const InstancePaths& paths) const {
  if (!stopTimeoutInRange(GracefulStopTimeout) || !CanonicalAbsolute(Executable) ||
      !CanonicalAbsolute(WorkingDirectory)) {
    return NewFailure(kUnsafeManagedPath, "validate_process_spec");
  }
  QB_CHECK(ValidateManagedPath(paths.Install, Executable));
  QB_CHECK(ValidateManagedPath(paths.Root, WorkingDirectory));
  QB_CHECK(validateLogRoots(*this, paths));

  if (Arguments.size() > kMaxArguments || Environment.size() + StartupEnvironment.size() > kMaxEnvironmentEntries) {
    return conflict("validate_process_arguments");
  }
  for (const std::string& argument : Arguments) {
    if (argument.find('\0') != std::string::npos) return conflict("validate_process_arguments");
  }
  QB_CHECK(validateEnvironment(*this));

  std::size_t total = Executable.size() + WorkingDirectory.size();
  for (const auto* list : {&Arguments, &Environment, &StartupEnvironment}) {
    for (const std::string& item : *list) total += item.size();
  }
  if (total > kMaxLaunchBytes) return conflict("validate_process_arguments");
  return {};
}

Error StopDirective::Validate() const {
  if (Mechanism == kStopMechanismOSSignal) {
    if (!StdinEncoding.empty()) return conflict("validate_stop_directive");
  } else if (Mechanism == kStopMechanismStdinLine) {
    if (!validStopLine(StdinLine)) return conflict("validate_stop_directive");
    if (!StdinEncoding.empty() && StdinEncoding != kStdinEncodingUTF8 && StdinEncoding != kStdinEncodingUTF16LE) {
      return conflict("validate_stop_encoding");
    }
  } else {
    return conflict("validate_stop_directive");
  }
  if (!stopTimeoutInRange(Timeout)) return conflict("validate_stop_timeout");
  return {};
}

Error Capabilities::ValidateForStart() const {
  if (DedicatedIdentity && FilesystemACL && MemoryHardLimit && CPUControl && PortInspection && FirewallOwnership &&
      AtomicPublish) {
    return {};
  }
  return NewFailure(kCapabilityAbsent, "validate_platform_capabilities");
}

Result<std::string> EncodeStopLine(std::string_view line, std::string_view encoding) {
  if (!validStopLine(line)) return Fail(conflict("validate_stop_directive"));
  if (encoding.empty() || encoding == kStdinEncodingUTF8) {
    std::string out(line);
    out += '\n';
    return out;
  }
  if (encoding == kStdinEncodingUTF16LE) {
    // Every byte is printable ASCII, so each becomes one UTF-16 code unit.
    std::string out;
    out.reserve(2 * line.size() + 2);
    for (char c : line) {
      out += c;
      out += '\0';
    }
    out += '\n';
    out += '\0';
    return out;
  }
  return Fail(conflict("validate_stop_encoding"));
}

Error ValidateInstanceID(std::string_view instance_id) {
  if (instance_id.empty() || instance_id.size() > kMaxInstanceIDBytes ||
      instance_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return conflict("validate_instance_id");
  }
  // A second byte ':' makes the first two a Windows volume name ("C:x" is a
  // path relative to drive C, not a file name).
  if (instance_id.size() >= 2 && instance_id[1] == ':') return conflict("validate_instance_id");
  // The identifier names files and platform objects; "." and ".." would name
  // the folder around it instead.
  if (instance_id == "." || instance_id == "..") return conflict("validate_instance_id");
  return {};
}

Error ValidateProcessHandle(const ProcessHandle& handle, std::string_view expected_instance_id) {
  if (handle.InstanceID != expected_instance_id || handle.PID <= 0 || handle.StartMarker.empty() ||
      handle.OpaqueID.empty()) {
    return conflict("validate_process_handle");
  }
  return {};
}

bool IdentityUsable(const InstanceIdentity& identity, std::string_view instance_id) {
  return identity.InstanceID == instance_id && !identity.Name.empty() && !identity.OpaqueID.empty() &&
         !identity.Privileged;
}

bool ResourceHandleUsable(const ResourceHandle& handle, std::string_view instance_id) {
  return handle.InstanceID == instance_id && !handle.OpaqueID.empty();
}

}  // namespace qb::gamehost::runtime
