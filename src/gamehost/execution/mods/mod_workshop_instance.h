// An instance as Workshop work sees it: its signed desired entry, the
// directories mod management may touch, the account its game runs as, the
// process it would be launched with, the installed build and whether its
// game runs, with one digest over all of it so that two readings can be
// compared. The mods road computes it (ModsRoad::ModWorkshopInstance for a
// preflight, ModsRoad::ModWorkshopCommitInstance for a commit).
//
//   execution::ModsFace mods = assembly.DesktopMods();
//   ModWorkshopInstance before = QB_TRY(mods.WorkshopInstance(ctx, instance));
//   ...
//   ModWorkshopInstance after = QB_TRY(mods.WorkshopInstance(ctx, instance));
//   if (after.SHA256 != before.SHA256) { /* something moved */ }
#pragma once

#include <string>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "gamehost/deploy/deployment/installation.h"
#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/records.h"
#include "modmanager/domain/values.h"

namespace qb::gamehost::execution::mods {

struct ModWorkshopInstance {
  DesiredInstance Desired;
  deployment::ModManagementRoots Roots;
  runtime::InstanceIdentity Identity;
  runtime::ProcessSpec Process;
  std::string BuildIdentity;  // the installed build's upstream identity
  bool Running = false;
  modmanager::domain::Digest SHA256;
};

// Only the flag and the digest have a JSON form; the facts stay in the
// process.
QB_JSON_FIELDS(ModWorkshopInstance, field("Running", &ModWorkshopInstance::Running),
               field("SHA256", &ModWorkshopInstance::SHA256));

// The digest of a reading: SHA-256, in lower-case hexadecimal, of the JSON
// array of the desired instance, the roots, the identity, the process, the
// installation fact, the install receipt, the runtime row and the running
// flag. The encoded bytes are wiped once hashed.
Result<modmanager::domain::Digest> modWorkshopInstanceDigest(const ModWorkshopInstance& facts,
                                                             const deployment::GameInstallationFact& fact,
                                                             const deployment::GameInstallReceipt& receipt,
                                                             const runtime::RuntimeState& state);

}  // namespace qb::gamehost::execution::mods
