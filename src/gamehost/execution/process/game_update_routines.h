// The adapter-recipe game update: the instance's install and config folders
// are moved aside into a recovery folder, the adapter's update recipe
// writes new game files, and the game is started again or has its
// configuration rendered. A safety backup protects the saves; every step
// is journaled in an operation checkpoint, so an update interrupted at any
// point resumes into a rollback (old folders back, saves restored, the
// previous installed state) rather than running twice. Also the scheduled
// game update, which runs the same update for a maintenance occurrence.
//
//   Result<CommandResult> r = deploy.UpdateGame(ctx, execution, command, payload);  // a DeployRoad, a "GAME" payload
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/plan.h"
#include "gamehost/data/backup/save_set.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/data/maintenance/records.h"

namespace qb::gamehost::maintenance {
class Work;
}

namespace qb::gamehost::backup {
// A save action as the maintenance records keep it, with its record's field
// names as keys.
QB_JSON_FIELDS(SaveAction, field("ID", &SaveAction::ID), field("Operation", &SaveAction::Operation),
               field("Profile", &SaveAction::Profile),
               field("ExcludedRelativePaths", &SaveAction::ExcludedRelativePaths),
               field("SaveRoots", &SaveAction::SaveRoots));
}  // namespace qb::gamehost::backup

namespace qb::gamehost::execution {

// The adapter and desired entry a maintenance run loaded, for every later
// step of the same run: start inputs never come from a newer desired state.
class frozenAdapterLoader final : public ConfigAdapterLoader {
 public:
  // source: where the adapter came from, for its native mod runtime (may
  // be null).
  frozenAdapterLoader(const adapter::Loaded& loaded, const DesiredInstance& desired, const AdapterSource* source)
      : loaded_(loaded), desired_(desired), source_(source) {}
  Result<AdapterSource::Loaded> LoadForInstance(const Context&, std::string_view, std::string_view) override {
    return AdapterSource::Loaded{loaded_, desired_};
  }
  const AdapterSource* NativeModSource() const override { return source_; }

 private:
  const adapter::Loaded& loaded_;
  const DesiredInstance& desired_;
  const AdapterSource* source_;
};

// Whether the actions after a start hold a health query to wait for.
bool hasHealthQuery(const std::vector<adapter::Action>& actions);

inline constexpr std::string_view kGameUpdateOperationPrefix = "game-update-";
inline constexpr std::string_view kGameMaintenancePrepared = "GAME_MAINTENANCE_PREPARED";

// The first 16 bytes of the identifier's SHA-256 as 32 lower-case hex digits.
std::string modUpdateToken(std::string_view identifier);
// "game-update-" and the token of the command (or occurrence) identifier.
std::string gameUpdateOperationID(std::string_view command_id);

// The update recipe's actions and rollback actions (distribution and
// archive actions only), accepted only when an ACTIVATE archive action
// places the files and every one targets install or a path below it (back
// slashes read as separators); every refusal wraps ErrActionComposition.
Result<std::pair<std::vector<adapter::Action>, std::vector<adapter::Action>>> gameUpdatePlan(
    const adapter::Loaded& loaded);

// "<volume>:<directory>" of the directory held, and of a directory beneath a
// held root (looked up there without following a link); ErrUnsafeStorageRoot
// for a link or anything but a directory.
Result<std::string> gameUpdateDirectoryIdentity(const fs::Dir& dir);
Result<std::string> gameUpdateDirectoryIdentity(const fs::Dir& root, const fs::RelPath& rel);

// Whether the occurrence asks for this scheduled action: its action key,
// marked destructive, and its digest that of its own policy fields.
bool validScheduledUpdatePolicy(std::string_view action, const maintenance::Occurrence& occurrence);

// The command a scheduled update runs as: the occurrence's ID and instance,
// the host of the installed credential pair and the host's current desired
// and actual revisions; ErrInvalidSnapshot without both snapshots.
Result<Command> scheduledUpdateCommand(Journal& journal, const Context& ctx, const maintenance::Occurrence& o);

// The working context of scheduled work that stops and starts a game: the
// occurrence names the memory operation, and the instance keeps its memory
// reservation while its game is down. The release runs when it goes.
class scheduledMemoryContext {
 public:
  scheduledMemoryContext(Journal& journal, const Context& ctx, std::string_view occurrence_id,
                         std::string_view instance_id);
  ~scheduledMemoryContext();
  scheduledMemoryContext(const scheduledMemoryContext&) = delete;
  scheduledMemoryContext& operator=(const scheduledMemoryContext&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
  std::function<void()> release_;
};

}  // namespace qb::gamehost::execution
