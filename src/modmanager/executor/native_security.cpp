// The security of native outputs: how an object's owner and access lists
// are judged, how a recorded security is put back, and how a registered
// target is switched between the game's granted and revoked access.
//
// The principals: the service's account, root (which stands where the
// system and the administrators stand), the game's account, the local
// users' group (read and execute at most, only with local read), and
// whoever creates a child in a directory (the owner entry of its default
// list). An entry that grants nothing is no grant and passes; any other
// principal with a right is a breach.
#include <algorithm>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/native_internal.h"

namespace qb::modmanager::executor {

using namespace native;
using platform::AclEntry;
using Tag = platform::AclEntry::Tag;
using ports::ManagedPath;

namespace {

constexpr std::uint32_t kRWX = platform::kAclRead | platform::kAclWrite | platform::kAclExecute;
constexpr std::uint32_t kRX = platform::kAclRead | platform::kAclExecute;
constexpr std::uint32_t kRW = platform::kAclRead | platform::kAclWrite;
constexpr std::size_t kMaxEntries = 16;

std::uint32_t fullRights(bool directory) { return directory ? kRWX : kRW; }

std::uint32_t maskOf(const std::vector<AclEntry>& entries) {
  for (const AclEntry& e : entries) {
    if (e.tag == Tag::Mask) return e.perms;
  }
  return kRWX;
}

}  // namespace

Result<managedpaths::NativeObjectSecurity> NativeFiles::validateSecurity(const platform::SecurityDescriptor& d,
                                                                         bool directory, std::uint32_t mode) const {
  const managedACL& acl = files_->acl();
  if (d.owner != acl.service && d.owner != acl.game) return Fail(conflict());
  // A set-id program of the service's would run with its rights.
  if (!directory && (mode & 06000) != 0) return Fail(conflict());
  if (d.access.empty() || d.access.size() > kMaxEntries || d.defaults.size() > kMaxEntries) return Fail(conflict());
  if (!directory && !d.defaults.empty()) return Fail(conflict());
  std::uint32_t serviceRights = acl.service == 0 ? kRWX : 0;
  auto judge = [&](const std::vector<AclEntry>& entries, bool inherited) -> Error {
    const std::uint32_t mask = maskOf(entries);
    for (const AclEntry& e : entries) {
      switch (e.tag) {
        case Tag::Mask: break;
        case Tag::UserObj:
          // In a default list this entry names whoever creates the child.
          if (inherited) break;
          if (d.owner == acl.service) serviceRights |= e.perms;
          break;
        case Tag::User: {
          const std::uint32_t rights = e.perms & mask;
          if (e.id == acl.service) {
            if (!inherited) serviceRights |= rights;
          } else if (e.id != 0 && e.id != acl.game && rights != 0) {
            return conflict();
          }
          break;
        }
        case Tag::GroupObj:
        case Tag::Group: {
          const std::uint32_t id = e.tag == Tag::GroupObj ? d.group : e.id;
          const std::uint32_t rights = e.perms & mask;
          const bool users = acl.localRead && acl.usersGroup && id == *acl.usersGroup && (rights & ~kRX) == 0;
          if (id != 0 && !users && rights != 0) return conflict();
          break;
        }
        case Tag::Other:
          if (e.perms != 0) return conflict();
          break;
      }
    }
    return {};
  };
  QB_CHECK(judge(d.access, false));
  QB_CHECK(judge(d.defaults, true));
  if ((serviceRights & fullRights(directory)) != fullRights(directory)) return Fail(conflict());
  return managedpaths::NativeObjectSecurity{platform::DescriptorText(d), true};
}

Result<managedpaths::NativeObjectSecurity> NativeFiles::inspectSecurity(int fd, bool directory) const {
  platform::ObjectSecurity sec = QB_TRY(platform::ReadObjectSecurity(fd));
  if (sec.directory != directory) return Fail(fileConflict("object_kind_mismatch"));
  return validateSecurity({sec.uid, sec.gid, sec.access, sec.defaults}, directory, sec.mode);
}

Error NativeFiles::applySecurity(int fd, const managedpaths::NativeObjectSecurity& security) const {
  auto d = platform::ParseDescriptorText(security.SDDL);
  if (!d) return conflict();
  platform::HandleStatus st = QB_TRY(platform::StatHandle(fd));
  const bool directory = st.kind == platform::HandleKind::Directory;
  if (auto valid = validateSecurity(*d, directory, 0); !valid) return valid.error();
  // Every list this platform records is the object's own.
  if (!security.DACLProtected) return conflict();
  return platform::WriteDescriptor(fd, *d, {.owner = true, .group = true, .lists = true});
}

Result<platform::SecurityDescriptor> NativeFiles::writableSecurity(const managedpaths::NativeFact& fact,
                                                                   bool writable) const {
  const managedACL& acl = files_->acl();
  auto current = platform::ParseDescriptorText(fact.Security.SDDL);
  if (!current) return Fail(conflict());
  const bool directory = fact.Directory;
  platform::SecurityDescriptor d;
  d.owner = writable ? current->owner : acl.service;
  d.group = current->group;
  const std::uint32_t game = writable ? kRWX : kRX;
  auto build = [&](bool inherited, std::uint32_t gameRights) {
    std::vector<AclEntry> out;
    const std::uint32_t owner = inherited ? kRWX : (d.owner == acl.game ? gameRights : fullRights(directory));
    out.push_back({Tag::UserObj, 0, owner});
    if (inherited || d.owner != acl.game) out.push_back({Tag::User, acl.game, gameRights});
    // Root holds every right without an entry, as the system account does.
    if (acl.service != 0 && (inherited || d.owner != acl.service)) {
      out.push_back({Tag::User, acl.service, inherited ? kRWX : fullRights(directory)});
    }
    out.push_back({Tag::GroupObj, 0, 0});
    if (acl.localRead && acl.usersGroup) out.push_back({Tag::Group, *acl.usersGroup, kRX});
    std::uint32_t mask = 0;
    for (const AclEntry& e : out) {
      if (e.tag == Tag::User || e.tag == Tag::Group) mask |= e.perms;
    }
    if (mask != 0) out.push_back({Tag::Mask, 0, mask});
    out.push_back({Tag::Other, 0, 0});
    platform::SortAclEntries(out);
    return out;
  };
  d.access = build(false, game);
  // A granted directory hands what the game creates in it to the game with
  // the service's full access beside it; a revoked one passes nothing on.
  if (directory && writable) d.defaults = build(true, kRWX);
  return d;
}

Error NativeFiles::SetWritable(const Context& ctx, const ManagedPath& target, const managedpaths::NativeFact& expected,
                               bool writable, const NativeIntent& callback) {
  sync::MutexLock lock(mu_);
  auto object = openSharedWithOptions(ctx, target, false, true);
  if (!object) return object.error();
  auto run = [&]() -> Error {
    if (!object->present() || !(object->fact == expected)) return conflict();
    platform::SecurityDescriptor built = QB_TRY(writableSecurity(object->fact, writable));
    QB_CHECK(intent(ctx, object->chain, callback));
    QB_CHECK(mapped(platform::WriteDescriptor(object->file.fd(), built, {.owner = !writable, .lists = true})));
    auto back = inspectSecurity(object->file.fd(), expected.Directory);
    if (!back) return mapped(back.error());
    if (back->SDDL != platform::DescriptorText(built)) return writeFailed();
    return Join(mapped(object->chain.check(ctx)), sync(ctx, ports::RootInstall));
  };
  Error err = run();
  return Join(err, object->close());
}

}  // namespace qb::modmanager::executor
