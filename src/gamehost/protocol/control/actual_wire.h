// The actual-state snapshot payload (kind 9) built from the journal in one
// transaction: the stored actual snapshot with per-instance observation
// times and the facts of neighbouring subsystems, finished scheduled
// occurrences, and an observation sequence that rises only when the content
// changes. Empty bytes mean there is nothing to report now (a command, mod
// update or occurrence is in progress, or no actual snapshot is stored).
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/protocol/control/wire_fields.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

// What the payload carries of other subsystems, read inside the build's
// transaction. A source left empty contributes nothing.
struct ActualObservationSources {
  // Instance field 9: the process tree of a FAILED instance is known to have
  // exited (process exit evidence and no process or firewall record).
  std::function<Result<bool>(RuntimeStatement&, std::string_view instanceID)> ProcessTreeExited;
  // Instance field 10: the 32-byte population run identifier of a RUNNING
  // instance, empty when no process is recorded.
  std::function<Result<ControlBytes>(RuntimeStatement&, std::string_view instanceID)> PopulationRun;
  // Instance field 8: the encoded installation receipt of a READY
  // installation, empty when there is none.
  std::function<Result<ControlBytes>(RuntimeStatement&, std::string_view instanceID)> InstallationReceipt;
  // Top-level field 9 entries: the checked mod states of these instances.
  std::function<Result<ControlBytes>(RuntimeStatement&, const std::set<std::string>& instanceIDs)> ModStates;
};

// Whether the actual state is in motion: a command of the host without a
// result, a mod update applying or rolling back, or a running occurrence (of
// any host). The payload and observation writes wait while it is.
Result<bool> ActualStateBusy(RuntimeStatement& db, std::string_view hostID);

Result<ControlBytes> MarshalActualObservation(Journal& journal, const Context& ctx, std::string_view hostID, Time now,
                                              std::uint32_t minor, const ActualObservationSources& sources = {});

// The same payload without observation-only content (no occurrence facts,
// no sequence, no instance fields 7 to 10).
Result<ControlBytes> MarshalActualSnapshotV2(Journal& journal, const Context& ctx, std::string_view hostID, Time now);

}  // namespace qb::gamehost
