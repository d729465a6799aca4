/*
 * Deletes one item of managed data for a command and builds the result that answers it.
 * deleteManagedData checks payload and host, then picks a path by resource kind: a retained
 * dataset, an instance's save or configuration, or a backup. Each path looks for the item and its
 * evidence, records the irreversible checkpoint, and only then removes; that order lets a resumed
 * command tell a half-finished removal from data it has no claim to. Refusals go through
 * deniedResult and its code table, successes through absentResult, which surveys the storage roots
 * after the removal.
 */
#include "gamehost/execution/data/managed_data_deletion.h"

#include <filesystem>
#include <set>

#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/records.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::gamehost::execution::data {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kIndexFile = ".quillbrook-index.json";
constexpr std::uint64_t kIndexLimit = 1 << 20;

struct indexOwner {
  std::string owner_id;
  std::string host_id;
  std::string former_instance_id;
  std::string dataset_id;
};
struct indexDocument {
  indexOwner owner;
};
QB_JSON_FIELDS(indexOwner, field("owner_id", &indexOwner::owner_id), field("host_id", &indexOwner::host_id),
               field("former_instance_id", &indexOwner::former_instance_id),
               field("dataset_id", &indexOwner::dataset_id));
QB_JSON_FIELDS(indexDocument, field("owner", &indexDocument::owner));

bool notFound(const Error& err) { return Is(err, fs::ErrNotFound); }

// What a path below the layout's root names, without following a link on
// the way (its parent opened from the held root); ErrNotFound when nothing.
Result<fs::FileInfo> lstatPath(const Context& ctx, const DirectoryLayout& layout, const std::string& path) {
  const fsys::path p(path);
  fs::Dir parent = QB_TRY(layout.OpenManagedDirectory(ctx, p.parent_path().string()));
  return parent.Lstat(QB_TRY(fs::RelPath::Parse(p.filename().string())));
}

// Rows are tried in order and the first match wins. Is also finds a cause inside a joined error,
// so Join(ErrManagedDataIdentity, detail) still gives MANAGED_DATA_IDENTITY_MISMATCH. A cause
// outside the table becomes MANAGED_DATA_DELETE_FAILED, and the cause's text is not passed on.
CommandResult deniedResult(const Clock& clock, const Command& command, const Error& cause) {
  struct Row {
    const Error* cause;
    ErrorCategory category;
    const char* code;
  };
  static const Row rows[] = {
      {&ErrManagedDataKindUnsupported, 5, "ACTION_COMPOSITION_UNAVAILABLE"},
      {&ErrManagedDataIdentity, 3, "MANAGED_DATA_IDENTITY_MISMATCH"},
      {&ErrManagedDataStoreUnavailable, 7, "MANAGED_DATA_STORE_UNAVAILABLE"},
      {&ErrManagedDataInstanceRunning, 3, "MANAGED_DATA_INSTANCE_RUNNING"},
      {&backup::ErrInvalidRequest, 3, "MANAGED_DATA_IDENTITY_MISMATCH"},
      {&backup::ErrRepositoryAuthorization, 3, "MANAGED_DATA_IDENTITY_MISMATCH"},
  };
  for (const Row& row : rows) {
    if (Is(cause, *row.cause)) return stableResult(clock, command, 3, row.category, row.code, false);
  }
  return stableResult(clock, command, 3, 7, "MANAGED_DATA_DELETE_FAILED", false);
}

// Serves both an item already gone and one just removed. The evidence describes the roots at the
// moment of the call, so a path that deletes must call this after the removal.
CommandResult absentResult(const Context& ctx, ManagedDataRoad road, const Command& command) {
  CommandResult r = stableResult(road.SharedHost().clock(), command, 1, 0, "", false);
  r.RootEmptyEvidenceResult = enumerateRootEvidence(ctx, road);
  return r;
}

