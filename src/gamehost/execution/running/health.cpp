/*
 * Counts the players on an instance through its adapter's health plan and keeps a real zero apart
 * from a count that could not be made. The journal is asked first: without a recorded process the
 * answer is a counted zero. Otherwise the plan's actions are walked in order until one settles the
 * count, and a walk without an answer ends uncounted.
 */
#include "gamehost/execution/running/health.h"

#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/running/runtime/journal_store.h"

namespace qb::gamehost::execution::running {

Result<PlayerCount> HealthPlayerCounter::CountPlayers(const Context& ctx, std::string_view instance_id) {
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(journal_, ctx));
  Result<runtime::RuntimeState> row = runtime::JournalStateStore(journal_).RuntimeState(ctx, instance_id);
  if (!row) {
    if (Is(row.error(), ErrRecordNotFound)) return PlayerCount{0, true};
    return Fail(row.error());
  }
  if (!row->Process) return PlayerCount{0, true};  // not running: nobody plays
  if (!row->Firewall) return Fail(ErrJournalCorrupt);
  // Whatever concerns the adapter, its ports or the game's answers leaves
  // the count uncounted: a broken adapter never makes a server look empty.
  Result<AdapterSource::Loaded> loaded = adapters_.LoadForInstance(ctx, pair.HostID, instance_id);
  if (!loaded) return PlayerCount{0, false};
  Result<PortPlan> ports = StartPortPlan(loaded->second.PortLeases, loaded->first);
  if (!ports) return PlayerCount{0, false};
  adapter::PlanInput input;
  input.Recipe = adapter::RecipeHealth;
  for (const auto& [id, port] : ports->Assignments) input.Ports[id] = adapter::PortAssignment{port, port};
  Result<adapter::Plan> plan = loaded->first.BuildPlan(input);
  if (!plan) return PlayerCount{0, false};

  const std::string id(instance_id);
  const runtime::ProcessHandle handle = *row->Process;
  runtime::ProcessSupervisor* supervisor = &supervisor_;
  // Captures copies of the id and handle, so each check concerns the process read above even if
  // the row changes meanwhile.
  auto alive = [supervisor, id, handle](const Context& c) { return supervisor->CheckProcessAlive(c, id, handle); };
  HealthQueryRuntime querier = QB_TRY(NewHealthQueryRuntime(alive, nullptr, &journal_.Clock()));
  for (const adapter::Action& action : plan->Actions) {
    if (const auto* health = action.As<adapter::HealthQueryAction>(); health != nullptr) {
      Result<HealthQueryResult> answered = querier.QueryHealth(ctx, *health);
      // A failed query, a missing field or a non-integer value leaves the next action its chance.
      // With a living process, a plan of CHECK_ALIVE and a query answering 12 returns 12, counted.
      if (!answered) continue;
      auto field = answered->Fields.find("PLAYER_COUNT");
      if (field == answered->Fields.end()) continue;
      if (const auto* count = std::get_if<std::int64_t>(&field->second)) return PlayerCount{*count, true};
      continue;
    }
    const auto* process = action.As<adapter::ProcessAction>();
    if (process == nullptr || process->Operation != "CHECK_ALIVE") break;
    Result<bool> living = alive(ctx);
    // A failed check proves nothing and ends uncounted, while a process known to be gone is a
    // counted zero; a living one lets the loop go on.
    if (!living) break;
    if (!*living) return PlayerCount{0, true};
  }
  return PlayerCount{0, false};
}

}  // namespace qb::gamehost::execution::running
