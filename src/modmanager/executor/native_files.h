// The port through which the native mod layer touches an install around one
// game run with native (UE4SS) mods: registered targets it may snapshot,
// grant to the game and restore; mutable scopes the game writes into while
// it runs; the crash-dump clean-up and the enablement list of the loader.
//
// Every object is reached from the recorded root by directory handles
// (ManagedFiles' walk: openat2 without links or mount crossings), the chain
// is proved again before every change, and every object is described by a
// NativeFact. Every change follows one pattern: open and take the fact,
// require the expected fact, run the intent step (the lease confirms the
// game is stopped, the chain is proved again, the caller's journal callback
// runs), change, read back and require the result (else MOD_WRITE_FAILED),
// prove the chain again, flush the root's file system. Failures reach
// callers only as the mod manager's codes (modFileError).
//
// One mutex serialises every operation of a port; the lease's
// ConfirmStopped is called under it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/managedpaths/native_facts.h"
#include "modmanager/managedpaths/native_scopes.h"
#include "modmanager/nativeformat/nativeformat.h"
#include "modmanager/ports/ports.h"
#include "platform/security_descriptor.h"

namespace qb::modmanager::executor {

inline constexpr std::uint64_t kNativeMaxBytes = 268435456;         // 256 MiB
inline constexpr std::uint64_t kNativeMaxMutableBytes = 536870912;  // 512 MiB, with mutable scopes
inline constexpr std::uint64_t kNativeMaxSnapshotBytes = 536870912;
inline constexpr std::int64_t kNativeMaxEntries = 10000;
inline constexpr std::size_t kNativeMaxFiles = 4096;
inline constexpr std::size_t kMaxEnablementBytes = 65536;
inline constexpr std::size_t kMaxCrashDumps = 64;

struct NativeFileOptions {
  domain::ID ApplicationID;
  std::vector<ports::ManagedPath> Files;
  std::vector<ports::ManagedPath> Directories;
  std::vector<ports::ManagedPath> OutputRoots;  // beyond the two built-in ones
  std::vector<managedpaths::NativeMutableScope> MutableScopes;
  std::vector<ports::ManagedPath> DynamicFiles;
  std::uint64_t MaxBytes = 0;
  std::int64_t MaxEntries = 0;
  std::uint64_t MaxSnapshotBytes = 0;
  // Required: only its ConfirmStopped is called, before every change.
  ports::MutationLease* Lease = nullptr;
};

// The caller's own step just before a change (recording a journal intent).
using NativeIntent = std::function<Error(const Context&)>;

// One object of an inventory.
struct NativeEntry {
  ports::ManagedPath Target;
  managedpaths::NativeFact Fact;
  friend bool operator==(const NativeEntry&, const NativeEntry&) = default;
};

// Whether name is a UE4SS crash dump: 11 to 128 bytes, "crash_" and ".dmp"
// in any case around digits, "_", "." and "-" with at least one digit and
// no "..".
bool isUE4SSCrashDumpName(std::string_view name);

class NativeFiles {
 public:
  static Result<std::unique_ptr<NativeFiles>> New(const Context& ctx, std::shared_ptr<ManagedFiles> files,
                                                  const NativeFileOptions& options);
  // A port that only looks: its lease refuses every change
  // (MOD_CAPABILITY_UNAVAILABLE), it needs no backup root, and its files and
  // directories need not lie under output roots (an inspection registers
  // every ancestor of its targets). Options' lease and application are
  // ignored.
  static Result<std::unique_ptr<NativeFiles>> NewInspection(const Context& ctx, std::shared_ptr<ManagedFiles> files,
                                                            const NativeFileOptions& options);

  // The built-in output roots followed by a copy of the extra ones.
  std::vector<ports::ManagedPath> OutputRoots() const;
  std::vector<managedpaths::NativeMutableScope> MutableScopes() const { return options_.MutableScopes; }

  // Registers game-written objects strictly inside a mutable scope as
  // targets; a file given again becomes dynamic. All or nothing.
  Error RegisterSnapshotTargets(const std::vector<ports::ManagedPath>& files,
                                const std::vector<ports::ManagedPath>& directories);
  // The fact of a registered target with its digest; the zero fact for an
  // absent one.
  Result<managedpaths::NativeFact> Facts(const Context& ctx, const ports::ManagedPath& target);

