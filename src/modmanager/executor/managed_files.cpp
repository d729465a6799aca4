#include "modmanager/executor/managed_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <set>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/flush_batches.h"
#include "modmanager/executor/streams.h"
#include "modmanager/managedpaths/paths.h"
#include "platform/directory_chain.h"
#include "platform/file_handle.h"
#include "platform/managed_security.h"
#include "platform/tree_access.h"

namespace qb::modmanager::executor {

namespace {

using ports::ManagedPath;
using ports::RootName;

constexpr std::string_view kStagingPrefix = ".qb-mod-";

Error invalid() { return domain::CodeInvalidInput.AsError(); }
Error conflict() { return domain::CodeFileConflict.AsError(); }
Error stale() { return domain::CodePlanStale.AsError(); }

// Whether the open file still has the status of the snapshot. The change
// time moves with every write, rename, link and list change, so it catches
// what the size and modification time alone would miss.
Error unchanged(int fd, const managedSnapshot& snapshot) {
  platform::HandleStatus now = QB_TRY(platform::StatHandle(fd));
  return now == snapshot.status ? Error() : conflict();
}

std::vector<std::string> segments(std::string_view relative) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= relative.size()) {
    std::size_t end = relative.find('/', at);
    if (end == std::string_view::npos) end = relative.size();
    out.emplace_back(relative.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

class fdWriter final : public ports::Writer {
 public:
  explicit fdWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::span<const std::byte> data) override {
    QB_CHECK(platform::WriteAll(fd_, data));
    return data.size();
  }

 private:
  int fd_;
};

// The open file holds exactly the expected content, no more than maximum
// bytes, and did not change while it was hashed.
Error checkDigest(const Context& ctx, int fd, const domain::Digest& expected, std::uint64_t maximum,
                  const managedSnapshot& snapshot) {
  if (static_cast<std::uint64_t>(snapshot.status.size) > maximum) return conflict();
  fdReader reader(fd);
  auto digest = digestStream(ctx, reader, static_cast<std::int64_t>(maximum));
  if (!digest) return digest.error();
  QB_CHECK(unchanged(fd, snapshot));
  if (digest->String() != expected.String()) return conflict();
  return ctx.Err();
}

Result<std::string> stagingName() {
  auto bytes = crypto::RandomBytes(16);
  if (!bytes) return Fail(bytes.error());
  return std::string(kStagingPrefix) + encoding::HexEncode(encoding::ByteView(bytes->data(), bytes->size()));
}

// Whether name is one stagingName makes.
bool isStagingName(std::string_view name) {
  if (!name.starts_with(kStagingPrefix) || name.size() != kStagingPrefix.size() + 32) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kStagingPrefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Removes the staging name when it still names the staging file.
Error removeStaging(int dirfd, const std::string& name, const platform::HandleStatus& staged) {
  platform::HandleStatus now = QB_TRY(platform::StatEntry(dirfd, name));
  if (now.device != staged.device || now.inode != staged.inode) return conflict();
  return platform::UnlinkAt(dirfd, name);
}

Error mapped(const Error& err) { return modFileError(err); }

// The reader Read hands out: it owns the file and shares its chain (with
// the run that holds it), and before every read confirms that neither
// changed.
class managedReader final : public ports::ReadCloser {
 public:
  managedReader(const Context& ctx, std::shared_ptr<const managedParent> chain, managedFile file,
                managedSnapshot fact, std::uint64_t maximum)
      : ctx_(ctx),
        chain_(std::move(chain)),
        file_(std::move(file)),
        fact_(std::move(fact)),
        source_(file_.fd()),
        guarded_(ctx, source_, static_cast<std::int64_t>(maximum)) {}

  Result<std::size_t> Read(std::span<std::byte> buffer) override {
    if (closed_) return Fail(mapped(errnoError(EBADF)));
    if (Error err = chain_->check(ctx_)) return Fail(mapped(err));
    if (Error err = unchanged(file_.fd(), fact_)) return Fail(mapped(err));
    auto r = guarded_.Read(buffer);
    if (!r && !Is(r.error(), ports::ErrEndOfStream)) return Fail(mapped(r.error()));
    return r;
  }

  Error Close() override {
    if (closed_) return {};
    closed_ = true;
    Error err = file_.close();
    chain_.reset();
    return mapped(err);
  }

 private:
  Context ctx_;
  std::shared_ptr<const managedParent> chain_;
  managedFile file_;
  managedSnapshot fact_;
  fdReader source_;
  checkedReader guarded_;
  bool closed_ = false;
};

const std::vector<std::string>& rootOrder() {
  static const std::vector<std::string> order = {"TEMPORARY", "MOD_JOURNAL", "INSTALL", "CONFIG"};
  return order;
}

}  // namespace

managedFile& managedFile::operator=(managedFile&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Error managedFile::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  return platform::CloseHandle(fd);
}

Result<std::uint64_t> managedMaximum(const ports::Decimal& maximum) {
  if (!maximum.Present()) return Fail(invalid());
  auto value = maximum.Uint64();
  if (!value || *value > kMaxManagedFileBytes) return Fail(invalid());
  return *value;
}

Result<std::shared_ptr<ManagedFiles>> ManagedFiles::Open(const Context& ctx, const ManagedFileOptions& options) {
  // A port that may write applies the strict rules only.
  ManagedFileOptions strict = options;
  strict.AllowPreTakeoverInspection = false;
  return OpenRoots(ctx, strict, rootOrder());
}

Result<std::shared_ptr<ManagedFiles>> ManagedFiles::OpenRoots(const Context& ctx, const ManagedFileOptions& options,
                                                              const std::vector<std::string>& names) {
  // The port holds no handle between operations.
  std::map<std::string, managedParent> chains;
  return openHeld(ctx, options, names, false, chains);
}

Result<std::shared_ptr<ManagedFiles>> ManagedFiles::openHeld(const Context& ctx, const ManagedFileOptions& options,
                                                             const std::vector<std::string>& names, bool takeover,
                                                             std::map<std::string, managedParent>& chains) {
  QB_CHECK(ctx.Err());
  for (const auto& [name, path] : options.Roots) {
    (void)path;
    if (!RootName(name).Known()) return Fail(invalid());
  }
  if (options.Roots.size() != names.size()) return Fail(invalid());
  std::shared_ptr<ManagedFiles> files(new ManagedFiles());
  files->acl_.service = platform::ProcessAccount();
  if (!gameAccount(options.GameUID, files->acl_.service)) return Fail(domain::CodeCapabilityUnavailable.AsError());
  files->acl_.game = options.GameUID;
  files->acl_.localRead = options.LocalTakeover;
  files->acl_.preTakeover = options.AllowPreTakeoverInspection && !takeover;
  if (files->acl_.localRead) {
    files->acl_.usersGroup = platform::LocalUsersGroup();
    if (!files->acl_.usersGroup) return Fail(domain::CodeCapabilityUnavailable.AsError());
  }
  for (const ManagedPath& path : options.Mutable) {
    if ((path.Root != ports::RootInstall && path.Root != ports::RootConfig) || managedpaths::ValidatePath(path)) {
      return Fail(invalid());
    }
  }
  files->mutable_ = options.Mutable;
  for (const std::string& name : names) {
    // A root the options lack is an empty path, which the walk refuses; a
    // root without the identity its caller read on the handle it holds is
    // refused before it is walked: a walk by name alone takes whatever
    // directory the owner of a folder above has put there.
    auto given = options.Roots.find(name);
    auto identity = options.RootIdentities.find(name);
    if (identity == options.RootIdentities.end()) return Fail(invalid());
    auto chain = openRecordedRoot(ctx, managedRoot{given == options.Roots.end() ? std::string() : given->second,
                                                   identity->second.first, identity->second.second});
    if (!chain) return Fail(mapped(chain.error()));
    const bool switching = takeover && (name == "INSTALL" || name == "CONFIG");
    if (!switching && files->acl_.preTakeover && files->acl_.localRead && (name == "INSTALL" || name == "CONFIG")) {
      // Whoever may write in the directory that holds the root could swap
      // the root while it is read.
      if (auto r = files->acl_.takeoverRights(chain->dirs.DescriptorAt(chain->rootIndex - 1), true); !r) {
        return Fail(mapped(r.error()));
      }
      if (auto inspected = files->acl_.inspectReadOnly(chain->directory(), RootName(name), true); !inspected) {
        return Fail(mapped(inspected.error()));
      }
    } else if (!switching) {
      if (auto inspected = files->acl_.inspect(chain->directory(), RootName(name), true); !inspected) {
        return Fail(mapped(inspected.error()));
      }
    }
    for (const auto& [other, recorded] : files->roots_) {
      (void)other;
      if (managedRootsOverlap(recorded.path, chain->root.path) ||
          (recorded.device == chain->root.device && recorded.inode == chain->root.inode)) {
        return Fail(conflict());
      }
    }
    files->roots_[name] = chain->root;
    chains[name] = std::move(*chain);
  }
  if (options.RequireSameStagingVolume) {
    const managedRoot* installRoot = files->root(ports::RootInstall);
    if (installRoot == nullptr) return Fail(domain::CodeCapabilityUnavailable.AsError());
    const std::uint64_t install = installRoot->device;
    for (const auto& [name, root] : files->roots_) {
      (void)name;
      if (root.device != install) return Fail(domain::CodeCapabilityUnavailable.AsError());
    }
  }
  return files;
}

std::shared_ptr<ManagedFiles> ManagedFiles::forToolDirectory(const managedACL& acl, const managedRoot& directory) {
  std::shared_ptr<ManagedFiles> files(new ManagedFiles());
  files->acl_ = acl;
  files->roots_[ports::RootModJournal.String()] = directory;
  return files;
}

const managedRoot* ManagedFiles::root(const RootName& name) const {
  auto it = roots_.find(name.String());
  return it == roots_.end() ? nullptr : &it->second;
}

bool ManagedFiles::overlapsMutable(const ManagedPath& path) const {
  for (const ManagedPath& m : mutable_) {
    if (m.Root == path.Root && managedRootsOverlap(m.Relative.String(), path.Relative.String())) return true;
  }
  return false;
}

bool ManagedFiles::withinMutable(const ManagedPath& path) const {
  for (const ManagedPath& m : mutable_) {
    // Overlapping paths are equal or nest: the shorter one holds the other.
    if (m.Root == path.Root && managedRootsOverlap(m.Relative.String(), path.Relative.String()) &&
        m.Relative.String().size() <= path.Relative.String().size()) {
      return true;
    }
  }
  return false;
}

Result<managedParent> ManagedFiles::parentInspectMissing(const Context& ctx, const ManagedPath& target, bool create,
                                                         const inspectFunc& inspect,
                                                         const allowMissingFunc& allowMissing) const {
  QB_CHECK(ctx.Err());
  if (managedpaths::ValidatePath(target)) return Fail(invalid());
  if (overlapsMutable(target)) return Fail(conflict());
  const managedRoot* recorded = root(target.Root);
  if (recorded == nullptr) return Fail(invalid());
  // Moved, replaced or re-created since the port was opened: stale.
  managedParent chain = QB_TRY(openRecordedRoot(ctx, *recorded));
  QB_CHECK(create ? acl_.check(chain.directory(), target.Root, true)
                  : acl_.checkReadOnly(chain.directory(), target.Root, true));
  QB_CHECK(walkFrom(ctx, chain, target, segments(target.Relative.String()), 0, create, inspect, allowMissing));
  return chain;
}

Error ManagedFiles::walkFrom(const Context& ctx, managedParent& chain, const ManagedPath& target,
                             const std::vector<std::string>& parts, std::size_t from, bool create,
                             const inspectFunc& inspect, const allowMissingFunc& allowMissing) const {
  std::string relative;
  for (std::size_t i = 0; i < from; ++i) relative += relative.empty() ? parts[i] : "/" + parts[i];
  for (std::size_t i = from; i + 1 < parts.size(); ++i) {
    const std::string& segment = parts[i];
    relative += relative.empty() ? segment : "/" + segment;
    const bool present = QB_TRY(names_->entry(ctx, chain.directory(), segment));
    Error err = chain.dirs.Descend(segment);
    bool created = false;
    if (err && create && !present && modFileNotFound(err)) {
      err = platform::MakeDirectoryAt(chain.directory(), segment, 0700);
      if (!err) {
        err = chain.dirs.Descend(segment);
        if (!err) {
          created = true;
          err = acl_.secure(chain.directory(), target.Root, true);
          if (err) return err;
        }
      }
    }
    if (!err) {
      // Opened though the listing does not hold this exact spelling: the
      // directory changed between the two.
      if (!present && !created) return conflict();
      managedObjectInfo info = managedObject(chain.directory(), true);
      if (info.err) return info.err;
      if (info.status.device != chain.root.device) return conflict();
      if (inspect) QB_CHECK(inspect(chain.directory(), target.Root, relative));
      continue;
    }
    if (!create && !present && modFileNotFound(err) && allowMissing && allowMissing(target.Root, relative)) {
      chain.leaf = parts.back();
      chain.missingAncestor = true;
      chain.present = false;
      return chain.check(ctx);
    }
    return err;
  }
  chain.leaf = parts.back();
  chain.present = QB_TRY(names_->entry(ctx, chain.directory(), chain.leaf));
  return {};
}

Error ManagedFiles::proveHeld(const Context& ctx, const managedParent& chain, const RootName& root,
                              const std::vector<std::string>& parts, std::size_t folders, bool strict) const {
  QB_CHECK(chain.check(ctx));
  if (chain.missingAncestor || chain.dirs.Size() != chain.rootIndex + 1 + folders) return stale();
  auto judge = [&](int fd) { return strict ? acl_.check(fd, root, true) : acl_.checkReadOnly(fd, root, true); };
  QB_CHECK(judge(chain.dirs.DescriptorAt(chain.rootIndex)));
  for (std::size_t i = 0; i < folders; ++i) {
    // Reached by its name (check) though the listing does not hold this
    // exact spelling: the directory changed between the two.
    if (!QB_TRY(names_->entry(ctx, chain.dirs.DescriptorAt(chain.rootIndex + i), parts[i]))) return conflict();
    QB_CHECK(judge(chain.dirs.DescriptorAt(chain.rootIndex + i + 1)));
  }
  return {};
}

Result<bool> ManagedFiles::reinspect(const Context& ctx, const managedParent& chain, const ManagedPath& target,
                                     bool strict) const {
  const std::vector<std::string> parts = segments(target.Relative.String());
  QB_CHECK(proveHeld(ctx, chain, target.Root, parts, parts.size() - 1, strict));
  return names_->entry(ctx, chain.directory(), chain.leaf);
}

Result<std::shared_ptr<managedParent>> ManagedFiles::heldParent(const Context& ctx, const ManagedPath& target,
                                                                bool create, heldFolder& held) const {
  // What the walk refuses before it opens anything is refused alike.
  QB_CHECK(ctx.Err());
  if (managedpaths::ValidatePath(target)) return Fail(invalid());
  if (overlapsMutable(target)) return Fail(conflict());
  const managedRoot* recorded = root(target.Root);
  if (recorded == nullptr) return Fail(invalid());
  const std::vector<std::string> parts = segments(target.Relative.String());
  const managedACL& acl = acl_;
  const inspectFunc inspect = [&acl, create](int fd, const RootName& root, std::string_view) -> Error {
    return create ? acl.check(fd, root, true) : acl.checkReadOnly(fd, root, true);
  };
  // The folders of the held chain that target's path passes through are
  // proved as the walk would judge them, and the walk goes on from the
  // deepest; a chain a reader still checks is left to it as it is.
  std::size_t kept = 0;
  bool resumed = false;
  if (held.chain && held.chain.use_count() == 1 && held.root == target.Root && held.chain->root == *recorded) {
    managedParent& chain = *held.chain;
    while (kept < held.folders.size() && kept + 1 < parts.size() && held.folders[kept] == parts[kept]) ++kept;
    chain.dirs.Ascend(chain.rootIndex + 1 + kept);
    held.folders.resize(kept);
    resumed = !proveHeld(ctx, chain, target.Root, parts, kept, create);
  }
  if (!resumed) {
    // Whatever the held folders no longer pass is judged by a walk from the
    // root, as the port's own call would judge it.
    held.chain.reset();
    held.folders.clear();
    kept = 0;
    managedParent opened = QB_TRY(openRecordedRoot(ctx, *recorded));
    QB_CHECK(inspect(opened.directory(), target.Root, ""));
    held.chain = std::make_shared<managedParent>(std::move(opened));
    held.root = target.Root;
  }
  managedParent& chain = *held.chain;
  Error walked = walkFrom(ctx, chain, target, parts, kept, create, inspect, nullptr);
  // What the walk opened stays held, also up to a folder it found missing.
  const std::size_t reached = chain.dirs.Size() - chain.rootIndex - 1;
  held.folders.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(reached));
  if (walked) return Fail(walked);
  return held.chain;
}

Result<managedParent> ManagedFiles::parent(const Context& ctx, const ManagedPath& target, bool create) const {
  const managedACL& acl = acl_;
  return parentInspectMissing(
      ctx, target, create,
      [&acl, create](int fd, const RootName& root, std::string_view) -> Error {
        return create ? acl.check(fd, root, true) : acl.checkReadOnly(fd, root, true);
      },
      nullptr);
}

Result<managedFile> ManagedFiles::openFile(const managedParent& chain, const RootName& root, bool exclusive,
                                           managedSnapshot& snapshot) const {
  managedEntry entry = QB_TRY(openManagedEntry(chain.directory(), chain.leaf));
  managedFile file = std::move(entry.file);
  const int fd = file.fd();
  if (!chain.present) return Fail(conflict());
  managedObjectInfo info = managedObject(fd, false);
  if (info.err) return Fail(info.err);
  if (info.status.device != chain.root.device || info.status.size < 0) return Fail(conflict());
  managedInspection inspected =
      QB_TRY(exclusive ? acl_.inspect(fd, root, false) : acl_.inspectReadOnly(fd, root, false));
  managedSnapshot s;
  s.status = info.status;
  s.owner = inspected.owner;
  s.aclDigest = inspected.aclDigest;
  if (acl_.localRead && (root == ports::RootInstall || root == ports::RootConfig)) s.users = inspected.users;
  snapshot = std::move(s);
  return file;
}

Result<ManagedFiles::openedForRead> ManagedFiles::openForRead(const Context& ctx, const ManagedPath& path,
                                                              const ports::Decimal& maximum, heldFolder& held) const {
  // A maximum the port refuses is refused before anything is walked.
  QB_CHECK(managedMaximum(maximum));
  return openBelow(ctx, QB_TRY(heldParent(ctx, path, false, held)), path, maximum);
}

Result<ManagedFiles::openedForRead> ManagedFiles::openBelow(const Context& ctx, std::shared_ptr<managedParent> chain,
                                                            const ManagedPath& path,
                                                            const ports::Decimal& maximum) const {
  QB_CHECK(ctx.Err());
  openedForRead out;
  out.maximum = QB_TRY(managedMaximum(maximum));
  out.chain = std::move(chain);
  out.file = QB_TRY(openFile(*out.chain, path.Root, false, out.snapshot));
  if (static_cast<std::uint64_t>(out.snapshot.status.size) > out.maximum) return Fail(Join(conflict(), out.file.close()));
  return out;
}

Result<std::unique_ptr<ports::ReadCloser>> ManagedFiles::readPublished(const Context& ctx, const ManagedPath& path,
                                                                       const ports::Decimal& maximum,
                                                                       const heldFolder& publishing) const {
  const std::vector<std::string> parts = segments(path.Relative.String());
  const std::shared_ptr<managedParent>& chain = publishing.chain;
  // The chain publishWalked proved for this very path, not one a reader
  // still shares or one since moved on to another folder.
  if (!chain || chain.use_count() != 1 || !(publishing.root == path.Root) ||
      publishing.folders.size() + 1 != parts.size() ||
      !std::equal(publishing.folders.begin(), publishing.folders.end(), parts.begin()) || chain->leaf != parts.back()) {
    return Fail(mapped(invalid()));
  }
  // The rename changed the folder's names: the leaf is looked up again, as
  // the walk's last lookup finds it.
  auto present = names_->entry(ctx, chain->directory(), chain->leaf);
  if (!present) return Fail(mapped(present.error()));
  chain->present = *present;
  auto opened = openBelow(ctx, chain, path, maximum);
  if (!opened) return Fail(mapped(opened.error()));
  return std::unique_ptr<ports::ReadCloser>(new managedReader(ctx, std::move(opened->chain), std::move(opened->file),
                                                              std::move(opened->snapshot), opened->maximum));
}

Result<std::unique_ptr<ports::ReadCloser>> ManagedFiles::Read(const Context& ctx, const ManagedPath& path,
                                                              const ports::Decimal& maximum) {
  heldFolder alone;
  return read(ctx, path, maximum, alone);
}

Result<std::unique_ptr<ports::ReadCloser>> ManagedFiles::read(const Context& ctx, const ManagedPath& path,
                                                              const ports::Decimal& maximum, heldFolder& held) const {
  auto opened = openForRead(ctx, path, maximum, held);
  if (!opened) return Fail(mapped(opened.error()));
  return std::unique_ptr<ports::ReadCloser>(new managedReader(ctx, std::move(opened->chain), std::move(opened->file),
                                                              std::move(opened->snapshot), opened->maximum));
}

Result<ManagedFileFacts> ManagedFiles::Facts(const Context& ctx, const ManagedPath& path,
                                             const ports::Decimal& maximum) {
  return factsWithCache(ctx, path, maximum, nullptr, nullptr);
}

Result<ManagedFileFacts> ManagedFiles::factsWithCache(const Context& ctx, const ManagedPath& path,
                                                      const ports::Decimal& maximum, const managedDigestLookup& lookup,
                                                      const managedDigestRemember& remember) {
  heldFolder alone;
  auto opened = openForRead(ctx, path, maximum, alone);
  if (!opened) return Fail(mapped(opened.error()));
  const managedSnapshot& snapshot = opened->snapshot;
  const managedFileKey key{snapshot.status.device, snapshot.status.inode, snapshot.status.size,
                           snapshot.status.modifiedNs, snapshot.aclDigest, snapshot.status.changedNs};
  auto facts = [&]() -> Result<ManagedFileFacts> {
    QB_CHECK(opened->chain->check(ctx));
    if (lookup) {
      if (std::optional<std::string> known = lookup(key); known && !domain::Digest(*known).Validate()) {
        QB_CHECK(ctx.Err());
        return ManagedFileFacts{snapshot.owner, snapshot.aclDigest, snapshot.status.size, domain::Digest(*known)};
      }
    }
    fdReader reader(opened->file.fd());
    domain::Digest digest = QB_TRY(digestStream(ctx, reader, snapshot.status.size));
    QB_CHECK(unchanged(opened->file.fd(), snapshot));
    QB_CHECK(opened->chain->check(ctx));
    if (remember) remember(key, digest.String());
    QB_CHECK(ctx.Err());
    return ManagedFileFacts{snapshot.owner, snapshot.aclDigest, snapshot.status.size, digest};
  }();
  Error closed = opened->file.close();
  if (!facts) return Fail(mapped(Join(facts.error(), closed)));
  if (closed) return Fail(mapped(closed));
  return facts;
}

Error ManagedFiles::targetSnapshot(const Context& ctx, const managedParent& chain, const RootName& root,
                                   const std::optional<domain::Digest>& expected, std::uint64_t maximum,
                                   managedSnapshot& snapshot) const {
  snapshot = managedSnapshot{};
  managedSnapshot opened;
  auto file = openFile(chain, root, true, opened);
  if (!file) {
    if (modFileNotFound(file.error()) && !chain.present && !expected) return {};
    return file.error();
  }
  Error result = expected ? checkDigest(ctx, file->fd(), *expected, maximum, opened) : conflict();
  snapshot = std::move(opened);
  return Join(result, file->close());
}

Error ManagedFiles::Replace(const Context& ctx, const ManagedPath& path, ports::Reader& content,
                            const ports::Decimal& maximum, const std::optional<domain::Digest>& expected) {
  heldFolder alone;
  return replace(ctx, path, content, maximum, expected, alone);
}

Result<ManagedFiles::stagedFile> ManagedFiles::stage(const Context& ctx, const ManagedPath& path,
                                                     ports::Reader& content, const ports::Decimal& maximum,
                                                     const std::optional<domain::Digest>& expected,
                                                     heldFolder& held) const {
  stagedFile staged;
  staged.path = path;
  staged.expected = expected;
  staged.maximum = QB_TRY(managedMaximum(maximum));
  if (expected && expected->Validate()) return Fail(invalid());
  std::shared_ptr<managedParent> chain = QB_TRY(heldParent(ctx, path, !expected, held));
  QB_CHECK(targetSnapshot(ctx, *chain, path.Root, expected, staged.maximum, staged.before));
  // A handle of its own on the folder: the run's held chain moves on to the
  // folders of later files while this one waits for its flush.
  const int folder = ::fcntl(chain->directory(), F_DUPFD_CLOEXEC, 0);
  if (folder < 0) return Fail(errnoError(errno));
  staged.folder = managedFile(folder);
  staged.folderStatus = QB_TRY(platform::StatHandle(folder));
  staged.name = QB_TRY(stagingName());
  staged.staging = managedFile(QB_TRY(platform::CreateExclusive(folder, staged.name, 0600)));
  auto status = platform::StatHandle(staged.staging.fd());
  if (!status) return Fail(Join(status.error(), platform::UnlinkAt(folder, staged.name), staged.staging.close()));
  staged.status = *status;
  auto write = [&]() -> Error {
    // The staging file is the service's alone until it gets the target's
    // list.
    checkedReader guarded(ctx, content, static_cast<std::int64_t>(staged.maximum));
    fdWriter sink(staged.staging.fd());
    copyResult copied = copyWithStreamBuffer(sink, guarded);
    if (copied.err) return copied.err;
    QB_CHECK(acl_.publish(staged.staging.fd(), path.Root, acl_.localRead ? gameRights(path.Root, false) : 0));
    return acl_.check(staged.staging.fd(), path.Root, false);
  };
  if (Error err = write()) return Fail(Join(err, discard(staged)));
  return staged;
}

Error ManagedFiles::publish(const Context& ctx, stagedFile& staged, managedParent& chain) const {
  managedSnapshot after;
  QB_CHECK(targetSnapshot(ctx, chain, staged.path.Root, staged.expected, staged.maximum, after));
  if (!(after == staged.before)) return conflict();
  QB_CHECK(ctx.Err());
  QB_CHECK(platform::RenameAt(chain.directory(), staged.name, chain.directory(), chain.leaf, staged.expected.has_value()));
  staged.name.clear();
  return staged.staging.close();
}

Error ManagedFiles::discard(stagedFile& staged) {
  Error removed;
  if (!staged.name.empty() && staged.folder.fd() >= 0) {
    removed = removeStaging(staged.folder.fd(), staged.name, staged.status);
    staged.name.clear();
  }
  return Join(removed, staged.staging.close(), staged.folder.close());
}

Error ManagedFiles::replace(const Context& ctx, const ManagedPath& path, ports::Reader& content,
                            const ports::Decimal& maximum, const std::optional<domain::Digest>& expected,
                            heldFolder& held) const {
  auto staged = stage(ctx, path, content, maximum, expected, held);
  if (!staged) return mapped(staged.error());
  auto finish = [&]() -> Error {
    QB_CHECK(platform::SyncHandle(staged->staging.fd()));
    // The staging folder is the one the run holds: stage left it there.
    managedParent& chain = *held.chain;
    chain.present = QB_TRY(reinspect(ctx, chain, path));
    return publish(ctx, *staged, chain);
  };
  Error result = finish();
  return mapped(Join(result, discard(*staged)));
}

Error ManagedFiles::Remove(const Context& ctx, const ManagedPath& path, const domain::Digest& expected) {
  heldFolder alone;
  return remove(ctx, path, expected, alone);
}

Error ManagedFiles::remove(const Context& ctx, const ManagedPath& path, const domain::Digest& expected,
                           heldFolder& held) const {
  if (expected.Validate()) return mapped(invalid());
  auto heldChain = heldParent(ctx, path, false, held);
  if (!heldChain) return mapped(heldChain.error());
  managedParent* chain = heldChain->get();
  managedSnapshot snapshot;
  auto file = openFile(*chain, path.Root, true, snapshot);
  if (!file) return mapped(file.error());
  auto remove = [&]() -> Error {
    QB_CHECK(checkDigest(ctx, file->fd(), expected, kMaxManagedFileBytes, snapshot));
    QB_CHECK(chain->check(ctx));
    QB_CHECK(ctx.Err());
    // Linux deletes by name, not by handle: the name is first moved aside
    // inside the held directory, the object now under the new name is
    // proven to be the file just verified, and only then unlinked. Another
    // file swapped in meanwhile goes back under its name untouched.
    std::string aside = QB_TRY(stagingName());
    QB_CHECK(platform::RenameAt(chain->directory(), chain->leaf, chain->directory(), aside, false));
    platform::HandleStatus now = QB_TRY(platform::StatEntry(chain->directory(), aside));
    if (now.device != snapshot.status.device || now.inode != snapshot.status.inode) {
      return Join(conflict(), platform::RenameAt(chain->directory(), aside, chain->directory(), chain->leaf, false));
    }
    return platform::UnlinkAt(chain->directory(), aside);
  };
  Error result = remove();
  return mapped(Join(result, file->close()));
}

// The run of a port: the same calls, with the folder last walked to held
// between them.
class managedRun final : public ports::InstanceFiles {
 public:
  explicit managedRun(const ManagedFiles& files) : files_(files) {}
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ManagedPath& path,
                                                  const ports::Decimal& maximum) override {
    return files_.read(ctx, path, maximum, held_);
  }
  Error Replace(const Context& ctx, const ManagedPath& path, ports::Reader& content, const ports::Decimal& maximum,
                const std::optional<domain::Digest>& expected) override {
    return files_.replace(ctx, path, content, maximum, expected, held_);
  }
  Error Remove(const Context& ctx, const ManagedPath& path, const domain::Digest& expected) override {
    return files_.remove(ctx, path, expected, held_);
  }

