// The latest desired and actual snapshot of each host, kept in the host's
// watermark row as JSON with its SHA-256 and revision. A stored snapshot never
// goes back: a lower revision, or the same revision with other bytes, is
// ErrStaleRevision, and every document is checked against its digest and its
// validation before it is used.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"

namespace qb::gamehost {

Error SaveDesired(Journal& journal, const Context& ctx, const DesiredSnapshot& snapshot);
Error SaveActual(Journal& journal, const Context& ctx, const ActualSnapshot& snapshot);

// Stores an encoded snapshot in the caller's transaction (or on its own
// statement): the revision and epoch rules, then one UPDATE.
Error saveSnapshotWithStatement(RuntimeStatement& db, std::string_view host_id, std::uint64_t revision,
                                std::string_view document, bool desired, std::uint64_t applied_fence_revision);
Error saveSnapshot(Journal& journal, const Context& ctx, std::string_view host_id, std::uint64_t revision,
                   std::string_view document, bool desired, std::uint64_t applied_fence_revision);

// Both snapshots, both required (ErrJournalCorrupt when either is missing or
// damaged); ErrRecordNotFound for a host without a row.
Result<std::pair<DesiredSnapshot, ActualSnapshot>> Snapshots(Journal& journal, const Context& ctx,
                                                             std::string_view host_id);

// The desired snapshot and, when one was stored, the actual snapshot.
using CurrentSnapshotPair = std::pair<DesiredSnapshot, std::optional<ActualSnapshot>>;
Result<CurrentSnapshotPair> CurrentSnapshots(Journal& journal, const Context& ctx, std::string_view host_id);
Result<CurrentSnapshotPair> guardSnapshots(Journal& journal, const Context& ctx, std::string_view host_id);
Result<CurrentSnapshotPair> guardSnapshotsWithStatement(RuntimeStatement& db, std::string_view host_id);

// Builds the host's next actual snapshot from its snapshots as they are
// stored now; nothing to store is std::nullopt.
using ActualUpdate = std::function<Result<std::optional<ActualSnapshot>>(const CurrentSnapshotPair&)>;

// Reads the host's snapshots, builds the next actual snapshot from them and
// stores it, all on the caller's open transaction: no other writer can store
// a snapshot between the read and the write, so a writer that started from
// an older snapshot builds on the newer one instead of being refused as
// stale or overwriting it. A snapshot the update builds below the stored one
// is still ErrStaleRevision. Returns what was stored.
Result<std::optional<ActualSnapshot>> updateActualWithStatement(RuntimeStatement& db, std::string_view host_id,
                                                                const ActualUpdate& update);
// The same in a transaction of its own.
Result<std::optional<ActualSnapshot>> UpdateActual(Journal& journal, const Context& ctx, std::string_view host_id,
                                                   const ActualUpdate& update);

}  // namespace qb::gamehost
