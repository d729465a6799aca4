// Snapshots and restores of native outputs. A file's bytes are copied into
// a private backup under MOD_JOURNAL "native/<application>/NNNNNN.bin"
// (created only, never replaced, on the install's file system); the record
// keeps the object's fact, its security text included. A restore puts the
// content in first and the recorded owner, group and lists last.
#include <fcntl.h>

#include <charconv>
#include <climits>
#include <set>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/native_internal.h"
#include "modmanager/executor/streams.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor {

using namespace native;
using ports::ManagedPath;

namespace {

// The ordinal a backup file name stands for, when the name is exactly what
// "%06d.bin" gives for it.
std::int64_t backupOrdinal(std::string_view name, std::int64_t maxEntries) {
  // The size test comes first because the parse reads six characters without looking at the length
  // again. "000012.bin" gives 12, while "000000.bin" and "-00012.bin" both fail value < 1. Zero
  // therefore means "not a backup name" and can never be a real ordinal.
  if (name.size() != 10 || !name.ends_with(".bin")) return 0;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + 6, value);
  if (ec != std::errc() || end != name.data() + 6 || value < 1 || value > maxEntries) return 0;
  return value;
}

// Makes a stream out of positional writes. It counts its own offset from 0, so the descriptor's
// file position does not matter, and a failed write leaves the offset where it was. The descriptor
// is borrowed and is not closed here.
class fdSequentialWriter final : public ports::Writer {
 public:
  explicit fdSequentialWriter(int fd) : fd_(fd) {}
  Result<std::size_t> Write(std::span<const std::byte> data) override {
    QB_CHECK(platform::WriteAt(fd_, data, offset_));
    offset_ += static_cast<std::int64_t>(data.size());
    return data.size();
  }

 private:
  int fd_;
  std::int64_t offset_ = 0;
};

// The result is dereferenced without a check, so a caller must pass a value NewDecimal accepts.
// checkRecovery compares its limit with INT64_MAX before it gets here.
ports::Decimal decimal(std::uint64_t v) { return *domain::NewDecimal(v); }

}  // namespace

// Adds up the sizes of the backups this application already has, refusing the whole directory when
// one entry is out of order. Ordinal 1 just serves to build a path whose parent is the backup
// directory; that file need not exist.
Result<std::uint64_t> NativeFiles::privateSnapshotBytes(const Context& ctx) const {
  const ManagedPath probe{ports::RootModJournal, managedpaths::nativeBackupRelative(options_.ApplicationID, 1)};
  const managedACL& acl = files_->acl();
  auto chain = files_->parentInspectMissing(
      ctx, probe, false,
      [&acl](int fd, const ports::RootName& root, std::string_view) -> Error { return acl.check(fd, root, true); },
      [](const ports::RootName&, std::string_view) { return true; });
  if (!chain) return Fail(mapped(chain.error()));
  // Without the directory there are no backups yet, so the answer is zero bytes and not an error.
  if (chain->missingAncestor) {
    chain->close();
    return std::uint64_t{0};
  }
  std::uint64_t total = 0;
  std::int64_t count = 0;
  Error err = platform::ListNames(chain->directory(), [&](std::string_view name) -> Error {
    QB_CHECK(ctx.Err());
    // The count is raised before the test: with MaxEntries at 100 the hundredth name passes and
    // the next one is refused. A name that is no backup name ends the listing with a conflict
    // instead of being skipped.
    if (++count > options_.MaxEntries) return conflict();
    if (backupOrdinal(name, options_.MaxEntries) == 0) return conflict();
    managedFile file = QB_TRY(openChild(chain->directory(), name, false, false));
    managedObjectInfo info = managedObject(file.fd(), false);
    if (info.err) return Join(info.err, file.close());
    if (auto inspected = acl.inspect(file.fd(), ports::RootModJournal, false); !inspected) {
      return Join(inspected.error(), file.close());
    }
    QB_CHECK(file.close());
    const std::uint64_t size = static_cast<std::uint64_t>(info.status.size);
    // The limit is tested by subtraction so that the sum cannot wrap. With a limit of 1000 and a
    // total of 900, a size of 100 passes and 101 is refused. The min keeps the subtraction from
    // going below zero. The device test refuses an entry on another file system than the root's.
    if (info.status.device != chain->root.device || size > options_.MaxSnapshotBytes - std::min(total, options_.MaxSnapshotBytes) ||
        total > options_.MaxSnapshotBytes) {
      return conflict();
    }
    total += size;
    return {};
  });
  // The chain is checked once more after the listing, and the total is returned just when that
  // passes too.
  if (!err) err = chain->check(ctx);
  chain->close();
  if (err) return Fail(mapped(err));
  return total;
}

