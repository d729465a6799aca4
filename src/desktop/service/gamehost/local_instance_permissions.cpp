#include "desktop/service/gamehost/local_instance_permissions.h"

#include "gamehost/nodestate/command/errors.h"
#include "platform/sid.h"

namespace qb::desktop::service {

using gamehost::hostplatform::LocalInstanceFileMode;

Result<LocalInstanceFileMode> localInstanceFileModeOf(const std::optional<gamehost::InstanceStorageRecord>& record) {
  if (!record) return LocalInstanceFileMode::Default;
  if (record->Binding.ManagedModFiles) {
    // Only the game whose native mods the service manages may carry managed
    // mod files; anything else in the record was not written by us.
    if (!record->UserFilesUnrestricted && record->GameID == "palworld") return LocalInstanceFileMode::ManagedMods;
    return Fail(gamehost::ErrJournalCorrupt);
  }
  return record->UserFilesUnrestricted ? LocalInstanceFileMode::Unrestricted : LocalInstanceFileMode::Default;
}

Result<LocalInstanceFileMode> localInstancePermissionLookup::operator()(const Context& ctx,
                                                                       std::string_view instance) const {
  gamehost::Journal* journal = journal_.load();
  if (journal == nullptr) return Fail(Error::New("local instance permission lookup has no open game host journal"));
  auto record = QB_TRY(gamehost::InstanceStorage(*journal, ctx, instance));
  return localInstanceFileModeOf(record);
}

Result<std::optional<std::uint32_t>> localInstancePermissionLookup::StorageOwner(const Context& ctx,
                                                                                 std::string_view instance) const {
  gamehost::Journal* journal = journal_.load();
  if (journal == nullptr) return Fail(Error::New("local instance storage owner lookup has no open game host journal"));
  auto record = QB_TRY(gamehost::InstanceStorage(*journal, ctx, instance));
  if (!record) return std::optional<std::uint32_t>();
  std::optional<unsigned> uid = platform::UIDForSID(record->OwnerSID);
  if (!uid) return Fail(gamehost::ErrJournalCorrupt);
  return std::optional<std::uint32_t>(*uid);
}

gamehost::hostplatform::LocalStorageOwnerLookup localInstancePermissionLookup::OwnerLookup() {
  return [self = shared_from_this()](const Context& ctx, std::string_view instance) {
    return self->StorageOwner(ctx, instance);
  };
}

gamehost::hostplatform::LocalInstancePermissionLookup localInstancePermissionLookup::Lookup() {
  return [self = shared_from_this()](const Context& ctx, std::string_view instance) { return (*self)(ctx, instance); };
}

}  // namespace qb::desktop::service
