// Mod install batches of the game host's own mod path: every mod of a batch
// is resolved and downloaded through its signed source's channel, unpacked
// into a staging tree and made durable before the first mod folder of the
// instance moves; then each mod is swapped in by two renames, journaled as
// PREPARED before and COMMITTED after, so that a crash at any moment is
// undone by the next run of the same command.
//
// Every folder and file of the instance is reached from the instance root's
// held handle, one component at a time without following a link: the game's
// account writes the install and temporary folders, and a folder it swapped
// for a link refuses the step instead of leading a swap into another tree.
//
//   auto root = QB_TRY(layout.OpenInstanceRoot(ctx, instance_id));
//   auto runtime = QB_TRY(NewModInstallRuntime(journal, paths, std::move(root), &resolver, &channel, opener, logger));
//   auto results = QB_TRY(runtime->InstallBatch(ctx, command, action, checkpoint));
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/mods/modchannel/channel_client.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/nodestate/trust/mod_source.h"

namespace qb::gamehost::modchannel {

// Resolves a mod source identifier to its signed, verified descriptor.
class ModSourceResolver {
 public:
  virtual ~ModSourceResolver() = default;
  virtual Result<trust::ModSource> ResolveModSource(const Context& ctx, std::string_view sourceID) = 0;
};

// Opens the sealed API key of a source.
using ModCredentialOpener = std::function<Result<crypto::SecretBytes>(const trust::ModSource&)>;
// Called with an item's index right before its first journal write; an
// error stops the batch.
using BeforeModMutation = std::function<Error(const Context&, std::size_t index)>;

struct ModItemPaths {
  std::string Target;  // the mod's folder in the instance
  std::string Old;     // where the previous folder waits during a swap
  std::string Key;     // names every temporary object of the item
};

struct PreparedModItem {
  std::string Staged;  // the extraction root holding the unpacked mod
  ModState Next;
  std::int64_t SourceRevision = 0;
};

// The caller's side of a mod update batch: its opaque binding (1 to 65,536
// bytes) and the hooks around the install and the rollback.
struct ModUpdateLifecycle {
  std::string Binding;
  std::function<Error(const Context&)> Prepare;  // optional
  std::function<Error(const Context&)> Validate;
  std::function<Error(const Context&)> StopBeforeRollback;
  std::function<Error(const Context&, const std::vector<ModState>&)> RestoreAfterRollback;
};

// What an update batch ended with: the items of a succeeded batch, or the
// rolled-back flag; Err beside either comes from the clean-up, and alone
// means the batch did not finish in this run.
struct ModUpdateOutcome {
  std::vector<ItemResult> Items;
  bool RolledBack = false;
  Error Err;
};

struct ModUpdateBatch;

class ModInstallRuntime {
 public:
  // An UPDATE of installed mods as one batch journaled before any file
  // changes: it succeeds as a whole or is rolled back as a whole; a batch
  // left pending by a crash is rolled back by the next run of the command.
  ModUpdateOutcome UpdateBatchWithLifecycle(const Context& ctx, const Command& command,
                                            const adapter::ModAction& action,
                                            const BeforeModMutation& beforeMutation, const ModUpdateLifecycle& hooks);
  // Removes what a final batch left under the instance's temporary folder,
  // after proving from the journal that it is safe.
  Error cleanModUpdate(const Context& ctx, const ModUpdateBatch& batch);

  // The MUTATE_MODS entry: refuses a command that owns an update batch.
  Result<std::vector<ItemResult>> InstallBatch(const Context& ctx, const Command& command,
                                               const adapter::ModAction& action,
                                               const BeforeModMutation& beforeMutation);
  // The shared body, also run by the update batches.
  Result<std::vector<ItemResult>> installBatch(const Context& ctx, const Command& command,
                                               const adapter::ModAction& action,
                                               const BeforeModMutation& beforeMutation);
  // The checks that pass before anything is downloaded or journaled.
  Error preflightModBatch(const Context& ctx, const Command& command, const adapter::ModAction& action);