// Runs after the item is identified and before anything is removed; deleteRetained later reads the
// Irreversible flag to accept a dataset whose index is gone. Without an execution nothing is
// recorded and the deletion still goes ahead.
Error saveIrreversible(const Context& ctx, ManagedDataRoad road, Execution* execution, const Command& command) {
  if (execution == nullptr) return {};
  Checkpoint c;
  c.StageKey = "DELETING_MANAGED_DATA";
  c.Progress = 50;
  c.Irreversible = true;
  c.StateSHA256 = managedDataCheckpointDigest(command);
  const Time now = road.SharedHost().clock().Now();
  // The time is held at or after the command's issue: issued at 12:00:05 with the node's clock at
  // 12:00:02, it records 12:00:05.
  c.ReachedAt = now < command.IssuedAt ? command.IssuedAt : now;
  return execution->SaveCheckpoint(ctx, c);
}

// Identity trouble, including a dataset that will not open, becomes a denied result; errors from a
// lookup, the checkpoint or the removal are returned as errors. A missing folder or dataset counts
// as success.
Result<CommandResult> deleteRetained(const Context& ctx, ManagedDataRoad road, Execution* execution,
                                     const Command& command, const InstalledCredentialPair& pair) {
  std::shared_ptr<const DirectoryLayout> layout = QB_TRY(retainedLayout(ctx, road, command.TargetID));
  const std::string root = layout->RootIdentity().first;
  const std::string path = (fsys::path(root) / "retained" / command.TargetID).string();
  if (Error err = layout->VerifyManagedPath(ctx, path); err) {
    // A link in the dataset's place is not the dataset the fence names.
    if (Is(err, ErrUnsafeStorageRoot)) return deniedResult(road.SharedHost().clock(), command, ErrManagedDataIdentity);
    return Fail(err);
  }
  // The retained folder is held from the layout's held root to the removal:
  // the dataset judged by its index is the one removed, whatever its path
  // names meanwhile.
  Result<fs::Dir> retained = layout->OpenManagedDirectory(ctx, (fsys::path(root) / "retained").string());
  if (!retained && notFound(retained.error())) return absentResult(ctx, road, command);
  if (!retained) return Fail(retained.error());
  const fs::RelPath name = QB_TRY(fs::RelPath::Parse(command.TargetID));
  Result<fs::FileInfo> info = retained->Lstat(name);
  if (!info && notFound(info.error())) return absentResult(ctx, road, command);
  if (!info) return Fail(info.error());
  if (info->type != fs::FileType::Directory)
    return deniedResult(road.SharedHost().clock(), command, ErrManagedDataIdentity);
  Result<fs::Dir> dataset = retained->OpenDir(name);
  if (!dataset) return deniedResult(road.SharedHost().clock(), command, Join(ErrManagedDataIdentity, dataset.error()));
  // The name is resolved twice, by Lstat and by OpenDir; comparing file identity ties the
  // directory whose index is read to the entry just examined.
  if (!fs::SameFile(QB_TRY(dataset->Info()), *info)) {
    return deniedResult(road.SharedHost().clock(), command, ErrManagedDataIdentity);
  }
  Result<managedDataIdentity> identity = readManagedDataIdentity(*dataset);
  const std::optional<Checkpoint> prior = execution ? execution->PriorCheckpoint() : std::nullopt;
  // A removal may take the index away before the rest, so an unreadable one is accepted only when
  // an earlier run got as far as the irreversible checkpoint. Without that, the folder is refused
  // untouched.
  if (!identity && !(prior && prior->Irreversible)) {
    return deniedResult(road.SharedHost().clock(), command, Join(ErrManagedDataIdentity, identity.error()));
  }
  // An index that can be read is checked on a resumed run as well; one differing field out of
  // dataset, host and owner refuses the removal. The former instance is not compared.
  if (identity && (identity->DatasetID != command.TargetID || identity->HostID != pair.HostID ||
                   identity->OwnerID != pair.OwnerAccountID)) {
    return deniedResult(road.SharedHost().clock(), command, ErrManagedDataIdentity);
  }
  QB_CHECK(saveIrreversible(ctx, road, execution, command));
  // The name may have changed hands while the checkpoint was saved, so it is looked up once more.
  // A lookup that fails is left to RemoveAll and the final check.
  Result<fs::FileInfo> named = retained->Lstat(name);
  if (named && !fs::SameFile(*named, *info))
    return deniedResult(road.SharedHost().clock(), command, ErrManagedDataIdentity);
  QB_CHECK(retained->RemoveAll(name));
  QB_CHECK(retained->Sync());
  // Success needs a lookup that says not found; an entry still there and a lookup that fails in
  // some other way both end in an error.
  Result<fs::FileInfo> left = retained->Lstat(name);
  if (left || !notFound(left.error())) return Fail(Errorf("%w: retained dataset still exists", ErrJournalCorrupt));
  return absentResult(ctx, road, command);
}

