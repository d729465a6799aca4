/*
 * Stores one validated load observation per instance and reads it back while it still matches the
 * instance's committed generation. A write checks its input first, then compares it with the
 * actual head inside one transaction, and the upsert's WHERE clause decides whether it is new
 * enough to replace the row. A read joins the row to actual_heads, so a new generation alone is
 * enough to put an observation out of date.
 */
#include <string>

#include "base/encoding/hex.h"
#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

constexpr std::size_t kMaxStates = 1000;

}  // namespace

// The parts add up to 20 + 1 + 16 = 37 characters. The fixed width matters because the upsert
// compares run ids as text, and zero-padded digits sort like their numbers.
bool observedConsoleRun(std::string_view run) {
  if (run.size() != 37 || run[20] != '-') return false;
  for (std::size_t i = 0; i < 20; ++i) {
    if (run[i] < '0' || run[i] > '9') return false;
  }
  return encoding::IsLowerHex(run.substr(21));
}

Error RecordLoadObservation(Journal& journal, const Context& ctx, const LoadObservation& observation) {
  auto generation = observation.Generation.Uint64();
  if (!generation || observation.InstanceID.Validate() || !observedConsoleRun(observation.RunID) ||
      !validBodyTime(observation.ObservedAt) || observation.States.empty() ||
      observation.States.size() > kMaxStates) {
    return domain::ErrInvalidValue;
  }
  LoadObservation obs = observation;
  // The column and the JSON body are both built from this truncated time, so they name the same
  // instant.
  obs.ObservedAt = truncateMicros(obs.ObservedAt);
  const std::int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(obs.ObservedAt.time_since_epoch()).count();
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    journal::Receipt head = QB_TRY(readActual(tx.Conn(), obs.InstanceID));
    const ActualSet& set = *head.Body.Actual;
    // Equal sizes plus the lookup of each member below make the states cover the set exactly; 3
    // states for 2 members already conflict here.
    if (set.Generation != obs.Generation || set.Items.size() != obs.States.size()) return ErrConflict.AsError();
    for (const SetMember& item : set.Items) {
      auto it = obs.States.find(item.Package.Identity.PackageRef.String());
      if (it == obs.States.end()) return domain::ErrInvalidValue;
      const domain::LoadState& state = it->second;
      const bool seen = state == "LOADED" || state == "FAILED";
      // LOADED and FAILED need an enabled package, while UNKNOWN and NOT_CHECKED fit either kind.
      // Any other text is refused.
      if (!(seen && item.Package.Enabled) && state != "UNKNOWN" && state != "NOT_CHECKED") {
        return domain::ErrInvalidValue;
      }
    }
    std::string body = QB_TRY(json::Marshal(obs));
    // When the WHERE clause is false, SQLite keeps the old row and reports no error, so a stale
    // observation still returns success.
    return tx.Exec(
        "INSERT INTO load_observations (instance_id, generation, run_id, observed_at_us, body) VALUES (?, ?, ?, ?, ?)"
        " ON CONFLICT (instance_id) DO UPDATE SET generation = excluded.generation, run_id = excluded.run_id,"
        " observed_at_us = excluded.observed_at_us, body = excluded.body"
        " WHERE excluded.generation > load_observations.generation"
        " OR (excluded.generation = load_observations.generation AND (excluded.run_id > load_observations.run_id"
        " OR (excluded.run_id = load_observations.run_id"
        " AND excluded.observed_at_us >= load_observations.observed_at_us)))",
        obs.InstanceID.String(), *generation, obs.RunID, micros, encoding::AsBytes(body));
  });
}

Result<LoadObservation> CurrentLoadObservation(Journal& journal, const Context& ctx, const domain::ID& instance_id,
                                               const std::string& run_id) {
  if (instance_id.Validate() || !observedConsoleRun(run_id)) return Fail(domain::ErrInvalidValue);
  encoding::Bytes body = QB_TRY(journal.With(ctx, [&](sqlite::Connection& c) {
    return c.QueryOne<encoding::Bytes>(
        "SELECT o.body FROM load_observations o JOIN actual_heads h ON h.instance_id = o.instance_id"
        " AND h.generation = o.generation WHERE o.instance_id = ? AND o.run_id = ?",
        instance_id.String(), run_id);
  }));
  return json::Unmarshal<LoadObservation>(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace qb::modmanager::journal
