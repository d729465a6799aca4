// The managed file port of one game instance on Linux: the mod manager's
// InstanceFiles and RecoveryFiles. The commit executor reads, replaces and
// removes the files of an install only through it.
//
// No operation opens a file by its path. Each starts from a recorded root,
// walks down by directory handles (managed_walk.h), opens the target inside
// the last directory handle without following a link, and checks identity
// (device and inode), kind, link count, case twins and access list of what
// it opened before it trusts a byte of it. Writes never expose partial
// content: new content goes to a staging file ".qb-mod-<32 hex>" in the
// target's directory, is secured and flushed, and is renamed onto the
// target through the directory handle. Every error has passed through
// modFileError, so callers see the mod manager's codes.
//
//   auto files = QB_TRY(ManagedFiles::Open(ctx, options));
//   QB_CHECK(files->Replace(ctx, {"INSTALL", "Mods/a.pak"}, content, maximum, std::nullopt));
//   QB_CHECK(files->SyncRecovery(ctx, {"INSTALL"}));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "modmanager/executor/managed_acl.h"
#include "modmanager/executor/managed_walk.h"
#include "modmanager/ports/ports.h"

namespace qb {
class Clock;
}

namespace qb::modmanager::executor {

struct TakeoverJournal;

// The size limit of every managed file operation: 8 GiB.
inline constexpr std::uint64_t kMaxManagedFileBytes = 8589934592ULL;

struct ManagedFileOptions {
  // Where each of the four roots lies: absolute paths, keyed by root name.
  std::map<std::string, std::string> Roots;
  // The device and inode a root must have, keyed by root name: read by the
  // caller from the handle it holds (opened from a trusted anchor). A root
  // whose path leads to another directory is MOD_PLAN_STALE, so that a
  // folder put in its place is never taken for it.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> RootIdentities;
  // The account that runs the game server (gameAccount must accept it).
  std::uint32_t GameUID = 0;
  // Every root must lie on the file system of "INSTALL".
  bool RequireSameStagingVolume = false;
  // The install has been taken over for local play: the local users' group
  // reads install and configuration objects.
  bool LocalTakeover = false;
  // Paths the game itself writes; no managed operation touches them.
  std::vector<ports::ManagedPath> Mutable;
  // Read-only inspection may judge INSTALL and CONFIG by the rules of an
  // install not yet taken over (with LocalTakeover only); Open clears it,
  // so only the inspection port honours it.
  bool AllowPreTakeoverInspection = false;
};

// What an opened file looked like: its status without the access time, and
// the inspection's owner, list digest and users' rights.
struct managedSnapshot {
  platform::HandleStatus status;
  std::uint32_t owner = 0;
  std::string aclDigest;
  std::uint32_t users = 0;
  friend bool operator==(const managedSnapshot&, const managedSnapshot&) = default;
};

// An open file of the port; closed on destruction.
class managedFile {
 public:
  managedFile() = default;
  explicit managedFile(int fd) : fd_(fd) {}
  managedFile(managedFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  managedFile& operator=(managedFile&& other) noexcept;
  managedFile(const managedFile&) = delete;
  managedFile& operator=(const managedFile&) = delete;
  ~managedFile() { (void)close(); }
  int fd() const { return fd_; }
  Error close();

 private:
  int fd_ = -1;
};

struct ManagedFileFacts {
  std::uint32_t OwnerUID = 0;
  std::string ACLSHA256;
  std::int64_t Size = 0;
  domain::Digest SHA256;
};

// What identifies a file's content for a digest cache: identity, size,
// modification and change times and list digest. The file's owner can set
// the modification time back after rewriting it in place; the change time
// moves with every write and no owner can set it.
struct managedFileKey {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::string aclDigest;
  std::int64_t changedNs = 0;
  friend bool operator==(const managedFileKey&, const managedFileKey&) = default;
};
using managedDigestLookup = std::function<std::optional<std::string>(const managedFileKey&)>;
using managedDigestRemember = std::function<void(const managedFileKey&, const std::string& sha256)>;

// Many Replace calls whose flushes are taken together. Add judges, writes,
// secures and checks a file's content under a staging name exactly as
// Replace does, reading all of content before it returns, and starts its
// flush on a few threads; the rename of each file follows in the order of
// Add, once that file's own flush has returned and its target and folder
// are proved as Replace proves them before its rename. A target is whole
// once Finish returned; until then it may still hold its old content.
// Each target is named once in a batch (else MOD_INVALID_INPUT). The first
// failure ends the batch: that and every later call answer it, the staging
// files not yet renamed are removed, and the files renamed before it keep
// their new content, as after Replace calls one after another. A batch
// ended without Finish removes what it has not renamed.
class ReplaceBatch {
 public:
  virtual ~ReplaceBatch() = default;
  virtual Error Add(const Context& ctx, const ports::ManagedPath& path, ports::Reader& content,
                    const ports::Decimal& maximum, const std::optional<domain::Digest>& expected) = 0;
  virtual Error Finish(const Context& ctx) = 0;
};

class ManagedFiles final : public ports::RecoveryFiles, public ports::InventoryFiles {
 public:
  // Opens the four roots in the order TEMPORARY, MOD_JOURNAL, INSTALL,
  // CONFIG, records their identities and closes them again: the port holds
  // no handle between operations.
  static Result<std::shared_ptr<ManagedFiles>> Open(const Context& ctx, const ManagedFileOptions& options);
  // The same over the named roots only (in that order); the options must
  // name exactly as many roots.
  static Result<std::shared_ptr<ManagedFiles>> OpenRoots(const Context& ctx, const ManagedFileOptions& options,
                                                         const std::vector<std::string>& names);

  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ports::ManagedPath& path,
                                                  const ports::Decimal& maximum) override;
  Error Replace(const Context& ctx, const ports::ManagedPath& path, ports::Reader& content,
                const ports::Decimal& maximum, const std::optional<domain::Digest>& expected) override;
  Error Remove(const Context& ctx, const ports::ManagedPath& path, const domain::Digest& expected) override;
  Error SyncRecovery(const Context& ctx, const std::vector<ports::RootName>& roots) override;
  // A run keeps the handles of the folder its last call walked to: a call
  // on another file of that folder proves them as a walk would (check, then
  // each directory's list and each name's listing in its parent) instead
  // of walking from the root again, and walks from the root whenever they
  // fail that, so each call has the outcome of the port's own call.
  std::unique_ptr<ports::InstanceFiles> Run() override;
  // Replacements of many files whose flushes are taken together (see
  // ReplaceBatch). Used by one thread at a time; ends before this port.
  std::unique_ptr<ReplaceBatch> Replacements();
  // Replacements staged and flushed ahead of their renames, each renamed
  // when its caller publishes it: what a journaled commit writes through.
  std::unique_ptr<ports::StagedReplacements> Staged() override;

