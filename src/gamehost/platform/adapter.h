// The game platform adapter: the operating-system side of the game host's
// process supervisor (runtime::NativeAdapter and most of its optional
// interfaces). One adapter is built when the service starts and lives as long
// as the service process.
//
//   std::unique_ptr<runtime::NativeAdapter> native = CurrentForLocalDesktopWithConsoleHelper(self_path);
//   if (auto* s = dynamic_cast<LocalInstancePermissionLookupSetter*>(native.get())) s->SetLocalInstancePermissionLookup(...);
//
// On this platform a game runs in its own session and process group under a
// low-privilege account shared by all instances (the service's own account,
// or "nobody" when the service runs as root); its resource group tracks the
// sessions of its games through /proc. What cannot be enforced here
// (per-instance accounts, directory access lists, memory and CPU limits,
// firewall rules) is reported absent by Capabilities, so the supervisor
// refuses to prepare an instance rather than run it unconfined.
//
// A resource group here is weaker than a job object: a game process that
// starts a session of its own (setsid) leaves its group, and the group's
// processes are ended when the adapter is destroyed, not when the service
// process dies, so a service killed outright leaves its games running and
// the next run does not find them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/runtime/native_adapter.h"

namespace qb::gamehost::platform {

// How much the interactive local users may do in an instance's directories.
enum class LocalInstanceFileMode : std::uint8_t {
  // Local users may modify the install and configuration trees.
  Default = 0,
  // The instance's files are unrestricted: local users get full control.
  Unrestricted = 1,
  // The install's mod files are managed: local users may only read and
  // execute the install and configuration trees.
  ManagedMods = 2,
};

// The instance's local file policy, from its storage record.
using LocalInstancePermissionLookup =
    std::function<Result<LocalInstanceFileMode>(const Context& ctx, std::string_view instance_id)>;
// Whether the instance's native mod files are under local protection; true
// with the mod manager's error while that protection is still pending.
struct LocalModProtection {
  bool Protected = false;
  Error Err;
};
using LocalModProtectionLookup = std::function<LocalModProtection(const Context& ctx, std::string_view instance_id)>;

// Where a game's standard output and error lines go while it runs. Lines are
// handed over without their line ending; source is "STDOUT", "STDERR" or
// "SYSTEM". Called from the adapter's reader threads, never under its locks.
class ConsoleStore {
 public:
  virtual ~ConsoleStore() = default;
  virtual void AppendConsoleLine(std::string_view instance_id, std::string_view source, std::string_view line) = 0;
};

// The setters the local game host finds on the adapter while it assembles
// itself; each replaces what was installed before.
class SteamToolHelperSetter {
 public:
  virtual ~SteamToolHelperSetter() = default;
  virtual void SetSteamToolHelperExecutable(std::string path) = 0;
};
class LocalInstancePermissionLookupSetter {
 public:
  virtual ~LocalInstancePermissionLookupSetter() = default;
  virtual void SetLocalInstancePermissionLookup(LocalInstancePermissionLookup lookup) = 0;
};
class LocalModProtectionLookupSetter {
 public:
  virtual ~LocalModProtectionLookupSetter() = default;
  virtual void SetLocalModProtectionLookup(LocalModProtectionLookup lookup) = 0;
};
class ConsoleStoreSetter {
 public:
  virtual ~ConsoleStoreSetter() = default;
  virtual void SetConsoleStore(std::shared_ptr<ConsoleStore> store) = 0;
};

// Read-only looks at an instance's resource group and account, for the
// native mod runtime and the mod management of the game host.
class InstanceJobInspector {
 public:
  virtual ~InstanceJobInspector() = default;
  // The process IDs in the job of the handle's instance, at most 256.
  virtual Result<std::vector<std::uint32_t>> InstanceJobProcessIDs(const Context& ctx,
                                                                   const runtime::ProcessHandle& handle) = 0;
  // No error when the instance's job runs nothing. The instance ID must be
  // 36 characters without "/", "\" and ":".
  virtual Error ConfirmInstanceStopped(const Context& ctx, std::string_view instance_id) = 0;
  // The account an instance (or "qb-tool-steamcmd", the SteamCMD tool
  // workspace) runs under; creates nothing.
  virtual Result<runtime::InstanceIdentity> ReadInstanceIdentity(const Context& ctx,
                                                                 std::string_view instance_id) = 0;
};

// The adapter, sharing the interactive local users' access to instance
// trees, with helper_executable as the console helper and the SteamCMD
// helper (the service passes its own path, empty when it cannot tell). No
// system call is made.
std::unique_ptr<runtime::NativeAdapter> CurrentForLocalDesktopWithConsoleHelper(std::string helper_executable);

}  // namespace qb::gamehost::platform