// Compares the free bytes of the journal root with what is needed; exactly enough passes. Nothing
// is reserved, so a later write can still run out of space and must handle that itself.
Error NativeFiles::space(const Context& ctx, std::uint64_t required) const {
  auto chain = openRecordedRoot(ctx, *files_->root(ports::RootModJournal));
  if (!chain) return mapped(chain.error());
  // The checks sit in a lambda so that an early return from QB_CHECK leaves the lambda and still
  // reaches the close below. Other methods here use the same shape.
  auto run = [&]() -> Error {
    QB_CHECK(checkRoot(*chain, ports::RootModJournal));
    std::uint64_t available = QB_TRY(platform::AvailableBytes(chain->directory()));
    if (available < required) return writeFailed();
    return ctx.Err();
  };
  Error err = run();
  chain->close();
  return mapped(err);
}

// Expects the caller to hold mu_ and to have confirmed the lease. The opened object stays the
// caller's, which closes it on success and on failure alike.
Result<managedpaths::NativeSnapshot> NativeFiles::snapshotOpened(const Context& ctx, const ManagedPath& target,
                                                                 opened& object, std::int64_t ordinal) {
  managedpaths::NativeSnapshot record{options_.ApplicationID, target, object.fact, std::nullopt};
  // An absent object or a directory has no bytes to copy, so its record carries the fact alone and
  // Backup stays empty.
  if (!object.present() || object.fact.Directory) {
    QB_CHECK(mapped(object.chain.check(ctx)));
    return record;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(object.fact.Size);
  const std::uint64_t used = QB_TRY(privateSnapshotBytes(ctx));
  // Tested before anything is written, so the backups stay within the limit. With a limit of 1000
  // and 700 used, a file of 300 fits and one of 301 is a conflict.
  if (used > options_.MaxSnapshotBytes || size > options_.MaxSnapshotBytes - used) return Fail(conflict());
  QB_CHECK(space(ctx, size));
  const ManagedPath backup{ports::RootModJournal, managedpaths::nativeBackupRelative(options_.ApplicationID, ordinal)};
  fdReader content(object.file.fd());
  QB_CHECK(files_->Replace(ctx, backup, content, decimal(options_.MaxSnapshotBytes), std::nullopt));
  ManagedFileFacts copied = QB_TRY(files_->Facts(ctx, backup, decimal(options_.MaxSnapshotBytes)));
  // The copy is measured afresh and compared with the fact taken at opening, so a short copy, or a
  // source whose bytes changed before they were read, ends as a failed write.
  if (copied.SHA256 != object.fact.SHA256 || copied.Size != object.fact.Size) return Fail(writeFailed());
  // The source is measured a second time through the same descriptor. This catches a change made
  // during the copy, including one to the security, which the digest of the copy cannot show.
  auto again = factWithOptions(ctx, object.file.fd(), false, true);
  if (!again) return Fail(mapped(again.error()));
  if (!(*again == object.fact)) return Fail(conflict());
  // Set after both comparisons, so a returned record does not name a copy that failed them.
  record.Backup = backup;
  Error err = Join(mapped(object.chain.check(ctx)), sync(ctx, ports::RootModJournal));
  if (err) return Fail(err);
  return record;
}

Result<managedpaths::NativeSnapshot> NativeFiles::Snapshot(const Context& ctx, const ManagedPath& target,
                                                           std::int64_t ordinal) {
  sync::MutexLock lock(mu_);
  // The same range backupOrdinal accepts. An ordinal outside it would give a file name that the
  // next privateSnapshotBytes refuses.
  if (ordinal < 1 || ordinal > options_.MaxEntries) return Fail(invalid());
  QB_CHECK(options_.Lease->ConfirmStopped(ctx));
  opened object = QB_TRY(openSharedWithOptions(ctx, target, false, true));
  auto record = snapshotOpened(ctx, target, object, ordinal);
  // Closed before the result is looked at, so the handle is released on both paths. A failed close
  // turns a finished snapshot into an error.
  Error closed = object.close();
  if (!record) return Fail(Join(record.error(), closed));
  if (closed) return Fail(closed);
  return record;
}

Result<managedpaths::NativeSnapshot> NativeFiles::SnapshotUnregisteredMutable(const Context& ctx,
                                                                              const ManagedPath& target, bool directory,
                                                                              std::int64_t ordinal) {
  // Same sequence as Snapshot, but the target is opened through openUnregisteredMutable, and the
  // caller says whether it expects a directory.
  sync::MutexLock lock(mu_);
  if (ordinal < 1 || ordinal > options_.MaxEntries) return Fail(invalid());
  QB_CHECK(options_.Lease->ConfirmStopped(ctx));
  opened object = QB_TRY(openUnregisteredMutable(ctx, target, directory, false, true));
  auto record = snapshotOpened(ctx, target, object, ordinal);
  Error closed = object.close();
  if (!record) return Fail(Join(record.error(), closed));
  if (closed) return Fail(closed);
  return record;
}

// Judges a record on its own, without opening the target or the backup. A file record without a
// backup gets past this point; verifyBackup is what refuses it.
Error NativeFiles::verifyRestorable(const managedpaths::NativeSnapshot& s, bool boundBySize) const {
  const managedpaths::NativeFact& before = s.Before;
  // An object recorded as absent must carry an otherwise empty fact and no backup. Anything else
  // contradicts itself.
  if (!before.Exists) return before.Zero() && !s.Backup ? Error() : conflict();
  // RestoreCollisionSnapshot passes false for boundBySize, so a file larger than MaxBytes is not
  // refused here. The backup is still read under MaxSnapshotBytes.
  if (before.Size < 0 || (boundBySize && static_cast<std::uint64_t>(before.Size) > options_.MaxBytes)) return conflict();
  if (before.Directory) {
    if (before.Size != 0 || !before.SHA256.empty() || s.Backup) return conflict();
  } else if (before.SHA256.Validate()) {
    return conflict();
  }
  // The security is derived again from its recorded text and must come out equal to the recorded
  // value. A record whose fields disagree with its own text is refused before it can be applied.
  auto parsed = platform::ParseDescriptorText(before.Security.SDDL);
  if (!parsed) return conflict();
  auto judged = validateSecurity(*parsed, before.Directory, 0);
  if (!judged || !(*judged == before.Security)) return conflict();
  return {};
}

// Rewrites the object in place, or creates it first when it is absent, then measures the outcome.
// The caller must already have verified the record and the backup, since *s.Backup is dereferenced
// here without a test.
Error NativeFiles::restoreContent(const Context& ctx, opened& object, const managedpaths::NativeSnapshot& s,
                                  bool directory, bool collision) {
  const managedpaths::NativeFact& before = s.Before;
  if (object.chain.missingAncestor) return conflict();
  if (!object.present()) {
    // Born owner-only (nobody but the service reaches it) and given the
    // recorded security once its content is in.
    const int dirfd = object.chain.directory();
    if (directory) {
      QB_CHECK(mapped(platform::MakeDirectoryAt(dirfd, object.chain.leaf, 0700)));
      // The new handle is stored in the caller's object, so the caller's close covers it even when
      // a later step fails.
      object.file = QB_TRY(openChild(dirfd, object.chain.leaf, true, false));
    } else {
      object.file = managedFile(QB_TRY(platform::CreateExclusive(dirfd, object.chain.leaf, 0600)));
    }
  }
  const int fd = object.file.fd();
  if (!directory) {
    auto backup = files_->Read(ctx, *s.Backup, decimal(options_.MaxSnapshotBytes));
    if (!backup) return backup.error();
    fdSequentialWriter sink(fd);
    copyResult copied = copyWithStreamBuffer(sink, **backup);
    // The backup reader is closed before the copy's result is examined, so a failed copy does not
    // leave it open.
    Error closed = (*backup)->Close();
    if (copied.err) return Join(mapped(copied.err), closed);
    QB_CHECK(closed);
    // The copy overwrites from offset 0 and does not shorten the file. Restoring 10 bytes over a
    // file of 25 leaves 15 old bytes at the end until this cut.
    QB_CHECK(mapped(platform::TruncateHandle(fd, before.Size)));
    QB_CHECK(mapped(platform::SyncHandle(fd)));
  }
  // Comes after the content is written and flushed, so the recorded owner and lists do not take
  // effect on a half-written file.
  QB_CHECK(mapped(applySecurity(fd, before.Security)));
  auto after = factWithCap(ctx, fd, directory, !directory, false, options_.MaxBytes, false);
  if (!after) return mapped(after.error());
  // Success is judged from a new measurement, not from the steps having returned without error. A
  // collision restore asks Restores; a normal one compares security, digest and size directly.
  const bool restored = collision ? after->Restores(before)
                                  : after->Security == before.Security && after->SHA256 == before.SHA256 &&
                                        after->Size == before.Size;
  if (!restored) return writeFailed();
  return Join(mapped(object.chain.check(ctx)), sync(ctx, ports::RootInstall));
}

namespace {

// The backup holds exactly the recorded bytes.
Error verifyBackup(const Context& ctx, ManagedFiles& files, const domain::ID& application,
                   const managedpaths::NativeSnapshot& s, std::uint64_t maximum) {
  // The path must be a valid backup path of this very application, so a record cannot direct the
  // read to some other file.
  if (!s.Backup || !managedpaths::validNativeBackup(application, *s.Backup)) return conflict();
  auto reader = files.Read(ctx, *s.Backup, decimal(maximum));
  if (!reader) return reader.error();
  auto measured = measureStream(ctx, **reader, static_cast<std::int64_t>(maximum));
  Error closed = (*reader)->Close();
  if (!measured) return Join(mapped(measured.error()), closed);
  QB_CHECK(closed);
  if (measured->digest != s.Before.SHA256 || measured->size != static_cast<std::uint64_t>(s.Before.Size)) {
    return conflict();
  }
  return {};
}

}  // namespace

// Puts a registered target back to its recorded state. The record, the current fact and the backup
// are all checked before the callback runs, and the target is changed after it, so a refusal up to
// that point leaves the target as it was.
Error NativeFiles::Restore(const Context& ctx, const managedpaths::NativeSnapshot& s,
                           const managedpaths::NativeFact& current, const NativeIntent& callback) {
  sync::MutexLock lock(mu_);
  auto registered = paths_.find(s.Target);
  if (!(s.ApplicationID == options_.ApplicationID) || registered == paths_.end()) return conflict();
  const bool directory = registered->second;
  if (s.Before.Exists && s.Before.Directory != directory) return conflict();
  QB_CHECK(verifyRestorable(s, true));
  opened object = QB_TRY(openSharedWithOptions(ctx, s.Target, true, true));
  auto run = [&]() -> Error {
    // The caller states what it believes is there now. If the opened object differs, it has
    // changed since the caller looked, and overwriting it would lose that change.
    if (!(object.fact == current)) return conflict();
    if (s.Before.Exists && !directory) {
      QB_CHECK(verifyBackup(ctx, *files_, options_.ApplicationID, s, options_.MaxSnapshotBytes));
    }
    QB_CHECK(intent(ctx, object.chain, callback));
    // Restoring "absent" means deleting. If the object is already gone this succeeds, though the
    // callback has run by then.
    if (!s.Before.Exists) {
      if (!object.present()) return {};
      return deleteOpened(ctx, object.chain, object.file, directory);
    }
    return restoreContent(ctx, object, s, directory, false);
  };
  Error err = run();
  return Join(err, object.close());
}

// Works without a callback and without a fact for the present state. In their place it confirms
// the lease and demands a target that gameWritten accepts.
Error NativeFiles::RestoreCollisionSnapshot(const Context& ctx, const managedpaths::NativeSnapshot& s) {
  sync::MutexLock lock(mu_);
  QB_CHECK(options_.Lease->ConfirmStopped(ctx));
  if (!(s.ApplicationID == options_.ApplicationID) || !s.Before.Exists || !gameWritten(s.Target)) return conflict();
  QB_CHECK(verifyRestorable(s, false));
  const bool directory = s.Before.Directory;
  if (!directory) QB_CHECK(verifyBackup(ctx, *files_, options_.ApplicationID, s, options_.MaxSnapshotBytes));
  opened object = QB_TRY(openUnregisteredMutable(ctx, s.Target, directory, true, !directory));
  auto run = [&]() -> Error {
    if (object.chain.missingAncestor) return conflict();
    // When the target already matches the record, nothing is written. A second run after a
    // completed restore ends here.
    if (object.present() && object.fact.Restores(s.Before)) return mapped(object.chain.check(ctx));
    return restoreContent(ctx, object, s, directory, true);
  };
  Error err = run();
  return Join(err, object.close());
}

// Creates a registered directory that must not exist yet. A directory already present is a
// conflict, so a repeated call fails instead of quietly passing.
Error NativeFiles::EnsureDirectory(const Context& ctx, const ManagedPath& target, const NativeIntent& callback) {
  sync::MutexLock lock(mu_);
  auto registered = paths_.find(target);
  if (registered == paths_.end() || !registered->second) return invalid();
  opened object = QB_TRY(openSharedWithOptions(ctx, target, false, false));
  auto run = [&]() -> Error {
    if (object.present()) return conflict();
    const bool missing = object.chain.missingAncestor;
    // Missing parents are made just for a target listed in outputRoots_. For another target a
    // missing parent is a conflict, raised before the callback.
    if (missing && std::find(outputRoots_.begin(), outputRoots_.end(), target) == outputRoots_.end()) {
      return conflict();
    }
    QB_CHECK(intent(ctx, object.chain, callback));
    if (missing) {
      // The first chain stops at the missing ancestor and is of no more use, so it is closed and
      // the walk repeated with creation turned on.
      object.chain.close();
      // The missing ancestors are made with the install's directory list.
      auto again = files_->parentInspectMissing(
          ctx, target, true,
          [this](int fd, const ports::RootName& root, std::string_view relative) REQUIRES(mu_) -> Error {
            // An ancestor that is itself registered is judged by the native security rules, the
            // rest by the managed list for the root.
            if (paths_.contains({root, std::string(relative)})) {
              auto r = inspectSecurity(fd, true);
              return r ? Error() : r.error();
            }
            return files_->acl().check(fd, root, true);
          },
          nullptr);
      if (!again) return mapped(again.error());
      object.chain = std::move(*again);
      // The target was absent at the first look. If it is there now, something else made it in
      // between, and it is not adopted.
      if (object.chain.present) return conflict();
    }
    const int dirfd = object.chain.directory();
    QB_CHECK(mapped(platform::MakeDirectoryAt(dirfd, object.chain.leaf, 0700)));
    object.file = QB_TRY(openChild(dirfd, object.chain.leaf, true, false));
    QB_CHECK(mapped(files_->acl().secure(object.file.fd(), ports::RootInstall, true)));
    // The fact itself is not kept; measuring it proves that the new directory passes inspection.
    // The errors are joined, so the close, the chain check and the sync run even when it does not.
    auto made = factWithOptions(ctx, object.file.fd(), true, false);
    Error err = made ? Error() : mapped(made.error());
    err = Join(err, mapped(object.file.close()));
    return Join(err, mapped(object.chain.check(ctx)), sync(ctx, ports::RootInstall));
  };
  Error err = run();
  return Join(err, object.close());
}

}  // namespace qb::modmanager::executor

