/*
 * Bundles four readers of other subsystems' facts into one set of callbacks. Each works on the
 * database handle its caller passes in, so it reads within that caller's transaction, and none
 * captures anything or keeps state between calls.
 */
#include "gamehost/execution/observe/actual_sources.h"

#include "base/sqlite/sqlite.h"
#include "gamehost/deploy/deployment/receipt_wire.h"
#include "gamehost/mods/modchannel/actual_fields.h"
#include "gamehost/observe/population/population.h"
#include "gamehost/running/runtime/journal_store.h"

namespace qb::gamehost::execution::observe {

ActualObservationSources LocalActualObservationSources() {
  ActualObservationSources s;
  s.ProcessTreeExited = [](RuntimeStatement& db, std::string_view instance) {
    return runtime::processTreeExitedForWire(Background(), db, instance);
  };
  // No runtime record and a record without a process both give empty bytes, meaning no run. Any
  // other read error is passed on, so a failed read is not mistaken for a stopped instance.
  s.PopulationRun = [](RuntimeStatement& db, std::string_view instance) -> Result<ControlBytes> {
    Result<runtime::RuntimeState> state = runtime::runtimeStateForWire(db, instance);
    if (!state) {
      if (Is(state.error(), ErrRecordNotFound)) return ControlBytes{};
      return Fail(state.error());
    }
    if (!state->Process) return ControlBytes{};
    const runtime::ProcessHandle& p = *state->Process;
    return population::PopulationRunGeneration(
        population::ProcessHandle{p.InstanceID, p.PID, p.StartMarker, p.OpaqueID});
  };
  s.InstallationReceipt = [](RuntimeStatement& db, std::string_view instance) {
    return deployment::InstallationReceiptForSnapshot(db, instance);
  };
  s.ModStates = [](RuntimeStatement& db, const std::set<std::string>& instances) {
    return modchannel::actualModFields(db, instances);
  };
  return s;
}

}  // namespace qb::gamehost::execution::observe