 private:
  const ManagedFiles& files_;
  ManagedFiles::heldFolder held_;
};

std::unique_ptr<ports::InstanceFiles> ManagedFiles::Run() { return std::make_unique<managedRun>(*this); }

// Flushes under way at once for a batch of replacements. Where the file
// system keeps no journal each flush of a new file waits for its data, its
// inode, its folder and the disk's cache flush; the disk took 16 at once
// clearly faster than 4 (4,000 files of 100 KiB: 4.1 s against 5.8 and
// 10.1 s), while each file is still flushed by itself before its rename.
constexpr std::size_t kReplaceFlushThreads = 16;


Error ManagedFiles::publishWalked(const Context& ctx, stagedFile& staged, heldFolder& publishing) const {
  // The folder walked to again, as a walk without creating proves it, must
  // be the one the file was staged in.
  std::shared_ptr<managedParent> chain = QB_TRY(heldParent(ctx, staged.path, false, publishing));
  platform::HandleStatus now = QB_TRY(platform::StatHandle(chain->directory()));
  if (now.device != staged.folderStatus.device || now.inode != staged.folderStatus.inode) return stale();
  return publish(ctx, staged, *chain);
}

// Staged replacements: staged files wait in batches for their flushes on
// the batch's threads while the next ones are staged; each is renamed only
// when its caller publishes it, after its own batch's flushes returned.
class managedStaged final : public ports::StagedReplacements {
 public:
  explicit managedStaged(const ManagedFiles& files)
      : files_(files),
        flusher_([](ManagedFiles::stagedFile& f) { return platform::SyncHandle(f.staging.fd()); },
                 kReplaceFlushThreads) {}
  ~managedStaged() override {
    if (!ended_) (void)fail(Error());
  }

