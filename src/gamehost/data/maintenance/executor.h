// The occurrence executor: carries delivered maintenance occurrences from
// delivery to a final state. It decides whether and when an occurrence's
// work may run (its time, its deadline, a conflicting occurrence that waits
// for confirmation, the players on the server), runs it under the
// instance's data reference and mutation lease, and records every outcome;
// the work itself (a backup, a restart, an update) is supplied by the
// caller.
//
//   auto executor = QB_TRY(OccurrenceExecutor::New(journal, &locker, &players, &guard, nullptr, &clock, logger));
//   QB_CHECK(executor->RunDue(ctx, factory));   // every scheduler tick
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/data/maintenance/records.h"

namespace qb::gamehost::maintenance {

// Exclusive lease of one instance; a refusal because the instance cannot be
// leased now matches ErrInstanceBusy. The lease given back carries itself in
// its MutationContext, so the work's own lease requests do not wait.
class MutationLocker {
 public:
  virtual ~MutationLocker() = default;
  virtual Result<std::unique_ptr<MutationLease>> TryAcquire(const Context& ctx, std::string_view instance_id,
                                                            std::string_view owner) = 0;
};

struct PlayerCount {
  std::int64_t Count = 0;
  bool Known = false;
};
class PlayerCounter {
 public:
  virtual ~PlayerCounter() = default;
  virtual Result<PlayerCount> CountPlayers(const Context& ctx, std::string_view instance_id) = 0;
};

// Whether a confirmed occurrence may still run.
class ConfirmationGuard {
 public:
  virtual ~ConfirmationGuard() = default;
  virtual Error RevalidateOccurrence(const Context& ctx, const Occurrence& occurrence) = 0;
};

using OccurrenceGate = std::function<Error(const Context&, const Occurrence&)>;

class CheckpointWriter {
 public:
  virtual ~CheckpointWriter() = default;
  virtual Error SaveCheckpoint(const Context& ctx, std::string_view checkpoint) = 0;
};

// The action of an occurrence.
class Work {
 public:
  virtual ~Work() = default;
  virtual Error Preflight(const Context& ctx) = 0;
  // Gets the last stored checkpoint (empty at first) and returns its final
  // one; ErrWorkRecoveryRequired leaves the occurrence to be resumed.
  virtual Result<std::string> Execute(const Context& ctx, std::string_view checkpoint, CheckpointWriter& writer) = 0;
};

// The work for an occurrence's action key; null when there is none.
using WorkFactory = std::function<std::unique_ptr<Work>(const Occurrence&)>;

// The instance data reference that keeps deletion away while an occurrence
// runs (the journal's own in the game host).
using DataReference = std::function<Error(const Context&, std::string_view instance_id,
                                          std::string_view reference_id, const std::function<Error(const Context&)>&)>;

// A record and the error beside it; the record is empty where the run could
// not say in which state it left the occurrence.
struct [[nodiscard]] RunResult {
  std::optional<OccurrenceRecord> Record;
  Error Err;
};

// The stable code of a failed occurrence.
std::string maintenanceFailureCode(const Error& err);

class OccurrenceExecutor {
 public:
  // "game host occurrence executor requires journal, locker, player counter,
  // confirmation guard, and clock"; the gate may be empty. The data
  // reference is the shared journal's own; the clock must outlive the
  // executor. The logger is where each ended occurrence is logged, with
  // the cause of a failure, which the journal keeps only as its stable
  // code; a discarding log::Logger() is the explicit "none".
  static Result<std::unique_ptr<OccurrenceExecutor>> New(Journal journal, MutationLocker* locker,
                                                         PlayerCounter* players, ConfirmationGuard* guard,
                                                         OccurrenceGate gate, const Clock* clock, log::Logger logger);

  Result<OccurrenceRecord> Deliver(const Context& ctx, const Occurrence& occurrence);
  // The identifiers revoked, also beside an error.
  std::pair<std::vector<std::string>, Error> RevokeSchedule(const Context& ctx, std::string_view schedule_id,
                                                            std::uint64_t schedule_revision);
  std::pair<std::vector<std::string>, Error> MarkMissed(const Context& ctx);
  Error RunDue(const Context& ctx, const WorkFactory& factory);
  RunResult Run(const Context& ctx, const Occurrence& occurrence, Work* work);
  RunResult Confirm(const Context& ctx, std::string_view occurrence_id, Work* work);
  Result<Occurrence> Resolve(const Context& ctx, std::string_view occurrence_id);

  const Journal& journal() const { return journal_; }

 private:
  OccurrenceExecutor(Journal journal, MutationLocker* locker, PlayerCounter* players, ConfirmationGuard* guard,
                     OccurrenceGate gate, const Clock* clock, log::Logger logger);
  Time now() const;
  RunResult execute(const Context& ctx, const OccurrenceRecord& record, Work& work, bool confirmed);
  RunResult executeProtected(const Context& ctx, const OccurrenceRecord& record, Work& work, bool confirmed);
  // A merge, a block or nothing (continue) for a DELIVERED record.
  std::optional<RunResult> applyConflict(const Context& ctx, OccurrenceRecord& record);
  Result<std::optional<OccurrenceRecord>> awaitingConflict(const Context& ctx, const OccurrenceRecord& record);
  RunResult finish(const Context& ctx, OccurrenceRecord record, std::string_view state, std::string_view code,
                   const Error& cause);
  Error recordPlayers(const Context& ctx, OccurrenceRecord& record, PlayerCount& count);

  Journal journal_;
  MutationLocker* locker_;
  PlayerCounter* players_;
  ConfirmationGuard* guard_;
  OccurrenceGate gate_;
  const Clock* clock_;
  log::Logger logger_;
  DataReference reference_;
};

}  // namespace qb::gamehost::maintenance
