#include "gamehost/protocol/control/backup_inventory.h"

#include <algorithm>

#include "base/encoding/bytes.h"
#include "base/crypto/ed25519.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/protocol/control/node_frames.h"
#include "gamehost/protocol/control/wire_fields.h"

namespace qb::gamehost {

namespace {

constexpr std::uint32_t kInventorySignatureField = 8;


}  // namespace

Error BackupRepositoryInventory::Validate() const {
  if (!StableIdentifier(RepositoryID)) return ErrInvalidInventory;
  if (AuthorizationRevision == 0 || ObservedAt == Time{} || Entries.size() > maximumInventoryEntries) {
    return ErrInvalidInventory;
  }
  const std::string* previous = nullptr;
  for (const auto& entry : Entries) {
    if (!StableIdentifier(entry.BackupID) || (previous != nullptr && *previous == entry.BackupID)) {
      return ErrInvalidInventory;
    }
    if (entry.RepositoryRevision <= 0 || entry.SizeBytes <= 0) return ErrInvalidInventory;
    if (encoding::AllZero(entry.ArchiveSHA256) || encoding::AllZero(entry.FileManifestSHA256)) return ErrInvalidInventory;
    previous = &entry.BackupID;
  }
  return {};
}

Result<ControlBytes> MarshalBackupRepositoryInventory(const BackupRepositoryInventory& inventory) {
  QB_CHECK(inventory.Validate());
  ControlBytes out;
  appendControlBytes(out, 1, inventory.RepositoryID);
  appendControlVarint(out, 2, inventory.AuthorizationRevision);
  for (const auto& entry : inventory.Entries) {
    ControlBytes message;
    appendControlBytes(message, 1, entry.BackupID);
    appendControlVarint(message, 2, static_cast<std::uint64_t>(entry.RepositoryRevision));
    appendControlVarint(message, 3, static_cast<std::uint64_t>(entry.SizeBytes));
    appendControlBytes(message, 4, ByteView(entry.ArchiveSHA256));
    appendControlBytes(message, 5, ByteView(entry.FileManifestSHA256));
    appendControlBytes(out, 3, ByteView(message));
  }
  appendControlTime(out, 4, inventory.ObservedAt);
  if (inventory.QuarantinedTotal != 0) appendControlVarint(out, 5, inventory.QuarantinedTotal);
  if (out.size() > maximumInventoryPayloadBytes) return Fail(ErrInvalidInventory);
  return out;
}

Result<ControlBytes> SignBackupRepositoryInventory(const ControlEnvelope& envelope, ByteView unsignedPayload,
                                                   ByteView key) {
  if (envelope.Kind != ControlFrameBackupRepositoryInventory || key.size() != crypto::kEd25519PrivateKeySize ||
      unsignedPayload.empty()) {
    return Fail(ErrInvalidControlFrame);
  }
  auto signature = QB_TRY(signNodeFrame(unsignedPayload, key, envelope));
  ControlBytes out(unsignedPayload.begin(), unsignedPayload.end());
  appendControlBytes(out, kInventorySignatureField, ByteView(signature));
  return out;
}

}  // namespace qb::gamehost
