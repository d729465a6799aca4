// The backup repository inventory frame (kind 24): which backups the node's
// authorised backup repository holds. The backup component builds and checks
// inventories with this record; the control session signs the encoded
// payload with the node's host key on the way out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/protocol/control/envelope.h"

namespace qb::gamehost {

inline const Error ErrInvalidInventory = Error::New("game host backup repository inventory is invalid");

inline constexpr std::uint32_t BackupInventoryProtocolMinor = 11;
inline constexpr std::size_t maximumInventoryEntries = 512;
inline constexpr std::size_t maximumInventoryPayloadBytes = 262144;

struct BackupRepositoryInventoryEntry {
  std::string BackupID;
  std::int64_t RepositoryRevision = 0;
  std::int64_t SizeBytes = 0;
  std::array<std::uint8_t, 32> ArchiveSHA256{};
  std::array<std::uint8_t, 32> FileManifestSHA256{};
};

struct BackupRepositoryInventory {
  std::string RepositoryID;
  std::uint64_t AuthorizationRevision = 0;
  Time ObservedAt{};
  std::uint32_t QuarantinedTotal = 0;
  // In ascending byte order of BackupID, as the backup component lists them.
  std::vector<BackupRepositoryInventoryEntry> Entries;

  Error Validate() const;
};

// The unsigned kind-24 payload (fields 1 to 5), or ErrInvalidInventory.
Result<ControlBytes> MarshalBackupRepositoryInventory(const BackupRepositoryInventory& inventory);

// The unsigned payload followed by field 8, the Ed25519 signature of the
// node-frame signing input of envelope and payload. key is the 64-byte form,
// seed then public key. ErrInvalidControlFrame for another kind, another key
// length or an empty payload.
Result<ControlBytes> SignBackupRepositoryInventory(const ControlEnvelope& envelope, ByteView unsignedPayload,
                                                   ByteView key);

}  // namespace qb::gamehost