  // Every regular file under scope (an INSTALL path), or scope itself when
  // it is a file, depth first in listing order; at most limit objects (1 to
  // 100000, the scope and every directory counted) are opened, and more is
  // MOD_FILE_CONFLICT, never a shortened list. A missing scope is an empty
  // list. Links, devices, hard links, twins and foreign lists anywhere fail.
  Result<std::vector<ports::ManagedPath>> Inventory(const Context& ctx, const ports::ManagedPath& scope,
                                                    std::size_t limit) override;

  // Owner, list digest, size and SHA-256 of a file of at most maximum bytes.
  Result<ManagedFileFacts> Facts(const Context& ctx, const ports::ManagedPath& path, const ports::Decimal& maximum);
  // The same, where lookup may answer the digest of an unchanged file (same
  // key) without hashing it again; an answer that is no valid digest is
  // ignored. remember hears every digest computed. Either may be empty.
  Result<ManagedFileFacts> factsWithCache(const Context& ctx, const ports::ManagedPath& path,
                                          const ports::Decimal& maximum, const managedDigestLookup& lookup,
                                          const managedDigestRemember& remember);

  // The walk from the recorded root to the directory that holds target,
  // with leaf and present set. inspect runs on every directory below the
  // root as it is opened (with its root name and relative path);
  // allowMissing, when given, may let the walk end early at a missing
  // directory (missingAncestor). With create, missing directories are made
  // with their root's list.
  using inspectFunc = std::function<Error(int fd, const ports::RootName& root, std::string_view relative)>;
  using allowMissingFunc = std::function<bool(const ports::RootName& root, std::string_view relative)>;
  Result<managedParent> parentInspectMissing(const Context& ctx, const ports::ManagedPath& target, bool create,
                                             const inspectFunc& inspect, const allowMissingFunc& allowMissing) const;
  // The walk with the default inspection: strict when creating, read-only
  // otherwise.
  Result<managedParent> parent(const Context& ctx, const ports::ManagedPath& target, bool create) const;
  // The walk's judgement made again on the directories a chain holds, as a
  // second walk to target would make it by the read-only rules: check, then
  // each directory's list and each name's listing in its parent; answers
  // whether the leaf is listed now. A write looks again before its rename
  // without opening the path again: check proves it would reach the same
  // directories.
  // With strict, the directories are held to the rules of a walk that
  // creates.
  Result<bool> reinspect(const Context& ctx, const managedParent& chain, const ports::ManagedPath& target,
                         bool strict = false) const;
  // The part of reinspect for a chain that holds exactly the first folders
  // of parts below its root.
  Error proveHeld(const Context& ctx, const managedParent& chain, const ports::RootName& root,
                  const std::vector<std::string>& parts, std::size_t folders, bool strict) const;
  // The walk's loop from the folder parts[from] down, on a chain that holds
  // the folders before it.
  Error walkFrom(const Context& ctx, managedParent& chain, const ports::ManagedPath& target,
                 const std::vector<std::string>& parts, std::size_t from, bool create, const inspectFunc& inspect,
                 const allowMissingFunc& allowMissing) const;
  // Opens the chain's leaf for reading (exclusive: for replacing or
  // removing, with the strict inspection) and fills the snapshot. Errors
  // are not yet mapped.
  Result<managedFile> openFile(const managedParent& chain, const ports::RootName& root, bool exclusive,
                               managedSnapshot& snapshot) const;

