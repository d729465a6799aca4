// Mod-load observation: a mod loader inside a game server prints one marker
// line per mod it loaded or failed to load,
//
//   QB_MOD_LOAD_V1 <runtime identity, URL-safe base64> <content sha256> LOADED|FAILED
//
// and these lines, matched against the instance's committed mod set, give
// the per-package load states of one game run.
#pragma once

#include <map>
#include <string>

#include "gamehost/console/store.h"
#include "modmanager/persistence/journal/actual_set.h"

namespace qb::gamehost::modexecution {

inline constexpr std::string_view kModLoadMarker = "QB_MOD_LOAD_V1 ";

// One state per item of the set (by package reference): NOT_CHECKED without
// an enabled loader, UNKNOWN for an enabled package without one unambiguous
// marker, else what the run's marker lines say (UNKNOWN once they disagree).
std::map<std::string, std::string> modLoadStates(const modmanager::journal::ActualSet& set,
                                                 const console::Page& page);

}  // namespace qb::gamehost::modexecution
