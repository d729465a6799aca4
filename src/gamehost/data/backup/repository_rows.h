// The journal rows the backup side keeps about its repository and save sets:
// the authorisation of each repository (replaced only by a higher revision),
// its last inventory report, the files the inventory set aside, and the last
// measured save-set size of each instance, replaced per host as a whole.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/desktop_repository.h"

namespace qb::gamehost {

struct BackupInventoryRecord {
  std::string RepositoryID;
  encoding::Bytes Payload;
  Time UpdatedAt{};
};

struct BackupQuarantineRecord {
  std::string QuarantinedRelative;
  std::string OriginalRelative;
  Time QuarantinedAt{};
  Time DeleteAfter{};
  friend bool operator==(const BackupQuarantineRecord&, const BackupQuarantineRecord&) = default;
};

struct SaveMeasurement {
  std::uint64_t SaveSetBytes = 0;
  std::int64_t MeasuredAt = 0;  // Unix milliseconds
  friend bool operator==(const SaveMeasurement&, const SaveMeasurement&) = default;
};

// The authorisation record, its check and its in-transaction store step are
// the node package's (the desktop repository change uses them too).
//
// Validates and stores in its own transaction. ErrStaleRevision for a lower
// revision, or the same revision with other content; an identical repeat
// writes nothing.
Error SaveRepositoryAuthorization(Journal* journal, const Context& ctx, const RepositoryAuthorizationRecord& record);
// The checked row; the database's no-rows error when there is none.
Result<RepositoryAuthorizationRecord> RepositoryAuthorization(Journal* journal, const Context& ctx,
                                                              std::string_view repository_id);

Error SaveBackupInventoryReport(Journal* journal, const Context& ctx, std::string_view repository_id,
                                const encoding::Bytes& payload, Time updated_at);
Result<BackupInventoryRecord> BackupInventoryReport(Journal* journal, const Context& ctx,
                                                    std::string_view repository_id);

Error SaveBackupQuarantine(Journal* journal, const Context& ctx, const BackupQuarantineRecord& record);
Result<std::vector<BackupQuarantineRecord>> BackupQuarantineRecords(Journal* journal, const Context& ctx);
Error DeleteBackupQuarantine(Journal* journal, const Context& ctx, std::string_view quarantined_relative);

Result<std::map<std::string, SaveMeasurement>> SaveMeasurements(Journal* journal, const Context& ctx,
                                                                std::string_view host_id);
// Replaces every row of the host, all or nothing.
Error ReplaceSaveMeasurements(Journal* journal, const Context& ctx, std::string_view host_id,
                              std::int64_t measured_at, const std::map<std::string, std::uint64_t>& bytes);
// The same with each figure at its own measurement time, so a figure carried
// over from an earlier pass keeps the time it was really measured.
Error ReplaceSaveMeasurements(Journal* journal, const Context& ctx, std::string_view host_id,
                              const std::map<std::string, SaveMeasurement>& figures);

}  // namespace qb::gamehost
