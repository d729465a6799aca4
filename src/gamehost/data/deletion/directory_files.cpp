/*
 * Lists an instance directory as entries that put children before their directory, then removes
 * those entries one at a time so that an interrupted removal can be taken up again.
 * enumerateDirectoryEntries builds the list, validateDirectoryEntries checks its order and
 * parentage, and directoryBatchFiles works from it by ordinal, which is the position in the list.
 * Removal renames an entry into a quarantine directory beside it, checks identity and digest
 * there, then deletes it. Parent directory handles are shared across a batch: syncBatch flushes
 * the ones still held, so it has to run before close() drops them.
 */
#include "gamehost/data/deletion/directory_files.h"

#include <cerrno>
#include <set>

#include "base/crypto/file_digest.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/data/deletion/verified_removal.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "platform/protected_folder.h"
#include "platform/tree_access.h"

namespace qb::gamehost::deletion {
namespace {


// The check on the last character keeps a base of "/" from yielding a double slash: "/" and "srv"
// give "/srv", as "/srv" and "a" give "/srv/a".
std::string joinPath(const std::string& base, std::string_view name) {
  std::string out = base;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// "/srv/a" gives "/srv", "/a" gives "/", and a bare "a" gives ".". The "/" case needs its own
// branch because the substring before the slash would be empty.
std::string dirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The directory part of a relative entry path: "." for a top-level child.
std::string relativeDirOf(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

// The reason is what directoryFailureReason later reads back; the wrapped sentinel lets callers
// test for an unsafe root as well.
Error unsafe(std::string_view reason, std::string_view what) {
  return directoryFailure(reason, Errorf("%w: %s", ErrUnsafeStorageRoot, what));
}

// Fixes the reason to FILE_CHANGED and leaves the sentinel to the caller, so the same reason can
// stand for a mismatch with the journal or for an unsafe directory.
Error changed(std::string_view what, const Error& sentinel) {
  return directoryFailure("FILE_CHANGED", Errorf("%w: %s", sentinel, what));
}

// The raw tick count of Time. ModifiedAt is stored through this function and compared through it,
// so both sides must keep using it.
std::int64_t nanos(Time t) { return t.time_since_epoch().count(); }

Result<fs::RelPath> nameRel(const std::string& name) { return fs::RelPath::Parse(name); }

// State of one recursive walk. The members are references, so the walk must not outlive the
// arguments of enumerateDirectoryEntries. counter rises before an entry's children are visited,
// while out grows after them, so the two differ in the middle of a walk.
struct enumeration {
  const Context& ctx;
  DirectoryDeletionController& controller;
  const directoryDeletionRecord& record;
  directoryDeletionObserver& observer;
  std::uint64_t counter = 0;
  std::vector<directoryDeletionEntry> out;

  // Appends the entry for rel after its whole subtree. A root holding save/x yields "save/x",
  // "save", "." with ordinals 0, 1, 2, so deleting in ordinal order empties a directory before its
  // own turn comes. container is the open parent of the entry; for "." it is the directory above
  // the root.
  Error visit(const fs::Dir& container, const std::string& rel, const std::string& parent_identity,
              std::size_t depth) {
    if (ctx.Err()) return Cause(ctx);
    // Tested before the entry is counted, so exactly kDirectoryDeletionMaxEntries entries pass,
    // the root included, and the next one fails. The root has depth 0. The depth limit also bounds
    // this recursion and the directory handles it holds open.
    if (depth > kDirectoryMaxDepth || counter >= kDirectoryDeletionMaxEntries) {
      return directoryFailure("ENTRY_LIMIT_EXCEEDED", Errorf("%w: the tree is too large to delete", ErrInvalidCommand));
    }
    const std::string path = rel == "." ? record.Root : joinPath(record.Root, rel);
    if (Error err = controller.VerifyPath(ctx, path); err) return directoryFailure("UNSAFE_PATH", err);
    const fs::RelPath name = QB_TRY(nameRel(baseOf(path)));
    // The type is read without following a link, before anything is opened, so links and special
    // files are refused unopened. The opened handle is then compared with this result, which
    // catches a name that was swapped between the two calls.
    fs::FileInfo stated = QB_TRY(container.Lstat(name));
    if (stated.type != fs::FileType::Directory && stated.type != fs::FileType::Regular) {
      return unsafe("UNSAFE_PATH", "a link or special file in the instance: " + path);
    }
    openedDirectoryEntry opened;
    if (stated.type == fs::FileType::Directory) {
      opened.dir = QB_TRY(container.OpenDir(name));
    } else {
      opened.file = QB_TRY(container.OpenFile(name));
    }
    Result<fs::FileInfo> info = opened.dir.valid() ? opened.dir.Info() : opened.file.Info();
    if (!info || !fs::SameFile(*info, stated)) return unsafe("FILE_CHANGED", "replaced while enumerated: " + path);
    const std::string identity = directoryObjectIdentity(*info);
    // The root must still be the object named in the record. Other entries have no earlier
    // identity to compare with; theirs is recorded here for the first time.
    if (rel == "." && identity != record.RootIdentity) {
      return unsafe("ROOT_IDENTITY_MISMATCH", "the instance root was replaced");
    }
    ++counter;
    QB_CHECK(observer.update(ctx, "ENUMERATING", false,
                             [n = counter](deletionwire::Progress& p) { p.ScannedEntries = n; }));
    directoryDeletionEntry entry{.Relative = rel,
                                 .Identity = identity,
                                 .ParentIdentity = parent_identity,
                                 .Directory = opened.dir.valid(),
                                 .Size = 0,
                                 .ModifiedAt = nanos(info->mtime)};
    if (opened.dir.valid()) {
      std::vector<fs::DirEntry> children = QB_TRY(opened.dir.ReadDir());
      for (const fs::DirEntry& child : children) {
        // The children receive the identity read from the open handle as their parent identity.
        // validateDirectoryEntries and parent() later hold them to it.
        QB_CHECK(visit(opened.dir, rel == "." ? child.name : rel + "/" + child.name, identity, depth + 1));
      }
    } else {
      // Runs on the open handle, so it judges the object just compared and not whatever bears the
      // name by now.
      if (Error err = verifyDeletionLinks(opened.file); err) return directoryFailure("UNSAFE_PATH", err);
      entry.Size = static_cast<std::int64_t>(info->size);
    }
    QB_CHECK(opened.Close());
    // Must stay after the loop over the children: the validator requires a directory to follow its
    // contents, and the root to be last.
    out.push_back(std::move(entry));
    return {};
  }
};

}  // namespace

Error directoryFailure(std::string_view reason, Error cause) {
  // The reason is carried as a typed value beside the cause, so it can be recovered without
  // parsing the message.
  return Error::Typed(std::string(reason), directoryDeletionFailure{std::string(reason)}, std::move(cause));
}

std::optional<std::string> directoryFailureReason(const Error& err) {
  if (const directoryDeletionFailure* f = As<directoryDeletionFailure>(err); f != nullptr) return f->reason;
  return std::nullopt;
}

// EBUSY and ETXTBSY count as in use; other codes, and errors that hold no PathError, do not.
bool directoryFileInUse(const Error& err) {
  const fs::PathError* p = As<fs::PathError>(err);
  return p != nullptr && (p->code == EBUSY || p->code == ETXTBSY);
}

// Passes a null error and unrelated errors through unchanged, so callers can wrap a result without
// testing it first and can still recognise a missing file.
Error directoryFileFailure(Error err) {
  if (err && directoryFileInUse(err)) return directoryFailure("FILE_IN_USE", std::move(err));
  return err;
}

std::string directoryObjectIdentity(const fs::FileInfo& info) { return DirectoryIdentityText(info); }

// Serves for directories below the root too: verifyParentName and verifyMissingParent use it to
// read what a path names now. The handle is dropped on return, so the answer holds for that moment
// only.
Result<std::string> directoryRootIdentity(const Context& ctx, const DirectoryLayout& layout, const std::string& path) {
  fs::Dir dir = QB_TRY(openDirectoryDeletionRoot(ctx, layout, path));
  fs::FileInfo opened = QB_TRY(dir.Info());
  return directoryObjectIdentity(opened);
}

Result<fs::Dir> openDirectoryDeletionRoot(const Context& ctx, const DirectoryLayout& layout, const std::string& path) {
  if (path.empty() || path[0] != '/') return Fail(Errorf("%w: %s is not absolute", ErrUnsafeStorageRoot, path));
  return layout.OpenManagedDirectory(ctx, path);
}

// Depends on nothing but the command and the ordinal, so a later attempt at the same command finds
// the quarantine an earlier one left. Ordinal 7 ends in "-7". Changing the format would strand
// quarantines already on disk.
std::string directoryQuarantineName(std::string_view command_id, std::uint64_t ordinal) {
  return ".quillbrook-delete-v2-" + std::string(command_id) + "-" + std::to_string(ordinal);
}

// Closing the file can fail and is reported; a directory handle is just replaced by an empty one.
Error openedDirectoryEntry::Close() {
  Error err;
  if (file.valid()) err = file.Close();
  dir = fs::Dir();
  return err;
}

Result<std::vector<directoryDeletionEntry>> enumerateDirectoryEntries(const Context& ctx, const DirectoryLayout& layout,
                                                                     DirectoryDeletionController& controller,
                                                                     const directoryDeletionRecord& record,
                                                                     directoryDeletionObserver& observer) {
  // The walk starts from the directory above the root, so the root itself is opened by name from a
  // handle whose identity has been checked against the record.
  fs::Dir container = QB_TRY(openDirectoryDeletionRoot(ctx, layout, dirOf(record.Root)));
  if (directoryObjectIdentity(QB_TRY(container.Info())) != record.ParentIdentity) {
    return Fail(unsafe("ROOT_IDENTITY_MISMATCH", "the instance's parent directory changed"));
  }
  enumeration walk{ctx, controller, record, observer};
  QB_CHECK(walk.visit(container, ".", record.ParentIdentity, 0));
  return std::move(walk.out);
}

// Two passes: the first checks each entry alone and records its position, the second needs those
// positions complete because a parent stands later in the list than its children.
Error validateDirectoryEntries(const std::vector<directoryDeletionEntry>& entries,
                               const directoryDeletionRecord& record) {
  auto bad = [](std::string_view what) { return Errorf("%w: directory entry list: %s", ErrJournalCorrupt, what); };
  std::map<std::string, std::size_t> seen;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const directoryDeletionEntry& e = entries[i];
    if (e.Relative.empty() || e.Relative.size() > 32768) return bad("path length");
    if (e.Relative != ".") {
      Result<fs::RelPath> rel = fs::RelPath::Parse(e.Relative);
      // Comparing the parsed text with the input refuses spellings that parse but are not in
      // normal form, which would let two strings name one file and slip past the duplicate check.
      if (!rel || rel->str() != e.Relative) return bad("path is not clean and relative");
    }
    if (seen.contains(e.Relative)) return bad("duplicate path");
    if (e.Identity.empty() || e.ParentIdentity.empty() || e.Size < 0 || (e.Directory && e.Size != 0)) {
      return bad("entry fields");
    }
    // The root has to be the last entry. Anything after it would be handled once its directory was
    // already gone.
    if (e.Relative == "." && (i + 1 != entries.size() || !e.Directory || e.Identity != record.RootIdentity ||
                              e.ParentIdentity != record.ParentIdentity)) {
      return bad("root entry");
    }
    seen.emplace(e.Relative, i);
  }
  if (!seen.contains(".")) return bad("no root entry");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const directoryDeletionEntry& e = entries[i];
    if (e.Relative == ".") continue;
    auto it = seen.find(relativeDirOf(e.Relative));
    // For "save/x" at 0 and "save" at 1, the parent is found at 1, which is greater than 0, so the
    // order holds. Swapped, the parent would be at 0 and the child at 1, and the list is refused.
    if (it == seen.end() || it->second <= i || !entries[it->second].Directory ||
        entries[it->second].Identity != e.ParentIdentity) {
      return bad("entry before its directory or under another one");
    }
  }
  return {};
}

// Opens an entry and proves it is the one enumerated. applyDirectoryEntry calls it twice, for the
// original name and for "body" in the quarantine. A failed Lstat is returned as it came, since the
// caller has to tell a missing object from a refused one.
Result<openedDirectoryEntry> openDirectoryEntry(const fs::Dir& parent, const std::string& name,
                                                const directoryDeletionEntry& entry) {
  const fs::RelPath rel = QB_TRY(nameRel(name));
  fs::FileInfo stated = QB_TRY(parent.Lstat(rel));
  const bool is_dir = stated.type == fs::FileType::Directory;
  if (stated.type == fs::FileType::Symlink || is_dir != entry.Directory ||
      (!is_dir && stated.type != fs::FileType::Regular)) {
    return Fail(unsafe("UNSAFE_PATH", "not the kind of object enumerated: " + name));
  }
  openedDirectoryEntry opened;
  if (is_dir) {
    Result<fs::Dir> d = parent.OpenDir(rel);
    if (!d) return Fail(directoryFileFailure(d.error()));
    opened.dir = std::move(*d);
  } else {
    Result<fs::File> f = parent.OpenFile(rel);
    if (!f) return Fail(directoryFileFailure(f.error()));
    opened.file = std::move(*f);
  }
  Result<fs::FileInfo> info = is_dir ? opened.dir.Info() : opened.file.Info();
  if (!info || directoryObjectIdentity(*info) != entry.Identity || !fs::SameFile(*info, stated)) {
    (void)opened.Close();
    return Fail(unsafe("FILE_CHANGED", "not the object enumerated: " + name));
  }
  // Size and modification time are compared for files only. A directory's modification time moves
  // as its children are removed, so the same test would refuse a directory the deletion had
  // emptied itself.
  if (!is_dir) {
    if (info->size != static_cast<std::uint64_t>(entry.Size) || nanos(info->mtime) != entry.ModifiedAt) {
      (void)opened.Close();
      return Fail(unsafe("FILE_CHANGED", "changed since it was enumerated: " + name));
    }
    if (Error err = verifyDeletionLinks(opened.file); err) {
      (void)opened.Close();
      return Fail(directoryFailure("UNSAFE_PATH", err));
    }
  }
  return opened;
}

Result<Digest> digestDirectoryEntry(const Context& ctx, openedDirectoryEntry& opened, const directoryDeletionEntry& entry,
                                    directoryDeletionObserver& observer) {
  const auto total = static_cast<std::uint64_t>(entry.Size);
  // Starts the item at zero of its total, so progress left by the previous file is not shown for
  // this one.
  QB_CHECK(observer.update(ctx, "", false, [total](deletionwire::Progress& p) {
    p.CurrentItemVerifiedBytes = 0;
    p.CurrentItemTotalBytes = total;
  }));
  std::uint64_t read = 0;
  Result<crypto::FileDigest> digest =
      crypto::Sha256File(ctx, opened.file, {.max = total, .on_block = [&](std::size_t n) {
                                              read += n;
                                              observer.metrics().hashBytes.fetch_add(n);
                                              return observer.update(ctx, "", false, [read](deletionwire::Progress& p) {
                                                p.CurrentItemVerifiedBytes = read;
                                              });
                                            }});
  if (!digest && Is(digest.error(), fs::ErrTooLarge)) {
    return Fail(changed("grew while it was digested", ErrJournalCorrupt));
  }
  if (!digest) return Fail(digest.error());
  Result<fs::FileInfo> after = opened.file.Info();
  // Catches what the limit cannot: a shorter file gives a digest size below total, and a rewrite
  // of equal length shows in the modification time.
  if (!after || digest->size != total || after->size != total || nanos(after->mtime) != entry.ModifiedAt) {
    return Fail(changed("changed while it was digested", ErrJournalCorrupt));
  }
  return digest->sha256;
}

directoryBatchFiles::directoryBatchFiles(std::shared_ptr<const DirectoryLayout> layout, directoryDeletionRecord record,
                                         std::vector<directoryDeletionEntry> entries)
    : layout_(std::move(layout)), record_(std::move(record)), entries_(std::move(entries)) {
  // Maps a relative path back to its ordinal, so entries_ must not be reordered afterwards.
  for (std::size_t i = 0; i < entries_.size(); ++i) ordinals_.emplace(entries_[i].Relative, i);
}

std::string directoryBatchFiles::nameOf(const directoryDeletionEntry& entry) const {
  return entry.Relative == "." ? baseOf(record_.Root) : baseOf(entry.Relative);
}

// For a root of "/srv/a", the entry "." gives "/srv", "save" gives "/srv/a", and "save/x" gives
// "/srv/a/save".
std::string directoryBatchFiles::parentPathOf(const directoryDeletionEntry& entry) const {
  if (entry.Relative == ".") return dirOf(record_.Root);
  const std::string dir = relativeDirOf(entry.Relative);
  return dir == "." ? record_.Root : joinPath(record_.Root, dir);
}

// Failure to open the path and a different identity both end as ROOT_IDENTITY_MISMATCH; the open
// error, if there is one, stays joined to it.
Error directoryBatchFiles::verifyParentName(const Context& ctx, const std::string& path, const std::string& identity) {
  Result<std::string> found = directoryRootIdentity(ctx, *layout_, path);
  if (!found || *found != identity) {
    return directoryFailure("ROOT_IDENTITY_MISMATCH",
                            Join(found ? Error() : found.error(),
                                 Errorf("%w: %s is not the directory enumerated", ErrUnsafeStorageRoot, path)));
  }
  return {};
}

// Decides whether a missing parent may be taken as removed by an earlier attempt at this batch. It
// climbs until it meets an existing directory with the enumerated identity, or the directory above
// the root. Each directory missing on the way must be an enumerated one whose ordinal lies in the
// current batch.
Error directoryBatchFiles::verifyMissingParent(const Context& ctx, std::string path) {
  const std::string root_parent = dirOf(record_.Root);
  for (;;) {
    if (path == root_parent) return verifyParentName(ctx, path, record_.ParentIdentity);
    std::string rel;
    if (path == record_.Root) {
      rel = ".";
    } else if (path.size() > record_.Root.size() && path.compare(0, record_.Root.size(), record_.Root) == 0 &&
               path[record_.Root.size()] == '/') {
      rel = path.substr(record_.Root.size() + 1);
    } else {
      return unsafe("ROOT_IDENTITY_MISMATCH", "a missing parent outside the instance: " + path);
    }
    auto it = ordinals_.find(rel);
    if (it == ordinals_.end() || !entries_[it->second].Directory) {
      return unsafe("ROOT_IDENTITY_MISMATCH", "a missing parent that was not enumerated: " + path);
    }
    Result<std::string> found = directoryRootIdentity(ctx, *layout_, path);
    if (found) {
      if (*found == entries_[it->second].Identity) return {};
      return unsafe("ROOT_IDENTITY_MISMATCH", "a parent was replaced: " + path);
    }
    if (!deletionNotFound(found.error())) return found.error();
    // With First 10 and four digests the batch covers ordinals 10 to 13. A missing directory at 13
    // may have been removed before the batch was committed; one at 14 is not yet due, so its
    // absence is refused.
    if (it->second < batch_.First || it->second >= batch_.First + batch_.Digests.size()) {
      return unsafe("ROOT_IDENTITY_MISMATCH", "a parent vanished outside this batch: " + path);
    }
    path = dirOf(path);
  }
}

// Returns a pointer into parents_, not to be used after close(). Null without an error means the
// parent is gone and verifyMissingParent accepted that, so the entry is gone with it.
Result<const fs::Dir*> directoryBatchFiles::parent(const Context& ctx, const directoryDeletionEntry& entry) {
  if (layout_ == nullptr) return Fail(Errorf("%w: the directory deletion holds no layout", ErrUnsafeStorageRoot));
  const std::string path = parentPathOf(entry);
  // A held handle is still compared with this entry's own parent identity, because the cache is
  // keyed by path alone.
  if (auto it = parents_.find(path); it != parents_.end()) {
    Result<fs::FileInfo> held = it->second.Info();
    if (!held || directoryObjectIdentity(*held) != entry.ParentIdentity) {
      return Fail(unsafe("ROOT_IDENTITY_MISMATCH", "a held parent is not the directory enumerated: " + path));
    }
    return &it->second;
  }
  // Opened from the held root without following a link, and judged by the
  // identity read from that handle: a folder swapped meanwhile for a link
  // or another folder is refused.
  Result<fs::Dir> opened = openDirectoryDeletionRoot(ctx, *layout_, path);
  if (!opened && deletionNotFound(opened.error())) {
    QB_CHECK(verifyMissingParent(ctx, path));
    return static_cast<const fs::Dir*>(nullptr);
  }
  if (!opened) return Fail(directoryFailure("ROOT_IDENTITY_MISMATCH", Join(opened.error(), ErrUnsafeStorageRoot)));
  fs::Dir dir = std::move(*opened);
  Result<fs::FileInfo> info = dir.Info();
  if (!info || directoryObjectIdentity(*info) != entry.ParentIdentity) {
    return Fail(directoryFailure("ROOT_IDENTITY_MISMATCH",
                                 Join(info ? Error() : info.error(),
                                      Errorf("%w: %s is not the directory enumerated", ErrUnsafeStorageRoot, path))));
  }
  // Kept open for the entries that share this parent, and for syncBatch, which flushes the
  // directories held here.
  auto [it, inserted] = parents_.emplace(path, std::move(dir));
  return &it->second;
}

// Can be repeated after a stop at any step, since it reads the state from disk: the source alone
// means not started, the source with an empty quarantine means not yet moved, a body alone means
// moved but not deleted, an empty quarantine alone means deleted but not tidied, and neither means
// done. A source and a body together are refused.
Error directoryBatchFiles::applyDirectoryEntry(const Context& ctx, const Command& command, std::uint64_t ordinal,
                                               const Digest& expected, directoryDeletionObserver& observer) {
  if (ordinal >= entries_.size()) return Errorf("%w: ordinal beyond the frozen list", ErrJournalCorrupt);
  const directoryDeletionEntry& entry = entries_[ordinal];
  const fs::Dir* parent = QB_TRY(this->parent(ctx, entry));
  if (parent == nullptr) return {};
  const std::string name = nameOf(entry);
  const std::string qname = directoryQuarantineName(command.ID, ordinal);
  const std::string qrel = relativeDirOf(entry.Relative) == "." ? qname : relativeDirOf(entry.Relative) + "/" + qname;
  // Guards a user's file that happens to bear the quarantine name from being taken for one. The
  // root is exempt because its quarantine lies beside it, outside the enumerated paths.
  if (entry.Relative != "." && ordinals_.contains(qrel)) {
    return unsafe("UNSAFE_PATH", "an enumerated entry bears a quarantine name: " + qrel);
  }
  const fs::RelPath name_rel = QB_TRY(nameRel(name));
  const fs::RelPath q_rel = QB_TRY(nameRel(qname));
  const fs::RelPath body_rel = fs::RelPath::MustParse("body");

  Result<fs::FileInfo> source = parent->Lstat(name_rel);
  if (!source && !deletionNotFound(source.error())) return source.error();
  Result<fs::FileInfo> quarantine = parent->Lstat(q_rel);
  if (!quarantine && !deletionNotFound(quarantine.error())) return quarantine.error();
  if (!source && !quarantine) return {};
  if (!quarantine) {
    QB_CHECK(parent->Mkdir(q_rel, 0700));
  } else if (quarantine->type != fs::FileType::Directory) {
    return unsafe("UNSAFE_PATH", "a quarantine is not a plain directory: " + qname);
  }
  fs::Dir qdir = QB_TRY(parent->OpenDir(q_rel));
  // Owner-only, on every attempt: what waits in quarantine is no one
  // else's to read.
  {
    fs::Dir self = QB_TRY(qdir.Clone());
    QB_CHECK(platform::ProtectOpenFolder(self.fd(), joinPath(parentPathOf(entry), qname)));
  }
  Result<fs::FileInfo> body = qdir.Lstat(body_rel);
  if (source) {
    const bool is_dir = source->type == fs::FileType::Directory;
    if (is_dir != entry.Directory || (!is_dir && source->type != fs::FileType::Regular)) {
      return changed("the source is another kind of object", ErrJournalCorrupt);
    }
    if (body || !deletionNotFound(body.error())) {
      return changed("the source and its quarantined body both exist", ErrJournalCorrupt);
    }
    openedDirectoryEntry opened = QB_TRY(openDirectoryEntry(*parent, name, entry));
    // NoReplace makes the rename fail if a body has appeared since the check above, instead of
    // overwriting it. The handle is closed even when the move fails, and both errors are kept.
    Error moved = parent->Rename(name_rel, qdir, body_rel, fs::RenameMode::NoReplace);
    QB_CHECK(Join(moved, opened.Close()));
  } else if (!body && !deletionNotFound(body.error())) {
    return body.error();
  }
  // Checked again after the move, because the rename went by name and the name could have changed
  // since the first check. What is deleted below is therefore judged from inside the quarantine.
  Result<openedDirectoryEntry> held = openDirectoryEntry(qdir, "body", entry);
  if (!held) {
    if (!deletionNotFound(held.error())) return held.error();
    // A missing body is an error if it was just moved here or seen a moment ago. Otherwise an
    // earlier attempt had already deleted it, and just the empty quarantine is left to remove.
    if (source || body) return changed("the quarantined body vanished", ErrUnsafeStorageRoot);
  } else {
    Error removed;
    {
      // A directory has no content to hash and is compared as a default Digest, so the batch must
      // carry that same value for it.
      Result<Digest> digest = entry.Directory ? Result<Digest>(Digest{})
                                              : digestDirectoryEntry(ctx, *held, entry, observer);
      if (!digest) {
        removed = digest.error();
      } else if (*digest != expected) {
        removed = changed("the content differs from its batch", ErrJournalCorrupt);
      } else if (Error err = observer.requireAuthority(ctx); err) {
        removed = directoryFailure("AUTHORITY_CHANGED", err);
      } else {
        // A removed folder the service adopted (the instance root) is its
        // own no longer: a folder made later at its inode is a stranger's.
        if (entry.Directory) platform::ForgetServiceFolder(held->dir.fd());
        removed = directoryFileFailure(qdir.Remove(body_rel));
      }
    }
    QB_CHECK(Join(removed, held->Close()));
  }
  fs::FileInfo qself = QB_TRY(qdir.Info());
  Result<fs::FileInfo> named = parent->Lstat(q_rel);
  // The quarantine is removed by name, so the name must still lead to the directory that was
  // opened.
  if (!named || !fs::SameFile(*named, qself)) {
    return unsafe("DIRECTORY_CHANGED", "the quarantine is not the one opened: " + qname);
  }
  if (Error err = parent->Remove(q_rel); err) return directoryFailure("DIRECTORY_CHANGED", err);
  return {};
}

// Stops at the first failure, with flushed counting the directories synced until then. Entries
// whose parent was already gone add nothing to parents_ and so nothing to flush.
Error directoryBatchFiles::syncBatch(std::uint64_t& flushed) {
  for (const auto& [path, dir] : parents_) {
    QB_CHECK(dir.Sync());
    ++flushed;
  }
  return {};
}

Error directoryBatchFiles::close() {
  parents_.clear();
  return {};
}

}  // namespace qb::gamehost::deletion