  Result<ModItemPaths> itemPaths(std::string_view commandID, std::string_view modID,
                                 std::string_view installRelative) const;
  // Puts the previous folder of a record back (or removes a half-installed
  // new one) and makes both parents durable.
  Error restorePrepared(const ModItemRecord& record, const std::string& target, const std::string& old) const;
  Error syncModTree(const Context& ctx, const std::string& root) const;
  Error syncModParent(const std::string& path) const;

  Journal& journal() { return *journal_; }
  const runtime::InstancePaths& paths() const { return paths_; }

 private:
  friend Result<std::unique_ptr<ModInstallRuntime>> NewModInstallRuntime(Journal*, const runtime::InstancePaths&,
                                                                         fs::Dir, ModSourceResolver*,
                                                                         const ModChannelClient*, ModCredentialOpener,
                                                                         log::Logger);
  ModInstallRuntime() = default;

  Result<PreparedModItem> prepareModItem(const Context& ctx, const Command& command,
                                         const adapter::ModAction& action, std::string_view modID);
  Result<std::vector<ItemResult>> failModPreflight(const Context& ctx, const Command& command,
                                                   const adapter::ModAction& action,
                                                   const std::map<std::string, ModState>& states);
  Result<ItemResult> installItem(const Context& ctx, const Command& command, const adapter::ModAction& action,
                                 std::string_view modID, const std::optional<ModState>& previous,
                                 const PreparedModItem& prepared, const std::function<Error()>& guard);
  ModUpdateOutcome updateBatch(const Context& ctx, const Command& command, const adapter::ModAction& action,
                               const BeforeModMutation& beforeMutation, const ModUpdateLifecycle& hooks);
  ModUpdateOutcome rollbackModUpdate(const Context& ctx, ModUpdateBatch batch, const std::array<std::uint8_t, 32>& fingerprint,
                                     const ModUpdateLifecycle& hooks);
  Error checkModCleanupPath(const Context& ctx, const std::string& path) const;
  Error removeTree(const std::string& path) const;

  // The file primitives of a swap, each on a path strictly inside the
  // instance root, reached from root_ without following a link.
  enum class Kind { Missing, Directory, Link, Other, Error };
  Result<fs::RelPath> belowRoot(const std::string& path) const;
  Kind inspect(const std::string& path) const;
  // Creates the folder and any missing parents, the folder itself 0700.
  Error makeDir(const std::string& path) const;
  // Never replaces what is at to.
  Error renamePath(const std::string& from, const std::string& to) const;
  Error syncFile(const std::string& path) const;
  Error syncDir(const std::string& path) const;
  // Removes the staged tree and download an earlier run left for an item.
  void removeItemTemporaries(const std::string& key) const;

  Journal* journal_ = nullptr;
  runtime::InstancePaths paths_;
  fs::Dir root_;  // paths_.Root, held from the layout's trusted root
  // Hands out copies of root_, for the archive runtime.
  std::function<Result<fs::Dir>(const Context&)> heldRoot() const {
    return [this](const Context&) { return root_.Clone(); };
  }
  ModSourceResolver* sources_ = nullptr;
  const ModChannelClient* channels_ = nullptr;
  ModCredentialOpener credential_;
  log::Logger logger_;
};

// ErrInvalidCommand without a journal, resolver or channel client, without a
// held root (the instance root opened from its layout's held root:
// DirectoryLayout::OpenInstanceRoot), or when Temporary or Install is not a
// managed path inside Root. Without an opener, sources that carry a sealed
// credential cannot be prepared. The logger is where each durable step of a
// swap is logged; a discarding log::Logger() is the explicit "none" (no
// record is written).
Result<std::unique_ptr<ModInstallRuntime>> NewModInstallRuntime(Journal* journal, const runtime::InstancePaths& paths,
                                                                fs::Dir root, ModSourceResolver* sources,
                                                                const ModChannelClient* channels,
                                                                ModCredentialOpener credential, log::Logger logger);

// The result of an item from its journal record.
ItemResult modItemResult(const ModItemRecord& record);

}  // namespace qb::gamehost::modchannel
