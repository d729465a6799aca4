// The save-set figures of the heartbeat: how many bytes each instance's save
// set takes, walked with the backup's own rules at most once per five
// minutes and instance.
#include "gamehost/data/backup/repository_rows.h"
#include "gamehost/data/backup/save_set.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/datasafety/backup_controller.h"
#include "gamehost/nodestate/journal/snapshot_store.h"

namespace qb::gamehost::execution::data {

namespace {
constexpr std::int64_t kFreshMillis = 300000;
}  // namespace

Error measureInstanceSaveSets(const Context& ctx, std::string_view host_id, Time now, Journal& journal,
                              const SaveSetPaths& paths_for, const SaveSetAction& save_action_for) {
  auto snapshots = guardSnapshots(journal, ctx, host_id);
  if (!snapshots) return Is(snapshots.error(), ErrRecordNotFound) ? Error{} : snapshots.error();
  std::map<std::string, SaveMeasurement> stored = QB_TRY(SaveMeasurements(&journal, ctx, host_id));
  const std::int64_t nowMs = UnixMilli(now);
  std::map<std::string, SaveMeasurement> kept;
  for (const DesiredInstance& instance : snapshots->first.Instances) {
    if (instance.State == DesiredDeleted) continue;
    if (auto it = stored.find(instance.InstanceID);
        it != stored.end() && nowMs - it->second.MeasuredAt < kFreshMillis) {
      kept[instance.InstanceID] = it->second;
      continue;
    }
    auto action = save_action_for(ctx, host_id, instance.InstanceID);
    if (!action) continue;
    auto root = paths_for(instance);
    if (!root) continue;
    const backup::InstanceTree tree(root->Paths.Root, std::move(root->Root));
    auto collected = backup::collectArchiveSources(ctx, tree, root->Paths, *action);
    if (!collected || collected->totalBytes == 0) continue;
    kept[instance.InstanceID] = SaveMeasurement{collected->totalBytes, nowMs};
  }
  return ReplaceSaveMeasurements(&journal, ctx, host_id, kept);
}

Error DataRoad::MeasureInstanceSaveSets(const Context& ctx, std::string_view host_id, Time now) {
  std::shared_ptr<const DirectoryLayout> managed = host_.layout();
  return measureInstanceSaveSets(
      ctx, host_id, now, host_.journal(),
      [&](const DesiredInstance& instance) -> Result<SaveSetRoot> {
        // Held first: an early return leaves nothing half built.
        fs::Dir root = QB_TRY(managed->OpenInstanceRoot(ctx, instance.InstanceID));
        return SaveSetRoot{instancePaths(ctx, *managed, instance.InstanceID), std::move(root)};
      },
      [this](const Context& c, std::string_view host, std::string_view instance) -> Result<backup::SaveAction> {
        InstanceSaveAction action = QB_TRY(SaveActionForInstance(host_.adapters(), c, host, instance));
        return action.Save;
      });
}

}  // namespace qb::gamehost::execution::data
