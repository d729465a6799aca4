// The rows of the desktop storage-root jobs: a move of the managed root that
// the user starts from the desktop application runs as a job with one row in
// the game host journal (at most one RUNNING per host), which the migration
// checkpoints, the user may flag for cancel until the irreversible step, and
// the job finishes once. Finished rows older than seven days are purged when
// the next job begins.
#pragma once

#include <cstdint>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/command/deletion.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::storageroot {

struct DesktopStorageJob {
  std::string JobID;
  std::string State;  // RUNNING, SUCCEEDED, FAILED or CANCELED
  std::string Stage;
  bool Irreversible = false;
  std::string ErrorCode;
  friend bool operator==(const DesktopStorageJob&, const DesktopStorageJob&) = default;
};

// The newest row of the host, or that job's when id is not empty;
// ErrRecordNotFound when there is none.
Result<DesktopStorageJob> DesktopStorageJobRow(Journal& journal, const Context& ctx, std::string_view host_id,
                                               std::string_view id);

// Begins the job unless the same request (same digest) already did: false
// then. Another digest under the id is ErrSequenceConflict; an identity not
// 1 to 256 bytes ErrInvalidCommand; a storage root at another revision
// ErrStaleRevision; a root that is not READY, or a node with an unfinished
// command or occurrence, a data reference or a running job, ErrRepositoryBusy.
Result<bool> BeginDesktopStorageJob(Journal& journal, const Context& ctx, std::string_view host_id,
                                    std::string_view id, std::uint64_t revision, const Digest& digest,
                                    std::string_view target_identity);

// Records the stage of a running job; an irreversible one only while no
// cancel was asked for. Anything else is ErrStorageRootMigrationCanceled.
Error CheckpointDesktopStorageJob(Journal& journal, const Context& ctx, std::string_view id, std::string_view stage,
                                  bool irreversible);

// Flags a running, still reversible job of the host for cancel; anything
// else is ErrCommandTerminal.
Error CancelDesktopStorageJob(Journal& journal, const Context& ctx, std::string_view host_id, std::string_view id);

// Whether a cancel was asked for; ErrRecordNotFound for an unknown job.
Result<bool> DesktopStorageCancellation(Journal& journal, const Context& ctx, std::string_view id);

// SUCCEEDED, FAILED or CANCELED (else ErrInvalidCommand) with its code, on a
// row still RUNNING; a finished row is never changed again.
Error FinishDesktopStorageJob(Journal& journal, const Context& ctx, std::string_view id, std::string_view state,
                              std::string_view code);

}  // namespace qb::gamehost::storageroot
