// The copy into the Workshop content store, and the opened-tree bookkeeping
// that proves a source unchanged, which the readers share.
#include "modmanager/executor/workshop_content.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/flush_batches.h"
#include "modmanager/executor/managed_acl.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/managed_walk.h"
#include "modmanager/executor/streams.h"
#include "modmanager/executor/workshop_internal.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/providers/steam/workshop_manifest.h"
#include "platform/directory_chain.h"

namespace qb::modmanager::executor {

namespace {

Error invalid() { return domain::CodeInvalidInput.AsError(); }
Error conflict() { return domain::CodeFileConflict.AsError(); }

constexpr std::uint64_t kMaxWorkshopBytes = 9223372036854775807ULL;

}  // namespace

Result<std::vector<std::string>> workshopDirectoryNames(const Context& ctx, int dirfd, std::size_t maximum) {
  // A second handle of its own, so that the listing leaves the held one's
  // offset alone.
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(errnoError(errno));
  managedFile listing(dup);
  std::vector<std::string> names;
  Error err = platform::ListNames(listing.fd(), [&](std::string_view name) -> Error {
    if (names.size() % kWorkshopNamesPerRead == 0) QB_CHECK(ctx.Err());
    if (names.size() >= maximum) return conflict();
    names.emplace_back(name);
    return {};
  });
  err = Join(err, listing.close());
  if (err) return Fail(err);
  std::sort(names.begin(), names.end());
  return names;
}

Error workshopReadTree::admit(int fd, bool directory, platform::HandleStatus& status) const {
  managedObjectInfo info = managedObject(fd, directory);
  if (info.err) return info.err;
  // Everything below the root lies on the root's file system.
  if (info.status.device != parent.root.device) return conflict();
  status = info.status;
  return {};
}

Result<std::size_t> workshopReadTree::open(int dirfd, std::string_view name, bool directory) {
  auto entry = openManagedEntry(dirfd, name);
  if (!entry) {
    // A link is refused without being opened, and keeps its tag.
    if (!diagnosticTag(entry.error()).empty()) return Fail(entry.error());
    return Fail(conflict());
  }
  objects.push_back(workshopReadObject{std::move(entry->file), {}, {}, std::nullopt, directory});
  workshopReadObject& object = objects.back();
  if (entry->directory != directory) return Fail(fileConflict("object_kind_mismatch"));
  QB_CHECK(admit(object.file.fd(), directory, object.before));
  return objects.size() - 1;
}

Error workshopReadTree::walk(const Context& ctx, std::size_t item, std::string_view itemName) {
  // The inventory's walk, under the rules of every managed access: names
  // must be valid managed paths, case twins in one directory are refused,
  // nothing is reached through a link, and every name counts against the
  // budget. The walk closes each entry once it is done with it, so only
  // the directories from the item down to the current entry are open: an
  // item of many files must not run the service out of descriptors.
  std::map<int, std::size_t> byHandle;  // the walk's open handle of a directory -> its object
  byHandle[objects[item].file.fd()] = item;
  objects[item].names.emplace();
  const ports::ManagedPath top{ports::RootTemporary, std::string(itemName)};
  const std::size_t prefix = itemName.size() + 1;
  std::vector<ports::ManagedPath> found;
  std::vector<ports::ManagedPath> directories;
  inventoryOpen open = [&](int dirfd, std::string_view name, const ports::ManagedPath& path) -> Result<managedEntry> {
    QB_CHECK(ctx.Err());
    managedEntry entry = QB_TRY(openManagedEntry(dirfd, name));
    platform::HandleStatus status;
    QB_CHECK(admit(entry.file.fd(), entry.directory, status));
    auto owner = byHandle.find(dirfd);
    if (owner == byHandle.end()) return Fail(conflict());
    objects[owner->second].names->emplace_back(name);
    const std::string relative = path.Relative.String().substr(prefix);
    ports::ManagedPath below{ports::RootTemporary, relative};
    objects.push_back(workshopReadObject{managedFile(), status, {}, std::nullopt, entry.directory, owner->second,
                                         std::string(name)});
    if (entry.directory) {
      if (static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) + 1 > kMaxWorkshopDepth) {
        return Fail(conflict());
      }
      objects.back().names.emplace();
      // A handle number is reused once the walk closes it; the directory
      // that reuses it is the one listed from then on.
      byHandle[entry.file.fd()] = objects.size() - 1;
      directories.push_back(below);
    } else {
      if (files.size() >= fileLimit) return Fail(conflict());
      const auto size = static_cast<std::uint64_t>(status.size);
      if (size > maximum - bytes) return Fail(conflict());
      bytes += size;
      objects.back().path = relative;
      files.push_back(objects.size() - 1);
      walked.push_back(below);
    }
    return entry;
  };
  // The item directory itself counts as one name of the budget.
  std::int64_t budget = static_cast<std::int64_t>(kMaxWorkshopEntries) + 1;
  QB_CHECK(walkInventory(ctx, objects[item].file.fd(), top, true, budget, open, found));
  for (auto& object : objects) {
    if (object.names) std::sort(object.names->begin(), object.names->end());
  }
  walkedDirectories = std::move(directories);
  return {};
}

