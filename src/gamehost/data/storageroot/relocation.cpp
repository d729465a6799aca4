/*
 * Moves the managed trees of one storage root into another by way of a staging tree, and checks
 * the result against a manifest held in memory. Copy walks the source through the nested copier,
 * which fills entries_ with a record per file, while Copy itself lists finished trees in copied_.
 * Verify and VerifyPlaced share one comparison against entries_, and Finalize uses copied_ to tell
 * a lost tree from one that never existed. That state lives only in the object, so the calls must
 * run on the same instance, in the order Copy, Verify, Finalize, VerifyPlaced.
 */
#include "gamehost/data/storageroot/relocation.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/crypto/file_digest.h"
#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::storageroot {
namespace {

// Copy and Finalize both loop over this list, so a name added here is staged and placed, and a
// directory of the root that is not listed is never looked at.
constexpr std::array<std::string_view, 4> kTopLevels = {"backups", "instances", "repository", "retained"};
constexpr std::array<std::string_view, 3> kInstanceSubtrees = {"config", "install", "save"};
constexpr std::size_t kCopyBuffer = 32 * 1024;

Error failed(std::string_view what) { return Errorf("%w: %s", ErrStorageRootMigration, what); }
// The migration kind is wrapped with %w so callers can test for it, while the cause goes in with
// %v, as message text.
Error failedWith(std::string_view what, const Error& cause) {
  return Errorf("%w: %s: %v", ErrStorageRootMigration, what, cause);
}
Error canceled(std::string_view what) { return Errorf("%w: %s", ErrStorageRootMigrationCanceled, what); }

std::string joinPath(const std::string& a, std::string_view b) {
  // A root that already ends in a slash gets no second one: "/" and "backups" give "/backups",
  // "/srv/a" and "backups" give "/srv/a/backups".
  if (a.empty() || a.back() == '/') return a + std::string(b);
  return a + "/" + std::string(b);
}

// Whether a staged relative path stays inside the staging tree.
bool staysInside(const std::string& rel) {
  // Compares with "../" including the slash, so a name that merely starts with dots is accepted:
  // "..cache/x" passes, "../x" and "/x" do not.
  return !rel.empty() && rel != ".." && !rel.starts_with("../") && !rel.starts_with("/");
}

}  // namespace

std::vector<std::string> StorageRootManagedTopLevels() { return {kTopLevels.begin(), kTopLevels.end()}; }

bool relocationInstanceSubtreesIncludes(std::string_view name) {
  return std::find(kInstanceSubtrees.begin(), kInstanceSubtrees.end(), name) != kInstanceSubtrees.end();
}

Result<StorageRootRelocation> StorageRootRelocation::New(std::shared_ptr<const DirectoryLayout> source,
                                                         const fs::Dir& source_root, const fs::Dir& candidate_root,
                                                         const std::string& candidate_path,
                                                         std::vector<std::string> required_trees,
                                                         StorageRootRelocationObserver observer) {
  // The first part of the root identity is the source path that Copy later joins the tree names
  // to, so an empty one is refused here, before any path is built from it.
  if (source == nullptr || source->RootIdentity().first.empty() || !runtime::CanonicalAbsolute(candidate_path) ||
      !source_root.valid() || !candidate_root.valid()) {
    return Fail(Errorf("%w: relocation requires a verified source layout and canonical candidate", ErrInvalidCommand));
  }
  auto sourceRoot = source_root.Clone();
  auto candidateRoot = candidate_root.Clone();
  if (!sourceRoot || !candidateRoot) {
    return Fail(Errorf("%w: hold the roots: %v", ErrStorageRootMigration, Join(sourceRoot.error(), candidateRoot.error())));
  }
  StorageRootRelocation r;
  r.source_ = std::move(source);
  r.sourceRoot_ = std::make_shared<fs::Dir>(std::move(*sourceRoot));
  r.candidateRoot_ = std::make_shared<fs::Dir>(std::move(*candidateRoot));
  r.candidate_ = candidate_path;
  // For a candidate "/mnt/b" this is "/mnt/b/.qb-migration". The later steps only test it for
  // being empty, as a sign that the object was set up; their file operations go through
  // candidateRoot_ instead.
  r.staging_ = joinPath(candidate_path, kMigrationStaging);
  r.required_ = std::move(required_trees);
  r.observer_ = std::move(observer);
  return r;
}

bool StorageRootRelocation::cancellationRequested() const {
  // An observer without this callback counts as never cancelled; calling an empty std::function
  // would throw.
  return observer_.CancellationRequested && observer_.CancellationRequested();
}

