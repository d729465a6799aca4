// The inventory of a backup repository: which READY archives it really
// holds, each validated and hashed again, with every stray file of its
// backup tree set aside in "quarantine" for seven days before it is
// deleted. The result is stored as the repository's inventory report, which
// the game host sends to its control server about once a day.
#pragma once

#include <set>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/records.h"
#include "gamehost/protocol/control/backup_inventory.h"

namespace qb::gamehost::backup {

inline constexpr Duration kQuarantinePeriod = std::chrono::hours(24 * 7);

// Verifies the repository, validates every READY archive of it, sweeps the
// backup tree and the quarantine, and stores the new report. Only a
// definite integrity failure sets an archive aside: an archive that cannot
// be read now is left where it is and looked at again by the next scan.
// The final paths of creations still in flight count as expected, so a
// backup being published is never taken for a stray file.
Result<BackupRepositoryInventory> ScanRepositoryInventory(const Context& ctx, const Journal& journal,
                                                         RepositoryPlatform* platform,
                                                         const RepositoryAuthorization& authorization,
                                                         const Clock* clock);

// The sweeps work beneath the held repository root (its path root, for the
// names' containment checks).
Error sweepUnmanagedRepositoryFiles(const Context& ctx, const Journal& journal, const fs::Dir& repository,
                                    const std::string& root, const std::set<std::string>& expected,
                                    const Clock& clock);
Error quarantineRepositoryFile(const Context& ctx, const Journal& journal, const fs::Dir& repository,
                               const std::string& root, const std::string& relative, const Clock& clock);
// The number of quarantined files still held.
Result<std::uint32_t> sweepExpiredQuarantine(const Context& ctx, const Journal& journal, const fs::Dir& repository,
                                             const Clock& clock);

Error SaveInventoryReport(const Context& ctx, const Journal& journal, const BackupRepositoryInventory& inventory,
                          Time recorded_at);
// The database's no-rows error when none is stored; ErrBackupIntegrity for
// a report that does not read back.
Result<BackupRepositoryInventory> InventoryReport(const Context& ctx, const Journal& journal,
                                                  std::string_view repository_id);

// Whether a validation error proves the archive damaged, rather than
// unreadable for now.
bool definiteIntegrityFailure(const Error& err);

}  // namespace qb::gamehost::backup