// known: listed in the desired state; running: the actual state says it
// installs, starts, runs or stops.
Result<std::pair<bool, bool>> instancePresence(const Context& ctx, Journal& journal, std::string_view host_id,
                                               std::string_view instance_id) {
  auto snapshots = guardSnapshots(journal, ctx, host_id);
  if (!snapshots) {
    // No snapshots means neither known nor running, which makes deleteInstanceData refuse data
    // that exists and report success for data that does not.
    if (Is(snapshots.error(), ErrRecordNotFound)) return std::pair<bool, bool>(false, false);
    return Fail(snapshots.error());
  }
  bool known = false;
  for (const DesiredInstance& in : snapshots->first.Instances) known = known || in.InstanceID == instance_id;
  bool running = false;
  if (snapshots->second) {
    for (const ActualInstance& in : snapshots->second->Instances) {
      if (in.InstanceID != instance_id) continue;
      running = running || in.State == 2 || in.State == 4 || in.State == 5 || in.State == 6;
    }
  }
  return std::pair<bool, bool>(known, running);
}

// The directory is opened from the layout's held root without following a
// link: a folder on the way that its account swapped for a link refuses the
// clearing instead of leading it into another tree.
Error clearManagedDirectory(const Context& ctx, const DirectoryLayout& layout, const std::string& directory) {
  fs::Dir dir = QB_TRY(layout.OpenManagedDirectory(ctx, directory));
  // Only the children go and the directory stays. Each entry is verified just before its removal,
  // so an error part way leaves the earlier entries already deleted.
  for (const fs::DirEntry& entry : QB_TRY(dir.ReadDir())) {
    QB_CHECK(layout.VerifyManagedPath(ctx, (fsys::path(directory) / entry.name).string()));
    QB_CHECK(dir.RemoveAll(QB_TRY(fs::RelPath::Parse(entry.name))));
  }
  QB_CHECK(dir.Sync());
  // A second listing catches entries created after the first one was taken.
  if (!QB_TRY(dir.ReadDir()).empty()) return Errorf("%w: managed directory is not empty", ErrJournalCorrupt);
  return {};
}

// The order of checks decides the answer. A running instance is refused before its files are
// looked at, missing data then succeeds even for an unlisted instance, and only after that is an
// unlisted instance refused. Of two unlisted instances, the one with a save directory is denied
// and the one without gets success.
Result<CommandResult> deleteInstanceData(const Context& ctx, ManagedDataRoad road, Execution* execution,
                                         const Command& command, std::string_view kind) {
  std::shared_ptr<const DirectoryLayout> layout =
      QB_TRY(road.SharedHost().layout()->ForInstance(ctx, command.TargetID));
  // A null layout means the instance has no root of its own, so the shared one applies.
  if (layout == nullptr) layout = road.SharedHost().layout();
  Result<InstanceDirectories> dirs = layout->Instance(ctx, command.TargetID);
  if (!dirs) {
    if (notFound(dirs.error())) return absentResult(ctx, road, command);
    return deniedResult(road.SharedHost().clock(), command, ErrManagedDataIdentity);
  }
  auto [known, running] = QB_TRY(instancePresence(ctx, road.SharedHost().journal(), command.HostID, command.TargetID));
  if (running) return deniedResult(road.SharedHost().clock(), command, ErrManagedDataInstanceRunning);
  const std::string target = kind == "LIVE_SAVE" ? dirs->Save : dirs->Config;
  Result<fs::FileInfo> info = lstatPath(ctx, *layout, target);
  if (!info && notFound(info.error())) return absentResult(ctx, road, command);
  if (!info) return Fail(info.error());
  if (!known) return deniedResult(road.SharedHost().clock(), command, ErrManagedDataIdentity);
  QB_CHECK(saveIrreversible(ctx, road, execution, command));
  if (Error err = clearManagedDirectory(ctx, *layout, target); err)
    return deniedResult(road.SharedHost().clock(), command, err);
  return absentResult(ctx, road, command);
}