Error StorageRootRelocation::notifySubtreeCopied() const {
  return observer_.SubtreeCopied ? observer_.SubtreeCopied() : Error{};
}

// The tree copy works through directory handles opened one name at a time
// without following a link, so what is read is what was listed; the
// layout's containment check runs on every source directory and file too.
struct StorageRootRelocation::copier {
  // Refers to the relocation that runs Copy and appends to its entries_, so a copier must not
  // outlive that call.
  StorageRootRelocation& r;
  const Context& ctx;
  // Full source path of the "instances" tree. copyTree compares against it to recognise the one
  // directory whose children need the instance rules.
  std::string instancesPath;

  Error copyFile(const fs::Dir& src, const std::string& srcPath, const std::string& name, const fs::Dir& dst,
                 const std::string& rel) {
    if (Error err = r.source_->VerifyManagedPath(ctx, srcPath); err) {
      return failedWith("source file is not verified", err);
    }
    auto leaf = QB_TRY(fs::RelPath::Parse(name));
    auto in = src.OpenFile(leaf);
    if (!in) {
      // copyTree saw a regular file under this name a moment ago, so a link or another type now
      // means the entry was swapped in between. It is reported as a change, not as a plain open
      // failure.
      if (Is(in.error(), fs::ErrNotRegular) || Is(in.error(), fs::ErrIsLink)) {
        return failed("source file changed during copy");
      }
      return failedWith("open source file", in.error());
    }
    // Asks the opened handle, not the name, so the type that is checked belongs to the very file
    // the loop below reads.
    auto info = in->Info();
    if (!info || info->type != fs::FileType::Regular) return failed("source file changed during copy");
    // The staged file is readable and writable by its owner only, whatever mode the source file
    // has; the source mode is not carried over.
    auto out = dst.CreateFile(leaf, 0600);
    if (!out) return failedWith("create staged file", out.error());
    crypto::Sha256 digest;
    std::int64_t copied = 0;
    std::vector<char> buf(kCopyBuffer);
    Error copyErr;
    while (true) {
      auto n = in->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        copyErr = n.error();
        break;
      }
      if (*n == 0) break;
      std::string_view chunk(buf.data(), *n);
      if (Error err = out->Write(chunk); err) {
        copyErr = err;
        break;
      }
      // The digest and the count take in exactly the chunks that were written, not the size listed
      // earlier. With full reads, a file of 70000 bytes passes as 32768, 32768 and 4464, and 70000
      // is recorded.
      digest.Update(chunk);
      copied += static_cast<std::int64_t>(*n);
    }
    // The old root is removed once the switch is committed: the staged
    // bytes must be on disk before that, not only in the page cache.
    if (!copyErr) copyErr = out->Sync();
    // Runs after a failed read or write too, and its own error also fails the copy, since a close
    // can report a write that did not reach the file. The manifest entry is added only when both
    // succeeded.
    Error closeErr = out->Close();
    if (copyErr || closeErr) return failedWith("copy staged file", Join(copyErr, closeErr));
    relocatedEntry e;
    e.RelativePath = rel;
    e.SizeBytes = copied;
    e.SHA256 = digest.Final();
    r.entries_.push_back(std::move(e));
    return {};
  }

  // The parentDst argument is the staging root at every depth, because rel is always the full path
  // below it: the config of instance i1 arrives with rel "instances/i1/config". Passing the
  // nearest directory instead would nest the path twice.
  Error copyTree(const fs::Dir& src, const std::string& srcPath, const fs::Dir& parentDst, const std::string& rel) {
    // Only the last path component goes into the error text. Without a slash, rfind gives npos,
    // adding 1 wraps to 0, and the whole string is used.
    std::string_view base = std::string_view(srcPath).substr(srcPath.rfind('/') + 1);
    if (Error err = r.source_->VerifyManagedPath(ctx, srcPath); err) {
      return Errorf("%w: source directory %s is not verified: %v", ErrStorageRootMigration, base, err);
    }
    auto dstRel = QB_TRY(fs::RelPath::Parse(rel));
    auto dst = parentDst.MkdirAll(dstRel, 0700);
    if (!dst) return failedWith("create staged directory", dst.error());
    auto entries = src.ReadDir();
    if (!entries) return failedWith("read source directory", entries.error());
    const bool instances = srcPath == instancesPath;
    for (const fs::DirEntry& entry : *entries) {
      // Asked once per entry, so a stop request takes effect between files and a large file is
      // finished first.
      if (r.cancellationRequested()) return canceled("canceled while copying " + entry.name);
      auto name = fs::RelPath::Parse(entry.name);
      if (!name) return failedWith("inspect source entry", name.error());
      auto info = src.Lstat(*name);
      if (!info) return failedWith("inspect source entry", info.error());
      const std::string childPath = joinPath(srcPath, entry.name);
      const std::string childRel = rel + "/" + entry.name;
      if (info->type == fs::FileType::Directory) {
        auto child = src.OpenDir(*name);
        if (!child) return failedWith("inspect source entry", child.error());
        // Only direct children of "instances" go to copyInstance. It calls copyTree again for the
        // chosen subtrees, whose paths no longer equal instancesPath, so everything below them is
        // copied in full.
        Error err = instances ? copyInstance(entry.name, *child, childPath, parentDst, childRel)
                              : copyTree(*child, childPath, parentDst, childRel);
        if (err) return err;
        continue;
      }
      if (info->type != fs::FileType::Regular) {
        return Errorf("%w: source entry %s is a link or special file", ErrStorageRootMigration, entry.name);
      }
      if (instances) {
        return Errorf("%w: instances top level must only contain instance directories", ErrStorageRootMigration);
      }
      if (!staysInside(childRel)) return failed("staged path escapes migration tree");
      if (Error err = copyFile(src, childPath, entry.name, *dst, childRel); err) return err;
    }
    // The names created in this directory are durable before the switch.
    return dst->Sync();
  }

  Error copyInstance(const std::string& instance, const fs::Dir& src, const std::string& srcPath,
                     const fs::Dir& stagingRoot, const std::string& rel) {
    auto dstRel = QB_TRY(fs::RelPath::Parse(rel));
    auto dst = stagingRoot.MkdirAll(dstRel, 0700);
    if (!dst) {
      return Errorf("%w: create staged instance directory for %s: %v", ErrStorageRootMigration, instance, dst.error());
    }
    auto entries = src.ReadDir();
    if (!entries) return Errorf("%w: read instance directory %s: %v", ErrStorageRootMigration, instance, entries.error());
    for (const fs::DirEntry& entry : *entries) {
      // A stray file or link directly in an instance directory stops the whole copy, while an
      // unlisted directory is merely passed over below.
      if (entry.type != fs::FileType::Directory) {
        return Errorf("%w: instance %s contains a non-directory entry %s", ErrStorageRootMigration, instance,
                      entry.name);
      }
      // A skipped directory, say "logs", gets neither a staged copy nor a manifest entry, so the
      // later checks do not report it as missing.
      if (!relocationInstanceSubtreesIncludes(entry.name)) continue;
      auto name = QB_TRY(fs::RelPath::Parse(entry.name));
      auto child = src.OpenDir(name);
      if (!child) return failedWith("inspect source entry", child.error());
      if (Error err = copyTree(*child, joinPath(srcPath, entry.name), stagingRoot, rel + "/" + entry.name); err) {
        return err;
      }
    }
    return dst->Sync();
  }
};

