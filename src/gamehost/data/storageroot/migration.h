// The storage-root migration: the journaled, crash-safe move of the managed
// trees of this game host to a registered candidate root. The state row goes
// MIGRATING, the trees are copied into the candidate's staging tree and
// verified by digest, the irreversible SWITCH checkpoint is saved, the trees
// are placed and the new root committed in one compare-and-set; then the
// running system is rebound to the new layout, the local repository's
// authorization is carried over and the old trees are removed. Every failure
// before the commit is undone (row reset, residue removed); nothing after it
// is ever rolled back. The control command and the desktop job run the same
// procedure with their own progress sinks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/data/storageroot/candidates.h"
#include "gamehost/data/storageroot/cleanup.h"

namespace qb::gamehost::storageroot {

// Where a migration records its progress and learns of a cancel: the
// command's execution, or a desktop job's row.
class MigrationProgress {
 public:
  virtual ~MigrationProgress() = default;
  virtual std::optional<Checkpoint> PriorCheckpoint() = 0;
  virtual Error SaveCheckpoint(const Context& ctx, const Checkpoint& checkpoint) = 0;
  // Fires once a cancel of this migration was asked for; polled, never
  // waited on.
  virtual sync::Signal StorageRootCancelWindow() = 0;
};

// How a migration ended when it produced a result. A success still has to
// be completed with the host's next actual snapshot by the caller.
struct MigrationOutcome {
  TerminalState State = TerminalSucceeded;
  ErrorCategory Category = 0;
  std::string Code;  // empty on success
  bool Retryable = false;
  bool Succeeded() const { return State == TerminalSucceeded && Code.empty(); }
};

// What the migration uses of the execution assembly. Every member but the
// mod relocation is required; a missing one refuses the migration as
// unavailable.
struct MigrationHost {
  Journal* journal = nullptr;
  CandidateRegistry* candidates = nullptr;
  const Clock* clock = nullptr;
  // The current managed layout and the service's fixed root ("" for none).
  std::function<std::shared_ptr<const DirectoryLayout>()> layout;
  std::function<std::string()> serviceRoot;
  // The storage-root platform. The candidate is hardened and the new
  // layout opened through the handle the migration holds, never by path.
  std::function<Error(const fs::Dir&)> hardenCandidate;
  RootIdentityFunc rootIdentity;
  std::function<Result<std::shared_ptr<const DirectoryLayout>>(const Context&, const StorageRootState&,
                                                               const fs::Dir& root)>
      openManagedLayout;
  // Switches the service, the assembly and its controllers to a layout.
  std::function<Error(std::shared_ptr<const DirectoryLayout>)> rebindManagedLayout;
  // Carries the local repository's authorization to the new root.
  std::function<Error(const Context&)> migrateRepositoryAuthorization;
  // Nothing when no instance runs, owns a process or has work in flight.
  std::function<Error(const Context&, std::string_view host_id)> requireIdle;
  // Present only when mod management keeps a lifecycle journal: its guard
  // (nothing when the host's mod roots may move) and the outcome a refusal
  // ends the migration with. With it the desired state is also read again
  // after the mark, so that no instance joins the host unguarded.
  struct ModRelocation {
    std::function<Error(const Context&, std::string_view host_id)> check;
    std::function<MigrationOutcome(const Error&)> denied;
  };
  std::optional<ModRelocation> modRelocation;
};

// The operation name of every lease a migration takes.
inline constexpr std::string_view kMigrationLeaseOperation = "STORAGE_ROOT_MIGRATION";

// Runs the migration the command names (a CHANGE_STORAGE_ROOT targeting its
// host). An error means no outcome: an invalid command, a failed read of the
// state row, a lease not taken, an undo that failed, or a failure after the
// commit (which the next start-up completes).
Result<MigrationOutcome> migrateStorageRoot(const Context& ctx, const MigrationHost& host, MigrationProgress& progress,
                                            const Command& command);

// A candidate after it passed every check: canonical, not the current or
// the service root nor inside or around them, reached from "/" without a
// link (made below the handle of its parent when missing), the directory
// registered (when an identity was registered), empty but for residue, and
// then hardened through its handle. The handle is what the migration works
// in from here to its end; the identity is read from it.
struct PreparedCandidate {
  fs::Dir Dir;
  std::string Identity;
};
Result<PreparedCandidate> prepareStorageRootCandidate(const std::string& path, const MigrationHost& host,
                                                      const StorageRootState& current,
                                                      const std::string& registered_identity);

// Takes every desired instance's lease in snapshot order; on failure the
// leases taken are released. The desired revision is returned with them.
struct HeldLeases {
  std::vector<std::unique_ptr<MutationLease>> Leases;
  std::uint64_t DesiredRevision = 0;
  ~HeldLeases();
};
Result<std::unique_ptr<HeldLeases>> acquireAllInstanceLeases(const Context& ctx, Journal& journal,
                                                            std::string_view host_id);

// The checkpoint digest: SHA-256 of "<command>:<stage>:<revision>:<progress>".
Digest migrationCheckpointDigest(std::string_view command_id, std::string_view stage, std::uint64_t revision,
                                 std::uint8_t progress);

}  // namespace qb::gamehost::storageroot