// The command names only the backup, while DeleteBackupArchive also needs its instance, so the
// instance is worked out from the CREATE records of the authorised repository.
Result<CommandResult> deleteManagedBackup(const Context& ctx, ManagedDataRoad road, Execution* execution,
                                          const Command& command) {
  Result<backup::RepositoryAuthorization> authorization = road.AuthorizedRepository(ctx);
  if (!authorization) return deniedResult(road.SharedHost().clock(), command, authorization.error());
  std::vector<backup::Record> records = QB_TRY(road.BackupRecords(ctx));
  std::string instance;
  for (const backup::Record& r : records) {
    if (r.OperationKind != "CREATE" || r.Metadata.BackupID != command.TargetID ||
        r.RepositoryID != authorization->RepositoryID) {
      continue;
    }
    // Records without an instance are passed over. With inst-1 from one record and an empty value
    // from the next, the result is inst-1; a further record naming inst-2 leaves the owner in
    // doubt and the deletion is refused.
    if (!instance.empty() && !r.Metadata.InstanceID.empty() && r.Metadata.InstanceID != instance) {
      return deniedResult(road.SharedHost().clock(), command, ErrManagedDataIdentity);
    }
    if (instance.empty()) instance = r.Metadata.InstanceID;
  }
  if (instance.empty()) return absentResult(ctx, road, command);
  QB_CHECK(saveIrreversible(ctx, road, execution, command));
  if (Error err = road.DeleteBackupArchive(ctx, instance, command.TargetID, *authorization); err) {
    return deniedResult(road.SharedHost().clock(), command, err);
  }
  return absentResult(ctx, road, command);
}

// Whether a tree holds a regular file within depth levels, and how many
// entries could not be judged.
std::pair<bool, std::int64_t> managedTreeHoldsData(const fs::Dir& dir, int depth) {
  Result<std::vector<fs::DirEntry>> entries = dir.ReadDir();
  if (!entries) return {false, 1};
  bool found = false;
  std::int64_t unknown = 0;
  for (const fs::DirEntry& e : *entries) {
    if (e.type == fs::FileType::Directory) {
      // With depth 4 at backups, backups/1/2/3/4 is read at depth 0: a file in it is found, but a
      // directory in it is counted as unknown and not opened.
      if (depth == 0) {
        ++unknown;
        continue;
      }
      Result<fs::RelPath> rel = fs::RelPath::Parse(e.name);
      Result<fs::Dir> sub = rel ? dir.OpenDir(*rel) : Result<fs::Dir>(Fail(rel.error()));
      if (!sub) {
        if (!notFound(sub.error())) ++unknown;
        continue;
      }
      // The walk goes on after a file is found, because the count of unknown entries has to cover
      // the whole tree within reach.
      auto [sub_found, sub_unknown] = managedTreeHoldsData(*sub, depth - 1);
      found = found || sub_found;
      unknown += sub_unknown;
    } else if (e.type == fs::FileType::Regular) {
      found = true;
    } else {
      ++unknown;
    }
  }
  return {found, unknown};
}

}  // namespace

