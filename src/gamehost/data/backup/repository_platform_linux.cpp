/*
 * Opens a repository folder once and answers questions about it through that handle instead of
 * going back to its path. OpenRepository is the main route: it checks the root's text, opens the
 * folder, reads owner, device, inode and ACLs into an identity, scans the tree for links and
 * returns identity and handle together. VerifyRepository takes the same route and keeps only the
 * identity. CheckAuthorizedRepository later compares a held folder with the recorded identity,
 * using the same text helpers that produced it, so the formats must change together.
 */
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "platform/sid.h"

namespace qb::gamehost::backup {
namespace {

// The length is given because the text ends in a NUL byte that belongs to the hash input; built
// from the pointer alone, the view would stop at 37 characters. Any change here changes the ACL
// identity of every repository.
constexpr std::string_view kACLDomain{"quillbrook/gamehost-repository-acl/v1\0", 38};
constexpr std::uint64_t kLinkScanBudget = 200000;

// The version, tags and undefined ID are those of Linux's binary format for the system.posix_acl_*
// attributes, so they are fixed by the kernel.
constexpr std::uint32_t kACLVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                        kOther = 0x20;
constexpr std::uint32_t kUndefinedID = 0xFFFFFFFFu;

// Reads a little-endian number of at most four bytes: 02 00 00 00 gives 2. It does no bounds
// check, so inspectRepositoryACL verifies the size before calling it.
std::uint32_t le(const std::vector<std::uint8_t>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(b[at + i]) << (8 * i);
  return v;
}

void put(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The access ACL the kernel applies to a file without an extended one: the
// three entries of its mode.
std::vector<std::uint8_t> aclFromMode(mode_t mode) {
  // Builds the same binary form the kernel would return, so one parser and one hash serve folders
  // with and without an ACL. The result is 28 bytes: 4 for the version and three entries of 8.
  std::vector<std::uint8_t> out;
  put(out, kACLVersion, 4);
  for (auto [tag, shift] : {std::pair{kUserObj, 6}, std::pair{kGroupObj, 3}, std::pair{kOther, 0}}) {
    put(out, tag, 2);
    // For mode 0750 the shifts 6, 3 and 0 yield the permissions 7, 5 and 0.
    put(out, (mode >> shift) & 7, 2);
    put(out, kUndefinedID, 4);
  }
  return out;
}

// The named ACL attribute of the open folder; empty when it has none.
Result<std::vector<std::uint8_t>> readACL(int fd, const char* name) {
  for (;;) {
    // A size of zero asks only for the attribute's length, which can be out of date by the time of
    // the second call.
    ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
    if (size < 0) {
      // A folder without this ACL, or a file system without ACL support, is a normal case and not
      // a failure.
      if (errno == ENODATA || errno == ENOTSUP) return std::vector<std::uint8_t>{};
      return Fail(Errorf("read %s: %s", name, std::strerror(errno)));
    }
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(size));
    ssize_t got = ::fgetxattr(fd, name, buf.data(), buf.size());
    if (got < 0 && errno == ERANGE) continue;  // grew between the two calls
    if (got < 0) return Fail(Errorf("read %s: %s", name, std::strerror(errno)));
    // The attribute may also have shrunk between the calls, so only the bytes actually read are
    // kept.
    buf.resize(static_cast<std::size_t>(got));
    return buf;
  }
}

std::string hex32(std::uint64_t v) {
  char buf[32];
  // Eight digits is a minimum: device 0x801 becomes "00000801", while a number above 32 bits
  // prints longer and is not cut.
  std::snprintf(buf, sizeof buf, "%08llx", static_cast<unsigned long long>(v));
  return buf;
}

bool canonicalRoot(const std::string& root) { return runtime::CanonicalAbsolute(root); }

// The directory identity's text: the inode's high and low halves.
std::string directoryText(std::uint64_t inode) {
  char dir[40];
  // Both halves are padded, so the text has 16 digits: inode 0x100000002 becomes
  // "0000000100000002".
  std::snprintf(dir, sizeof dir, "%08x%08x", static_cast<unsigned>(inode >> 32),
                static_cast<unsigned>(inode & 0xFFFFFFFFu));
  return dir;
}

}  // namespace

Result<InspectedACL> inspectRepositoryACL(const std::vector<std::uint8_t>& acl, std::uint32_t owner_uid,
                                          std::uint32_t owner_gid) {
  if (acl.empty()) return Fail(Error::New("repository ACL is empty"));
  // A valid ACL is the version plus whole entries, for example 28 bytes for three. The loop below
  // relies on this to read each entry without passing the end.
  if (acl.size() < 4 || (acl.size() - 4) % 8 != 0) return Fail(Error::New("repository ACL size is invalid"));
  if (le(acl, 0, 4) != kACLVersion) return Fail(Error::New("repository ACL version is unknown"));
  // Starts as restricted, and an entry can only take that away, so the order of entries does not
  // matter.
  InspectedACL out{true, acl};
  for (std::size_t at = 4; at < acl.size(); at += 8) {
    const std::uint32_t tag = le(acl, at, 2);
    const std::uint32_t perm = le(acl, at + 2, 2);
    const std::uint32_t id = le(acl, at + 4, 4);
    // An entry with no permission grants nothing, like a deny entry: who
    // it names does not matter.
    switch (tag) {
      // The first is the owner's own access, and a mask only limits other entries, so neither lets
      // anyone else in.
      case kUserObj:
      case kMask:
        break;
      case kUser:
        // The permission is taken as written, without applying the mask, so another user's entry
        // counts even where the mask would reduce it to nothing.
        if (perm != 0 && id != owner_uid && id != 0) out.Restricted = false;
        break;
      case kGroupObj:
        // This entry names no group itself; it stands for the folder's owning group. Mode 0750 is
        // therefore restricted when that group is root and not restricted for any other group.
        if (perm != 0 && owner_gid != 0) out.Restricted = false;
        break;
      case kGroup:
        if (perm != 0 && id != 0) out.Restricted = false;
        break;
      case kOther:
        if (perm != 0) out.Restricted = false;
        break;
      default:
        // A tag this code does not know may grant access, so it counts against the folder.
        out.Restricted = false;
    }
  }
  return out;
}

std::string repositoryACLIdentity(const std::vector<std::string>& parts) {
  crypto::Sha256 h;
  h.Update(kACLDomain);
  for (const auto& p : parts) h.Update(p);
  return encoding::HexEncode(h.Final());
}

Result<RepositoryIdentity> localRepositoryFileIdentity(const fs::Dir& root) {
  const int fd = root.fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Errorf("stat repository %s: %s", root.name(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::New("repository is not a directory"));
  auto access = QB_TRY(readACL(fd, "system.posix_acl_access"));
  // An empty ACL would be an error in inspectRepositoryACL, so the mode's own entries take its
  // place. It also means that a change of mode bits alters the ACL identity.
  if (access.empty()) access = aclFromMode(st.st_mode);
  // Here empty stays empty: without a default ACL there is nothing more to inspect, and the hash
  // below receives an empty part.
  const auto defaults = QB_TRY(readACL(fd, "system.posix_acl_default"));
  auto inspected = QB_TRY(inspectRepositoryACL(access, st.st_uid, st.st_gid));
  bool restricted = inspected.Restricted;
  // A default ACL decides who may read what is created inside later.
  if (!defaults.empty()) restricted = restricted && QB_TRY(inspectRepositoryACL(defaults, st.st_uid, st.st_gid)).Restricted;

  RepositoryIdentity id;
  id.OwnerIdentity = qb::platform::SIDForUID(st.st_uid);
  id.VolumeIdentity = hex32(st.st_dev);
  id.DirectoryIdentity = directoryText(st.st_ino);
  // The order of the parts is part of the identity, as is the owner, so the same ACL under another
  // owner gives another digest.
  id.ACLIdentity = repositoryACLIdentity({id.OwnerIdentity, std::string(access.begin(), access.end()),
                                          std::string(defaults.begin(), defaults.end())});
  id.ACLRestricted = restricted;
  return id;
}

Result<bool> repositoryLinkFree(const fs::Dir& root, const Context& ctx) {
  if (ctx.Err()) return Fail(Cause(ctx));
  std::uint64_t visited = 1;  // the root
  bool link = false;
  Error walk = root.Walk([&](const fs::WalkEntry& e) -> Error {
    if (ctx.Err()) return Cause(ctx);
    // The root counts as the first visit, so 199,999 entries below it pass and the next one fails.
    // A tree too large to finish is an error and is never reported as free of links.
    if (++visited > kLinkScanBudget) return Error::New("repository subtree exceeds the link scan budget");
    if (e.type == fs::FileType::Symlink) {
      link = true;
      // The error serves only to stop the walk early; the flag set above carries the answer.
      return Error::New("link found");
    }
    return {};
  });
  // The flag is tested before the walk's error, since otherwise a link that was found would be
  // reported as a failed scan.
  if (link) return false;
  if (walk) return Fail(walk);
  return true;
}

// Compares the device and inode only. The path, the owner and the ACL digest are not looked at
// here.
Error CheckAuthorizedRepository(const fs::Dir& root, const RepositoryAuthorization& authorization) {
  const fs::FileInfo info = QB_TRY(root.Info());
  if (hex32(info.id.dev) != authorization.VolumeIdentity || directoryText(info.id.ino) != authorization.DirectoryIdentity) {
    return Errorf("%w: repository root is not the authorised folder", ErrRepositoryAuthorization);
  }
  return {};
}

Result<HeldRepository> LinuxRepositoryPlatform::OpenRepository(const Context& ctx,
                                                                  const RepositoryAuthorization& authorization) {
  const std::string& root = authorization.Root;
  if (native_ == nullptr || !canonicalRoot(root) || root == "/") {
    return Fail(Errorf("%w: repository root is not canonical", ErrRepositoryAuthorization));
  }
  // Held first, reached from "/" one folder at a time without following a
  // link; everything below is read from, and later done through, this
  // handle: the owner of a folder on the way who swaps it for a link
  // afterwards changes nothing of what was checked or what is written.
  auto opened = OpenPlainDirectory(root);
  if (!opened) {
    // Only this error is turned into an authorisation failure. Others, such as a missing folder,
    // stay wrapped below so that callers can still recognise them.
    if (Is(opened.error(), ErrUnsafeStorageRoot)) {
      return Fail(Errorf("%w: repository root is not a real directory", ErrRepositoryAuthorization));
    }
    return Fail(Errorf("inspect repository root: %w", opened.error()));
  }
  auto identity = localRepositoryFileIdentity(*opened);
  // The cause is added as text only, so callers can match the authorisation error but not the one
  // underneath.
  if (!identity) return Fail(Errorf("%w: %v", ErrRepositoryAuthorization, identity.error().Message()));
  identity->Root = root;
  auto free = repositoryLinkFree(*opened, ctx);
  if (!free) return Fail(Errorf("%w: %v", ErrRepositoryAuthorization, free.error().Message()));
  // A link found in the tree is reported as false in the identity and is not an error here, just
  // like an ACL that is not restricted; the caller has to look at both.
  identity->LinkFree = *free;
  return HeldRepository{std::move(*identity), std::move(*opened)};
}

Result<RepositoryIdentity> LinuxRepositoryPlatform::VerifyRepository(
    const Context& ctx, const RepositoryAuthorization& authorization) {
  // The handle ends with this method, so the identity describes the folder as it was during the
  // call and holds nothing open.
  HeldRepository held = QB_TRY(OpenRepository(ctx, authorization));
  return std::move(held.Identity);
}

Result<DiskMeasurement> LinuxRepositoryPlatform::MeasureRepository(const Context&, const fs::Dir& root) {
  if (native_ == nullptr || !root.valid()) {
    return Fail(Errorf("%w: repository root is not held", ErrRepositoryAuthorization));
  }
  fs::SpaceInfo space = QB_TRY(root.Space());
  // Refuses a measurement that cannot be true, such as 120 bytes available out of 100, before it
  // becomes a result with a time on it.
  if (space.total == 0 || space.available > space.total) {
    return Fail(Error::New("repository volume measurement is invalid"));
  }
  return DiskMeasurement{space.total, space.available, clock_.Now()};
}

// Adds only the refusal for a null adapter; the publication is passed on unchanged to
// publishArchiveBeneath, whose error is the result.
Error LinuxRepositoryPlatform::PublishArchive(const Context&, const ArchivePublication& publication) {
  if (native_ == nullptr) return ErrRepositoryAuthorization;
  return publishArchiveBeneath(publication);
}

}  // namespace qb::gamehost::backup
