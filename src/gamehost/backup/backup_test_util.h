// Helpers of the backup package's tests: a journal in a temporary folder and
// makers of valid records and authorisations.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/backup/records.h"
#include "support/gamehost/journal_fixture.h"
#include "support/temp_dir.h"

namespace qb::gamehost::backup::testing {

using gamehost::testing::T0;

inline std::string HexDigest(std::string_view seed) { return encoding::HexEncode(crypto::Sha256Sum(seed)); }

// A CREATE record in PREFLIGHTING, never stored.
inline Record NewCreateRecord(std::string operation_id = "op-1", std::string backup_id = "bk-1",
                              std::string instance_id = "inst-1") {
  Record r;
  r.OperationID = std::move(operation_id);
  r.RequestSHA256 = HexDigest("request:" + r.OperationID);
  r.OperationKind = std::string(kOperationCreate);
  r.RepositoryID = "repo-1";
  r.State = std::string(kStatePreflighting);
  r.Metadata.BackupID = std::move(backup_id);
  r.Metadata.InstanceID = std::move(instance_id);
  r.Metadata.Kind = std::string(kKindManual);
  r.UpdatedAt = T0();
  return r;
}

inline void SetArchivedFields(Record& r, const std::string& root) {
  r.Metadata.SHA256 = HexDigest("archive:" + r.OperationID);
  r.StagingPath = root + "/.staging/" + r.OperationID + ".zip.tmp";
  r.RelativePath = "backups/" + r.Metadata.InstanceID + "/" + r.Metadata.BackupID + ".zip";
  r.FinalPath = root + "/" + r.RelativePath;
}

}  // namespace qb::gamehost::backup::testing
