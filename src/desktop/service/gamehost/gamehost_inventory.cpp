/*
 * Adds up the files in the game host's storage and derives a revision number from a sorted list of
 * lines about them. The walk starts at the layout's held root, checks what it visits and turns
 * each regular file it counts into one line; an unexpected entry ends it with an error instead of
 * a partial total. lifecycleManagedSummary() builds on that result and adds the ready backups of
 * the authorised repository, each compared with its journal record. Those lines arrive after the
 * first revision was computed, so the list is sorted and hashed again before it is returned.
 */
#include "desktop/service/gamehost/gamehost_inventory.h"

#include <algorithm>
#include <set>

#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "base/fs/rel_path.h"
#include "base/sqlite/sqlite.h"
#include "base/time/format.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/records.h"
#include "gamehost/data/backup/repository_rows.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/desktop_repository.h"

namespace qb::desktop::service {
namespace {

using gamehost::ErrUnsafeStorageRoot;

// Callers can match the result with Is() against ErrUnsafeStorageRoot. The text becomes part of
// the format string, so it must not contain a percent sign.
Error unsafe(std::string_view what) { return Wrap(ErrUnsafeStorageRoot, "%w: " + std::string(what)); }

// The content is not read: a file rewritten with the same size and modification time gives the
// same line.
std::string fileLine(std::string_view relative, const fs::FileInfo& info) {
  return std::string(relative) + ":" + FormatRFC3339Nano(info.mtime) + ":" + std::to_string(info.size);
}

// Splits a relative path at its separators.
std::vector<std::string_view> parts(std::string_view relative) {
  // The result has at least one part, even for an empty path, so p[0] can be read without a check.
  // The views point into the argument, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    // After the last separator slash is npos, and substr cuts the oversized length down to what is
    // left of the path.
    out.push_back(relative.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Run() must succeed before Finish() is called, and Finish() once only, as it moves the lines out.
// The context and the layout are held by reference and must outlive the walk.
class managedWalk {
 public:
  managedWalk(const Context& ctx, const gamehost::DirectoryLayout& layout, std::string root, std::size_t maximum)
      : ctx_(ctx), layout_(layout), root_(std::move(root)), maximum_(maximum) {}

  Error Run() {
    // The storage root may lie in a folder its user can rename: the walk
    // starts at the layout's held root, never at its path.
    fs::Dir root = QB_TRY(layout_.OpenManagedDirectory(ctx_, root_));
    for (const char* top : kManagedInventoryTopLevels) {
      const fs::RelPath name = fs::RelPath::MustParse(top);
      Result<fs::FileInfo> info = root.Lstat(name);
      if (!info) {
        // A top folder that does not exist yet counts as empty; any other failure ends the walk.
        if (Is(info.error(), fs::ErrNotFound)) continue;
        return info.error();
      }
      // The type is checked before OpenDir, so a link in place of a top folder is refused without
      // being opened.
      QB_CHECK(visit(top, info->type));
      if (info->type == fs::FileType::Regular) {
        count(top, *info);
        continue;
      }
      fs::Dir dir = QB_TRY(root.OpenDir(name));
      const bool instances = std::string_view(top) == "instances";
      QB_CHECK(dir.Walk([&](const fs::WalkEntry& entry) -> Error {
        const std::string relative = std::string(top) + "/" + entry.path.str();
        QB_CHECK(visit(relative, entry.type));
        if (entry.type == fs::FileType::Directory) {
          const std::string_view base = entry.path.Base();
          // Skipped at any depth below instances, so "instances/a/save/tmp" is left out just like
          // "instances/a/log". The folder itself has already passed visit() and counts towards the
          // limit; its contents do not.
          if (instances && (base == "log" || base == "tmp")) return fs::ErrSkipDir;
          return {};
        }
        // The entry is looked up again because it may have changed since the walk listed it; size
        // and time come from this second look.
        fs::FileInfo file = QB_TRY(dir.Lstat(entry.path));
        if (file.type != fs::FileType::Regular) return unsafe("managed data entry is not a regular file");
        count(relative, file);
        return {};
      }));
    }
    return {};
  }

  ManagedDataInventory Finish() {
    ManagedDataInventory out;
    out.Summary = summary_;
    // The sets hold distinct names, so these are numbers of instances and retained items, not of
    // files; the backup set holds whole paths.
    out.Summary.ConfigCount = static_cast<std::uint32_t>(config_.size());
    out.Summary.LiveSaveCount = static_cast<std::uint32_t>(save_.size());
    out.Summary.BackupCount = static_cast<std::uint32_t>(backups_.size());
    out.Summary.RetainedCount = static_cast<std::uint32_t>(retained_.size());
    out.Lines = std::move(lines_);
    // Directory order is not fixed, and the revision depends on the order of the lines.
    std::sort(out.Lines.begin(), out.Lines.end());
    out.Summary.InventoryRevision = inventoryRevision(out.Lines);
    return out;
  }

 private:
  // The checks every visited path passes, the top folder included.
  Error visit(const std::string& relative, fs::FileType type) {
    if (ctx_.Err()) return Cause(ctx_);
    // Folders count as well as files. With a maximum of 2, the second entry passes and the third
    // fails.
    if (++entries_ > maximum_) return unsafe("managed data holds too many entries");
    QB_CHECK(layout_.VerifyManagedPath(ctx_, root_ + "/" + relative));
    if (type == fs::FileType::Symlink) return unsafe("managed data holds a symbolic link");
    if (type != fs::FileType::Directory && type != fs::FileType::Regular) {
      return unsafe("managed data entry is not a regular file");
    }
    return {};
  }

  // Two files in "instances/a/config" add two lines and two blocking items, but raise the
  // configuration count by one, since both insert "a".
  void count(const std::string& relative, const fs::FileInfo& file) {
    lines_.push_back(fileLine(relative, file));
    summary_.TotalBytes += file.size;
    summary_.BlockingItemCount += 1;
    const std::vector<std::string_view> p = parts(relative);
    if (p[0] == "instances") {
      // The size checks keep p[1] and p[2] in range for short paths, such as a regular file that
      // sits where a top folder is expected.
      if (p.size() >= 3 && p[2] == "config") config_.emplace(p[1]);
      if (p.size() >= 3 && p[2] == "save") save_.emplace(p[1]);
    } else if (p[0] == "retained") {
      if (p.size() >= 2) retained_.emplace(p[1]);
    } else {
      // Whatever lies outside instances and retained counts as a backup, one for each file.
      backups_.insert(relative);
    }
  }

  const Context& ctx_;
  const gamehost::DirectoryLayout& layout_;
  const std::string root_;
  const std::size_t maximum_;
  std::size_t entries_ = 0;
  ipc::ManagedDataSummary summary_;
  std::set<std::string, std::less<>> config_, save_, backups_, retained_;
  std::vector<std::string> lines_;
};

bool within(const std::string& root, const std::string& path) {
  // A path equal to the root is not within it. For root "/a/b", "/a/b/c" passes and "/a/bc" fails
  // on the character after the prefix; the size test keeps that index in range.
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// The repository held, once the folder held is still the one that was
// authorised: the sizes are then read beneath the handle that was checked.
Result<fs::Dir> holdRepository(const Context& ctx, gamehost::backup::RepositoryPlatform& platform,
                               const gamehost::backup::RepositoryAuthorization& authorization) {
  Result<gamehost::backup::HeldRepository> held = platform.OpenRepository(ctx, authorization);
  if (!held) return Fail(Join(unsafe("backup repository cannot be verified"), held.error()));
  const gamehost::backup::RepositoryIdentity& observed = held->Identity;
  if (!observed.ACLRestricted || !observed.LinkFree) {
    return Fail(unsafe("backup repository is not access-restricted and link-free"));
  }
  // All four identities must match, so the same folder with changed access rights or a new owner
  // is refused too.
  if (observed.VolumeIdentity != authorization.VolumeIdentity ||
      observed.DirectoryIdentity != authorization.DirectoryIdentity ||
      observed.ACLIdentity != authorization.ACLIdentity || observed.OwnerIdentity != authorization.OwnerIdentity) {
    return Fail(unsafe("backup repository is no longer the authorised folder"));
  }
  return std::move(held->Root);
}

}  // namespace

// The order of the lines affects the result, so callers sort them first.
std::uint64_t inventoryRevision(const std::vector<std::string>& lines) {
  crypto::Sha256 h;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The zero byte keeps line boundaries apart: "ab","c" and "a","bc" hash differently. The
    // length of 1 is needed because a view of the bare literal would be empty.
    if (i > 0) h.Update(std::string_view("\0", 1));
    h.Update(lines[i]);
  }
  const crypto::Sha256Digest d = h.Final();
  std::uint64_t v = 0;
  // The first eight digest bytes are read with the highest first, so 0x01 followed by 0x02 begins
  // as 0x0102.
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  // The mask keeps the value below 2^53, where a double holds every integer exactly. Zero is
  // turned into 1, so the revision is never 0.
  v &= (std::uint64_t{1} << 53) - 1;
  return v == 0 ? 1 : v;
}

Result<ManagedDataInventory> localManagedDataSummary(const Context& ctx, const gamehost::DirectoryLayout* layout,
                                                     std::size_t maximumEntries) {
  if (!layout) return Fail(ErrUnsafeStorageRoot);
  const std::string root = layout->RootIdentity().first;
  if (root.empty()) return Fail(ErrUnsafeStorageRoot);
  managedWalk walk(ctx, *layout, root, maximumEntries);
  QB_CHECK(walk.Run());
  return walk.Finish();
}

Result<ManagedDataInventory> lifecycleManagedSummary(const Context& ctx, const gamehost::DirectoryLayout* layout,
                                                     gamehost::Journal* journal,
                                                     gamehost::backup::RepositoryPlatform* repositories) {
  ManagedDataInventory inventory = QB_TRY(localManagedDataSummary(ctx, layout));
  if (!journal) return Fail(Error::New("game host backup journal requires the shared node journal"));
  Result<gamehost::DesktopRepositorySelection> selection = gamehost::DesktopRepository(*journal, ctx);
  if (!selection) {
    // Having no repository selected is a normal state: the local inventory is returned with the
    // revision it already has.
    if (Is(selection.error(), gamehost::ErrRecordNotFound)) return inventory;
    return Fail(selection.error());
  }
  if (selection->State != "AUTHORIZED") return inventory;

  const gamehost::backup::Journal backups(journal);
  gamehost::backup::RepositoryAuthorization authorization =
      QB_TRY(backups.Authorization(ctx, selection->RepositoryID));
  // The platform is needed only from here on, so a caller without an authorised repository may
  // pass null.
  if (!repositories) return Fail(Error::New("local backup repository platform requires the native adapter"));
  const std::string managedRoot = layout->RootIdentity().first;
  // The repository sits in its user's folders: reached from "/" one folder
  // at a time without following a link, checked on the handle, and only
  // sizes read beneath it.
  fs::Dir repositoryRoot = QB_TRY(holdRepository(ctx, *repositories, authorization));
  for (const gamehost::backup::Record& record : QB_TRY(backups.List(ctx))) {
    // Records of other operations, states or repositories are passed over, not treated as errors.
    if (record.OperationKind != gamehost::backup::kOperationCreate ||
        record.State != gamehost::backup::kStateReady || record.RepositoryID != selection->RepositoryID) {
      continue;
    }
    if (!gamehost::backup::validRelativeArchivePath(record.RelativePath)) {
      return Fail(unsafe("backup record path leaves its repository"));
    }
    Result<fs::FileInfo> file = repositoryRoot.Lstat(QB_TRY(fs::RelPath::Parse(record.RelativePath)));
    // The negative check comes before the cast, which would turn -1 into a huge unsigned size. One
    // missing or differing file fails the whole summary.
    if (!file || file->type != fs::FileType::Regular || record.Metadata.SizeBytes < 0 ||
        file->size != static_cast<std::uint64_t>(record.Metadata.SizeBytes)) {
      return Fail(unsafe("ready backup does not match its record"));
    }
    const std::string target = authorization.Root + "/" + record.RelativePath;
    // The walk covers files under the managed root, so adding such a backup here could count it
    // twice. With managed root "/srv/q", a backup in "/srv/q/backups" is left alone and one in
    // "/home/u/b" is added.
    if (!within(managedRoot, target)) {
      inventory.Summary.BackupCount += 1;
      inventory.Summary.BlockingItemCount += 1;
      inventory.Summary.TotalBytes += file->size;
    }
    // The line is added in both cases, so a new record revision changes the inventory revision
    // even where the totals stay the same.
    inventory.Lines.push_back("backup:" + record.Metadata.BackupID + ":" + std::to_string(record.Revision) + ":" +
                              FormatRFC3339Nano(file->mtime));
  }
  std::vector<gamehost::BackupQuarantineRecord> quarantined = QB_TRY(gamehost::BackupQuarantineRecords(journal, ctx));
  // Quarantined backups raise only the blocking count. They add no line, so the revision does not
  // depend on them.
  inventory.Summary.BlockingItemCount += static_cast<std::uint32_t>(quarantined.size());
  std::sort(inventory.Lines.begin(), inventory.Lines.end());
  inventory.Summary.InventoryRevision = inventoryRevision(inventory.Lines);
  return inventory;
}

}  // namespace qb::desktop::service