Error workshopReadTree::reopenChild(int dirfd, std::size_t at, managedFile& into) const {
  const workshopReadObject& object = objects[at];
  auto entry = openManagedEntry(dirfd, object.name);
  if (!entry) return diagnosticTag(entry.error()).empty() ? conflict() : entry.error();
  if (entry->directory != object.directory) return fileConflict("object_kind_mismatch");
  managedObjectInfo info = managedObject(entry->file.fd(), object.directory);
  if (info.err) return Join(conflict(), info.err);
  // The same object as walked: a name that now leads elsewhere, or an
  // object written, resized, relinked or re-owned since, differs here.
  if (info.status != object.before) return conflict();
  into = std::move(entry->file);
  return {};
}

Result<int> workshopReadTree::reopen(const Context& ctx, std::size_t at) {
  QB_CHECK(ctx.Err());
  if (at >= objects.size()) return Fail(conflict());
  if (objects[at].file.fd() >= 0) return objects[at].file.fd();
  // The walked directories from the first held ancestor down to the
  // object's parent, outermost first.
  std::vector<std::size_t> chain;
  std::size_t up = objects[at].parent;
  while (up != kNoWorkshopObject && objects[up].file.fd() < 0) {
    chain.push_back(up);
    up = objects[up].parent;
  }
  if (up == kNoWorkshopObject) return Fail(conflict());
  std::reverse(chain.begin(), chain.end());
  if (objects[at].directory) chain.push_back(at);
  std::size_t common = 0;
  while (common < held_.size() && common < chain.size() && held_[common].first == chain[common]) ++common;
  Error closed;
  while (held_.size() > common) {
    closed = Join(closed, held_.back().second.close());
    held_.pop_back();
  }
  QB_CHECK(closed);
  for (std::size_t i = common; i < chain.size(); ++i) {
    const int dirfd = held_.empty() ? objects[up].file.fd() : held_.back().second.fd();
    managedFile dir;
    QB_CHECK(reopenChild(dirfd, chain[i], dir));
    held_.emplace_back(chain[i], std::move(dir));
  }
  if (objects[at].directory) return held_.back().second.fd();
  QB_CHECK(current_.close());
  const int dirfd = held_.empty() ? objects[up].file.fd() : held_.back().second.fd();
  QB_CHECK(reopenChild(dirfd, at, current_));
  return current_.fd();
}

Error workshopReadTree::check(const Context& ctx) {
  for (std::size_t at = 0; at < objects.size(); ++at) {
    QB_CHECK(ctx.Err());
    const workshopReadObject& object = objects[at];
    int fd = object.file.fd();
    if (fd >= 0) {
      managedObjectInfo info = managedObject(fd, object.directory);
      if (info.err || info.status != object.before) return Join(conflict(), info.err);
    } else {
      // Reopening proves the status the same.
      auto reopened = reopen(ctx, at);
      if (!reopened) return ctx.Err() ? ctx.Err() : Join(conflict(), reopened.error());
      fd = *reopened;
    }
    if (object.names) {
      auto names = workshopDirectoryNames(ctx, fd, kMaxWorkshopEntries);
      if (!names) return Join(conflict(), names.error());
      if (*names != *object.names) return conflict();
    }
  }
  QB_CHECK(releaseHeld());
  return parent.check(ctx);
}

Error workshopReadTree::releaseHeld() {
  Error err = current_.close();
  while (!held_.empty()) {
    err = Join(err, held_.back().second.close());
    held_.pop_back();
  }
  return err;
}

Error workshopReadTree::close() {
  Error err = releaseHeld();
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) err = Join(err, it->file.close());
  objects.clear();
  parent.close();
  return err;
}