  Error Stage(const Context& ctx, const ManagedPath& path, ports::Reader& content, const ports::Decimal& maximum,
              const std::optional<domain::Digest>& expected) override {
    if (ended_) return ended();
    if (!named_.insert(path).second) return fail(mapped(invalid()));
    auto staged = files_.stage(ctx, path, content, maximum, expected, staging_);
    if (!staged) return fail(mapped(staged.error()));
    batch_.push_back(std::move(*staged));
    if (batch_.size() < kFlushBatch) return {};
    return startFlush();
  }

  Error Sweep(const Context& ctx, const ManagedPath& path) override {
    if (ended_) return ended();
    auto chain = files_.heldParent(ctx, path, false, sweeping_);
    if (!chain) {
      if (modFileNotFound(chain.error())) return {};
      return fail(mapped(chain.error()));
    }
    const int dir = (*chain)->directory();
    std::vector<std::string> left;
    Error listed = platform::ListNames(dir, [&](std::string_view name) -> Error {
      if (isStagingName(name)) left.emplace_back(name);
      return {};
    });
    if (listed) return fail(mapped(listed));
    for (const std::string& name : left) {
      QB_CHECK(ctx.Err());
      auto status = platform::StatEntry(dir, name);
      if (!status) return fail(mapped(status.error()));
      if (status->kind != platform::HandleKind::Regular || status->links != 1) continue;
      if (Error err = removeStaging(dir, name, *status)) return fail(mapped(err));
    }
    return {};
  }

