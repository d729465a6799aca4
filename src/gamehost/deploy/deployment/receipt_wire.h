// The installation receipt as the actual-state snapshot carries it on the
// control channel (protobuf wire), and the reader that fills it from an
// instance's READY installation fact and its latest install receipt. The
// game deployment target travelling the other way is decoded by the
// control codecs (UnmarshalGameDeploymentTarget).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::deployment {

inline const Error ErrInvalidInstallationTarget = Error::New("game installation target or receipt is invalid");

struct InstallationReceipt {
  std::string ReleaseID;
  std::uint64_t AdapterRevisionNumericID = 0;
  std::uint64_t SourceRevision = 0;
  std::string ProfileID;
  std::string State;  // READY, INSTALLING, REPAIR_REQUIRED or LEGACY_UNVERIFIED
  std::string UpstreamVersion;
  std::string UpstreamBuildIdentity;
  std::array<std::uint8_t, 32> ContentProofSHA256{};
  std::vector<std::string> RuntimePackageIDs;
  Time InstalledAt;
  std::string OperationID;
  std::uint64_t ReceiptRevision = 0;

  // ErrInvalidInstallationTarget on any broken rule.
  Error Validate() const;
};

// Validates (ErrInvalidControlFrame on failure) and encodes the receipt
// with its fields in ascending number.
Result<encoding::Bytes> MarshalInstallationReceipt(const InstallationReceipt& receipt);

// The encoded receipt of an instance whose installation fact is READY, empty
// when it is not (or has no fact or recorded receipt). Runs inside the
// caller's statement or transaction; registers the adapter revision.
Result<encoding::Bytes> InstallationReceiptForSnapshot(RuntimeStatement& db, std::string_view instance_id);

}  // namespace qb::gamehost::deployment
