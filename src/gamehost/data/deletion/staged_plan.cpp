// The staged deletion's plan: every file operation decided in advance, each
// file with the digest and size it has now, and the retained dataset the
// deletion leaves behind ("save", "backups", "config.json" and the index
// ".quillbrook-index.json" under {root}/retained/{dataset}). Planning reads
// and never changes anything on disk.
#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>
#include <variant>

#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "base/json/writer.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/data/deletion/verified_removal.h"
#include "gamehost/running/primitive/executor.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::deletion {
namespace {

namespace fsys = std::filesystem;

// Turns an intent and the runtime's inventory into one ordered list of actions. An action with a
// source and a target is kept, one without a target is only removed, and one without a source is a
// generated file carrying its own content. plan() first refuses mismatched input, then lets
// collect() walk the kept saves, the backups, the datasets to delete and finally the rest of the
// instance root, adding each folder after its contents. The index is built from the finished list
// and comes last. The first error ends planning with no record returned.
constexpr std::size_t kMaximumPlannedActions = 100000;

std::string join(const std::string& dir, std::string_view name) { return (fsys::path(dir) / name).string(); }

template <typename Map>
bool sameDeletionKeys(const std::vector<std::string>& ids, const Map& map) {
  // The size check catches an inventory with extra entries and the lookup one with a missing
  // entry: one id against a map of two fails at once. Passing means each id has an entry, which
  // the later at() calls in plan() rely on.
  if (ids.size() != map.size()) return false;
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return map.contains(id); });
}

// Whether path exists, without following a link at its end; another
// lookup error than not-found is returned.
Result<bool> present(const Context& ctx, const DirectoryLayout& layout, const std::string& path) {
  const fsys::path p(path);
  Result<fs::Dir> parent = layout.OpenManagedDirectory(ctx, p.parent_path().string());
  // A missing parent folder means the path is missing too, so it answers false instead of failing.
  if (!parent) return deletionNotFound(parent.error()) ? Result<bool>(false) : Fail(parent.error());
  fs::RelPath name = QB_TRY(fs::RelPath::Parse(p.filename().string()));
  Result<fs::FileInfo> info = parent->Lstat(name);
  if (!info) return deletionNotFound(info.error()) ? Result<bool>(false) : Fail(info.error());
  return true;
}

void writeConfigValues(json::Writer& w, const adapter::ConfigValues& values) {
  w.BeginObject();
  for (const auto& [key, value] : values) {
    w.Key(key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, adapter::Absent>) {
            w.Null();
          } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w.Int(v);
          } else if constexpr (std::is_same_v<T, double>) {
            w.Double(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.String(v);
          } else {
            // The visitor returns nothing, so an unsupported type is recorded in the writer, and
            // Finish in retainedConfigJSON is where the result is taken.
            w.SetError(Errorf("%w: configuration value of type %s cannot be kept", ErrInvalidCommand, v.Type));
          }
        },
        value);
  }
  w.EndObject();
}

// The kept configuration: values and, for secrets, only whether one was set.
Result<std::string> retainedConfigJSON(const adapter::RetainedConfig& config) {
  json::Writer w;
  w.BeginObject();
  w.Key("known_values");
  writeConfigValues(w, config.KnownValues);
  w.Key("advanced_values");
  writeConfigValues(w, config.AdvancedValues);
  w.Key("secret_markers");
  w.BeginObject();
  for (const auto& [field, set] : config.SecretMarkers) {
    w.Key(field);
    w.Bool(set);
  }
  w.EndObject();
  w.EndObject();
  return w.Finish();
}

struct IndexOwner {
  std::string DatasetID;
  std::string FormerInstanceID;
  std::string HostID;
  std::string OwnerID;
};
struct IndexDocument {
  // Holds copies of the kept actions with their content cleared, so generated text such as the
  // configuration is listed by digest and size only.
  std::vector<DeletionAction> Index;
  IndexOwner Owner;
};
// The dataset's evidence is a digest over the serialized bytes, so a change of field names or
// order changes it. The staged test also looks for the owner's keys in exactly this order.
QB_JSON_FIELDS(IndexOwner, field("dataset_id", &IndexOwner::DatasetID),
               field("former_instance_id", &IndexOwner::FormerInstanceID), field("host_id", &IndexOwner::HostID),
               field("owner_id", &IndexOwner::OwnerID));
