// What game build an instance holds. The install receipt is written once by
// a deployment after its swap and kept as JSON in the deployment's row; the
// installation fact is the instance's one current row, with a receipt
// revision that only grows, and can always be rebuilt from the latest
// recorded receipt after a crash. Adapter revision digests get small
// numbers here for the control wire.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::deployment {

// The evidence of one install, stored as JSON with these field names as keys.
struct GameInstallReceipt {
  std::string OperationID;
  std::string InstanceID;
  std::string GameID;
  std::string ReleaseID;
  std::string ProfileID;
  std::string ContentProofSHA256;
  std::string UpstreamVersion;
  std::string UpstreamBuildIdentity;
  std::int64_t SourceRevision = 0;
  std::string AdapterRevision;
  std::vector<std::string> RuntimePackageIDs;
  Time InstalledAt;

  Error Validate() const;
  friend bool operator==(const GameInstallReceipt&, const GameInstallReceipt&) = default;
};

// The JSON form of a receipt, and its reading (keys in any letter case,
// unknown keys ignored). Decoding does not validate.
Result<std::string> EncodeGameInstallReceipt(const GameInstallReceipt& receipt);
Result<GameInstallReceipt> DecodeGameInstallReceipt(std::string_view json);

inline constexpr std::string_view kInstallationReady = "READY";
inline constexpr std::string_view kInstallationRepairRequired = "REPAIR_REQUIRED";

// One row of instance_game_installations.
struct GameInstallationFact {
  std::string InstanceID;
  std::string GameID;
  std::string DesiredReleaseID;
  std::string InstalledReleaseID;
  std::string ProfileID;
  std::string State;
  std::int64_t ReceiptRevision = 0;
  std::string ContentProofSHA256;
  std::string LastOperationID;
  Time InstalledAt;
  Time UpdatedAt;

  Error Validate() const;
  // Whether the fact already stands for the receipt: READY, of the same
  // operation and release.
  bool RevisionCovers(const GameInstallReceipt& receipt) const;
  friend bool operator==(const GameInstallationFact&, const GameInstallationFact&) = default;
};

// Stores the receipt on its deployment's row: only once, and only after the
// row was activated.
Error RecordGameDeploymentReceipt(Journal& journal, const Context& ctx, const GameInstallReceipt& receipt);

// Stores a fact whose receipt revision advances the stored one.
Error SaveGameInstallationFact(Journal& journal, const Context& ctx, const GameInstallationFact& fact);

struct LoadedInstallationFact {
  bool found = false;
  GameInstallationFact fact;
};
Result<LoadedInstallationFact> LoadGameInstallationFact(Journal& journal, const Context& ctx,
                                                        std::string_view instance_id);

struct LoadedInstallReceipt {
  bool found = false;
  GameInstallReceipt receipt;
};
// The instance's latest receipt of a deployment that did not fail.
Result<LoadedInstallReceipt> LoadLatestInstallReceipt(Journal& journal, const Context& ctx,
                                                      std::string_view instance_id);

struct ReplayedInstallation {
  bool changed = false;
  GameInstallationFact fact;  // empty when there was nothing to replay
};
// Rebuilds the instance's fact from its latest recorded receipt unless the
// fact already covers it.
Result<ReplayedInstallation> ReplayGameInstallationReceipt(Journal& journal, const Context& ctx,
                                                           std::string_view instance_id);

// The registry number of an adapter revision digest, registering it on
// first use.
Result<std::int64_t> AdapterRevisionNumber(Journal& journal, const Context& ctx, std::string_view adapter_sha256);

// The same reads inside a caller's statement or transaction (the
// actual-state snapshot numbers and reads inside its own transaction).
Result<LoadedInstallationFact> loadGameInstallationFactWith(RuntimeStatement& db, std::string_view instance_id);
Result<LoadedInstallReceipt> loadLatestInstallReceiptWith(RuntimeStatement& db, std::string_view instance_id);
Result<std::int64_t> adapterRevisionNumberWith(RuntimeStatement& db, std::string_view adapter_sha256);

}  // namespace qb::gamehost::deployment