Result<managedParent> workshopPrivateRoot(const Context& ctx, const fs::Dir& dir) {
  if (!dir.valid()) return Fail(invalid());
  managedParent chain = QB_TRY(holdManagedRoot(ctx, dir.fd(), dir.name()));
  if (Error err = serviceACL().check(chain.directory(), ports::RootModJournal, true)) {
    chain.close();
    return Fail(err);
  }
  return chain;
}

Error workshopPrivateHeld(const Context& ctx, const fs::Dir& dir) {
  QB_CHECK(ctx.Err());
  if (!dir.valid()) return invalid();
  managedObjectInfo info = managedObject(dir.fd(), true);
  if (info.err) return info.err;
  if (QB_TRY(platform::OnUnmanagedFileSystem(dir.fd()))) return domain::CodeCapabilityUnavailable.AsError();
  return serviceACL().check(dir.fd(), ports::RootModJournal, true);
}

Result<std::string> workshopReadWhole(const Context& ctx, int fd, std::size_t maximum) {
  fdReader reader(fd);
  limitedReader limited(reader, static_cast<std::int64_t>(maximum) + 1);
  std::string out;
  std::byte buffer[65536];
  for (;;) {
    QB_CHECK(ctx.Err());
    auto n = limited.Read(buffer);
    if (!n) {
      if (Is(n.error(), ports::ErrEndOfStream)) break;
      return Fail(Join(conflict(), n.error()));
    }
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
    if (out.size() > maximum) return Fail(conflict());
  }
  return out;
}

namespace {

struct sourceTree {
  workshopReadTree tree;
  std::size_t acf = 0;
  std::string raw;
  providers::steam::InstalledWorkshop installed;
};

// The copy's source: a sealed tool task or a hand-off inbox, held by the
// caller; path names it in messages only.
struct workshopSource {
  std::string_view path;
  int fd = -1;
};

Error openSourceTree(const Context& ctx, const workshopSource& source, std::uint64_t maxBytes, std::uint64_t maxFiles,
                     const modwire::WorkshopTarget& target, sourceTree& out) {
  if (source.fd < 0) return invalid();
  auto root = holdManagedRoot(ctx, source.fd, source.path);
  if (!root) return Join(conflict(), root.error());
  workshopReadTree& tree = out.tree;
  tree.parent = std::move(*root);
  tree.maximum = maxBytes;
  tree.fileLimit = maxFiles;
  auto run = [&]() -> Error {
    const std::size_t steamapps = QB_TRY(tree.open(tree.parent.directory(), "steamapps", true));
    const std::size_t workshop = QB_TRY(tree.open(tree.objects[steamapps].file.fd(), "workshop", true));
    const int workshopFD = tree.objects[workshop].file.fd();
    out.acf = QB_TRY(tree.open(workshopFD, "appworkshop_" + target.AppID + ".acf", false));
    auto raw = workshopReadWhole(ctx, tree.objects[out.acf].file.fd(), providers::steam::kMaxWorkshopManifestBytes);
    if (!raw) return ctx.Err() ? ctx.Err() : conflict();
    out.raw = std::move(*raw);
    auto installed = providers::steam::ParseWorkshopManifest(out.raw, target.AppID, target.ItemID);
    if (!installed) return domain::CodePlanStale.AsError();
    if (!target.Manifest.empty() && target.Manifest != installed->Manifest) return domain::CodePlanStale.AsError();
    out.installed = *installed;
    if (out.installed.Bytes <= 0 || static_cast<std::uint64_t>(out.installed.Bytes) > maxBytes) return conflict();
    const std::size_t content = QB_TRY(tree.open(workshopFD, "content", true));
    const std::size_t app = QB_TRY(tree.open(tree.objects[content].file.fd(), target.AppID, true));
    const std::size_t item = QB_TRY(tree.open(tree.objects[app].file.fd(), target.ItemID, true));
    QB_CHECK(tree.walk(ctx, item, target.ItemID));
    if (tree.files.empty() || tree.files.size() > maxFiles ||
        tree.bytes != static_cast<std::uint64_t>(out.installed.Bytes)) {
      return conflict();
    }
    if (Error err = managedpaths::ValidatePathTree(tree.walked, tree.walkedDirectories)) return Join(conflict(), err);
    return {};
  };
  if (Error err = run()) return Join(err, tree.close());
  return {};
}

}  // namespace