  // ---- game-written objects inside mutable scopes
  Result<managedpaths::NativeFact> FactsUnregisteredMutable(const Context& ctx, const ports::ManagedPath& target);
  // Takes the game's write access away from one game-written object.
  Error RevokeDynamicObject(const Context& ctx, const ports::ManagedPath& target, bool directory);
  // Deletes one game-written object (an empty directory only).
  Error DeleteMutableObject(const Context& ctx, const ports::ManagedPath& target, bool directory,
                            bool allowRegistered);

  // ---- the loader's own files
  // Removes the crash dumps at the top of the UE4SS directory, refusing to
  // touch anything when the directory holds an entry it cannot explain.
  Error cleanupUE4SSCrashDumps(const Context& ctx);
  // Flips the value byte of each wanted mod in mods.txt in place; the new
  // content digest.
  Result<domain::Digest> SyncEnablement(const Context& ctx, const managedpaths::NativeFact& expected,
                                        const std::vector<nativeformat::Enablement>& wanted,
                                        const NativeIntent& intent);

  // ---- security
  // Grants (writable) or revokes the game's write access on a registered
  // target whose fact is still expected.
  Error SetWritable(const Context& ctx, const ports::ManagedPath& target, const managedpaths::NativeFact& expected,
                    bool writable, const NativeIntent& intent);

  // ---- snapshots and restores
  Result<managedpaths::NativeSnapshot> Snapshot(const Context& ctx, const ports::ManagedPath& target,
                                                std::int64_t ordinal);
  Result<managedpaths::NativeSnapshot> SnapshotUnregisteredMutable(const Context& ctx, const ports::ManagedPath& target,
                                                                   bool directory, std::int64_t ordinal);
  Error Restore(const Context& ctx, const managedpaths::NativeSnapshot& snapshot,
                const managedpaths::NativeFact& current, const NativeIntent& intent);
  Error RestoreCollisionSnapshot(const Context& ctx, const managedpaths::NativeSnapshot& snapshot);
  Error EnsureDirectory(const Context& ctx, const ports::ManagedPath& target, const NativeIntent& intent);

  // ---- inventory and reads
  // With digests, under the mutable rules.
  Result<std::vector<NativeEntry>> Inventory(const Context& ctx, const ports::ManagedPath& scope);
  // With digests, the mutable rules not enforced.
  Result<std::vector<NativeEntry>> InventoryForUpgradeSnapshot(const Context& ctx, const ports::ManagedPath& scope);
  Result<std::vector<NativeEntry>> InventoryUncheckedMutable(const Context& ctx, const ports::ManagedPath& scope);
  Result<std::string> Read(const Context& ctx, const ports::ManagedPath& target, std::int64_t maximum);

  // ---- what the journaled permissions and the recovery read of the port
  const domain::ID& ApplicationID() const { return options_.ApplicationID; }
  // The registered targets (true for a directory) and directories now.
  std::map<ports::ManagedPath, bool> RegisteredTargets() const;
  std::vector<ports::ManagedPath> Directories() const;
  const std::vector<ports::ManagedPath>& ExtraOutputRoots() const { return options_.OutputRoots; }
  ports::MutationLease& Lease() const { return *options_.Lease; }
  // The accounts of the install's access rules, as SID texts.
  std::string ServiceSID() const;
  std::string GameSID() const;
  // The port's checks before a restore: the snapshots match the registered
  // targets one for one, every backup (and the collisions' ones) holds
  // its recorded bytes within the budget, and the snapshot store has room
  // for them.
  Error checkRecovery(const Context& ctx, const std::vector<managedpaths::NativeSnapshot>& snapshots,
                      const std::vector<managedpaths::NativeSnapshot>& collisions);