// The layout that holds a retained dataset: the custom root of the instance
// it was retained from when one is recorded, else the managed root.
Result<std::shared_ptr<const DirectoryLayout>> retainedLayout(const Context& ctx, ManagedDataRoad road,
                                                              std::string_view dataset_id) {
  std::shared_ptr<const DirectoryLayout> managed = road.SharedHost().layout();
  auto instance = road.SharedHost().journal().With(ctx, [&](RuntimeStatement& db) {
    return db.QueryOne<std::string>("SELECT instance_id FROM instance_storage_retained WHERE dataset_id=?", dataset_id);
  });
  if (!instance) {
    // Only a missing row means the managed root. Another journal error is returned, since falling
    // back would search the wrong root and could report the dataset as absent.
    if (Is(instance.error(), ErrRecordNotFound)) return managed;
    return Fail(instance.error());
  }
  std::shared_ptr<const DirectoryLayout> own = QB_TRY(managed->ForInstance(ctx, *instance));
  return own ? own : managed;
}

Result<managedDataIdentity> readManagedDataIdentity(const Context& ctx, const DirectoryLayout& layout,
                                                    const std::string& dataset_path) {
  return readManagedDataIdentity(QB_TRY(layout.OpenManagedDirectory(ctx, dataset_path)));
}

Result<managedDataIdentity> readManagedDataIdentity(const fs::Dir& dir) {
  const std::string text = QB_TRY(dir.ReadFile(QB_TRY(fs::RelPath::Parse(kIndexFile)), kIndexLimit));
  // Ordinary decoding: only the owner block is read, every other key is
  // the index's own.
  indexDocument doc = QB_TRY(json::Unmarshal<indexDocument>(text, json::DecodeOptions::Lenient()));
  const indexOwner& o = doc.owner;
  // The former instance may be empty; the other three are what deleteRetained compares, so a blank
  // one is rejected here.
  if (o.owner_id.empty() || o.host_id.empty() || o.dataset_id.empty()) {
    return Fail(Error::New("managed data index identity is incomplete"));
  }
  return managedDataIdentity{o.owner_id, o.host_id, o.former_instance_id, o.dataset_id};
}

