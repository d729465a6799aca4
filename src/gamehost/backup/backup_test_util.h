// Helpers of the backup package's tests: a journal in a temporary folder and
// makers of valid records and authorisations.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/backup/records.h"
#include "gamehost/backup/save_set.h"
#include "support/gamehost/journal_fixture.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qb::gamehost::backup::testutil {

using gamehost::fixtures::T0;

// The same seed gives the same 64 hex digits, so a test can work out an expected digest again.
inline std::string HexDigest(std::string_view seed) { return encoding::HexEncode(crypto::Sha256Sum(seed)); }

// A CREATE record in PREFLIGHTING, never stored.
inline Record NewCreateRecord(std::string operation_id = "op-1", std::string backup_id = "bk-1",
                              std::string instance_id = "inst-1") {
  Record r;
  r.OperationID = std::move(operation_id);
  // Read from the record because the parameter has been moved from by now. Equal operation ids
  // give equal request digests.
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

// Fills in the archive fields but leaves State to the caller; the operation, instance and backup
// ids must be set first. With root /r and the default ids, the staging path is
// /r/.staging/op-1.zip.tmp and the final path /r/backups/inst-1/bk-1.zip. The digest is made from
// a label, not from archive bytes.
inline void SetArchivedFields(Record& r, const std::string& root) {
  r.Metadata.SHA256 = HexDigest("archive:" + r.OperationID);
  r.StagingPath = root + "/.staging/" + r.OperationID + ".zip.tmp";
  r.RelativePath = "backups/" + r.Metadata.InstanceID + "/" + r.Metadata.BackupID + ".zip";
  r.FinalPath = root + "/" + r.RelativePath;
}

// Stores a READY backup by walking a CREATE record through its states, with
// an archive file of `size` bytes at its final path under root.
inline Record PutReadyBackup(const Journal& journal, const std::string& root, std::string op, std::string backup,
                             std::string instance, Time created, std::int64_t size = 10,
                             std::string_view kind = kKindManual);

// Writes a file with its parents.
inline void WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps the bytes as given, and truncation replaces any earlier content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string ReadFile(const std::filesystem::path& path) { return test::ReadFile(path); }

// The six directories of one instance under a temporary folder, and the save
// action of a game whose save set is its "save" directory.
struct InstanceFixture {
  explicit InstanceFixture(const std::filesystem::path& base, std::string id = "inst-1") {
    const std::string root = (base / "instances" / id).string();
    // Filled by position, so the order has to follow the members of InstancePaths. The root itself
    // comes into being as the parent of the other five.
    paths = {root, root + "/install", root + "/config", root + "/save", root + "/log", root + "/temp"};
    for (const auto& d : {paths.Install, paths.Config, paths.Save, paths.Log, paths.Temporary}) {
      std::filesystem::create_directories(d);
    }
    action.ID = "save-1";
    action.Operation = "BACKUP";
    action.Profile.SaveProfileID = "world";
    action.Profile.SaveSet = {{"save", "DIRECTORY", true}};
    action.Profile.ConsistencyProfile = "PROCESS_STOPPED";
    action.Profile.RestoreScope = "SAME_INSTANCE";
    // The limits are low enough for a test to exceed: 1000 entries, and 1 << 20 or 1,048,576
    // bytes.
    action.Profile.Validation = {.ArchiveFormat = "ZIP",
                                 .MaxEntries = 1000,
                                 .MaxTotalUncompressedBytes = 1 << 20,
                                 .ForbidLinksAndDevices = true,
                                 .ExcludeConfiguration = true,
                                 .ExcludeSecrets = true};
    action.ExcludedRelativePaths = {"config/server.ini"};
  }

  // rel must be relative: joining an absolute path would replace the save directory.
  std::filesystem::path Save(std::string_view rel) const { return std::filesystem::path(paths.Save) / rel; }

  runtime::InstancePaths paths;
  SaveAction action;
};

// The default arguments stand on the declaration above and may not be repeated here. An Error that
// tests false means success. The checks are EXPECT because ASSERT needs a function returning void,
// so a failed Put is reported and the walk goes on.
inline Record PutReadyBackup(const Journal& journal, const std::string& root, std::string op, std::string backup,
                             std::string instance, Time created, std::int64_t size, std::string_view kind) {
  Record r = NewCreateRecord(std::move(op), std::move(backup), std::move(instance));
  r.Metadata.Kind = std::string(kind);
  EXPECT_FALSE(journal.Put(Background(), &r));
  r.State = std::string(kStateConsistencyReady);
  EXPECT_FALSE(journal.Put(Background(), &r));
  // Paths and digest are set before the state moves to archived, so one Put hands them over
  // together with it.
  SetArchivedFields(r, root);
  r.State = std::string(kStateArchived);
  EXPECT_FALSE(journal.Put(Background(), &r));
  r.State = std::string(kStateReady);
  r.StagingPath.clear();
  r.Metadata.CreatedAt = created;
  r.Metadata.SizeBytes = size;
  r.Metadata.RepositoryID = r.RepositoryID;
  EXPECT_FALSE(journal.Put(Background(), &r));
  // The file is written after the last Put. Its length equals SizeBytes, so size must not be
  // negative, but its content is filler unrelated to Metadata.SHA256.
  WriteFile(r.FinalPath, std::string(static_cast<std::size_t>(size), 'z'));
  return r;
}

}  // namespace qb::gamehost::backup::testutil
