/*
 * Turns an instance's storage record into answers for the platform adapter: the file mode, the
 * storage owner's uid and the folder passages of its account. Each query fetches the bound
 * journal, fails when there is none, and reads the record afresh, so nothing is cached between
 * calls. Writes go through one read, change and write loop that starts over when another writer
 * got in between. The callbacks handed to the adapter hold a shared pointer to the lookup, so it
 * must be owned by a shared_ptr before they are made.
 */
#include "desktop/service/gamehost/local_instance_permissions.h"

#include <algorithm>

#include "desktop/service/gamehost/gamehost_instance_storage.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"
#include "platform/sid.h"

namespace qb::desktop::service {

using gamehost::hostplatform::LocalInstanceFileMode;

Result<LocalInstanceFileMode> localInstanceFileModeOf(const std::optional<gamehost::InstanceStorageRecord>& record) {
  if (!record) return LocalInstanceFileMode::Default;
  // Managed mod files are settled before the user files flag is considered alone, so a record with
  // both is refused and does not pass as Unrestricted.
  if (record->Binding.ManagedModFiles) {
    // Only the game whose native mods the service manages may carry managed
    // mod files; anything else in the record was not written by us.
    if (!record->UserFilesUnrestricted && managesInstanceModFiles(record->GameID)) return LocalInstanceFileMode::ManagedMods;
    return Fail(gamehost::ErrJournalCorrupt);
  }
  return record->UserFilesUnrestricted ? LocalInstanceFileMode::Unrestricted : LocalInstanceFileMode::Default;
}

Result<LocalInstanceFileMode> localInstancePermissionLookup::operator()(const Context& ctx,
                                                                       std::string_view instance) const {
  gamehost::Journal* journal = this->journal();
  // Being unbound is an error and not Default: Default is the answer for a journal that was read
  // and held no record.
  if (journal == nullptr) return Fail(Error::New("local instance permission lookup has no open game host journal"));
  auto record = QB_TRY(gamehost::InstanceStorage(*journal, ctx, instance));
  return localInstanceFileModeOf(record);
}

Result<std::optional<std::uint32_t>> localInstancePermissionLookup::StorageOwner(const Context& ctx,
                                                                                 std::string_view instance) const {
  gamehost::Journal* journal = this->journal();
  if (journal == nullptr) return Fail(Error::New("local instance storage owner lookup has no open game host journal"));
  auto record = QB_TRY(gamehost::InstanceStorage(*journal, ctx, instance));
  if (!record) return std::optional<std::uint32_t>();
  // An owner that maps to no uid fails the lookup; returning none instead would look the same as
  // an instance without a record.
  std::optional<unsigned> uid = platform::UIDForSID(record->OwnerSID);
  if (!uid) return Fail(gamehost::ErrJournalCorrupt);
  return std::optional<std::uint32_t>(*uid);
}

gamehost::hostplatform::LocalStorageOwnerLookup localInstancePermissionLookup::OwnerLookup() {
  return [self = shared_from_this()](const Context& ctx, std::string_view instance) {
    return self->StorageOwner(ctx, instance);
  };
}

namespace {

// How often a passage write meets another writer of the record before it
// gives up.
constexpr int kRecordAttempts = 8;

}  // namespace

// The change may run once per attempt, each time on a newly read record, so it must work from its
// argument alone and carry nothing over from an earlier try.
Error localInstancePermissionLookup::updateRecord(
    const Context& ctx, std::string_view instance,
    const std::function<bool(gamehost::InstanceStorageRecord&)>& change) const {
  gamehost::Journal* journal = this->journal();
  if (journal == nullptr) return Error::New("local instance passage record has no open game host journal");
  Error last;
  for (int attempt = 0; attempt < kRecordAttempts; ++attempt) {
    // Read inside the loop: after a stale write the old copy would lose again, and writing it back
    // would drop what the other writer added.
    auto record = QB_TRY(gamehost::InstanceStorage(*journal, ctx, instance));
    // No record and no change both count as success, and the record's sequence stays where it was.
    if (!record || !change(*record)) return {};
    last = writeInstanceStorageRecord(*journal, ctx, *record);
    if (!last) return {};
    // Only a stale sequence is worth another try; other failures go back to the caller at once.
    if (gamehost::instancestorage::CodeOf(last) != gamehost::instancestorage::CodeSelectionStale) return last;
  }
  return Errorf("the storage record of instance %s kept changing: %w", instance, last);
}

Error localInstancePermissionLookup::RecordPassages(const Context& ctx, std::string_view instance,
                                                    const std::vector<platform::GrantedPassage>& passages) const {
  return updateRecord(ctx, instance, [&](gamehost::InstanceStorageRecord& record) {
    bool added = false;
    // A passage is known by device, inode and uid, not by path, so a folder reached under another
    // path keeps its first entry. The search also sees entries just appended, so a duplicate
    // within the given list is dropped too.
    for (const platform::GrantedPassage& p : passages) {
      const bool known = std::any_of(record.GrantedFolders.begin(), record.GrantedFolders.end(), [&](const auto& k) {
        return k.Device == p.Device && k.Inode == p.Inode && k.UID == p.UID;
      });
      if (known) continue;
      record.GrantedFolders.push_back(p);
      added = true;
    }
    return added;
  });
}

Result<std::vector<platform::GrantedPassage>> localInstancePermissionLookup::RecordedPassages(
    const Context& ctx, std::string_view instance) const {
  gamehost::Journal* journal = this->journal();
  if (journal == nullptr) return Fail(Error::New("local instance passage record has no open game host journal"));
  auto record = QB_TRY(gamehost::InstanceStorage(*journal, ctx, instance));
  if (!record) return std::vector<platform::GrantedPassage>();
  // Moves the list out of the local copy of the record; the journal keeps its own.
  return std::move(record->GrantedFolders);
}

Error localInstancePermissionLookup::ForgetPassages(const Context& ctx, std::string_view instance,
                                                    const std::vector<platform::GrantedPassage>& left) const {
  // Logged before the write, so the warnings do not depend on the update succeeding.
  if (!left.empty()) {
    const log::Logger logger = bound_.Read().second.logger;
    for (const platform::GrantedPassage& p : left) {
      logger.Warn("a recorded passage was left alone: its folder is gone or another folder is at its path",
                  {{"component", "gamehost_storage"},
                   {"instance_id", std::string(instance)},
                   {"path", p.Path},
                   {"device", static_cast<std::int64_t>(p.Device)},
                   {"inode", static_cast<std::int64_t>(p.Inode)},
                   {"uid", static_cast<std::int64_t>(p.UID)}});
    }
  }
  // The whole list goes, including the passages named in left, which serve the log alone. An
  // already empty list is not written again.
  return updateRecord(ctx, instance, [](gamehost::InstanceStorageRecord& record) {
    if (record.GrantedFolders.empty()) return false;
    record.GrantedFolders.clear();
    return true;
  });
}

gamehost::hostplatform::LocalPassageRecord localInstancePermissionLookup::PassageRecord() {
  auto self = shared_from_this();
  return {.Record = [self](const Context& ctx, std::string_view instance,
                           const std::vector<platform::GrantedPassage>& passages) {
            return self->RecordPassages(ctx, instance, passages);
          },
          .Recorded = [self](const Context& ctx, std::string_view instance) {
            return self->RecordedPassages(ctx, instance);
          },
          .Forget = [self](const Context& ctx, std::string_view instance,
                           const std::vector<platform::GrantedPassage>& left) {
            return self->ForgetPassages(ctx, instance, left);
          }};
}

gamehost::hostplatform::LocalInstancePermissionLookup localInstancePermissionLookup::Lookup() {
  return [self = shared_from_this()](const Context& ctx, std::string_view instance) { return (*self)(ctx, instance); };
}

}  // namespace qb::desktop::service