// Has no error path: once the root is listed, what cannot be judged raises UnknownRootItemCount,
// while Empty turns false only for data that is recognised. Empty with a count above zero means
// that nothing was recognised, not that the root is bare.
RootEmptyEvidenceResult enumerateRootEvidence(const Context& ctx, ManagedDataRoad road) {
  RootEmptyEvidenceResult ev;
  const Time now = road.SharedHost().clock().Now();
  ev.CheckedAt = now;
  ev.Empty = true;
  std::shared_ptr<const DirectoryLayout> layout = road.SharedHost().layout();
  const std::string root = layout->RootIdentity().first;
  // A root that cannot be verified or listed is answered as not empty with one unknown item.
  if (root.empty() || layout->VerifyManagedPath(ctx, root)) return {false, 1, now};
  static const std::set<std::string, std::less<>> known = {"backups", "instances", "retained",
                                                           "repository", "staging", "state"};
  // Every folder listed is opened from the layout's held root.
  auto listed = [&](const std::string& path) -> Result<std::vector<fs::DirEntry>> {
    fs::Dir dir = QB_TRY(layout->OpenManagedDirectory(ctx, path));
    return dir.ReadDir();
  };
  auto top = listed(root);
  if (!top) return {false, 1, now};
  for (const fs::DirEntry& e : *top) {
    // A listed name must also be a directory: a file called backups is an unknown item. The state
    // folder is recognised but not searched.
    if (!(known.contains(e.name) && e.type == fs::FileType::Directory)) ++ev.UnknownRootItemCount;
  }
  const fsys::path base(root);
  if (auto retained = listed((base / "retained").string()); retained) {
    for (const fs::DirEntry& e : *retained) {
      // An index that reads is enough, whichever owner it names; an entry without one is unknown
      // rather than data.
      if (readManagedDataIdentity(ctx, *layout, (base / "retained" / e.name).string())) {
        ev.Empty = false;
      } else {
        ++ev.UnknownRootItemCount;
      }
    }
  } else if (!notFound(retained.error())) {
    ++ev.UnknownRootItemCount;
  }
  if (auto instances = listed((base / "instances").string()); instances) {
    for (const fs::DirEntry& e : *instances) {
      if (e.type != fs::FileType::Directory) {
        ++ev.UnknownRootItemCount;
        continue;
      }
      // An entry of whatever type in config or save counts as data, even an empty folder; other
      // folders beside these two are not looked at.
      for (const char* sub : {"config", "save"}) {
        auto entries = listed((base / "instances" / e.name / sub).string());
        if (!entries) {
          if (!notFound(entries.error())) ++ev.UnknownRootItemCount;
        } else if (!entries->empty()) {
          ev.Empty = false;
        }
      }
    }
  } else if (!notFound(instances.error())) {
    ++ev.UnknownRootItemCount;
  }
  // A folder found missing on opening adds nothing; one that fails verification or opening adds
  // one unknown. The layout is a parameter because custom roots are opened from their own.
  auto tree = [&](const std::string& path, const DirectoryLayout& in) {
    if (in.VerifyManagedPath(ctx, path)) {
      ++ev.UnknownRootItemCount;
      return;
    }
    Result<fs::Dir> dir = in.OpenManagedDirectory(ctx, path);
    if (!dir) {
      if (!notFound(dir.error())) ++ev.UnknownRootItemCount;
      return;
    }
    auto [found, unknown] = managedTreeHoldsData(*dir, 4);
    if (found) ev.Empty = false;
    ev.UnknownRootItemCount += unknown;
  };
  for (const char* name : {"backups", "repository", "staging"}) tree((base / name).string(), *layout);
  // Custom roots are found through the host's storage records. Without the host identity or the
  // records, one unknown item stands for them and the managed root's findings are returned.
  auto pair = LoadInstalledCredentialPair(road.SharedHost().journal(), ctx);
  if (!pair) {
    ++ev.UnknownRootItemCount;
    return ev;
  }
  auto records = InstanceStorageRecords(road.SharedHost().journal(), ctx, pair->HostID);
  if (!records) {
    ++ev.UnknownRootItemCount;
    return ev;
  }
  for (const InstanceStorageRecord& r : *records) {
    if (r.State != InstanceStorageBound) continue;
    auto own = layout->ForInstance(ctx, r.Binding.InstanceID);
    if (!own || *own == nullptr) {
      ++ev.UnknownRootItemCount;
      continue;
    }
    const fsys::path own_root((*own)->RootIdentity().first);
    // Here retained is walked as a plain tree, so a regular file within reach counts as data
    // without an index being read.
    for (const char* name : {"instance", "retained", "staging"}) tree((own_root / name).string(), **own);
  }
  return ev;
}

Result<CommandResult> deleteManagedData(const Context& ctx, ManagedDataRoad road, Execution* execution,
                                        const Command& command) {
  const auto* payload = command.Payload ? std::get_if<DeleteResourcePayload>(&*command.Payload) : nullptr;
  // The payload's revision must equal the command's fence revision, so 2 against 1 is an invalid
  // command. This check and the host check return errors; an unsupported kind further down gets a
  // denied result instead.
  if (payload == nullptr || command.TargetID.empty() || payload->InstanceDeletionIntent ||
      payload->DeletionRevision != command.FenceRevision) {
    return Fail(Errorf("%w: managed data deletion payload", ErrInvalidCommand));
  }
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(road.SharedHost().journal(), ctx));
  if (pair.HostID != command.HostID) return Fail(Errorf("%w: managed data of another host", ErrControlFenced));
  const std::string& kind = payload->ResourceKind;
  if (kind == "BACKUP") return deleteManagedBackup(ctx, road, execution, command);
  if (kind == "CONFIG" || kind == "LIVE_SAVE") return deleteInstanceData(ctx, road, execution, command, kind);
  if (kind == "RETAINED") return deleteRetained(ctx, road, execution, command, pair);
  return deniedResult(road.SharedHost().clock(), command, ErrManagedDataKindUnsupported);
}

}  // namespace qb::gamehost::execution::data
