// The instance facts Workshop work reads, and the check that an instance's
// installed server is exactly the build, executable and start-up shape the
// signed integration was written for, with nothing pointing the game at a
// Workshop folder other than the managed one. A mismatch is a
// WorkshopOutputError with a stable code and object; port failures and a
// cancelled context pass unchanged.
//
//   auto port = QB_TRY(files(ctx, fact.Roots, fact.Identity));
//   QB_CHECK(checkWorkshopRuntime(ctx, integration, fact, grant, port));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "desktop/service/workshop/workshop_preflight_files.h"
#include "gamehost/deploy/deployment/mod_carry.h"
#include "gamehost/execution/desktop_faces.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "modmanager/executor/managed_inspection.h"
#include "modmanager/domain/instance.h"
#include "modmanager/integration/integration.h"

namespace qb::desktop::service {

// An instance's facts for Workshop work, as the execution layer reads them.
using gamehost::execution::mods::ModWorkshopInstance;

// The instance's read-only inspection port. cachedDigest is the port's
// digest that asks a cache first for an unchanged file; absent when the
// port has none (the plain Digest is used then).
struct workshopInspectionPort {
  using CachedDigest = std::function<Result<std::pair<mm::domain::Digest, std::int64_t>>(
      const Context&, const mm::ports::ManagedPath&, const mm::ports::Decimal&, const mm::executor::managedDigestLookup&,
      const mm::executor::managedDigestRemember&)>;
  std::shared_ptr<mm::ports::InspectionFiles> files;
  CachedDigest cachedDigest;
  // The managed inspection port with its cached digest.
  static workshopInspectionPort of(std::shared_ptr<mm::executor::ManagedInspectionFiles> files);
};

// Opens an instance's read-only inspection port for its mod roots and game
// account (the native runtime factory's Workshop files).
using workshopInstanceFiles = std::function<Result<workshopInspectionPort>(
    const Context&, const gamehost::deployment::ModManagementRoots&, const gamehost::runtime::InstanceIdentity&)>;

// The Workshop directory the server must use: the install root's
// "game/Mods/Workshop".
std::string workshopManagedDirectory(const std::string& installRoot);

// The check as the preflight runs it: with the activation file it already
// read (none: the check reads it) and its digest cache (none: no cache).
Error checkWorkshopRuntimeWithOptions(const Context& ctx, const mm::integration::Document& doc,
                                      const ModWorkshopInstance& fact, const mm::domain::InstanceContext& grant,
                                      const workshopInspectionPort& files,
                                      const std::optional<workshopActivationSnapshot>& preloadedActivation,
                                      const std::shared_ptr<workshopPreflightDigestCache>& cache);

// The same over the integration document's encoded JSON, of which only the
// native deployment's runtime profile reference and the runtime profiles
// are read.
Error checkWorkshopRuntimeOfEncoded(const Context& ctx, std::string_view encoded, const ModWorkshopInstance& fact,
                                    const mm::domain::InstanceContext& grant, const workshopInspectionPort& files,
                                    const std::optional<workshopActivationSnapshot>& preloadedActivation,
                                    const std::shared_ptr<workshopPreflightDigestCache>& cache);

// The check as a commit runs it: it reads everything itself.
Error checkWorkshopRuntime(const Context& ctx, const mm::integration::Document& doc, const ModWorkshopInstance& fact,
                           const mm::domain::InstanceContext& grant, const workshopInspectionPort& files);

}  // namespace qb::desktop::service