namespace qb::modmanager::executor {

// Checks ahead of a recovery that the records are complete and their backups intact. It writes
// nothing.
Error NativeFiles::checkRecovery(const Context& ctx, const std::vector<managedpaths::NativeSnapshot>& snapshots,
                                 const std::vector<managedpaths::NativeSnapshot>& collisions) {
  sync::MutexLock lock(mu_);
  // Equal counts, no duplicates and registered targets together mean that each registered path has
  // exactly one record. With three paths, three records naming two of them fail at the repeated
  // one.
  if (snapshots.size() != paths_.size()) return conflict();
  // The sum is not used. The call is made for its checks on the entries of the backup directory.
  if (auto used = privateSnapshotBytes(ctx); !used) return used.error();
  if (options_.MaxSnapshotBytes > static_cast<std::uint64_t>(INT64_MAX)) return domain::ErrInvalidValue;
  const std::uint64_t budget = options_.MaxSnapshotBytes;
  std::uint64_t total = 0;
  auto backup = [&](const managedpaths::NativeSnapshot& s) -> Error {
    if (!s.Backup || !managedpaths::validNativeBackup(options_.ApplicationID, *s.Backup)) return conflict();
    ManagedFileFacts facts = QB_TRY(files_->Facts(ctx, *s.Backup, decimal(budget)));
    // Since total grows only after this test passes, budget - total cannot go below zero.
    if (facts.SHA256 != s.Before.SHA256 || facts.Size != s.Before.Size || s.Before.Size < 0 ||
        static_cast<std::uint64_t>(s.Before.Size) > budget - total) {
      return conflict();
    }
    total += static_cast<std::uint64_t>(s.Before.Size);
    return {};
  };
  std::set<ManagedPath> seen;
  for (const managedpaths::NativeSnapshot& s : snapshots) {
    auto registered = paths_.find(s.Target);
    if (!seen.insert(s.Target).second || !(s.ApplicationID == options_.ApplicationID) || registered == paths_.end()) {
      return conflict();
    }
    if (!s.Before.Exists) continue;
    if (s.Before.Directory != registered->second) return conflict();
    if (!s.Before.Directory) QB_CHECK(backup(s));
  }
  // Collision backups draw on the same total as the others. Their targets are not looked up in
  // paths_.
  for (const managedpaths::NativeSnapshot& c : collisions) {
    if (!(c.ApplicationID == options_.ApplicationID) || !c.Before.Exists) return conflict();
    if (!c.Before.Directory) QB_CHECK(backup(c));
  }
  // Files of 300 and 200 bytes need 500 bytes free, room for both contents to be written again.
  return space(ctx, total);
}

}  // namespace qb::modmanager::executor
