// Configuration projection: the authoritative files that rendering wrote
// into the instance's config folder, copied into the files an installation
// layout binds inside the game's declared mutable roots, then shared with the
// instance's account. Every failure wraps ErrConfigProjectionFailed.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/adapter/render_action.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost {

// The largest authoritative file projected. Rendering bounds what it writes
// by its entry count; a file past this in the config folder was not written
// by rendering, and is refused rather than read whole into memory.
inline constexpr std::uint64_t kMaxAuthoritativeConfigBytes = 16ULL << 20;

class ConfigProjectionRuntime {
 public:
  // Projects each config binding in layout order: reads the bound profile's
  // authoritative file, replaces the bound file atomically with the same
  // bytes (mode 0640, folders made 0750) and shares the file it wrote
  // through the handle it wrote it with. Bindings projected before a failure
  // stay projected. Without bindings nothing is touched and
  // the access control may be null.
  Error Project(const Context& ctx, const std::vector<adapter::ConfigRenderProfile>& profiles,
                runtime::LayoutAccessControl* access, const adapter::InstallationLayout& layout,
                const runtime::InstanceIdentity& identity) const;

  const runtime::InstancePaths& Paths() const { return paths_; }

 private:
  friend Result<ConfigProjectionRuntime> NewConfigProjectionRuntime(const runtime::InstancePaths& paths,
                                                                    InstanceRootOpener open_root);
  friend struct ConfigProjectionRuntimeTestPeer;
  ConfigProjectionRuntime(runtime::InstancePaths paths, InstanceRootOpener open_root)
      : paths_(std::move(paths)), open_root_(std::move(open_root)) {}

  Result<std::string> readAuthoritative(const fs::Dir& root, const std::string& relative) const;

  runtime::InstancePaths paths_;
  InstanceRootOpener open_root_;
  // Tests only: runs once the bound file's folder is held and before it is
  // written.
  std::function<void()> before_write_;
};

// "game host config projection failed: instance paths are invalid" when the
// paths are refused; refused too without an opener of the root (render.h).
Result<ConfigProjectionRuntime> NewConfigProjectionRuntime(const runtime::InstancePaths& paths,
                                                           InstanceRootOpener open_root);

}  // namespace qb::gamehost
