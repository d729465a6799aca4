// The runtime content family: packages for one runtime variant of a game
// (a server build or a mod loader flavour) whose archives share one layout,
// plus one configuration file edited in place to activate them. One signed
// material serves both: its layout part says where the files go, its driver
// part is the activation driver. A material made for another variant is
// refused, and neither the activation file nor any mapping target may touch
// the instance's protected paths, before anything is staged.
//
//   runtimecontent::Prepared p = QB_TRY(runtimecontent::Prepare(ctx, request, clock));
//   // p.Content: the staged files (none without packages); p.Activation: the edit (none: unchanged)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "modmanager/domain/package.h"
#include "modmanager/executor/archive/walker.h"
#include "modmanager/executor/families/activation/activation.h"
#include "modmanager/executor/staging/layout.h"
#include "modmanager/executor/staging/staging.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::executor::families::runtimecontent {

inline constexpr std::size_t kMaxPackages = 500;
inline constexpr std::uint64_t kMaxStagedBytes = 8589934592;
// Protected paths and mappings together stay below the path tree check's
// bound of 100000 entries.
inline constexpr std::size_t kMaxProtectedAndMappings = 99999;

struct Package {
  domain::PackageIdentity Owner;
  domain::Digest ArtifactDigest;
  modarchive::Input Input;
  modarchive::Limits Limits;
};

struct Request {
  std::string InstalledVariant;
  // Paths under INSTALL or CONFIG no mapping and no activation file may
  // touch; at least one under INSTALL.
  std::vector<ports::ManagedPath> ProtectedPaths;
  std::vector<Package> Packages;  // 0 to 500
  // Its Family is the material shared with the layout; its Target the file
  // to edit.
  activation::Request Activation;
  const fs::Dir* Root = nullptr;  // the staging root
  std::uint64_t MaxStagedBytes = 0;
  std::uint64_t RecoveryBytes = 0;
  staging::ReserveFunc Reserve;
};

struct Prepared {
  std::optional<staging::Manifest> Content;
  std::optional<activation::FileIntent> Activation;
};

// Its deadline and the staging run on clock.
Result<Prepared> Prepare(const Context& parent, const Request& request, const Clock& clock);

// The shared layout of a material for the installed variant.
Result<staging::Layout> readLayout(std::string_view material, std::string_view installedVariant);
Error checkProtection(const std::vector<ports::ManagedPath>& protectedPaths, const staging::Layout& layout,
                      const ports::ManagedPath& activationTarget);

}  // namespace qb::modmanager::executor::families::runtimecontent