  Error Publish(const Context& ctx, const ManagedPath& path) override {
    if (ended_) return ended();
    if (ready_.empty()) {
      // The oldest staged files are the ones being flushed, else the ones
      // still waiting for it.
      if (!flushing_ && !batch_.empty()) QB_CHECK(startFlush());
      if (flushing_) {
        flushing_ = false;
        auto flushed = flusher_.wait();
        QB_CHECK(take(flushed));
      }
    }
    if (ready_.empty() || !(ready_.front().path == path)) return fail(mapped(invalid()));
    ManagedFiles::stagedFile& staged = ready_.front();
    published_.reset();
    if (Error err = files_.publishWalked(ctx, staged, publishing_)) return fail(mapped(err));
    (void)ManagedFiles::discard(staged);
    ready_.pop_front();
    published_ = path;
    return {};
  }

  Result<std::unique_ptr<ports::ReadCloser>> ReadPublished(const Context& ctx, const ManagedPath& path,
                                                           const ports::Decimal& maximum) override {
    if (ended_) return Fail(ended());
    if (!published_ || !(*published_ == path)) return Fail(mapped(invalid()));
    published_.reset();
    return files_.readPublished(ctx, path, maximum, publishing_);
  }

 private:
  using batch = batchFlusher<ManagedFiles::stagedFile>::flushed;