  // ---- rules shared by the operations (no lock taken)
  bool outputPath(const ports::ManagedPath& path) const;
  const managedpaths::NativeMutableScope* matchingMutableScope(const ports::ManagedPath& path) const;
  const managedpaths::NativeMutableScope* matchingMutableScopeOrRoot(const ports::ManagedPath& path) const;
  // The object's security judged: owner the service or the game, no
  // set-id bits, at most 16 entries per list, rights only for the service,
  // root, the game and (with local read, at most read and execute) the
  // users' group; the service with full rights. MOD_FILE_CONFLICT else.
  Result<managedpaths::NativeObjectSecurity> validateSecurity(const platform::SecurityDescriptor& descriptor,
                                                              bool directory, std::uint32_t mode) const;
  // The granted or revoked descriptor of an object.
  Result<platform::SecurityDescriptor> writableSecurity(const managedpaths::NativeFact& fact, bool writable) const;

 private:
  struct opened;
  NativeFiles() = default;

  // The directory inventories are taken with: digests, mutable rules.
  Result<std::vector<NativeEntry>> inventoryWithOptions(const Context& ctx, const ports::ManagedPath& scope,
                                                        bool withDigest, bool enforceMutablePolicy) REQUIRES(mu_);

  // The walk to target's directory: registered directories (and with
  // inScopes those at or inside a scope) judged by the native rules, the
  // rest by the managed read-only ones.
  Result<managedParent> walk(const Context& ctx, const ports::ManagedPath& target, bool inScopes) const
      REQUIRES(mu_);
  Result<managedParent> parent(const Context& ctx, const ports::ManagedPath& target) const REQUIRES(mu_);
  Result<managedParent> mutableParent(const Context& ctx, const ports::ManagedPath& target) const REQUIRES(mu_);
  Result<opened> openSharedWithOptions(const Context& ctx, const ports::ManagedPath& target, bool write,
                                       bool digest) const REQUIRES(mu_);
  Result<opened> openUnregisteredMutable(const Context& ctx, const ports::ManagedPath& target, bool directory,
                                         bool write, bool digest) const REQUIRES(mu_);
  Result<managedpaths::NativeFact> factWithCap(const Context& ctx, int fd, bool directory, bool digest, bool enforce,
                                               std::uint64_t largest, bool mutableDiagnostic) const;
  Result<managedpaths::NativeFact> factWithOptions(const Context& ctx, int fd, bool directory, bool digest) const;
  Result<managedpaths::NativeObjectSecurity> inspectSecurity(int fd, bool directory) const;
  Error applySecurity(int fd, const managedpaths::NativeObjectSecurity& security) const;
  Error intent(const Context& ctx, const managedParent& chain, const NativeIntent& callback) const;
  Error checkRoot(const managedParent& chain, const ports::RootName& root) const;
  Error deleteOpened(const Context& ctx, managedParent& chain, managedFile& file, bool directory);
  Error sync(const Context& ctx, const ports::RootName& root) const;
  bool gameWritten(const ports::ManagedPath& path) const;
  bool allowedMissing(const ports::ManagedPath& path, bool inScopes) const REQUIRES(mu_);
  Result<std::uint64_t> privateSnapshotBytes(const Context& ctx) const;
  Error space(const Context& ctx, std::uint64_t required) const;
  Result<managedpaths::NativeSnapshot> snapshotOpened(const Context& ctx, const ports::ManagedPath& target,
                                                      opened& object, std::int64_t ordinal);
  Error verifyRestorable(const managedpaths::NativeSnapshot& snapshot, bool boundBySize) const;
  Error restoreContent(const Context& ctx, opened& object, const managedpaths::NativeSnapshot& snapshot, bool directory,
                       bool collision);

  mutable sync::Mutex mu_;
  // Set by New before the port is handed out, then only read.
  std::shared_ptr<ManagedFiles> files_;
  NativeFileOptions options_;  // its Files and Directories moved to the registered targets below
  std::vector<ports::ManagedPath> outputRoots_;
  // The registered targets, which RegisterSnapshotTargets extends.
  std::vector<ports::ManagedPath> registeredFiles_ GUARDED_BY(mu_);
  std::vector<ports::ManagedPath> registeredDirectories_ GUARDED_BY(mu_);
  std::map<ports::ManagedPath, bool> paths_ GUARDED_BY(mu_);  // true for a directory
  std::set<ports::ManagedPath> dynamicFiles_ GUARDED_BY(mu_);
};

}  // namespace qb::modmanager::executor
