#include "desktop/service/gamehost/gamehost_root.h"

#include <unistd.h>

#include <cstdint>

#include "base/strings/shell_word.h"
#include "desktop/service/gamehost/gamehost_purge.h"
#include "gamehost/adapter/evidence.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/adapter/source_descriptor.h"
#include "gamehost/deploy/toolworkspace/workspace.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/console/store.h"
#include "modmanager/executor/managed_files.h"
#include "platform/protected_folder.h"

namespace qb::desktop::service {

namespace {

// The game host journal has no quota of its own; the journal of a host
// with years of history stays far below this.
constexpr std::uint64_t kLargestGameHostJournalBytes = std::uint64_t{4} << 30;
// The most entries (folders and files) the tool packages hold: each
// unpacks to no more, and a host keeps a few.
constexpr std::uint64_t kMostToolFiles = 4 * gamehost::toolworkspace::kWorkspaceEntryBudget;
// The most entries the mod management's state holds: its caches and the
// library of a host with many mods stay far below.
constexpr std::uint64_t kMostModStateFiles = 1000000;
// The most console segments kept, with their instances' folders: a few
// for each instance of a host with many.
constexpr std::uint64_t kMostConsoleFiles = 65536;
// A backup's archive is the largest file the storage keeps: bounded as the
// inventory bounds what a backup expands to.
constexpr std::uint64_t kLargestStoredFileBytes = std::uint64_t{1} << 40;
// The most entries a host's backups, retained data sets and staged jobs
// hold: a retained data set is one instance's saves.
constexpr std::uint64_t kMostStoredFiles = 1000000;

}  // namespace

std::vector<storage::DataRootFolder> GameHostTakeBackLayout(const std::string& staged) {
  using Folder = storage::DataRootFolder;
  const std::string root(kGameHostRootFolder);
  const std::string console(kInstanceConsoleFolder);
  const platform::TakeBackRule storedWhole{
      .names = {"*"}, .max_bytes = kLargestStoredFileBytes, .max_entries = kMostStoredFiles, .whole = true};
  return {
      Folder{root, false,
             {.closed = true,
              .folders = {"state", "tools", "adapters", "adapter-evidence", "distribution-sources", console,
                          "instances", "backups", "repository", "retained", "staging"}}},
      Folder{root + "/state", false,
             {.names = {"gamehost.db", "gamehost.db-*", "gamehost.db.lock", staged},
              .max_bytes = kLargestGameHostJournalBytes,
              .closed = true,
              .folders = {"corrupt", "modmanager"},
              .written_alone = true}},
      Folder{root + "/state/corrupt", true, {{"gamehost.db.*"}, kLargestGameHostJournalBytes}},
      Folder{root + "/state/modmanager", true,
             {.names = {"*"},
              .max_bytes = modmanager::executor::kMaxManagedFileBytes,
              .max_entries = kMostModStateFiles}},
      // What the tools' folder holds beside the packages and the
      // workspaces, bounded as a package's unpack is.
      Folder{root + "/tools", true,
             {.names = {"*"},
              .max_bytes = gamehost::toolworkspace::kWorkspaceByteBudget,
              .max_entries = kMostToolFiles,
              .elsewhere = {"workspace", "packages"}}},
      // A package's payload is a cache hit for its ready record, run as the
      // tool without a check of its own: one that held anything of another
      // account is no package the service unpacked, and is emptied, so that
      // its next use fetches and verifies the package again.
      Folder{root + "/tools/packages", false, {.emptied = true}},
      // A tool's workspace is emptied and filled from its package before
      // each use, and the tool's own account writes there.
      Folder{root + "/tools/workspace", false, {.emptied = true}},
      Folder{root + "/adapters", true,
             {{"*.json", staged}, static_cast<std::uint64_t>(gamehost::adapter::MaximumManifestBytes)}},
      Folder{root + "/adapter-evidence", true,
             {{"*.json", staged}, static_cast<std::uint64_t>(gamehost::adapter::kMaximumEvidenceBytes)}},
      Folder{root + "/distribution-sources", true,
             {{"*.json", staged}, static_cast<std::uint64_t>(gamehost::adapter::kMaximumSourceDescriptorBytes)}},
      // A segment is closed once it reaches its size, by its last entry
      // past it.
      Folder{root + "/" + console, true,
             {.names = {"*/*.jsonl"},
              .max_bytes = 2 * gamehost::console::segmentBytes,
              .max_entries = kMostConsoleFiles}},
      // The storage's folders themselves. An instance's folders are judged
      // each time they are opened, the game account's files in them kept;
      // a backup, a repository's folder, a retained data set and a staged
      // job of another account (or open to others) are taken back whole,
      // and one of the service's is left with what it holds.
      Folder{root + "/instances", false, {}},
      Folder{root + "/backups", false, storedWhole},
      Folder{root + "/repository", false, storedWhole},
      Folder{root + "/retained", false, storedWhole},
      Folder{root + "/staging", false, storedWhole},
  };
}

Error PrepareGameHostRoot(const std::string& root) {
  // Checked before anything touches the disk: a relative or unclean root
  // would create or protect some other folder than the one configured.
  if (!gamehost::runtime::CanonicalAbsolute(root)) {
    return Error::New("game host root must be a canonical absolute path");
  }
  if (auto err = platform::MakeFolders(root, platform::kProtectedFolderMode); err) {
    return Wrap(err, "create game host root: %w");
  }
  // The service's own identity here is the user the process runs as, which
  // is who ProtectPath makes the owner.
  if (auto err = platform::ProtectPath(root); err) {
    return Wrap(err, "apply game host root ACL: %w");
  }
  return {};
}

namespace {

const fs::RelPath& putBackMark() {
  static const fs::RelPath mark = fs::RelPath::MustParse(kPutBackJournalMark);
  return mark;
}

const std::string& journalBelowDataRoot() {
  static const std::string journal = std::string(kGameHostRootFolder) + "/state/gamehost.db";
  return journal;
}

// Whether the data root held has a game host journal, not following a
// link.
Result<bool> hasJournal(const fs::Dir& data_root) {
  Result<fs::FileInfo> info = data_root.Lstat(fs::RelPath::MustParse(journalBelowDataRoot()));
  if (!info && Is(info.error(), fs::ErrNotFound)) return false;
  if (!info) return Fail(Errorf("inspect %s/%s: %w", data_root.name(), journalBelowDataRoot(), info.error()));
  return true;
}

}  // namespace

Error MarkPutBackGameHostJournal(const fs::Dir& data_root) {
  const std::string state = std::string(kGameHostRootFolder) + "/state";
  if (!QB_TRY(hasJournal(data_root))) return {};
  bool putBack = false;
  for (const std::string& rel : {state, journalBelowDataRoot(), journalBelowDataRoot() + "-wal"}) {
    Result<fs::FileInfo> info = data_root.Lstat(fs::RelPath::MustParse(rel));
    if (!info) {
      if (Is(info.error(), fs::ErrNotFound)) continue;
      return Errorf("inspect %s/%s: %w", data_root.name(), rel, info.error());
    }
    putBack = putBack || info->uid != ::geteuid() || (info->mode & 022) != 0;
  }
  if (!putBack || QB_TRY(PutBackGameHostJournalMarked(data_root))) return {};
  QB_CHECK(data_root.WriteFile(putBackMark(), "the game host journal was put back by another account\n"));
  return data_root.Sync();
}

Result<bool> PutBackGameHostJournalMarked(const fs::Dir& data_root) {
  Result<fs::FileInfo> info = data_root.Lstat(putBackMark());
  if (!info && Is(info.error(), fs::ErrNotFound)) return false;
  if (!info) return Fail(Errorf("inspect %s/%s: %w", data_root.name(), kPutBackJournalMark, info.error()));
  return true;
}

Error TrustPutBackGameHostJournal(const Context& ctx, const Clock& clock, const fs::Dir& data_root) {
  if (!QB_TRY(PutBackGameHostJournalMarked(data_root))) return {};
  // A journal gone since names nothing.
  const std::vector<std::string> outside =
      QB_TRY(hasJournal(data_root)) ? QB_TRY(RecordedFoldersForPurge(ctx, clock, data_root.name()))
                                    : std::vector<std::string>{};
  if (outside.empty()) {
    QB_CHECK(data_root.Remove(putBackMark()));
    return data_root.Sync();
  }
  std::string named;
  for (const std::string& folder : outside) named += (named.empty() ? "" : ", ") + strings::EscapedName(folder);
  const std::string mark = data_root.name() + "/" + std::string(kPutBackJournalMark);
  return Errorf("%w: the game host journal in %s/%s/state was put back by another account and names folders outside "
                "the data root (%s), which the service acts on by what the journal recorded there; if those are the "
                "folders this machine's game host used, remove the mark %s and start the service again, or else put "
                "back a journal of the service's own",
                ErrPutBackJournalUntrusted, strings::EscapedName(data_root.name()), kGameHostRootFolder, named,
                strings::CommandInMessage(strings::ShellCommand("rm -- {}", {mark})));
}

Result<std::string> localGameHostRootIdentity(const std::string& root) { return gamehost::DirectoryIdentity(root); }

}  // namespace qb::desktop::service
