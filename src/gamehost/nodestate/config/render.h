// Configuration rendering: one render action of a game adapter written as a
// configuration file into the instance's config folder. Managed save paths
// are resolved to absolute paths, the values are collected and checked into
// render entries, the document is rendered (renderers.h) and the target is
// replaced atomically. Every failure wraps ErrConfigRenderFailed.
//
//   auto runtime = QB_TRY(NewConfigRenderRuntime(paths));
//   for (const auto& action : plan) QB_CHECK(runtime.RenderConfig(ctx, action));
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/deploy/adapter/render_action.h"
#include "gamehost/nodestate/config/renderers.h"
#include "gamehost/running/runtime/paths.h"

namespace qb::gamehost {

// At most this many entries (mapped and advanced) per document.
inline constexpr std::size_t kMaxRenderEntries = 2048;

// The mapped and the advanced entries of an action, each sorted by key.
Result<std::pair<std::vector<renderEntry>, std::vector<renderEntry>>> renderEntries(
    const adapter::ConfigRenderAction& action);

// Holds one instance's paths, checked once; it has no other state, so one
// runtime may serve several renders at once.
class ConfigRenderRuntime {
 public:
  // Writes the action's file; the caller's action is not changed. The
  // context is consulted once, before anything is read or written. Rendered
  // files get mode 0600, folders made for them 0700. Until the final rename
  // the previous file is untouched.
  Error RenderConfig(const Context& ctx, adapter::ConfigRenderAction action) const;

  const runtime::InstancePaths& Paths() const { return paths_; }

 private:
  friend Result<ConfigRenderRuntime> NewConfigRenderRuntime(const runtime::InstancePaths& paths);
  friend struct ConfigRenderRuntimeTestPeer;
  explicit ConfigRenderRuntime(runtime::InstancePaths paths) : paths_(std::move(paths)) {}

  Error resolveManagedPaths(adapter::ConfigRenderAction& action) const;
  Error validateManagedSaveAncestors(const std::string& absolute) const;

  runtime::InstancePaths paths_;
  // Tests only: runs once the target's folder is held and before the file
  // is written, where another account could swap a folder for a link.
  std::function<void()> before_write_;
};

// "game host config render failed: instance paths are invalid" when the
// paths are refused.
Result<ConfigRenderRuntime> NewConfigRenderRuntime(const runtime::InstancePaths& paths);

}  // namespace qb::gamehost
