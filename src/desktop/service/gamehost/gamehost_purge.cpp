#include "desktop/service/gamehost/gamehost_purge.h"

#include <algorithm>

#include "base/fs/fs.h"
#include "base/fs/lexical.h"
#include "base/sqlite/sqlite.h"
#include "base/strings/shell_word.h"
#include "desktop/service/gamehost/gamehost_root.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/instance_storage_records.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/running/runtime/records.h"
#include "platform/tool_access.h"
#include "platform/tree_access.h"

namespace qb::desktop::service {
namespace {

// A folder the records name outside the data root, and whether a folder
// missing there is still one the accounts' entries may be on (a disk not
// mounted, a folder moved away) or one the records say holds none.
struct purgeFolder {
  std::string path;
  std::string identity;
  bool mayBeGone = false;
};

bool insideDataRoot(const std::string& path, const std::string& root) {
  return path == root || path.starts_with(root + "/");
}

// The folders the journal's records name outside the data root, and the
// passages recorded on the folders above the instances' own.
struct purgeRecords {
  std::vector<purgeFolder> folders;
  std::vector<platform::GrantedPassage> passages;
  std::vector<std::string> instances;
};

Result<purgeRecords> readPurgeRecords(const Context& ctx, gamehost::Journal& journal, const std::string& data_root) {
  purgeRecords out;
  auto add = [&](const std::string& path, const std::string& identity, bool mayBeGone) {
    if (path.empty() || insideDataRoot(path, data_root)) return;
    const bool known = std::any_of(out.folders.begin(), out.folders.end(),
                                   [&](const purgeFolder& f) { return f.path == path; });
    if (!known) out.folders.push_back({path, identity, mayBeGone});
  };
  auto state = gamehost::LoadStorageRootState(journal, ctx);
  if (!state && !Is(state.error(), gamehost::ErrRecordNotFound)) return Fail(state.error());
  if (state) {
    // At its first revision, ready and with nothing pending, the storage
    // root is the data root's own folder wherever the data root stands
    // now (its recorded path may be where the data root stood before a
    // move): it goes with the data root.
    const bool own = state->Revision == 1 && state->State == gamehost::StorageRootReady &&
                     state->PendingOldPath.empty() && state->MigratingPath.empty();
    if (!own) add(state->Path, state->Identity, false);
    // A migration under way, or one that left its old root to be cleaned
    // up: the games may have run in either.
    add(state->MigratingPath, state->MigratingIdentity, true);
    add(state->PendingOldPath, state->PendingOldIdentity, true);
  }
  for (gamehost::InstanceStorageRecord& record : QB_TRY(gamehost::EveryInstanceStorageRecord(journal, ctx))) {
    // A root made but never bound ran no game; a removed instance's root
    // went with it unless it is still there.
    const bool mayBeGone = record.InstanceRemoved || record.State != gamehost::InstanceStorageBound;
    add(record.Path, record.RootIdentity, mayBeGone);
    const std::string& instance = record.Binding.InstanceID;
    if (!instance.empty() && std::find(out.instances.begin(), out.instances.end(), instance) == out.instances.end()) {
      out.instances.push_back(instance);
    }
    for (platform::GrantedPassage& p : record.GrantedFolders) out.passages.push_back(std::move(p));
  }
  // An instance of the default storage root has no storage record but has
  // an account all the same.
  for (std::string& id : QB_TRY(gamehost::EveryInstanceIDNamed(journal, ctx))) {
    if (gamehost::runtime::ValidateInstanceID(id)) continue;
    if (std::find(out.instances.begin(), out.instances.end(), id) == out.instances.end()) {
      out.instances.push_back(std::move(id));
    }
  }
  return out;
}

Error checkDataRoot(const std::string& data_root) {
  if (fs::IsCleanAbsolute(data_root) && data_root != "/") return {};
  return Errorf("the data root %q is not a clean absolute path", data_root);
}

// The records of the game host journal in the data root, read in place:
// the purge runs again after one that failed, on a disk that may be full,
// and the journal must still tell the same. A failure names the journal.
Result<purgeRecords> readJournalOf(const Context& ctx, const Clock& clock, const std::string& data_root) {
  QB_CHECK(checkDataRoot(data_root));
  const std::string stateFolder = data_root + "/" + std::string(kGameHostRootFolder) + "/state";
  const std::string journalPath = stateFolder + "/gamehost.db";
  auto state = gamehost::OpenPlainDirectory(stateFolder);
  Result<fs::FileInfo> file = state ? state->Lstat(fs::RelPath::MustParse("gamehost.db"))
                                    : Result<fs::FileInfo>(Fail(state.error()));
  if (!file) {
    return Fail(Errorf("%s: no game host journal to tell which folders outside the data root the instance accounts "
                       "were given (%v)",
                       journalPath, file.error()));
  }
  auto journal = gamehost::OpenJournal(ctx, gamehost::JournalLocation{journalPath},
                                       {.clock = &clock, .read_in_place = true});
  if (!journal) return Fail(Errorf("%s: %v", journalPath, journal.error()));
  auto read = readPurgeRecords(ctx, **journal, data_root);
  Error closed = (*journal)->Close();
  if (!read) return Fail(Errorf("%s: %v", journalPath, Join(read.error(), closed)));
  return read;
}

}  // namespace

Result<std::vector<std::string>> RecordedFoldersForPurge(const Context& ctx, const Clock& clock,
                                                         const std::string& data_root) {
  purgeRecords read = QB_TRY(readJournalOf(ctx, clock, data_root));
  std::vector<std::string> out;
  auto add = [&](const std::string& path) {
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  };
  for (const purgeFolder& folder : read.folders) add(folder.path);
  for (const platform::GrantedPassage& p : read.passages) add(p.Path);
  return out;
}

Result<std::vector<std::string>> RecordedInstancesForPurge(const Context& ctx, const Clock& clock,
                                                           const std::string& data_root) {
  return QB_TRY(readJournalOf(ctx, clock, data_root)).instances;
}

Result<PurgeTakeBack> TakeBackAccountsForPurge(const Context& ctx, const Clock& clock, const std::string& data_root,
                                               const std::vector<platform::SystemAccount>& accounts) {
  QB_CHECK(checkDataRoot(data_root));
  std::vector<std::uint32_t> uids, gids;
  for (const platform::SystemAccount& account : accounts) {
    if (account.UID == 0 || account.Privileged()) {
      return Fail(Errorf("the account %s could act for the machine: its entries are not the instances'", account.Name));
    }
    uids.push_back(account.UID);
    // Its own group, made with it; a primary group of another name is
    // shared and keeps its entries.
    if (std::optional<gid_t> group = platform::GroupNamed(account.Name); group && *group == account.GID) {
      gids.push_back(account.GID);
    }
  }
  PurgeTakeBack out;
  if (uids.empty()) return out;

  auto read = readJournalOf(ctx, clock, data_root);
  if (!read) {
    out.Unreached.push_back(read.error().Message());
    return out;
  }
  // A journal a put-back copy brought, which no start has yet found naming
  // nothing outside the data root, is no record of what the service wrote
  // there: nothing is taken back by what it says, and every folder it
  // names is left unreached.
  Result<fs::Dir> root = gamehost::OpenPlainDirectory(data_root);
  Result<bool> marked = root ? PutBackGameHostJournalMarked(*root) : Result<bool>(Fail(root.error()));
  if (!marked || *marked) {
    const std::string why = marked ? "put back by another account, the game host journal is not trusted for what "
                                     "it names outside the data root (" +
                                         strings::EscapedName(data_root) + "/" + std::string(kPutBackJournalMark) + ")"
                                   : marked.error().Message();
    for (const purgeFolder& folder : read->folders) {
      out.Unreached.push_back(strings::EscapedName(folder.path) + ": " + why);
    }
    for (const platform::GrantedPassage& p : read->passages) {
      out.Unreached.push_back(strings::EscapedName(p.Path) + ": " + why);
    }
    if (out.Unreached.empty()) out.Unreached.push_back(why);
    return out;
  }

  // The passages recorded go first, each back to what its folder had: the
  // walk up from a root below takes off only what is left of them.
  std::vector<platform::GrantedPassage> passages;
  for (const platform::GrantedPassage& p : read->passages) {
    if (std::find(uids.begin(), uids.end(), p.UID) != uids.end()) passages.push_back(p);
  }
  if (!passages.empty()) {
    auto left = platform::RevokeRecordedPassages(ctx, passages);
    if (!left) {
      out.Unreached.push_back(Errorf("take back the recorded passages: %v", left.error()).Message());
    } else {
      for (const platform::GrantedPassage& p : *left) {
        out.Unreached.push_back(Errorf("%s: the folder recorded with a passage of uid %d is gone or another folder "
                                       "is at its path",
                                       strings::EscapedName(p.Path), p.UID)
                                    .Message());
      }
    }
  }

  for (const purgeFolder& folder : read->folders) {
    auto held = gamehost::OpenRecordedDirectory(folder.path, folder.identity);
    if (!held) {
      if (folder.mayBeGone && Is(held.error(), fs::ErrNotFound)) continue;
      out.Unreached.push_back(Errorf("%s: %v", strings::EscapedName(folder.path), held.error()).Message());
      continue;
    }
    auto unwalked = platform::ReleaseAccountsFromTreeAt(ctx, *held, uids, gids);
    Error err = unwalked ? Error{} : unwalked.error();
    // The passages above it that were written before passages were
    // recorded: each account's entry on the folders it lies in, up to "/".
    for (std::uint32_t uid : uids) {
      if (!err) err = platform::RevokePassagesFromAt(ctx, *held, uid);
    }
    if (err) {
      out.Unreached.push_back(Errorf("%s: %v", strings::EscapedName(folder.path), err).Message());
      continue;
    }
    for (const platform::UnwalkedEntry& entry : *unwalked) {
      out.Unreached.push_back(strings::EscapedName(entry.Path) + ": " + entry.Why);
    }
    if (unwalked->empty()) out.Released.push_back(folder.path);
  }
  return out;
}

}  // namespace qb::desktop::service