  Error startFlush() {
    auto flushed = flusher_.start(std::move(batch_));
    batch_.clear();
    const bool waited = flushing_;
    flushing_ = true;
    return waited ? take(flushed) : Error();
  }

  Error take(batch& flushed) {
    for (ManagedFiles::stagedFile& f : flushed.items) ready_.push_back(std::move(f));
    return flushed.err ? fail(mapped(flushed.err)) : Error();
  }

  // Ends the staging with err: every staging file not renamed is removed.
  Error fail(const Error& err) {
    ended_ = true;
    error_ = err;
    std::vector<Error> errs{err};
    auto discardAll = [&](auto& files) {
      for (ManagedFiles::stagedFile& f : files) {
        if (Error e = ManagedFiles::discard(f)) errs.push_back(mapped(e));
      }
    };
    discardAll(ready_);
    ready_.clear();
    auto flushing = flusher_.wait();
    discardAll(flushing.items);
    discardAll(batch_);
    batch_.clear();
    return Join(errs);
  }

  Error ended() const { return error_ ? error_ : mapped(invalid()); }

  const ManagedFiles& files_;
  batchFlusher<ManagedFiles::stagedFile> flusher_;
  std::vector<ManagedFiles::stagedFile> batch_;  // staged, not yet flushing
  bool flushing_ = false;                        // a batch is with the flusher
  std::deque<ManagedFiles::stagedFile> ready_;   // flushed, not yet renamed
  std::set<ManagedPath> named_;
  ManagedFiles::heldFolder staging_, publishing_, sweeping_;
  std::optional<ManagedPath> published_;  // renamed by the last Publish, not yet read back
  bool ended_ = false;
  Error error_;
};

