// The digest of an instance as Workshop work sees it (ModWorkshopInstance,
// core/mod_instance_values.h): one digest over all of its facts, so that two
// readings can be compared. The mods road computes the facts and their
// digest (ModsRoad::ModWorkshopInstance for a preflight,
// ModsRoad::ModWorkshopCommitInstance for a commit).
#pragma once

#include "base/error/error.h"
#include "gamehost/deploy/deployment/installation.h"
#include "gamehost/execution/core/mod_instance_values.h"
#include "gamehost/running/runtime/journal_store.h"
#include "modmanager/domain/values.h"

namespace qb::gamehost::execution::mods {

// The digest of a reading: SHA-256, in lower-case hexadecimal, of the JSON
// array of the desired instance, the roots, the identity, the process, the
// installation fact, the install receipt, the runtime row and the running
// flag. The encoded bytes are wiped once hashed.
Result<modmanager::domain::Digest> modWorkshopInstanceDigest(const ModWorkshopInstance& facts,
                                                             const deployment::GameInstallationFact& fact,
                                                             const deployment::GameInstallReceipt& receipt,
                                                             const runtime::RuntimeState& state);

}  // namespace qb::gamehost::execution::mods
