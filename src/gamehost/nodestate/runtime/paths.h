// The managed path checks of the game host runtime: every path the game host
// creates, opens or publishes must be a canonical absolute path lexically
// inside its managed root. The lexical checks touch nothing on disk; code
// that then writes does so beneath directory handles (base/fs), which is what
// actually keeps a link planted in a writable folder from redirecting it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::fs {
class Dir;
}  // namespace qb::fs

namespace qb::gamehost::runtime {

// The six absolute directories of one game instance.
struct InstancePaths {
  std::string Root;
  std::string Install;
  std::string Config;
  std::string Save;
  std::string Log;
  std::string Temporary;
  friend bool operator==(const InstancePaths&, const InstancePaths&) = default;
};

// The lexically cleaned form of a '/'-separated path: repeated separators
// collapsed, "." removed, ".." resolved, no trailing separator except for
// "/" itself; "." for an empty result.
std::string CleanPath(std::string_view path);

// Not empty, absolute and equal to its own cleaned form.
bool CanonicalAbsolute(std::string_view path);

// Nothing when root and path are canonical absolute paths and path equals
// root or lies lexically below it; otherwise an UNSAFE_MANAGED_PATH failure
// ("validate_managed_path" for a non-canonical path,
// "validate_path_containment" for one outside the root).
Error ValidateManagedPath(std::string_view root, std::string_view path);

// The path of `path` relative to `root` ("." for the root itself) after
// ValidateManagedPath has accepted both.
Result<std::string> ManagedRelative(std::string_view root, std::string_view path);

// Root canonical, each of the five other directories inside it and not equal
// to it; else an UNSAFE_MANAGED_PATH failure "validate_instance_paths" (with
// the inner refusal as cause when one of the five is outside the root).
Error ValidateInstancePaths(const InstancePaths& paths);

// After ValidateManagedPath, reads each component of path below root (not
// root itself) without following links: a link fails
// "reject_managed_symlink", a component that cannot be examined
// "inspect_managed_path" (a missing last one is accepted when
// allow_missing_leaf). A point-in-time check only, by path: for the path
// form of the archive extraction that tests and benchmarks use; the
// service's roads look beneath held folders instead.
Error RejectManagedSymlinkPath(std::string_view root, std::string_view path, bool allow_missing_leaf);

// The request to move a staged tree into its final place.
struct PublishRequest {
  std::string ManagedRoot;
  std::string StagingPath;
  std::string TargetPath;
  bool ReplaceExisting = false;
  std::int64_t ExpectedBytes = 0;

  // Paths canonical, both inside the root and distinct, size not negative.
  Error Validate() const;
};

// The operating-system identity of one instance.
struct InstanceIdentity {
  std::string InstanceID;
  std::string Name;
  std::string OpaqueID;  // the instance account's security identifier
  bool Privileged = false;
};

// Reads the account an instance already has, creating none.
using InstanceIdentityReader = std::function<Result<InstanceIdentity>(const Context&, std::string_view instance_id)>;

struct LayoutPermissions;

// The platform adapter's grant of instance files to the instance's account,
// where the platform can give one.
class LayoutAccessControl {
 public:
  virtual ~LayoutAccessControl() = default;
  // The install tree readable by the instance's account, the mutable roots
  // inside it writable; the people of the machine get what the instance's
  // local file policy allows.
  virtual Error ApplyLayoutPermissions(const Context& ctx, const InstanceIdentity& identity,
                                       const LayoutPermissions& permissions) = 0;
  // Lets the instance's account read the file its caller wrote and still
  // holds open as `descriptor` (`path` names it in messages); success means
  // the game process can read it. The grant goes through the descriptor,
  // never the path: the game's account may rename in that folder. Anything
  // but a regular file with one link is refused.
  virtual Error ShareManagedFile(const Context& ctx, const InstanceIdentity& identity, int descriptor,
                                 const std::string& path) = 0;
};

// The sealing of a fresh local install: the deployment's staging folders
// given the access list the finished install keeps, so that its activation
// need not walk the whole tree again. Offered by the local desktop
// platform.
class LocalFreshInstallSealer {
 public:
  virtual ~LocalFreshInstallSealer() = default;
  // Whether this adapter seals (it shares instance files with the local
  // users).
  virtual bool SupportsLocalFreshInstallSeal() = 0;
  // Makes the staging parent (its last element "game-deploy", in any letter
  // case) the service's alone, inherited by what is created in it. The
  // parent is reached beneath storage_root, the instance's storage root as
  // the caller holds it (proven to be the one recorded); staging_parent
  // names the folder below it and is never looked up from "/".
  virtual Error SecureDeploymentStagingParent(const Context& ctx, const fs::Dir& storage_root,
                                              const std::string& staging_parent) = 0;
  // Takes the staging tree the tool account wrote away from it and gives it
  // the install's access for the instance and the local users; false
  // without a change for an instance whose mod files are under protection.
  // The tree is the held staging, a folder the service made (staging_dir
  // names it in messages); anything else is refused.
  virtual Result<bool> SealFreshLocalInstallStaging(const Context& ctx, const InstanceIdentity& tool,
                                                    const InstanceIdentity& instance, const fs::Dir& staging,
                                                    const std::string& staging_dir) = 0;
};

// The activation's short road over a sealed install: only the mutable roots
// are opened when the install directory still carries the sealed form.
class LocalInheritedLayoutFastPath {
 public:
  virtual ~LocalInheritedLayoutFastPath() = default;
  // False, with nothing changed, when the install directory is not in the
  // sealed form (or the instance's mods are under protection).
  virtual Result<bool> ApplySealedLocalInstallPermissions(const Context& ctx, const InstanceIdentity& identity,
                                                          const LayoutPermissions& permissions) = 0;
};

}  // namespace qb::gamehost::runtime
