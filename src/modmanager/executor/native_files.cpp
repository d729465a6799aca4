/*
 * Builds the port over recorded roots, decides which paths it may touch, and turns an object on
 * disk into a fact that callers can compare. New and NewInspection check the options and fill the
 * table of registered targets; later lookups, walks and opens rely on that table and on the
 * mutable scopes. An open walks from the recorded root to the target's directory, opens the last
 * name without following links, and reads identity, security, size and, on request, a digest from
 * the held descriptor. The walking helpers expect the port's mutex to be held already, so public
 * operations such as Facts take it once at the top. Failures on the way close whatever was opened
 * before the error is returned.
 */
#include "modmanager/executor/native_files.h"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/native_internal.h"
#include "modmanager/executor/streams.h"
#include "modmanager/managedpaths/paths.h"
#include "platform/directory_chain.h"
#include "platform/sid.h"

namespace qb::modmanager::executor {

using ports::ManagedPath;
using ports::RootName;

namespace native {

Error conflict() { return domain::CodeFileConflict.AsError(); }
Error invalid() { return domain::CodeInvalidInput.AsError(); }
Error stale() { return domain::CodePlanStale.AsError(); }
Error writeFailed() { return domain::CodeWriteFailed.AsError(); }
Error mapped(const Error& err) { return modFileError(err); }

// Looks at the entry by name, opens it, then looks at the open descriptor and requires the same
// object both times. With directory unset either kind is accepted; otherwise the kind must match.
Result<managedFile> openChild(int dirfd, std::string_view name, std::optional<bool> directory, bool write) {
  platform::HandleStatus seen = QB_TRY(platform::StatEntry(dirfd, name));
  using platform::HandleKind;
  // Anything but a directory or a regular file, such as a symbolic link, FIFO or device, is
  // refused before it is opened, since opening some of them blocks or has side effects.
  if (seen.kind != HandleKind::Directory && seen.kind != HandleKind::Regular) return Fail(fileConflict("reparse_point"));
  const bool isDirectory = seen.kind == HandleKind::Directory;
  if (directory && *directory != isDirectory) return Fail(fileConflict("object_kind_mismatch"));
  // The entry may have been replaced since the look above: O_NOFOLLOW refuses a link, O_NONBLOCK
  // keeps a FIFO from hanging the open, and O_NOCTTY keeps a terminal from being adopted. A
  // directory is opened read-only even when write is asked for, as Linux allows nothing else.
  int flags = O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | (isDirectory ? O_DIRECTORY | O_RDONLY : (write ? O_RDWR : O_RDONLY));
  managedFile file(QB_TRY(platform::OpenBeneath(dirfd, name, flags)));
  platform::HandleStatus now = QB_TRY(platform::StatHandle(file.fd()));
  // Device and inode together identify the object, so a mismatch means that the name led to
  // another object between the two looks.
  if (now.device != seen.device || now.inode != seen.inode) return Fail(conflict());
  return file;
}

// Deletes the object behind fd, although the system calls delete by name only. The entry is first
// renamed to a random name in the same directory, its identity is compared with fd, and only then
// is it removed under that name.
Error removeOpened(int dirfd, std::string_view name, int fd, bool directory) {
  platform::HandleStatus held = QB_TRY(platform::StatHandle(fd));
  auto random = crypto::RandomBytes(16);
  if (!random) return random.error();
  // Sixteen random bytes become 32 hex digits, which makes a collision with an existing entry
  // practically impossible.
  const std::string aside = ".qb-native-" + encoding::HexEncode(encoding::ByteView(random->data(), random->size()));
  QB_CHECK(platform::RenameAt(dirfd, name, dirfd, aside, false));
  platform::HandleStatus now = QB_TRY(platform::StatEntry(dirfd, aside));
  // The rename took a different object than the one held, so it is given its old name back and
  // nothing is deleted. Join also reports a failure of that second rename, after which the entry
  // would still carry the random name.
  if (now.device != held.device || now.inode != held.inode) {
    return Join(conflict(), platform::RenameAt(dirfd, aside, dirfd, name, false));
  }
  Error err = directory ? platform::RemoveDirectoryAt(dirfd, aside) : platform::UnlinkAt(dirfd, aside);
  // A directory that is not empty stays where it was.
  if (err) return Join(err, platform::RenameAt(dirfd, aside, dirfd, name, false));
  return {};
}

}  // namespace native

using namespace native;

// The chain is closed even when closing the file failed; the file's error is the one returned.
Error NativeFiles::opened::close() {
  Error err = file.close();
  chain.close();
  return mapped(err);
}

namespace {

bool samePathSet(const std::vector<ManagedPath>& list, const ManagedPath& p) {
  return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

// ---- construction and registration

Result<std::unique_ptr<NativeFiles>> NativeFiles::New(const Context& ctx, std::shared_ptr<ManagedFiles> files,
                                                      const NativeFileOptions& options) {
  // The per-file limit depends on the options: without mutable scopes MaxBytes may reach 256 MiB,
  // with at least one scope 512 MiB.
  const std::uint64_t maxBytes = options.MutableScopes.empty() ? kNativeMaxBytes : kNativeMaxMutableBytes;
  // Files and directories share the entry budget: with MaxEntries 10, four files and six
  // directories pass and a seventh directory is refused. MaxEntries is tested for being at least 1
  // before the cast, since a negative value would turn into a huge unsigned one.
  if (!files || options.ApplicationID.Validate() || options.Lease == nullptr || options.MaxBytes < 1 ||
      options.MaxBytes > maxBytes || options.MaxSnapshotBytes < 1 ||
      options.MaxSnapshotBytes > kNativeMaxSnapshotBytes || options.MaxEntries < 1 ||
      options.MaxEntries > kNativeMaxEntries ||
      options.Files.size() + options.Directories.size() > static_cast<std::size_t>(options.MaxEntries) ||
      options.Files.size() > kNativeMaxFiles || managedpaths::ValidatePathTree(options.Files, options.Directories)) {
    return Fail(invalid());
  }
  // The port is declared before the lock, so on an early failure the mutex is released before the
  // object that contains it is destroyed.
  std::unique_ptr<NativeFiles> port(new NativeFiles());
  // Nobody else sees the port yet; its mutex is taken for the analysis.
  sync::MutexLock lock(port->mu_);
  port->files_ = std::move(files);
  port->options_ = options;
  // Moving the two lists out leaves options_ constant from here on, while the lists that can still
  // grow live in members guarded by the mutex. The loops below read the caller's options, which
  // still hold both lists.
  port->registeredFiles_ = std::exchange(port->options_.Files, {});
  port->registeredDirectories_ = std::exchange(port->options_.Directories, {});
  // Has to be set before the first admit call, because outputPath searches this list.
  port->outputRoots_ = QB_TRY(managedpaths::NativeOutputRoots(options.OutputRoots));
  // An extra output root must itself be among the registered directories, otherwise construction
  // fails.
  for (const ManagedPath& root : options.OutputRoots) {
    if (!samePathSet(options.Directories, root)) return Fail(conflict());
  }
  QB_CHECK(managedpaths::ValidateNativeMutableScopes(options.MutableScopes, port->outputRoots_, options.Directories));
  // A target has to be an INSTALL path at or under an output root and must not overlap what
  // ManagedFiles treats as mutable. Accepted paths enter the table with their kind, true meaning
  // directory.
  auto admit = [&](const ManagedPath& p, bool directory) REQUIRES(port->mu_) -> Error {
    if (p.Root != ports::RootInstall || !port->outputPath(p) || port->files_->overlapsMutable(p)) return conflict();
    port->paths_[p] = directory;
    return {};
  };
  for (const ManagedPath& f : options.Files) QB_CHECK(admit(f, false));
  for (const ManagedPath& d : options.Directories) QB_CHECK(admit(d, true));
  // A dynamic file has to be registered as a file already, hence the loops above run first, and it
  // must lie strictly inside a mutable scope. A registered directory (it->second true) is refused.
  for (const ManagedPath& d : options.DynamicFiles) {
    auto it = port->paths_.find(d);
    if (it == port->paths_.end() || it->second || port->matchingMutableScope(d) == nullptr) return Fail(conflict());
    port->dynamicFiles_.insert(d);
  }
  const managedRoot* install = port->files_->root(ports::RootInstall);
  const managedRoot* journal = port->files_->root(ports::RootModJournal);
  // Backups must lie on the install's file system.
  if (install == nullptr || journal == nullptr || install->device != journal->device) {
    return Fail(domain::CodeCapabilityUnavailable.AsError());
  }
  // Opens both roots once and judges them, so a root that was replaced or has unsuitable access
  // rules fails construction and not a later operation. The chain is closed before the verdict is
  // looked at, which covers both outcomes.
  for (const RootName& name : {ports::RootInstall, ports::RootModJournal}) {
    const managedRoot* recorded = port->files_->root(name);
    auto chain = openRecordedRoot(ctx, *recorded);
    if (!chain) return Fail(mapped(chain.error()));
    Error err = port->checkRoot(*chain, name);
    chain->close();
    if (err) return Fail(mapped(err));
  }
  return port;
}

namespace {

// The lease of an inspection: nothing may change through it.
class inspectionLease final : public ports::MutationLease {
 public:
  // intent() asks this before it runs the caller's callback, so a change that goes through
  // intent() on an inspection port ends here with nothing recorded.
  Error ConfirmStopped(const Context&) override { return domain::CodeCapabilityUnavailable.AsError(); }
  Error HoldRecoveryGate(const Context&, const domain::ID&) override {
    return domain::CodeCapabilityUnavailable.AsError();
  }
  Error Release() override { return {}; }
};

}  // namespace

Result<std::unique_ptr<NativeFiles>> NativeFiles::NewInspection(const Context& ctx, std::shared_ptr<ManagedFiles> files,
                                                                const NativeFileOptions& options) {
  // The port keeps a plain pointer to its lease, so the object must outlive every inspection port.
  // One static instance can serve them all because it has no state.
  static inspectionLease refusing;
  // Mutable scopes and dynamic files are refused outright, so the lower 256 MiB limit applies
  // without exception. The application, the lease and MaxSnapshotBytes are not examined.
  if (!files || options.MaxBytes < 1 || options.MaxBytes > kNativeMaxBytes || options.MaxEntries < 1 ||
      options.MaxEntries > kNativeMaxEntries ||
      options.Files.size() + options.Directories.size() > static_cast<std::size_t>(options.MaxEntries) ||
      options.Files.size() > kNativeMaxFiles || !options.MutableScopes.empty() || !options.DynamicFiles.empty() ||
      managedpaths::ValidatePathTree(options.Files, options.Directories)) {
    return Fail(invalid());
  }
  std::unique_ptr<NativeFiles> port(new NativeFiles());
  // Nobody else sees the port yet; its mutex is taken for the analysis.
  sync::MutexLock lock(port->mu_);
  port->files_ = std::move(files);
  port->options_ = options;
  // Must follow the copy of the options, which would otherwise put the caller's lease back.
  port->options_.Lease = &refusing;
  port->registeredFiles_ = std::exchange(port->options_.Files, {});
  port->registeredDirectories_ = std::exchange(port->options_.Directories, {});
  port->outputRoots_ = QB_TRY(managedpaths::NativeOutputRoots(options.OutputRoots));
  // The view only reads. A directory registered because outputs lie below
  // it is walked through, never listed, so a game-written path further
  // down beside them (the saves under the game's folder) does not touch
  // what it reads; a file or directory inside a game-written path does.
  // Listing a root refuses every file it does not register, game-written
  // ones included.
  auto admit = [&](const ManagedPath& p, bool directory) REQUIRES(port->mu_) -> Error {
    // For a directory only lying within a game-written path counts, for a file any overlap does. A
    // parent of the saves folder can thus be registered as a directory, but the saves folder
    // itself cannot.
    const bool gameWritten = directory ? port->files_->withinMutable(p) : port->files_->overlapsMutable(p);
    if (p.Root != ports::RootInstall || gameWritten) return conflict();
    port->paths_[p] = directory;
    return {};
  };
  for (const ManagedPath& f : options.Files) QB_CHECK(admit(f, false));
  for (const ManagedPath& d : options.Directories) QB_CHECK(admit(d, true));
  // Only INSTALL is needed and opened here; no journal root is looked up, as nothing will be
  // backed up.
  const managedRoot* install = port->files_->root(ports::RootInstall);
  if (install == nullptr) return Fail(domain::CodeCapabilityUnavailable.AsError());
  auto chain = openRecordedRoot(ctx, *install);
  if (!chain) return Fail(mapped(chain.error()));
  Error err = port->checkRoot(*chain, ports::RootInstall);
  chain->close();
  if (err) return Fail(mapped(err));
  return port;
}

// Compares the root just opened with the recorded one and reports a stale plan when they differ or
// none is recorded. Access rules are judged only after that, on the directory now held.
Error NativeFiles::checkRoot(const managedParent& chain, const RootName& root) const {
  const managedRoot* recorded = files_->root(root);
  if (recorded == nullptr || !(chain.root == *recorded)) return stale();
  return files_->acl().check(chain.directory(), root, true);
}

std::vector<ManagedPath> NativeFiles::OutputRoots() const { return outputRoots_; }

// Returns a copy made under the mutex, so the caller can iterate while RegisterSnapshotTargets
// extends the table.
std::map<ManagedPath, bool> NativeFiles::RegisteredTargets() const {
  sync::MutexLock lock(mu_);
  return paths_;
}

std::vector<ManagedPath> NativeFiles::Directories() const {
  sync::MutexLock lock(mu_);
  return registeredDirectories_;
}

std::string NativeFiles::ServiceSID() const { return platform::SIDForUID(files_->acl().service); }
std::string NativeFiles::GameSID() const { return platform::SIDForUID(files_->acl().game); }

// For the first two entries only the relative part is compared. A caller that needs an INSTALL
// path therefore has to test path.Root itself, as New does before it calls this.
bool NativeFiles::outputPath(const ManagedPath& path) const {
  const std::string& relative = path.Relative.String();
  for (std::size_t i = 0; i < outputRoots_.size(); ++i) {
    const ManagedPath& root = outputRoots_[i];
    // The built-in roots are INSTALL paths; the extra ones name their root.
    if (i >= 2 && root.Root != path.Root) continue;
    if (managedpaths::atOrUnder(relative, root.Relative.String())) return true;
  }
  return false;
}

namespace {

// The first scope that holds path (strictly inside, or also at its root),
// compared folded.
const managedpaths::NativeMutableScope* scopeOf(const std::vector<managedpaths::NativeMutableScope>& scopes,
                                                const ManagedPath& path, bool orRoot) {
  // Scopes exist below INSTALL only, so a path of any other root belongs to none.
  if (path.Root != ports::RootInstall) return nullptr;
  const std::string key = managedpaths::foldPath(path.Relative.String());
  for (const managedpaths::NativeMutableScope& s : scopes) {
    const std::string root = managedpaths::foldPath(s.Root.Relative.String());
    // With a scope at P/data, the path P/data/a.sav matches either way, while P/data itself
    // matches only with orRoot. The first match in list order is returned, as a pointer into the
    // list that was passed in.
    if (managedpaths::strictlyUnder(key, root) || (orRoot && key == root)) return &s;
  }
  return nullptr;
}

}  // namespace

const managedpaths::NativeMutableScope* NativeFiles::matchingMutableScope(const ManagedPath& path) const {
  return scopeOf(options_.MutableScopes, path, false);
}

const managedpaths::NativeMutableScope* NativeFiles::matchingMutableScopeOrRoot(const ManagedPath& path) const {
  return scopeOf(options_.MutableScopes, path, true);
}

// Works on copies of the registered lists and touches the members only after every path and the
// combined tree have passed, so a refusal leaves the port as it was.
Error NativeFiles::RegisterSnapshotTargets(const std::vector<ManagedPath>& files,
                                           const std::vector<ManagedPath>& directories) {
  sync::MutexLock lock(mu_);
  if (files.empty() && directories.empty()) return {};
  std::vector<ManagedPath> newFiles = registeredFiles_, newDirectories = registeredDirectories_;
  // The new path must be strictly inside a scope, valid as a path, and clear of what ManagedFiles
  // treats as mutable.
  auto admissible = [&](const ManagedPath& p) {
    return matchingMutableScope(p) != nullptr && !managedpaths::ValidatePath(p) && !files_->overlapsMutable(p);
  };
  for (const ManagedPath& d : directories) {
    auto it = paths_.find(d);
    // A path already registered as the same kind is skipped, so repeating a registration does not
    // use up the entry budget. The same path registered as the other kind is a conflict.
    if (it != paths_.end() && it->second) continue;
    if (it != paths_.end() || !admissible(d)) return conflict();
    newDirectories.push_back(d);
  }
  for (const ManagedPath& f : files) {
    auto it = paths_.find(f);
    if (it != paths_.end() && !it->second) continue;
    if (it != paths_.end() || !admissible(f)) return conflict();
    newFiles.push_back(f);
  }
  // The limits of construction apply to old and new targets together: with MaxEntries 10 and eight
  // registered, two more fit and a third fails the whole call.
  if (newFiles.size() + newDirectories.size() > static_cast<std::size_t>(options_.MaxEntries) ||
      newFiles.size() > kNativeMaxFiles || managedpaths::ValidatePathTree(newFiles, newDirectories)) {
    return conflict();
  }
  registeredFiles_ = std::move(newFiles);
  registeredDirectories_ = std::move(newDirectories);
  for (const ManagedPath& d : directories) paths_[d] = true;
  // Runs over all given files, not just the new ones, which is how a file registered earlier
  // becomes dynamic.
  for (const ManagedPath& f : files) {
    paths_[f] = false;
    dynamicFiles_.insert(f);
  }
  return {};
}

// ---- walks and opens

bool NativeFiles::allowedMissing(const ManagedPath& path, bool inScopes) const {
  // Only walks for game-written objects pass inScopes; for them a scope's root and everything
  // below it may be absent.
  if (inScopes && matchingMutableScopeOrRoot(path) != nullptr) return true;
  auto it = paths_.find(path);
  // A registered directory may not have been created yet. A registered file gets no such allowance
  // here.
  if (it != paths_.end() && it->second) return true;
  // The slash keeps the match on whole names: "game/Mods/" is a prefix of "game/Mods/NativeMods",
  // while "game/Mod/" is not. Directories above an output root may thus be absent too.
  const std::string prefix = path.Relative.String() + "/";
  for (std::size_t i = 0; i < outputRoots_.size(); ++i) {
    if (outputRoots_[i].Root == path.Root && outputRoots_[i].Relative.String().starts_with(prefix)) return true;
  }
  return false;
}

// Hands ManagedFiles two callbacks: the first judges each directory it reaches, the second says
// whether a directory that is not there is acceptable.
Result<managedParent> NativeFiles::walk(const Context& ctx, const ManagedPath& target, bool inScopes) const {
  return files_->parentInspectMissing(
      ctx, target, false,
      [this, inScopes](int fd, const RootName& root, std::string_view relative) REQUIRES(mu_) -> Error {
        const ManagedPath p{root, std::string(relative)};
        if (paths_.contains(p) || (inScopes && matchingMutableScopeOrRoot(p) != nullptr)) {
          // Only the verdict matters here; the security value that was read is dropped.
          auto r = inspectSecurity(fd, true);
          return r ? Error() : r.error();
        }
        return files_->acl().checkReadOnly(fd, root, true);
      },
      [this, inScopes](const RootName& root, std::string_view relative) REQUIRES(mu_) {
        return allowedMissing({root, std::string(relative)}, inScopes);
      });
}

// Refuses an unregistered target before the disk is touched. openSharedWithOptions relies on this
// when it looks the target up in the table afterwards.
Result<managedParent> NativeFiles::parent(const Context& ctx, const ManagedPath& target) const {
  if (!paths_.contains(target)) return Fail(conflict());
  return walk(ctx, target, false);
}

// Does not ask for registration, so the caller has to establish first that the target is
// game-written, as openUnregisteredMutable does.
Result<managedParent> NativeFiles::mutableParent(const Context& ctx, const ManagedPath& target) const {
  return walk(ctx, target, true);
}

Result<NativeFiles::opened> NativeFiles::openSharedWithOptions(const Context& ctx, const ManagedPath& target,
                                                               bool write, bool digest) const {
  auto chain = parent(ctx, target);
  if (!chain) return Fail(mapped(chain.error()));
  opened out;
  out.chain = std::move(*chain);
  // An absent target is a success with the zero fact and no file. The chain stays open in the
  // result, so the caller can still check it and has to close it.
  if (!out.chain.present || out.chain.missingAncestor) return out;
  const bool directory = paths_.at(target);
  auto fill = [&]() -> Error {
    out.file = QB_TRY(openChild(out.chain.directory(), out.chain.leaf, directory, write));
    out.fact = QB_TRY(factWithOptions(ctx, out.file.fd(), directory, digest));
    // The object must be on the root's own device; one on another file system is refused.
    if (out.fact.VolumeSerial != out.chain.root.device) return conflict();
    return {};
  };
  // Every failure in fill ends here, so file and chain are closed in one place and an error from
  // closing is joined to the first one.
  if (Error err = fill()) return Fail(Join(mapped(err), out.close()));
  return out;
}

Result<NativeFiles::opened> NativeFiles::openUnregisteredMutable(const Context& ctx, const ManagedPath& target,
                                                                 bool directory, bool write, bool digest) const {
  if (!gameWritten(target)) return Fail(conflict());
  auto chain = mutableParent(ctx, target);
  if (!chain) return Fail(mapped(chain.error()));
  opened out;
  out.chain = std::move(*chain);
  if (!out.chain.present || out.chain.missingAncestor) return out;
  auto file = openChild(out.chain.directory(), out.chain.leaf, directory, write);
  if (!file) {
    // The game's files can disappear between the walk and the open. That counts as absent, with
    // the chain still open and the fact zero, and not as a failure.
    if (modFileNotFound(file.error())) return out;
    return Fail(Join(mapped(file.error()), out.close()));
  }
  out.file = std::move(*file);
  auto fill = [&]() -> Error {
    out.fact = QB_TRY(factWithCap(ctx, out.file.fd(), directory, digest, false, options_.MaxBytes, false));
    if (out.fact.VolumeSerial != out.chain.root.device) return conflict();
    return {};
  };
  if (Error err = fill()) return Fail(Join(mapped(err), out.close()));
  return out;
}

// ValidatePath returns an error for a bad path, so the negation means valid. The scope's own root
// does not count, because the match is strict.
bool NativeFiles::gameWritten(const ManagedPath& path) const {
  return matchingMutableScope(path) != nullptr && !managedpaths::ValidatePath(path);
}

Result<managedpaths::NativeFact> NativeFiles::factWithOptions(const Context& ctx, int fd, bool directory,
                                                              bool digest) const {
  return factWithCap(ctx, fd, directory, digest, false, options_.MaxBytes, false);
}

// Reads everything from the held descriptor, so the fact describes that object even if its name is
// reused. enforce applies the size cap before any content is read; mutableDiagnostic only changes
// which conflict an oversized file reports.
Result<managedpaths::NativeFact> NativeFiles::factWithCap(const Context& ctx, int fd, bool directory, bool digest,
                                                          bool enforce, std::uint64_t largest,
                                                          bool mutableDiagnostic) const {
  managedObjectInfo info = managedObject(fd, directory);
  if (info.err) return Fail(info.err);
  managedpaths::NativeFact fact;
  fact.Security = QB_TRY(inspectSecurity(fd, directory));
  fact.Exists = true;
  fact.Directory = directory;
  fact.VolumeSerial = info.status.device;
  fact.FileID = info.status.inode;
  // Linux objects carry no named data streams: there is nothing to refuse
  // on a directory, and a file's only content is its data.
  if (directory) return fact;
  fact.Size = info.status.size;
  // A caller can lower the port's limit but not raise it: largest 512 MiB with MaxBytes 256 MiB
  // gives 256 MiB, and a file of exactly that size still passes.
  const std::uint64_t cap = std::min(largest, options_.MaxBytes);
  auto tooLarge = [&]() { return mutableDiagnostic ? fileConflict("MUTABLE_QUOTA_BYTES_EXCEEDED") : conflict(); };
  // The negative test comes first because the cast would turn -1 into an enormous size.
  if (fact.Size < 0 || (enforce && static_cast<std::uint64_t>(fact.Size) > cap)) return Fail(tooLarge());
  if (digest) {
    fdReader reader(fd);
    auto sum = digestStream(ctx, reader, static_cast<std::int64_t>(enforce ? cap : options_.MaxBytes));
    if (!sum) {
      // A file can outgrow the cap while it is being read, so a conflict from the digest is
      // reported as the same quota reason as the size test above.
      if (mutableDiagnostic && domain::HasCode(sum.error(), domain::CodeFileConflict)) return Fail(tooLarge());
      return Fail(sum.error());
    }
    fact.SHA256 = *sum;
    // Reading takes time, so the status is taken again and must equal the first one entirely.
    // Otherwise the size and the digest could belong to different states of the file.
    platform::HandleStatus again = QB_TRY(platform::StatHandle(fd));
    if (!(again == info.status)) return Fail(conflict());
  }
  if (Error err = ctx.Err()) return Fail(err);
  return fact;
}

// The callback runs only after the stopped game and the chain are confirmed, so a change refused
// by either leaves no recorded intent. An empty callback is refused before the lease is asked.
Error NativeFiles::intent(const Context& ctx, const managedParent& chain, const NativeIntent& callback) const {
  if (!callback) return invalid();
  QB_CHECK(options_.Lease->ConfirmStopped(ctx));
  QB_CHECK(chain.check(ctx));
  QB_CHECK(callback(ctx));
  // A cancellation during the callback still stops the change, although the callback has already
  // run.
  return ctx.Err();
}

Error NativeFiles::sync(const Context& ctx, const RootName& root) const { return files_->SyncRecovery(ctx, {root}); }

Result<managedpaths::NativeFact> NativeFiles::Facts(const Context& ctx, const ManagedPath& target) {
  sync::MutexLock lock(mu_);
  opened object = QB_TRY(openSharedWithOptions(ctx, target, false, true));
  // The chain is proved again after the digest was read, and the object is closed whatever the
  // result. The fact, including the zero fact of an absent target, is returned only when both
  // succeeded.
  Error err = mapped(object.chain.check(ctx));
  err = Join(err, object.close());
  if (err) return Fail(err);
  return object.fact;
}

}  // namespace qb::modmanager::executor
