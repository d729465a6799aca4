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
#include "gamehost/deployment/mod_carry.h"
#include "gamehost/runtime/paths.h"
#include "modmanager/executor/managed_inspection.h"
#include "modmanager/domain/instance.h"
#include "modmanager/integration/integration.h"

namespace qb::desktop::service {

// The desired process states of an instance.
inline constexpr std::uint8_t kWorkshopDesiredStopped = 1;

// What the instance starts with.
struct workshopProcessFacts {
  std::string Executable;
  std::vector<std::string> Arguments;
  std::string WorkingDirectory;
  friend bool operator==(const workshopProcessFacts&, const workshopProcessFacts&) = default;
};

struct workshopDesiredInstance {
  mm::domain::ID InstanceID;
  std::uint64_t Revision = 0;
  std::uint8_t State = 0;  // 1 stopped, 2 running, 3 deleted
  std::uint64_t ConfigRevision = 0;
  friend bool operator==(const workshopDesiredInstance&, const workshopDesiredInstance&) = default;
};

// An instance's facts for Workshop work, with one digest over them that
// changes whenever any of them does.
struct ModWorkshopInstance {
  workshopDesiredInstance Desired;
  gamehost::deployment::ModManagementRoots Roots;
  gamehost::runtime::InstanceIdentity Identity;
  workshopProcessFacts Process;
  std::string BuildIdentity;  // the installed build
  bool Running = false;
  mm::domain::Digest SHA256;
};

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