Error StorageRootRelocation::Copy(const Context& ctx) {
  if (source_ == nullptr || staging_.empty()) return failed("relocation is not composed");
  if (cancellationRequested()) return canceled("canceled before copy started");
  // Made and opened below the held candidate, never by its path.
  auto staging = candidateRoot_->MkdirAll(fs::RelPath::MustParse(kMigrationStaging), 0700);
  if (!staging) return failedWith("create migration staging tree", staging.error());
  stagingRoot_ = std::make_shared<fs::Dir>(std::move(*staging));
  // Both lists start over on each run. Records left from an earlier Copy would repeat paths, and
  // the comparison of the file count with entries_.size() would then fail.
  entries_.clear();
  copied_.clear();
  const std::string root = source_->RootIdentity().first;
  const fs::Dir* rootDir = sourceRoot_.get();
  // Must be built with the same joinPath call as the tree paths in the loop, because copyTree
  // compares the two as plain strings.
  copier c{*this, ctx, joinPath(root, "instances")};
  for (std::string_view name : kTopLevels) {
    auto leaf = fs::RelPath::MustParse(name);
    // Lstat does not follow a link, so a managed tree that is itself a symbolic link is refused by
    // the directory test below instead of being copied from its target.
    auto info = rootDir->Lstat(leaf);
    if (!info) {
      if (Is(info.error(), fs::ErrNotFound)) {
        // A tree the root held when the move was checked is not "nothing
        // to copy": the old root is removed once the switch is committed.
        if (std::find(required_.begin(), required_.end(), name) != required_.end()) {
          return Errorf("%w: managed subtree %s is missing", ErrStorageRootMigration, name);
        }
        continue;
      }
      return Errorf("%w: inspect managed subtree %s: %v", ErrStorageRootMigration, name, info.error());
    }
    if (info->type != fs::FileType::Directory) {
      return Errorf("%w: managed subtree %s is not a directory", ErrStorageRootMigration, name);
    }
    auto tree = rootDir->OpenDir(leaf);
    if (!tree) return Errorf("%w: inspect managed subtree %s: %v", ErrStorageRootMigration, name, tree.error());
    if (Error err = c.copyTree(*tree, joinPath(root, name), *stagingRoot_, std::string(name)); err) return err;
    // Added only after the whole tree was copied and flushed, so a tree that failed halfway is not
    // listed as staged.
    copied_.emplace_back(name);
    // A stop request is checked before the observer is told, so a cancelled run ends without
    // reporting this last tree.
    if (cancellationRequested()) return canceled("canceled after subtree " + std::string(name));
    if (Error err = notifySubtreeCopied(); err) return err;
  }
  if (Error err = stagingRoot_->Sync(); err) return failedWith("create migration staging tree", err);
  // Makes the manifest order independent of the directory listing. The comparison is by character,
  // so "a-b/x" comes before "a/x", since '-' is less than '/'.
  std::sort(entries_.begin(), entries_.end(),
            [](const relocatedEntry& a, const relocatedEntry& b) { return a.RelativePath < b.RelativePath; });
  return {};
}