// A batch: the port's staged replacements, each file published in the
// order of Add once two batches of flushes were staged after it (or at
// Finish), so that one batch is renamed while the next is flushed.
class managedReplaceBatch final : public ReplaceBatch {
 public:
  explicit managedReplaceBatch(const ManagedFiles& files) : staged_(files) {}

  Error Add(const Context& ctx, const ManagedPath& path, ports::Reader& content, const ports::Decimal& maximum,
            const std::optional<domain::Digest>& expected) override {
    if (ended_) return ended();
    if (Error err = staged_.Stage(ctx, path, content, maximum, expected)) return end(err);
    waiting_.push_back(path);
    while (waiting_.size() > 2 * kFlushBatch) QB_CHECK(publishFront(ctx));
    return {};
  }

  Error Finish(const Context& ctx) override {
    if (ended_) return ended();
    while (!waiting_.empty()) QB_CHECK(publishFront(ctx));
    ended_ = true;
    return {};
  }

 private:
  Error publishFront(const Context& ctx) {
    if (Error err = staged_.Publish(ctx, waiting_.front())) return end(err);
    waiting_.pop_front();
    return {};
  }
  Error end(const Error& err) {
    ended_ = true;
    error_ = err;
    return err;
  }
  Error ended() const { return error_ ? error_ : mapped(invalid()); }

