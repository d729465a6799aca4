// Mod-load observation: a mod loader inside a game server prints one marker
// line per mod it loaded or failed to load,
//
//   QB_MOD_LOAD_V1 <runtime identity, URL-safe base64> <content sha256> LOADED|FAILED
//
// and these lines, matched against the instance's committed mod set, give
// the per-package load states of one game run.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/execution/core/mod_start.h"
#include "gamehost/running/console/store.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/running/runtime/records.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/persistence/journal/load_observations.h"

namespace qb::gamehost::execution {
struct ModManagementFace;
}  // namespace qb::gamehost::execution

namespace qb::gamehost::modexecution {

inline constexpr std::string_view kModLoadMarker = "QB_MOD_LOAD_V1 ";

// One state per item of the set (by package reference): NOT_CHECKED without
// an enabled loader, UNKNOWN for an enabled package without one unambiguous
// marker, else what the run's marker lines say (UNKNOWN once they disagree).
std::map<std::string, std::string> modLoadStates(const modmanager::journal::ActualSet& set,
                                                 const console::Page& page);

// Reads one ready process's console, records its load states in the mod
// journal and gives back what the journal then holds for that run, with the
// committed set it was matched against. An instance without a consistent,
// non-empty set or a process without a console run gives an empty
// observation (no instance ID) and no error.
using ModLoadObserve = std::function<Result<std::pair<modmanager::journal::LoadObservation,
                                                      modmanager::journal::ActualSet>>(const Context&,
                                                                                       const runtime::ProcessHandle&)>;

// The observe operation over the host's process liveness; nothing when the
// host's native adapter cannot read a process's console. Fails without the
// face's liveness check. The journal must outlive the assembly.
Result<std::optional<ModLoadObserve>> NewModLoadObserve(const execution::ModManagementFace& execution,
                                                        modmanager::journal::Journal& journal);

// The observer every start of the host tells once its process passed its
// readiness checks (ModManagementParts::Start): it observes the process,
// and its error says why the observation was unavailable.
execution::ReadyObserver ModLoadReadyObserver(ModLoadObserve observe);

class ModHostAuthority;

// The control session's periodic report: the load states of every running
// instance of the host whose committed set is consistent, sent through one
// authenticated client per pass. Every failure drops the instance (or the
// pass) silently; the next pass sends again.
std::function<void(const Context&, std::string_view host_id, std::uint64_t credential_epoch)> modLoadPublisher(
    Journal& journal, const ModHostAuthority& authority, ModLoadObserve observe);

}  // namespace qb::gamehost::modexecution