  const managedACL& acl() const { return acl_; }

  // The takeover fingerprint of the recorded roots: SHA-256 over the game
  // account, the identity of INSTALL and CONFIG and the sorted mutable
  // paths. It keys the record of a takeover; it changes when a root is
  // re-created or moved, or the game account or mutable paths change.
  std::string takeoverFingerprint() const;

  // Walks the object open at fd (relative below root, empty for the root
  // itself) and everything below it for the takeover: at most budget
  // objects and 64 segments (else tag depth_or_entry_limit), every object
  // on the root's file system (volume_mismatch), every name a valid managed
  // path (invalid_path), mutable paths skipped unopened; visit runs on each
  // object before its entries.
  using takeoverVisitor = std::function<Error(int fd, bool directory)>;
  Error walkTakeoverTree(const Context& ctx, const ports::RootName& root, int fd, const std::string& relative,
                         bool directory, std::int64_t& budget, const takeoverVisitor& visit) const;
  // Whether path overlaps a mutable path of its root.
  bool overlapsMutable(const ports::ManagedPath& path) const;
  // Whether path is a mutable path of its root or lies inside one; a
  // directory that only holds a mutable path further down is not.
  bool withinMutable(const ports::ManagedPath& path) const;
  // A port of one root, MOD_JOURNAL, recorded as the given tool directory:
  // what the sealing of a tool directory walks with.
  static std::shared_ptr<ManagedFiles> forToolDirectory(const managedACL& acl, const managedRoot& directory);

  // The recorded identity of a root; nullptr for a root the port lacks.
  const managedRoot* root(const ports::RootName& name) const;