  managedStaged staged_;
  std::deque<ManagedPath> waiting_;  // staged, not yet published, in order
  bool ended_ = false;
  Error error_;
};

std::unique_ptr<ports::StagedReplacements> ManagedFiles::Staged() { return std::make_unique<managedStaged>(*this); }

std::unique_ptr<ReplaceBatch> ManagedFiles::Replacements() { return std::make_unique<managedReplaceBatch>(*this); }

Error ManagedFiles::SyncRecovery(const Context& ctx, const std::vector<RootName>& roots) {
  std::set<std::uint64_t> flushed;
  for (const RootName& name : roots) {
    if (Error err = ctx.Err()) return mapped(err);
    const managedRoot* recorded = root(name);
    if (recorded == nullptr || (name != ports::RootInstall && name != ports::RootConfig && name != ports::RootModJournal)) {
      return mapped(invalid());
    }
    auto chain = openRecordedRoot(ctx, *recorded);
    if (!chain) return mapped(chain.error());
    if (Error err = acl_.check(chain->directory(), name, true)) return mapped(err);
    // The root directory itself, then, once per file system, every dirty
    // file and directory on it: the renames and removals of finished steps
    // anywhere below the root included.
    if (Error err = platform::SyncHandle(chain->directory())) return mapped(err);
    if (flushed.insert(recorded->device).second) {
      if (Error err = platform::SyncFileSystem(chain->directory())) return mapped(err);
    }
    chain->close();
  }
  return mapped(ctx.Err());
}

}  // namespace qb::modmanager::executor