Error StorageRootRelocation::Verify(const Context&) {
  if (source_ == nullptr || staging_.empty()) return failed("relocation is not composed");
  if (cancellationRequested()) return canceled("canceled before verification started");
  // The handle is set by Copy on this same object; a staging tree left on disk by another run is
  // not picked up here.
  if (stagingRoot_ == nullptr) return failed("walk staged tree: the staging tree was never made");
  return verifyAgainstManifest(*stagingRoot_, {}, true);
}

Error StorageRootRelocation::VerifyPlaced(const Context&) {
  if (source_ == nullptr || candidateRoot_ == nullptr) return failed("relocation is not composed");
  // Runs after Finalize, when the trees have left staging. Cancellation is off because the trees
  // already stand under their final names.
  return verifyAgainstManifest(*candidateRoot_, copied_, false);
}

Error StorageRootRelocation::verifyAgainstManifest(const fs::Dir& root, const std::vector<std::string>& trees,
                                                   bool cancellable) const {
  // The map points into entries_, which must not change while the comparison runs.
  std::map<std::string, const relocatedEntry*> expected;
  for (const relocatedEntry& e : entries_) expected.emplace(e.RelativePath, &e);
  std::set<std::string> observed;
  auto check = [&](const fs::Dir& base, const std::string& prefix, const fs::WalkEntry& entry) -> Error {
    // Puts the tree name back in front so that the path matches its manifest key: "a.db" found
    // while walking the placed "backups" becomes "backups/a.db". In staging the walk starts one
    // level higher and the prefix is empty.
    const std::string rel = prefix.empty() ? entry.path.str() : prefix + "/" + entry.path.str();
    if (!staysInside(rel)) return failed("staged path escapes migration tree");
    if (cancellable && cancellationRequested()) return canceled("canceled while verifying " + rel);
    auto info = base.Lstat(entry.path);
    if (!info) return failedWith("inspect staged entry", info.error());
    if (info->type == fs::FileType::Symlink) return Errorf("%w: staged entry %s is a link", ErrStorageRootMigration, rel);
    // The manifest lists files only, so directories are passed without a comparison.
    if (info->type == fs::FileType::Directory) return {};
    if (info->type != fs::FileType::Regular) {
      return Errorf("%w: staged entry %s is not a regular file", ErrStorageRootMigration, rel);
    }
    auto it = expected.find(rel);
    if (it == expected.end()) {
      return Errorf("%w: staged file %s is not in the copy manifest", ErrStorageRootMigration, rel);
    }
    observed.insert(rel);
    // The cheap size test comes first, so a file of the wrong length is rejected without being
    // read and hashed.
    if (static_cast<std::int64_t>(info->size) != it->second->SizeBytes) {
      return Errorf("%w: staged file %s size drifted", ErrStorageRootMigration, rel);
    }
    auto file = base.OpenFile(entry.path);
    if (!file) return failedWith("open staged file for verification", file.error());
    // Hashing gets a background context, so a stop request is noticed at the next entry and not in
    // the middle of a file.
    Result<crypto::FileDigest> digest = crypto::Sha256File(Background(), *file);
    if (!digest) return failedWith("read staged file for verification", digest.error());
    if (digest->sha256 != it->second->SHA256) {
      return Errorf("%w: staged file %s digest mismatch", ErrStorageRootMigration, rel);
    }
    return {};
  };
  auto walk = [&](const fs::Dir& base, const std::string& prefix) -> Error {
    Error walkErr = base.Walk([&](const fs::WalkEntry& entry) { return check(base, prefix, entry); });
    // Errors from check already carry the migration kind and are returned as they are. Wrapping
    // them again would turn a cancellation into text and hide its kind from the caller.
    if (walkErr && !Is(walkErr, ErrStorageRootMigration)) return failedWith("walk staged tree", walkErr);
    return walkErr;
  };
  if (trees.empty()) {
    QB_CHECK(walk(root, ""));
  } else {
    for (const std::string& tree : trees) {
      auto placed = root.OpenDir(fs::RelPath::MustParse(tree));
      if (!placed) return Errorf("%w: placed managed directory %s: %v", ErrStorageRootMigration, tree, placed.error());
      QB_CHECK(walk(*placed, tree));
    }
  }
  // Only paths found in the manifest enter observed, so fewer observed paths than entries means
  // that files are missing: with 3 entries and 2 files seen, the check fails here.
  if (observed.size() != entries_.size()) return failed("staged tree is incomplete against the copy manifest");
  for (const relocatedEntry& e : entries_) {
    if (!observed.contains(e.RelativePath)) {
      return Errorf("%w: staged file %s is missing", ErrStorageRootMigration, e.RelativePath);
    }
  }
  return {};
}