 private:
  friend Result<std::shared_ptr<ManagedFiles>> takeoverManagedFiles(const Context& ctx, const TakeoverJournal& journal,
                                                                    const std::vector<std::string>& officials,
                                                                    const ManagedFileOptions& options,
                                                                    std::uint32_t finishedTool, const Clock& clock);
  friend Result<std::string> SealModCandidate(const Context& ctx, const fs::Dir& candidate,
                                              const std::string& expected, std::uint32_t finishedTool,
                                              const ManagedFileOptions& live, const Clock& clock);
  ManagedFiles() = default;
  friend class managedRun;
  friend class managedStaged;
  // What a run keeps between its calls: the chain of the folder (relative
  // below root) its last call walked to. A call alone keeps nothing.
  struct heldFolder {
    std::shared_ptr<managedParent> chain;
    ports::RootName root;
    std::vector<std::string> folders;  // the names below the root the chain holds
  };
  // The walk of parent, resumed from the deepest folder of the held chain
  // that target's path passes through once the chain down to it is proved
  // again by the walk's rules; leaf and present are set for target.
  Result<std::shared_ptr<managedParent>> heldParent(const Context& ctx, const ports::ManagedPath& target, bool create,
                                                    heldFolder& held) const;
  Result<std::unique_ptr<ports::ReadCloser>> read(const Context& ctx, const ports::ManagedPath& path,
                                                  const ports::Decimal& maximum, heldFolder& held) const;
  Error replace(const Context& ctx, const ports::ManagedPath& path, ports::Reader& content,
                const ports::Decimal& maximum, const std::optional<domain::Digest>& expected, heldFolder& held) const;
  // The two halves of replace. stage walks to the target's folder, takes
  // the before-snapshot, and writes, secures and checks the staging file,
  // which it leaves unflushed; on failure it removes it. publish, after the
  // staging file's flush, proves the folder still the one staged in (held
  // as a walk would prove it) and the target unchanged, and renames.
  struct stagedFile {
    ports::ManagedPath path;
    std::optional<domain::Digest> expected;
    std::uint64_t maximum = 0;
    managedSnapshot before;
    std::string name;                // the staging name
    platform::HandleStatus status;   // the staging file's
    managedFile staging;
    managedFile folder;              // a handle of the folder staged in
    platform::HandleStatus folderStatus;
  };
  Result<stagedFile> stage(const Context& ctx, const ports::ManagedPath& path, ports::Reader& content,
                           const ports::Decimal& maximum, const std::optional<domain::Digest>& expected,
                           heldFolder& held) const;
  Error publish(const Context& ctx, stagedFile& staged, managedParent& chain) const;
  // publish after a walk to the target's folder again (held in publishing),
  // which must be the folder the file was staged in.
  Error publishWalked(const Context& ctx, stagedFile& staged, heldFolder& publishing) const;
  // Removes a staging file not renamed and closes it.
  static Error discard(stagedFile& staged);
  Error remove(const Context& ctx, const ports::ManagedPath& path, const domain::Digest& expected,
               heldFolder& held) const;
  // Opens the named roots and keeps their chains open in chains; with
  // takeover, INSTALL and CONFIG are not inspected (they are about to be
  // taken over).
  static Result<std::shared_ptr<ManagedFiles>> openHeld(const Context& ctx, const ManagedFileOptions& options,
                                                        const std::vector<std::string>& names, bool takeover,
                                                        std::map<std::string, managedParent>& chains);
  // The walk, the open and the size check that Read and Facts share.
  struct openedForRead {
    std::uint64_t maximum = 0;
    std::shared_ptr<managedParent> chain;
    managedFile file;
    managedSnapshot snapshot;
  };
  Result<openedForRead> openForRead(const Context& ctx, const ports::ManagedPath& path,
                                    const ports::Decimal& maximum, heldFolder& held) const;
  // The open and the size check of openForRead below a chain already proved
  // for path (its leaf path's last segment) by the caller's walk.
  Result<openedForRead> openBelow(const Context& ctx, std::shared_ptr<managedParent> chain,
                                  const ports::ManagedPath& path, const ports::Decimal& maximum) const;
  // A reader of the file publishWalked just renamed onto path, below the
  // chain it proved (held in publishing).
  Result<std::unique_ptr<ports::ReadCloser>> readPublished(const Context& ctx, const ports::ManagedPath& path,
                                                           const ports::Decimal& maximum,
                                                           const heldFolder& publishing) const;
  Error targetSnapshot(const Context& ctx, const managedParent& chain, const ports::RootName& root,
                       const std::optional<domain::Digest>& expected, std::uint64_t maximum,
                       managedSnapshot& snapshot) const;

  std::map<std::string, managedRoot> roots_;
  managedACL acl_;
  std::vector<ports::ManagedPath> mutable_;
  // What the walks learned of the directories they list, kept while they
  // are watched: a commit opens every file of a folder, and listing the
  // whole folder again for each made it cost the square of its size.
  std::shared_ptr<managedDirectoryNames> names_ = std::make_shared<managedDirectoryNames>();
};

// Reads an open file from offset 0 by position, whatever its descriptor's
// offset.
class fdReader final : public ports::Reader {
 public:
  explicit fdReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override {
    std::size_t n = QB_TRY(platform::ReadAt(fd_, buffer, offset_));
    if (n == 0 && !buffer.empty()) return Fail(ports::ErrEndOfStream);
    offset_ += static_cast<std::int64_t>(n);
    return n;
  }

 private:
  int fd_;
  std::int64_t offset_ = 0;
};

// Opens name inside the open directory dirfd for reading when it is a
// regular file or a directory reached through no link; anything else
// (a device, FIFO or socket) is refused before it is opened, so opening
// has no side effect. directory tells which kind it is. Errors unmapped.
struct managedEntry {
  managedFile file;
  bool directory = false;
};
Result<managedEntry> openManagedEntry(int dirfd, std::string_view name);

// The generic walk of an inventory: walks the object open at fd, which is
// target (a directory when directory is set), counting remaining down by
// one for it and every entry below, and appends every regular file to
// result. open opens one entry of a directory (its name and path).
using inventoryOpen =
    std::function<Result<managedEntry>(int dirfd, std::string_view name, const ports::ManagedPath& path)>;
Error walkInventory(const Context& ctx, int fd, const ports::ManagedPath& target, bool directory,
                    std::int64_t& remaining, const inventoryOpen& open, std::vector<ports::ManagedPath>& result);

// The port's maximum argument: present and at most 8 GiB, else
// MOD_INVALID_INPUT.
Result<std::uint64_t> managedMaximum(const ports::Decimal& maximum);

}  // namespace qb::modmanager::executor