QB_JSON_FIELDS(IndexDocument, field("index", &IndexDocument::Index), field("owner", &IndexDocument::Owner));

// Source stays empty, which marks the file as generated. Digest and size come from the text
// itself: "[]" would give a size of 2.
DeletionAction generated(std::string target, std::string_view content) {
  DeletionAction a;
  a.Target = std::move(target);
  a.Content.assign(content.begin(), content.end());
  a.Digest = crypto::Sha256Sum(content);
  a.Size = static_cast<std::int64_t>(content.size());
  return a;
}

}  // namespace

Result<std::vector<std::string>> DeletionExecutor::instanceSaveRoots(const Context& ctx, const adapter::Loaded* adapter,
                                                                     const InstanceDirectories& dirs) {
  // Without an adapter, a selected profile or any save roots in it, the instance's standard save
  // folder is the single root.
  if (adapter != nullptr) {
    std::optional<adapter::InstallationProfile> profile = adapter->SelectedInstallationProfile();
    if (profile && !profile->Layout.SaveRoots.empty()) {
      // Judged beneath the instance root held from the layout's anchor: a
      // custom root's parent is a user's, who may put another tree at its name.
      const fs::Dir root = QB_TRY(layout()->OpenManagedDirectory(ctx, dirs.Root));
      ManagedGameLayout game = QB_TRY(ResolveManagedGameLayout(root, dirs.Root, profile->Layout));
      return game.saveRoots();
    }
  }
  QB_CHECK(layout()->VerifyManagedPath(ctx, dirs.Save));
  return std::vector<std::string>{dirs.Save};
}

// Walks depth first and appends to record.Actions. An empty target means removal only and stays
// empty for the whole subtree; skip holds full paths and is compared with children, not with the
// source itself.
Error DeletionExecutor::collect(const Context& ctx, StagedDeletionController& controller, DeletionRecord& record,
                                const std::string& source, const std::string& target,
                                const std::vector<std::string>& skip) {
  // The last condition is true only for the filesystem root, which is its own parent and has no
  // name to look up in a containing folder.
  if (source.empty() || !runtime::CanonicalAbsolute(source) || fsys::path(source).parent_path() == source) {
    return Errorf("%w: deletion source %s is not absolute and clean", ErrUnsafeStorageRoot, source);
  }
  QB_CHECK(controller.VerifyPath(ctx, source));
  const auto current = layout();
  const fsys::path p(source);
  fs::Dir parent = QB_TRY(current->OpenManagedDirectory(ctx, p.parent_path().string()));
  // Looked up by name inside the opened parent and without following a link, so a link is seen as
  // a link and refused below.
  fs::FileInfo info = QB_TRY(parent.Lstat(QB_TRY(fs::RelPath::Parse(p.filename().string()))));
  switch (info.type) {
    case fs::FileType::Directory: {
      std::vector<fs::DirEntry> entries;
      {
        fs::Dir dir = QB_TRY(parent.OpenDir(QB_TRY(fs::RelPath::Parse(p.filename().string()))));
        // The listing is copied out and the folder's handle released at the end of this block,
        // before the recursion. A deep tree then holds one parent handle per level instead of two.
        entries = QB_TRY(dir.ReadDir());
      }
      for (const fs::DirEntry& entry : entries) {
        const std::string child = join(source, entry.name);
        // Only the child is left out; the folder around it is still planned. With a save root at
        // install/worlds, install is planned here while the actions for worlds already stand
        // earlier in the list.
        if (std::find(skip.begin(), skip.end(), child) != skip.end()) continue;
        QB_CHECK(collect(ctx, controller, record, child, target.empty() ? std::string() : join(target, entry.name),
                         skip));
      }
      // Added after the children, so a folder's turn comes when its planned contents have been
      // dealt with. Folders carry no digest and a size of 0.
      record.Actions.push_back(DeletionAction{.Source = source, .Target = target, .Directory = true});
      return {};
    }
    case fs::FileType::Regular: {
      // This is the digest the file must still have when its action runs; a file that changes in
      // between is left in place.
      DeletionDigest d = QB_TRY(sourceDigest(ctx, *current, controller, source));
      record.Actions.push_back(DeletionAction{.Source = source, .Target = target, .Digest = d.SHA256, .Size = d.Size});
      // Checked after the push, so a file may be action 100000 but not action 100001. Folders
      // added earlier count as well.
      if (record.Actions.size() > kMaximumPlannedActions) {
        return Errorf("%w: a deletion plan holds at most %d actions", ErrInvalidCommand, kMaximumPlannedActions);
      }
      return {};
    }
    case fs::FileType::Symlink:
      return Errorf("%w: %s is a link", ErrUnsafeStorageRoot, source);
    default:
      return Errorf("%w: %s is a special file", ErrUnsafeStorageRoot, source);
  }
}

