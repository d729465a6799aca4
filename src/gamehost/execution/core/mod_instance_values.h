// An instance as the mods road hands it out: its mod roots with the account
// its game runs as, for the native mod runtime, and its facts as Workshop
// work sees them, with one digest over them. The mods road computes both
// (mods/mod_workshop_instance.h).
#pragma once

#include <string>

#include "base/json/bind.h"
#include "gamehost/deploy/deployment/mod_roots.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/records.h"
#include "modmanager/domain/values.h"

namespace qb::gamehost::execution::mods {

// An instance's mod roots with the account its game runs as: what the mods
// road hands the native mod runtime (ModsRoad::ModNativeRoots).
struct ModNativeInstance {
  deployment::ModManagementRoots Roots;
  runtime::InstanceIdentity Identity;
};

// An instance as Workshop work sees it: its signed desired entry, the
// directories mod management may touch, the account its game runs as, the
// process it would be launched with, the installed build and whether its
// game runs, with one digest over all of it so that two readings can be
// compared (mods/mod_workshop_instance.h). The mods road computes it
// (ModsRoad::ModWorkshopInstance for a preflight,
// ModsRoad::ModWorkshopCommitInstance for a commit).
//
//   execution::ModsFace mods = assembly.DesktopMods();
//   ModWorkshopInstance before = QB_TRY(mods.WorkshopInstance(ctx, instance));
//   ...
//   ModWorkshopInstance after = QB_TRY(mods.WorkshopInstance(ctx, instance));
//   if (after.SHA256 != before.SHA256) { /* something moved */ }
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

}  // namespace qb::gamehost::execution::mods
