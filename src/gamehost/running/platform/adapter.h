// The game platform adapter: the operating-system side of the game host's
// process supervisor (runtime::NativeAdapter and most of its optional
// interfaces). One adapter is built when the service starts and lives as long
// as the service process.
//
//   std::unique_ptr<runtime::NativeAdapter> native = CurrentForLocalDesktop({.HelperExecutable = self_path, .Clock = &clock});
//   native->Roles().Console->CaptureInto(store);
//
// What the adapter needs of its caller comes in LinuxAdapterOptions; what it
// offers beyond the contract it declares in Roles().
//
// On this platform each instance runs under a system account of its own, in
// a cgroup of its own with its limits, behind nftables rules of its own and
// with POSIX ACLs on its folders; a host that lacks one of these mechanisms
// fails Capabilities with an error that names it. A console game runs under
// the service's console helper on a pseudo-terminal, so that a stop can type
// Ctrl+C to it; its output and the logs it writes are captured into the
// console store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/sync/fill_once.h"
#include "base/time/clock.h"
#include "gamehost/running/console/store.h"
#include "gamehost/protocol/wire/hostmetricswire.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "platform/tree_access.h"

namespace qb::gamehost::hostplatform {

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
// The desktop user whose folders hold the instance's custom storage (the uid
// of its storage record's owner), whose folders the instance's account may
// be given passage through beside the service's own; none for an instance
// on the managed storage root, whose account passes only through the
// service's folders.
using LocalStorageOwnerLookup =
    std::function<Result<std::optional<std::uint32_t>>(const Context& ctx, std::string_view instance_id)>;
// The record of the passages the service writes for an instance's account
// on folders above its storage root, kept with the instance's storage
// record: the deletion takes back exactly those folders' entries, wherever
// the root lies by then, before the account (and its uid, which a later
// account may get) goes.
struct LocalPassageRecord {
  // Adds the passages to the instance's record, durably, before any of
  // them is written; an instance without a storage record keeps none (its
  // account passes only through the service's folders).
  std::function<Error(const Context& ctx, std::string_view instance_id,
                      const std::vector<qb::platform::GrantedPassage>& passages)>
      Record;
  // The passages recorded for the instance; none without a record.
  std::function<Result<std::vector<qb::platform::GrantedPassage>>(const Context& ctx, std::string_view instance_id)>
      Recorded;
  // Forgets the instance's passages once taken back; left are those whose
  // folder was gone or another folder, which were not touched.
  std::function<Error(const Context& ctx, std::string_view instance_id,
                      const std::vector<qb::platform::GrantedPassage>& left)>
      Forget;
};
// Whether the instance's native mod files are under local protection; true
// with the mod manager's error while that protection is still pending.
struct LocalModProtection {
  bool Protected = false;
  Error Err;
};
using LocalModProtectionLookup = std::function<LocalModProtection(const Context& ctx, std::string_view instance_id)>;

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

// The uid of the account an instance's game runs under, found by the name
// the adapter gives it; none while the instance has never had one. Creates
// nothing.
Result<std::optional<std::uint32_t>> InstanceAccountUID(std::string_view instance_id);

// A sampler of the host's processor and memory use, one per control session.
std::unique_ptr<hostmetricswire::Sampler> NewHostMetricsSampler();

// The root of the storage that holds an instance (the managed root, or the
// instance's own custom root), opened from a trusted anchor and proven on its
// handle to be the folder recorded; the handle is named by the root's path.
using StorageRootOpener = std::function<Result<fs::Dir>(const Context& ctx, std::string_view instance_id)>;

// The adapter makes and grants an instance's folders only beneath the held
// storage root: the parent of a custom root is a user's, who may put another
// real folder at the root's name at any moment, so a walk of the path from
// "/" proves nothing. The adapter is made before the game host's layout
// exists: the opener is bound once it does, and until then (or after
// Unbind) every open is refused. A second layout is refused while one is
// bound: the adapter would make instances' folders beneath the wrong root.
class StorageRootAnchor {
 public:
  Error Bind(StorageRootOpener open);
  void Unbind();
  Result<fs::Dir> Open(const Context& ctx, std::string_view instance_id) const;

 private:
  sync::FillOnce<StorageRootOpener> open_{Error::New("the storage root anchor is already bound to a layout"),
                                          sync::FillOnce<StorageRootOpener>::Again::AfterRelease};
};

struct LinuxAdapterOptions {
  // The console helper (the service passes its own path); empty starts
  // console games directly, without a pseudo-terminal.
  std::string HelperExecutable;
  // The instance's local file policy; every instance is Default without one.
  LocalInstancePermissionLookup LocalPermissions;
  // The native mod files' local protection; none is protected without one.
  LocalModProtectionLookup LocalModProtection;
  // The owner of each instance's custom storage; without one every account
  // passes only through the service's own folders.
  LocalStorageOwnerLookup LocalStorageOwners;
  // Where the passages through a custom storage's folders are recorded;
  // without it a start whose account needs a passage through a desktop
  // user's folder is refused.
  LocalPassageRecord LocalPassages;
  // Where the instances' folders are anchored; without one the adapter
  // refuses to make or grant any instance's folders.
  std::shared_ptr<StorageRootAnchor> StorageRoot;
  // Required (the process ends with "game host platform adapter clock is
  // required" without one): the stop graces, the uptimes and the console
  // records run on it. Must outlive the adapter.
  const Clock* Clock = nullptr;
};

// The logical processors this process may run on (its affinity), counted
// once, on first use.
std::uint32_t ProcessorsAtStart();

// The SteamCMD environment of this platform, verified only: SteamCMD is a
// 32-bit program, so one of the loaders (default: the usual places of the
// 32-bit program loader) must be a file, else
// "STEAM_ENVIRONMENT_VERIFY_FAILED". Nothing is installed: the service never
// changes the machine's package set on its own.
class LinuxSteamEnvironment final : public runtime::SteamCMDEnvironmentPreparer {
 public:
  explicit LinuxSteamEnvironment(std::vector<std::string> loaders = {"/lib/ld-linux.so.2", "/lib32/ld-linux.so.2",
                                                                     "/usr/lib32/ld-linux.so.2"})
      : loaders_(std::move(loaders)) {}
  Error PrepareSteamCMDEnvironment(const Context& ctx) override;

 private:
  std::vector<std::string> loaders_;
};

// The name of the system account an instance runs under ("qbgh" and 12
// hexadecimal digits of the instance's digest), found again from the
// instance ID alone: a purge of the package tells the accounts of its own
// data root's instances by it.
std::string InstanceAccountName(std::string_view instance_id);

// The adapter, sharing the interactive local users' access to instance
// trees. No system call is made.
std::unique_ptr<runtime::NativeAdapter> CurrentForLocalDesktop(LinuxAdapterOptions options);

// The same adapter with its inspector of instance jobs and accounts, which
// is none of the adapter's roles: the native mod runtime is handed it
// explicitly. The inspector lives as long as the adapter.
struct LocalDesktopAdapter {
  std::shared_ptr<runtime::NativeAdapter> Adapter;
  InstanceJobInspector* Inspector = nullptr;
};
LocalDesktopAdapter OpenLocalDesktopAdapter(LinuxAdapterOptions options);
// The adapter with only its console helper and its clock given.
std::unique_ptr<runtime::NativeAdapter> CurrentForLocalDesktopWithConsoleHelper(std::string helper_executable,
                                                                                const qb::Clock& clock);

}  // namespace qb::gamehost::hostplatform
