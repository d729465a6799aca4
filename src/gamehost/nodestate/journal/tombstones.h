// Withdrawn command sequences. A tombstone fills its host's next sequence
// slot exactly as an accepted command does, so acceptance stays gapless when
// the server gives up a command it will never deliver. The journal's
// creation-run registry lives here too: a revocation recorded by a tombstone
// cancels the install runs it names right after the commit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

inline const Error ErrCreationStopped = Error::New("instance creation has been stopped");

struct CommandSequenceTombstone {
  std::uint64_t Sequence = 0;
  std::string CommandID;
  std::uint32_t Reason = 0;  // 1 COMMAND_EXPIRED, 2 PERMISSION_REVOKED, 3 CREATION_STOP_REQUESTED
  std::uint64_t DesiredRevision = 0;
  Time TombstonedAt{};
  friend bool operator==(const CommandSequenceTombstone&, const CommandSequenceTombstone&) = default;
};

// A signed batch as decoded from the control frame; the journal uses the
// bounds and the list.
struct CommandSequenceTombstoneBatch {
  std::uint64_t FirstSequence = 0;
  std::uint64_t LastSequence = 0;
  std::vector<CommandSequenceTombstone> Tombstones;
  std::string SigningKeyID;
  Digest CanonicalSHA256{};
};

// The answer to a mod dispatch probe: disposition 1 when the node had
// accepted the mod command, 2 when its sequence is an expired tombstone.
struct DispatchProof {
  std::string CommandID;
  std::uint64_t Sequence = 0;
  std::uint64_t Disposition = 0;
  Error Validate() const;
};

// The in-flight install runs of each command, one registry per journal.
struct CreationRunRegistry {
  struct Run {
    CancelCauseFunc cancel;
    sync::Signal done;
  };
  sync::Mutex mutex;
  std::map<std::string, std::vector<std::shared_ptr<Run>>, std::less<>> runs GUARDED_BY(mutex);
};

struct TrackedCreation {
  Context ctx;                  // canceled with ErrPermissionEpoch or ErrCreationStopped
  std::function<void()> finish;  // ends the run; call exactly once
};

// Registers an install run unless its creation was revoked
// (ErrPermissionEpoch) or stopped by a deletion (ErrCreationStopped).
Result<TrackedCreation> TrackCreation(Journal& journal, const Context& ctx, const Command& command);

// Records a kind-21 batch of tombstones.
Error AcceptSequenceTombstones(Journal& journal, const Context& ctx, std::string_view host_id,
                               const CommandSequenceTombstoneBatch& batch);
// Records a one-entry expired-mod batch or finds the accepted mod command.
Result<DispatchProof> ReconcileExpiredModDispatch(Journal& journal, const Context& ctx, std::string_view host_id,
                                                  const CommandSequenceTombstoneBatch& batch);
Error acceptSequenceTombstones(Journal& journal, const Context& ctx, std::string_view host_id, DispatchProof* proof,
                               const CommandSequenceTombstoneBatch& batch);

// Up to 32 unacknowledged mod-command terminals of the host.
Result<std::vector<JournalRecord>> PendingModCommandTerminals(Journal& journal, const Context& ctx,
                                                              std::string_view host_id);

// Whether the slot of a creation-stop (or revocation) tombstone already holds
// the matching accepted install command; workshop are the journal's decoders.
Result<bool> reconcileAcceptedCreationStop(RuntimeStatement& db, std::string_view host_id,
                                           const CommandSequenceTombstone& tombstone, std::uint64_t watermark,
                                           const WorkshopEventDecoders& workshop);
// The same test, and on yes records the revocation time.
Result<bool> reconcileAcceptedCreationRevocation(RuntimeStatement& db, std::string_view host_id,
                                                 std::uint64_t watermark, const CommandSequenceTombstone& tombstone,
                                                 const WorkshopEventDecoders& workshop);

}  // namespace qb::gamehost