Result<DeletionRecord> DeletionExecutor::plan(const Context& ctx, StagedDeletionController& controller,
                                              const InstanceDeletionIntent& intent,
                                              const DeletionInventory& inventory) {
  // The manifest is present from the start, even if it ends up without datasets. Its presence is
  // what tells a stored plan from a row whose planning never finished.
  DeletionRecord record{.Intent = intent, .Actions = {}, .Next = 0, .Manifest = RetainedManifest{}};
  const InstanceDirectories dirs = QB_TRY(layout()->Instance(ctx, intent.InstanceID));
  const std::vector<std::string> backup_ids = intent.BackupIDs.value_or(std::vector<std::string>{});
  const std::vector<std::string> dataset_ids = intent.RetainedDatasetIDs.value_or(std::vector<std::string>{});
  if (inventory.InstanceRoot != dirs.Root || !sameDeletionKeys(backup_ids, inventory.BackupPaths) ||
      !sameDeletionKeys(dataset_ids, inventory.RetainedPaths)) {
    return Fail(Errorf("%w: the deletion inventory does not match the intent", ErrInvalidCommand));
  }
  const std::string retained_root = join(join(layout()->RootIdentity().first, "retained"), intent.RetainedDatasetID);
  // Even an empty folder at this name is refused, so kept files cannot mix with those of an
  // earlier dataset.
  if (QB_TRY(present(ctx, *layout(), retained_root))) {
    return Fail(Errorf("%w: retained dataset %s already exists", ErrInvalidCommand, intent.RetainedDatasetID));
  }
  QB_CHECK(layout()->VerifyManagedPath(ctx, retained_root));

  const std::vector<std::string> save_roots = QB_TRY(instanceSaveRoots(ctx, inventory.Adapter.get(), dirs));
  std::vector<std::string> flags;
  std::vector<std::string> skip;
  if (!intent.DeleteLiveSave) {
    bool collected = false;
    for (std::size_t i = 0; i < save_roots.size(); ++i) {
      std::string target = join(retained_root, "save");
      // One root maps straight to "save"; two map to "save/0" and "save/1". The number is the
      // root's position in the list, so if the first is missing the second still goes to "save/1".
      if (save_roots.size() > 1) target = join(target, std::to_string(i));
      if (!QB_TRY(present(ctx, *layout(), save_roots[i]))) continue;
      QB_CHECK(collect(ctx, controller, record, save_roots[i], target, {}));
      collected = true;
    }
    if (collected) flags.push_back("SAVE");
    // Set even when no root was found. The final walk must not plan the save roots a second time
    // as plain removals.
    skip = save_roots;
  }
  for (const std::string& id : backup_ids) {
    // Named after the backup's id rather than its file name, so archives with equal names in
    // different folders get separate targets.
    const std::string target = intent.DeleteBackups ? std::string() : join(join(retained_root, "backups"), id + ".zip");
    QB_CHECK(collect(ctx, controller, record, inventory.BackupPaths.at(id), target, {}));
  }
  if (!intent.DeleteBackups && !backup_ids.empty()) flags.push_back("BACKUPS");
  if (intent.DeleteRetained) {
    for (const std::string& id : dataset_ids) QB_CHECK(collect(ctx, controller, record, inventory.RetainedPaths.at(id), {}, {}));
  }
  if (!intent.DeleteConfig) {
    if (!inventory.Config) {
      // Without recorded values the configuration cannot be rendered. That is an error only if a
      // configuration folder exists; otherwise there is nothing to keep and no flag is set.
      if (QB_TRY(present(ctx, *layout(), dirs.Config))) {
        return Fail(Errorf("%w: the configuration to keep has no values on record", ErrInvalidCommand));
      }
    } else if (!inventory.Adapter) {
      return Fail(Errorf("%w: the configuration to keep has no adapter", ErrInvalidCommand));
    } else {
      adapter::RetainedConfig kept = QB_TRY(inventory.Adapter->RetentionConfig(*inventory.Config));
      const std::string text = QB_TRY(retainedConfigJSON(kept));
      // Only the rendered values are kept. The instance's own configuration folder has no target
      // and goes with the rest of the root.
      record.Actions.push_back(generated(join(retained_root, "config.json"), text));
      flags.push_back("CONFIG");
    }
  }
  // Comes after the kept parts because it ends with the instance root itself, which can only go
  // once everything beneath it has gone.
  QB_CHECK(collect(ctx, controller, record, dirs.Root, {}, skip));

  std::set<std::string_view> sources;
  for (const DeletionAction& a : record.Actions) {
    // Catches overlapping inputs, such as a backup inside the instance root, which would be
    // collected once as a backup and again by the root walk. The set holds views into
    // record.Actions, so the list must not grow while the set is in use.
    if (!a.Source.empty() && !sources.insert(a.Source).second) {
      return Fail(Errorf("%w: %s is planned twice", ErrInvalidCommand, a.Source));
    }
  }
  std::sort(flags.begin(), flags.end());
  // Nothing is kept, so no index is written and the manifest stays present but empty.
  if (flags.empty()) return record;

  IndexDocument index{.Index = {}, .Owner = {intent.RetainedDatasetID, intent.InstanceID, intent.HostID, intent.OwnerID}};
  std::int64_t total = 0;
  for (const DeletionAction& a : record.Actions) {
    if (a.Target.empty()) continue;
    const std::int64_t size = a.Directory ? 0 : a.Size;
    // Comparing with the room left avoids the overflow that adding first would cause.
    if (size > std::numeric_limits<std::int64_t>::max() - total) {
      return Fail(Errorf("%w: retained size out of range", ErrInvalidCommand));
    }
    total += size;
    // Works on a copy: the index entry loses its content, while the action in the record keeps it
    // for writing the file.
    DeletionAction entry = a;
    entry.Content.clear();
    index.Index.push_back(std::move(entry));
  }
  const std::string document = QB_TRY(json::Marshal(index));
  DeletionAction index_file = generated(join(retained_root, ".quillbrook-index.json"), document);
  // The evidence is tied to the dataset by the digest of its index. The total was summed before
  // the index existed, so it covers the kept files only.
  record.Manifest->Datasets.push_back(RetainedDatasetEvidence{.DatasetID = intent.RetainedDatasetID,
                                                              .FormerInstanceID = intent.InstanceID,
                                                              .HostID = intent.HostID,
                                                              .OwnerID = intent.OwnerID,
                                                              .ContentFlags = flags,
                                                              .NodeReference = index_file.Digest,
                                                              .SizeBytes = total});
  // Must follow the evidence above, which reads the digest of this object before it is moved away.
  // As the last action, the index is written after the files it lists.
  record.Actions.push_back(std::move(index_file));
  return record;
}

}  // namespace qb::gamehost::deletion
