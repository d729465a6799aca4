// Install facts of the game host journal beyond the deployment rows: the
// installed adapter revision of an instance with its rollback checkpoint,
// the pending-update guard read from the game update checkpoints, the tool
// inventory of prepared tool packages, and the SteamCMD bootstrap binding
// fixed once per deployment operation so a resumed deployment can never
// switch to another.
//
//   QB_CHECK(SaveInstalledState(journal, ctx, {.InstanceID = id, .InstalledAdapterRevision = rev,
//                                              .UpdatedAt = now}));
//   if (QB_TRY(HasPendingGameUpdate(journal, ctx, id, ""))) return refuse();
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::deployment {

inline const Error ErrToolInventoryMissing = Error::New("tool inventory record is missing");

struct InstalledState {
  std::string InstanceID;
  std::string InstalledAdapterRevision;
  // Both set while the last update can still be rolled back, else both empty.
  std::string PreviousAdapterRevision;
  std::string SafetyBackupID;
  Time UpdatedAt{};

  Error validate() const;
};

Error SaveInstalledState(Journal& journal, const Context& ctx, const InstalledState& state);
// Whether the instance has a state, and the state.
Result<std::pair<bool, InstalledState>> InstalledStateFor(Journal& journal, const Context& ctx,
                                                          std::string_view instance_id);
// Removes the instance's installed state, mod state and game update
// recovery checkpoints in one transaction; deployment rows and the tool
// inventory stay.
Error DeleteInstanceState(Journal& journal, const Context& ctx, std::string_view instance_id);

// Whether a RUNNING game update of the instance other than exclude_operation
// exists. A checkpoint whose digest does not match its record is corrupt.
Result<bool> HasPendingGameUpdate(Journal& journal, const Context& ctx, std::string_view instance_id,
                                  std::string_view exclude_operation);

struct ToolInventoryRecord {
  std::string PackageID;  // 64 characters
  std::string Tool;       // "STEAMCMD" or "TEMURIN_JDK"
  std::string PlatformID;
  std::string Version;
  std::optional<std::int64_t> JavaMajor;
  std::string Entrypoint;
  std::string NativeSelfUpdatePolicy;  // "FORBIDDEN" or "AUTHORIZED"
  Time PreparedAt{};
  // All three present or all absent.
  std::optional<std::string> MeasuredVersion;
  std::optional<std::array<std::uint8_t, 32>> MeasuredSHA256;
  std::optional<Time> MeasuredAt;

  // ErrInvalidCommand itself on any broken rule.
  Error validate() const;
};

Error SaveToolInventoryRecord(Journal& journal, const Context& ctx, const ToolInventoryRecord& record);
// ErrToolInventoryMissing when the package has no record.
Result<ToolInventoryRecord> LoadToolInventoryRecord(Journal& journal, const Context& ctx,
                                                    std::string_view package_id);
Error DeleteToolInventoryRecord(Journal& journal, const Context& ctx, std::string_view package_id);

// Stores the signed binding document of its operation once; saving the same
// binding again succeeds, a different one for the same operation fails and
// the first stays.
Error SaveSteamBootstrapBinding(Journal& journal, const Context& ctx, std::string_view wire);

}  // namespace qb::gamehost::deployment
