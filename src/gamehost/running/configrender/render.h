// Configuration rendering: one render action of a game adapter written as a
// configuration file into the instance's config folder. Managed save paths
// are resolved to absolute paths, the values are collected and checked into
// render entries, the document is rendered (renderers.h) and the target is
// replaced atomically. Every failure wraps ErrConfigRenderFailed.
//
//   auto runtime = QB_TRY(NewConfigRenderRuntime(paths, [&](const Context& c) {
//     return layout.OpenInstanceRoot(c, instance_id);
//   }));
//   for (const auto& action : plan) QB_CHECK(runtime.RenderConfig(ctx, action));
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/adapter/render_action.h"
#include "gamehost/running/configrender/renderers.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost {

// At most this many entries (mapped and advanced) per document.
inline constexpr std::size_t kMaxRenderEntries = 2048;

// Opens the instance root (paths.Root) as a held handle from the storage
// root's anchor (DirectoryLayout::OpenInstanceRoot): the root of a custom
// storage lies in a folder a user owns, who may put a link in its place, so
// rendering and projection never look the root up by its path.
using InstanceRootOpener = std::function<Result<fs::Dir>(const Context&)>;

// The mapped and the advanced entries of an action, each sorted by key.
Result<std::pair<std::vector<renderEntry>, std::vector<renderEntry>>> renderEntries(
    const adapter::ConfigRenderAction& action);

// Holds one instance's paths, checked once, and the opener of its root; it
// has no other state, so one runtime may serve several renders at once.
class ConfigRenderRuntime {
 public:
  // Writes the action's file; the caller's action is not changed. The
  // context is consulted once, before anything is read or written. Rendered
  // files get mode 0600, folders made for them 0700. Until the final rename
  // the previous file is untouched.
  Error RenderConfig(const Context& ctx, adapter::ConfigRenderAction action) const;

  const runtime::InstancePaths& Paths() const { return paths_; }

 private:
  friend Result<ConfigRenderRuntime> NewConfigRenderRuntime(const runtime::InstancePaths& paths,
                                                            InstanceRootOpener open_root);
  friend struct ConfigRenderRuntimeTestPeer;
  ConfigRenderRuntime(runtime::InstancePaths paths, InstanceRootOpener open_root)
      : paths_(std::move(paths)), open_root_(std::move(open_root)) {}

  Error resolveManagedPaths(const fs::Dir& root, adapter::ConfigRenderAction& action) const;
  Error validateManagedSaveAncestors(const fs::Dir& root, const std::string& absolute) const;

  runtime::InstancePaths paths_;
  InstanceRootOpener open_root_;
  // Tests only: runs once the target's folder is held and before the file
  // is written, where another account could swap a folder for a link.
  std::function<void()> before_write_;
};

// "game host config render failed: instance paths are invalid" when the
// paths are refused; refused too without an opener of the root.
Result<ConfigRenderRuntime> NewConfigRenderRuntime(const runtime::InstancePaths& paths, InstanceRootOpener open_root);

}  // namespace qb::gamehost
