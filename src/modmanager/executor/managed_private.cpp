/*
 * Creates, writes, opens and reads private files and directories beneath a directory handle the
 * caller holds, and checks an install or configuration directory against its game account. Names
 * are resolved relative to that handle, one segment at a time. Publishing goes through the one
 * writer: the bytes are hashed while they land in a staging file, the file is flushed and closed,
 * and only then does a rename give it its real name. Reading goes through the opener, so both
 * share one set of checks. What differs between entry points is whether errors leave mapped by
 * modFileError.
 */
#include "modmanager/executor/managed_private.h"

#include <algorithm>
#include <cerrno>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/uuid/uuid.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/managed_acl.h"
#include "modmanager/executor/managed_walk.h"
#include "modmanager/executor/streams.h"
#include "platform/directory_chain.h"
#include "platform/file_handle.h"
#include "platform/managed_security.h"
#include "platform/tree_access.h"

namespace qb::modmanager::executor {

namespace {

// The root whose access rules every private check here uses, wherever the directory really lies:
// it selects the form for the access list and is not part of a path.
const ports::RootName kPrivate = ports::RootModJournal;

Error invalid() { return domain::CodeInvalidInput.AsError(); }
Error conflict() { return domain::CodeFileConflict.AsError(); }

// Writes what arrives into the open file and hashes it on the way.
class hashingWriter final : public ports::Writer {
 public:
  explicit hashingWriter(int fd) : fd_(fd) {}
  // Hashes only after the write has succeeded, so the digest and the count cover exactly the bytes
  // handed to the file.
  Result<std::size_t> Write(std::span<const std::byte> data) override {
    QB_CHECK(platform::WriteAll(fd_, data));
    hash_.Update(encoding::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    written_ += static_cast<std::int64_t>(data.size());
    return data.size();
  }
  // Ends the hash, so it is called once, after the last Write.
  std::string hex() {
    auto d = hash_.Final();
    return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
  }
  std::int64_t written() const { return written_; }

 private:
  int fd_;
  crypto::Sha256 hash_;
  std::int64_t written_ = 0;
};

}  // namespace

// Validate returns an error, hence the negation. The slash is tested separately because "a/b" may
// pass as a relative path of two segments, yet here it would reach below the held directory.
bool modChildName(std::string_view name) {
  return name.find('/') == std::string_view::npos && !domain::RelativePath(std::string(name)).Validate();
}

Result<fs::Dir> ensureModPrivateDirectoryAt(const Context& ctx, const fs::Dir& parent, std::string_view child,
                                            bool requirePrivate) {
  if (!modChildName(child)) return Fail(invalid());
  // The steps run in a lambda so that each early return from QB_CHECK or QB_TRY passes through the
  // single mapping of errors below.
  auto run = [&]() -> Result<fs::Dir> {
    QB_CHECK(ctx.Err());
    if (!parent.valid()) return Fail(invalid());
    const managedACL acl = serviceACL();
    bool created = true;
    // Making first and asking afterwards leaves no gap between a test for existence and the
    // creation. EEXIST is the one failure that goes on, and it says nothing about what holds the
    // name: a file or a link there is left to the opening that follows.
    if (Error err = platform::MakeDirectoryAt(parent.fd(), child, 0700)) {
      const auto* p = As<fs::PathError>(err);
      if (p == nullptr || p->code != EEXIST) return Fail(err);
      created = false;
    }
    fs::Dir opened = QB_TRY(parent.OpenDir(QB_TRY(fs::RelPath::Parse(child))));
    managedObjectInfo info = managedObject(opened.fd(), true);
    if (info.err) return Fail(info.err);
    if (created) QB_CHECK(acl.secure(opened.fd(), kPrivate, true));
    // Runs for a new directory as well, reading back the list just set. An existing directory with
    // mode 0750 fails here, but is returned unchanged when requirePrivate is false.
    if (requirePrivate) QB_CHECK(acl.check(opened.fd(), kPrivate, true));
    return opened;
  };
  auto r = run();
  if (!r) return Fail(modFileError(r.error()));
  return r;
}

namespace {

// publishModPrivateFile's work inside the directory open at dirfd.
Error publishInto(const Context& ctx, int dirfd, std::string_view name, ports::Reader& source, std::int64_t size,
                  const domain::Digest& expected, bool replace) {
  uuid::UUID id = QB_TRY(uuid::NewV4());
  // A fresh name for each call keeps two publications of the same target from sharing a staging
  // file.
  const std::string temporary = id.String() + ".partial";
  bool moved = false;
  auto write = [&]() -> Error {
    std::string written = QB_TRY(writeModPrivateFile(ctx, dirfd, temporary, source, size));
    // Compared as text, so both sides must be lower-case hexadecimal. This happens before the
    // rename: wrong content never appears under the target's name.
    if (written != expected.String()) return conflict();
    QB_CHECK(ctx.Err());
    QB_CHECK(platform::RenameAt(dirfd, temporary, dirfd, name, replace));
    // From here on the staging name is gone, and the cleanup must not run. If the flush of the
    // directory then fails, the caller gets an error although the new file is already in place.
    moved = true;
    // The rename itself reaches the disk before the caller hears of it.
    return platform::SyncHandle(dirfd);
  };
  Error result = write();
  if (!moved) {
    Error removed = platform::UnlinkAt(dirfd, temporary);
    // ENOENT is no failure of the cleanup: the staging file may never have been created. Another
    // error is joined to the first one, which stays the reason.
    if (const auto* p = As<fs::PathError>(removed); removed && !(p != nullptr && p->code == ENOENT)) {
      result = Join(result, removed);
    }
  }
  return result;
}

}  // namespace

Error publishModPrivateFileAt(const Context& ctx, const fs::Dir& parent, std::string_view name, ports::Reader& source,
                              std::int64_t size, const domain::Digest& expected, bool replace, bool requirePrivate) {
  // All arguments are judged before anything is created, so a refusal here leaves no staging file.
  // A size of 0 is refused too: an empty file cannot be published.
  if (!modChildName(name) || expected.Validate() || size <= 0 || !parent.valid()) return invalid();
  QB_CHECK(ctx.Err());
  managedObjectInfo info = managedObject(parent.fd(), true);
  if (info.err) return info.err;
  if (requirePrivate) QB_CHECK(serviceACL().check(parent.fd(), kPrivate, true));
  return publishInto(ctx, parent.fd(), name, source, size, expected, replace);
}

Result<unflushedPrivateFile> writeModPrivateFileUnflushed(const Context& ctx, int dirfd, std::string_view name,
                                                           ports::Reader& source, std::int64_t size) {
  // Mode 0600 and no further entry: the private form of a file.
  int fd = QB_TRY(platform::CreateExclusive(dirfd, name, 0600));
  unflushedPrivateFile out{managedFile(fd), {}};
  hashingWriter sink(out.file.fd());
  Error err;
  {
    checkedReader guarded(ctx, source, size);
    // The guard knows the announced size and stands between the source and the sink; a source that
    // ends early is found by the count below.
    copyResult copied = copyWithStreamBuffer(sink, guarded);
    err = copied.err;
  }
  // Fewer bytes than announced: the source was shorter than it said.
  if (!err && sink.written() != size) err = conflict();
  // The disk starts on the data now; the flush that follows finds it under
  // way.
  if (!err) err = platform::StartWriteback(out.file.fd());
  // Closes the file but leaves it on disk under its name; publishInto removes its own staging file
  // in that case.
  if (err) return Fail(Join(err, out.file.close()));
  QB_CHECK(ctx.Err());
  out.sha256 = sink.hex();
  return out;
}

Error flushModPrivateFile(unflushedPrivateFile& written) {
  // The file is closed even when the flush fails, and either error reaches the caller.
  Error err = platform::SyncHandle(written.file.fd());
  return Join(err, written.file.close());
}

Result<std::string> writeModPrivateFile(const Context& ctx, int dirfd, std::string_view name, ports::Reader& source,
                                        std::int64_t size) {
  unflushedPrivateFile written = QB_TRY(writeModPrivateFileUnflushed(ctx, dirfd, name, source, size));
  // The digest is handed out only after the flush, so a caller that renames on a matching digest
  // renames data already flushed.
  QB_CHECK(flushModPrivateFile(written));
  QB_CHECK(ctx.Err());
  return std::move(written.sha256);
}

Result<managedFile> openModPrivateFileAt(const Context& ctx, const fs::Dir& parent, std::string_view child,
                                         bool requirePrivate) {
  if (!modChildName(child)) return Fail(invalid());
  auto run = [&]() -> Result<managedFile> {
    QB_CHECK(ctx.Err());
    if (!parent.valid()) return Fail(invalid());
    managedObjectInfo held = managedObject(parent.fd(), true);
    if (held.err) return Fail(held.err);
    const managedACL acl = serviceACL();
    if (requirePrivate) QB_CHECK(acl.check(parent.fd(), kPrivate, true));
    // Opens whatever kind of object has this name, refusing links and special files. That it is an
    // ordinary file is settled on the open handle next, so the object inspected is the one
    // returned.
    managedEntry entry = QB_TRY(openManagedEntry(parent.fd(), child));
    managedObjectInfo info = managedObject(entry.file.fd(), false);
    if (info.err) return Fail(info.err);
    if (requirePrivate) QB_CHECK(acl.check(entry.file.fd(), kPrivate, false));
    return std::move(entry.file);
  };
  auto r = run();
  if (!r) return Fail(modFileError(r.error()));
  return r;
}

Result<std::string> readModPrivateFileAt(const Context& ctx, const fs::Dir& parent, std::string_view child,
                                         std::int64_t maximum, bool requirePrivate) {
  if (maximum <= 0) return Fail(invalid());
  managedFile file = QB_TRY(openModPrivateFileAt(ctx, parent, child, requirePrivate));
  std::string out;
  std::byte buffer[65536];
  for (;;) {
    // One byte past the maximum is enough to know the file is too large.
    const std::int64_t want =
        std::min<std::int64_t>(static_cast<std::int64_t>(sizeof buffer), maximum + 1 - static_cast<std::int64_t>(out.size()));
    // With a maximum of 2 and a file of 3 bytes, the first pass asks for 3 and gets them; the
    // second finds 2 + 1 - 3 = 0 left and refuses. A file of exactly 2 bytes leaves room for 1
    // more, reads 0 and ends the loop.
    if (want <= 0) return Fail(invalid());
    // Reads at the offset given by what was collected so far, so a short read is simply continued
    // in the next pass.
    auto n = platform::ReadAt(file.fd(), std::span<std::byte>(buffer, static_cast<std::size_t>(want)),
                              static_cast<std::int64_t>(out.size()));
    if (!n) return Fail(invalid());
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buffer), *n);
  }
  (void)file.close();
  QB_CHECK(ctx.Err());
  return out;
}

Error VerifyModDirectoryAt(const Context& ctx, const fs::Dir& directory, std::uint32_t gameUID,
                           const ports::RootName& name) {
  if (name != ports::RootInstall && name != ports::RootConfig) return invalid();
  if (!directory.valid()) return invalid();
  if (Error err = ctx.Err()) return err;
  managedObjectInfo info = managedObject(directory.fd(), true);
  if (info.err) return modFileError(info.err);
  managedACL acl;
  acl.service = platform::ProcessAccount();
  // Must come before the check of the list: the account becomes part of the expected entries, and
  // an unsuitable one, such as 0, has to be reported as a missing capability and not as a conflict
  // of the directory.
  if (!gameAccount(gameUID, acl.service)) return domain::CodeCapabilityUnavailable.AsError();
  acl.game = gameUID;
  acl.localRead = true;
  acl.usersGroup = platform::LocalUsersGroup();
  return modFileError(acl.check(directory.fd(), name, true));
}

}  // namespace qb::modmanager::executor
