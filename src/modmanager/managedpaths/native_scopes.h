// The fences of a native mod application on an install, as pure rules: the
// output roots under which native outputs may lie, the mutable scopes in
// which the game itself writes while it runs, and the collisions between
// objects the game wrote in an earlier run and the layout of the package
// version being applied. Nothing here touches a file system or keeps state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/managedpaths/native_facts.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::managedpaths {

// The two built-in output roots, always first and in this order.
inline constexpr std::string_view kUE4SSRoot = "game/Mods/NativeMods/UE4SS";
inline constexpr std::string_view kManagedModsRoot = "game/Mods/ManagedMods";

inline constexpr std::size_t kMaxExtraOutputRoots = 4096;
inline constexpr std::size_t kMaxMutableScopes = 512;
inline constexpr std::uint64_t kMaxMutableScopeBytes = 67108864;
inline constexpr std::uint64_t kMaxMutableScopeFiles = 256;
inline constexpr std::uint8_t kMaxMutableScopeDepth = 8;

// One directory the game may write into while it runs, with its limits.
struct NativeMutableScope {
  ports::ManagedPath Root;  // under INSTALL
  domain::ID PackageRef;    // the package whose description declares it
  std::vector<std::string> AllowedExtensions;
  std::uint64_t MaxBytes = 0;
  std::uint64_t MaxFiles = 0;
  std::uint8_t MaxDepth = 0;
  // The registered targets at and inside the scope are made writable for
  // the game account during a run.
  bool Writable = false;
  // The game-written content is deleted before each launch.
  bool CleanupOnApply = false;

  bool Equal(const NativeMutableScope& other) const;
};
QB_JSON_FIELDS(NativeMutableScope, field("root", &NativeMutableScope::Root),
               field("package_ref", &NativeMutableScope::PackageRef),
               field("allowed_extensions", &NativeMutableScope::AllowedExtensions),
               field("max_bytes", &NativeMutableScope::MaxBytes), field("max_files", &NativeMutableScope::MaxFiles),
               field("max_depth", &NativeMutableScope::MaxDepth), field("writable", &NativeMutableScope::Writable),
               field("cleanup_on_apply", &NativeMutableScope::CleanupOnApply, omitempty));

// The two built-in roots followed by the extra ones. MOD_INVALID_INPUT for
// more than 4096 extra roots; MOD_FILE_CONFLICT for an extra root outside
// INSTALL "game/", equal to a shared game directory, overlapping a
// protected path or another root.
Result<std::vector<ports::ManagedPath>> NativeOutputRoots(const std::vector<ports::ManagedPath>& extra);

// MOD_INVALID_INPUT above 512 scopes; MOD_FILE_CONFLICT for a scope with
// bad limits, both Writable and CleanupOnApply, a root that is no
// registered directory or lies outside every output root, scopes out of
// byte order or overlapping after folding.
Error ValidateNativeMutableScopes(const std::vector<NativeMutableScope>& scopes,
                                  const std::vector<ports::ManagedPath>& outputRoots,
                                  const std::vector<ports::ManagedPath>& directories);

struct NativeCollisions {
  std::vector<ports::ManagedPath> Files;
  std::vector<ports::ManagedPath> Directories;
};
// The game-written files of the previous run that stand where the version
// being applied wants a directory or below where it wants a file, and the
// directories that then stand in the way; sorted, without repeats.
NativeCollisions DetectUpgradeDynamicCollisions(const std::vector<ports::ManagedPath>& dynamicFiles,
                                                const std::vector<ports::ManagedPath>& staticFiles,
                                                const std::vector<ports::ManagedPath>& staticDirectories);

// Whether a collision object occupied target, so it cannot have existed
// before the run.
bool IsShadowedByCollision(const ports::ManagedPath& target, const std::vector<NativeSnapshot>& collisions);

// Every failure is domain::ErrInvalidValue.
Error ValidateCollisionSnapshots(const domain::ID& application, const std::vector<NativeSnapshot>& collisions,
                                 const std::vector<NativeMutableScope>& scopes,
                                 const std::vector<NativeSnapshot>& mainSnapshots);

// Whether path equals root or lies below it (exact, byte for byte).
bool atOrUnder(std::string_view path, std::string_view root);
// Whether path lies strictly below root (exact).
bool strictlyUnder(std::string_view path, std::string_view root);

}  // namespace qb::modmanager::managedpaths