namespace {

// The copy into the private directory open at destFD; destCheck proves it
// still the directory meant once everything is written.
Result<WorkshopContent> copyWorkshopInto(const Context& ctx, const workshopSource& source, int destFD,
                                         const std::function<Error()>& destCheck, std::uint64_t maxBytes,
                                         std::uint64_t maxFiles, const modwire::WorkshopTarget& target) {
  if (target.Validate() || maxBytes < 1 || maxBytes > kMaxWorkshopBytes || maxFiles < 1 ||
      maxFiles > kMaxWorkshopFiles) {
    return Fail(invalid());
  }
  sourceTree src;
  if (Error err = openSourceTree(ctx, source, maxBytes, maxFiles, target, src)) return Fail(modFileError(err));
  auto copy = [&]() -> Result<WorkshopContent> {
    auto present = workshopDirectoryNames(ctx, destFD, 1);
    if (!present || !present->empty()) return Fail(conflict());
    std::vector<std::size_t> order = src.tree.files;
    auto& objects = src.tree.objects;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return objects[a].path < objects[b].path; });
    WorkshopContent index;
    index.Manifest = src.installed.Manifest;
    index.TotalBytes = src.tree.bytes;
    // Each file is flushed before it is closed, but in batches flushed on a
    // few threads while the copy goes on: one flush after another made the
    // seal wait on the disk 20,000 times in a row.
    batchFlusher<unflushedPrivateFile> flusher(flushModPrivateFile);
    std::vector<unflushedPrivateFile> batch;
    batch.reserve(kFlushBatch);
    for (std::size_t i = 0; i < order.size(); ++i) {
      const workshopReadObject& file = objects[order[i]];
      // Reopened in path order: the directories on the way stay held from
      // one file to the next, and the file is closed by the next reopen.
      fdReader reader(QB_TRY(src.tree.reopen(ctx, order[i])));
      batch.push_back(
          QB_TRY(writeModPrivateFileUnflushed(ctx, destFD, std::to_string(i), reader, file.before.size)));
      index.Files.push_back(managedpaths::WorkshopFile{file.path, file.before.size, batch.back().sha256});
      if (batch.size() >= kFlushBatch) {
        QB_CHECK(flusher.start(std::move(batch)).err);
        batch.clear();
        batch.reserve(kFlushBatch);
      }
    }
    QB_CHECK(flusher.start(std::move(batch)).err);
    QB_CHECK(flusher.wait().err);
    QB_CHECK(ctx.Err());
    index.SHA256 = domain::Digest(managedpaths::workshopTreeDigest(index.Files));
    fdReader acf(objects[src.acf].file.fd());
    (void)QB_TRY(writeModPrivateFile(ctx, destFD, "acf", acf, static_cast<std::int64_t>(src.raw.size())));
    QB_CHECK(src.tree.check(ctx));
    auto encoded = json::Marshal(index);
    if (!encoded || encoded->size() > kMaxWorkshopIndexBytes) return Fail(conflict());
    bytesReader indexReader(*encoded);
    // Last of all: its presence marks a finished copy.
    (void)QB_TRY(writeModPrivateFile(ctx, destFD, "index.json", indexReader, static_cast<std::int64_t>(encoded->size())));
    QB_CHECK(platform::SyncHandle(destFD));
    QB_CHECK(src.tree.parent.check(ctx));
    QB_CHECK(destCheck());
    return index;
  };
  auto result = copy();
  Error closed = src.tree.close();
  if (!result) return Fail(modFileError(Join(result.error(), closed)));
  if (closed) return Fail(modFileError(closed));
  return result;
}

}  // namespace

Result<WorkshopContent> CopyHeldWorkshopContentAt(const Context& ctx, const fs::Dir& source,
                                                  const fs::Dir& destination, std::uint64_t maxBytes,
                                                  std::uint64_t maxFiles, const modwire::WorkshopTarget& target) {
  if (!source.valid()) return Fail(invalid());
  if (Error err = workshopPrivateHeld(ctx, destination)) return Fail(modFileError(err));
  // Both held from their checks to the end: read and written beneath the
  // handles, wherever the directories are moved meanwhile.
  return copyWorkshopInto(
      ctx, workshopSource{source.name(), source.fd()}, destination.fd(),
      [&] { return workshopPrivateHeld(ctx, destination); }, maxBytes, maxFiles, target);
}

}  // namespace qb::modmanager::executor