Error StorageRootRelocation::Finalize(const Context&) {
  if (source_ == nullptr || staging_.empty() || candidateRoot_ == nullptr) return failed("relocation is not composed");
  const fs::Dir* candidate = candidateRoot_.get();
  const fs::RelPath staging = fs::RelPath::MustParse(kMigrationStaging);
  for (std::string_view name : kTopLevels) {
    const fs::RelPath leaf = fs::RelPath::MustParse(name);
    const fs::RelPath staged = staging.Join(leaf);
    const bool wasCopied = std::find(copied_.begin(), copied_.end(), name) != copied_.end();
    // The staged name decides what is left to do. If a first run stopped after placing "backups",
    // the second finds no staged "backups" but sees it in place and goes on, then renames
    // "instances", which is still staged.
    auto info = candidate->Lstat(staged);
    if (!info) {
      if (Is(info.error(), fs::ErrNotFound)) {
        // A tree that was staged is either placed already (a second run)
        // or lost: never skipped as if there had been nothing to move.
        if (wasCopied && !candidate->Lstat(leaf)) {
          return Errorf("%w: staged managed directory %s is missing", ErrStorageRootMigration, name);
        }
        continue;
      }
      return failedWith("inspect staged top level", info.error());
    }
    // Staged and placed at once means that something else holds the final name, so the move stops
    // instead of merging the two. Errors other than not found also stop it, since the name may
    // then be taken.
    auto existing = candidate->Lstat(leaf);
    if (existing) return Errorf("%w: candidate already contains managed directory %s", ErrStorageRootMigration, name);
    if (!Is(existing.error(), fs::ErrNotFound)) return failedWith("inspect candidate managed directory", existing.error());
    // One rename of the whole tree inside the candidate, never onto a name
    // that appeared meanwhile; the candidate is flushed after each.
    if (Error err = candidate->Rename(staged, leaf, fs::RenameMode::NoReplace); err) {
      return Errorf("%w: place managed directory %s: %v", ErrStorageRootMigration, name, err);
    }
    if (Error err = candidate->Sync(); err) return Errorf("%w: place managed directory %s: %v", ErrStorageRootMigration, name, err);
  }
  // Not found is accepted because an earlier run may have removed the staging directory before it
  // was interrupted.
  if (Error err = candidate->Remove(staging); err && !Is(err, fs::ErrNotFound)) {
    return failedWith("remove empty staging root", err);
  }
  // Flushes the candidate once more so that the removal of the staging name is on disk too, also
  // when an earlier run did the removing.
  if (Error err = candidate->Sync(); err) return failedWith("remove empty staging root", err);
  return {};
}

}  // namespace qb::gamehost::storageroot
