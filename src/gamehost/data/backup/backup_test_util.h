// Helpers of the backup package's tests: a journal in a temporary folder,
// makers of valid records and authorisations, and an executor over a real
// instance folder and repository folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/fakes_test_util.h"
#include "gamehost/data/backup/records.h"
#include "gamehost/data/backup/save_set.h"
#include "support/gamehost/journal_fixture.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qb::gamehost::backup::testutil {

using gamehost::fixtures::T0;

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

// Stores a READY backup by walking a CREATE record through its states, with
// an archive file of `size` bytes at its final path under root.
inline Record PutReadyBackup(const Journal& journal, const std::string& root, std::string op, std::string backup,
                             std::string instance, Time created, std::int64_t size = 10,
                             std::string_view kind = kKindManual);

// Writes a file with its parents.
inline void WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string ReadFile(const std::filesystem::path& path) { return test::ReadFile(path); }

// The test's own folder, held (the tests' folders are their own).
inline fs::Dir HeldDir(const std::filesystem::path& path) {
  auto dir = fs::Dir::Open(path.string());
  EXPECT_TRUE(dir) << path << ": " << dir.error().Message();
  return dir ? std::move(*dir) : fs::Dir();
}

// The held-handle forms, called with a test's paths.
inline Result<CollectedSaveSet> CollectAt(const Context& ctx, const runtime::InstancePaths& paths,
                                          const SaveAction& action) {
  return collectArchiveSources(ctx, InstanceTree(paths.Root, HeldDir(paths.Root)), paths, action);
}
inline Error WriteSaveSetArchiveAt(const Context& ctx, const ArchiveSink& sink, const runtime::InstancePaths& paths,
                                   const SaveAction& action, const ArchiveWriteOptions& options = {}) {
  return WriteSaveSetArchive(ctx, sink, InstanceTree(paths.Root, HeldDir(paths.Root)), paths, action, options);
}
inline Result<std::int64_t> WriteArchiveAt(const Context& ctx, const std::filesystem::path& staging,
                                           const std::vector<archiveSource>& sources,
                                           const ArchiveWriteOptions& options = {}) {
  return writeArchive(ctx, HeldDir(staging.parent_path()), staging.filename().string(), sources, options);
}
inline Result<ValidatedArchive> ValidateArchiveAt(const std::filesystem::path& path, std::string_view expected,
                                                  const runtime::ArchiveLimits& limits) {
  return validateArchiveFile(HeldDir(path.parent_path()), path.filename().string(), expected, limits);
}
inline Error ValidateSaveSetAt(const std::filesystem::path& path, std::int64_t size,
                               const runtime::InstancePaths& paths, const SaveAction& action) {
  const fs::RelPath leaf = QB_TRY(fs::RelPath::Parse(path.filename().string()));
  auto file = HeldDir(path.parent_path()).OpenFile(leaf);
  if (!file) return file.error();
  return validateArchiveSaveSet(*file, size, paths, action);
}

// The six directories of one instance under a temporary folder, and the save
// action of a game whose save set is its "save" directory.
struct InstanceFixture {
  explicit InstanceFixture(const std::filesystem::path& base, std::string id = "inst-1") {
    const std::string root = (base / "instances" / id).string();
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
    action.Profile.Validation = {.ArchiveFormat = "ZIP",
                                 .MaxEntries = 1000,
                                 .MaxTotalUncompressedBytes = 1 << 20,
                                 .ForbidLinksAndDevices = true,
                                 .ExcludeConfiguration = true,
                                 .ExcludeSecrets = true};
    action.ExcludedRelativePaths = {"config/server.ini"};
  }

  std::filesystem::path Save(std::string_view rel) const { return std::filesystem::path(paths.Save) / rel; }

  runtime::InstancePaths paths;
  SaveAction action;
};

// The authorisation of the repository folder base/repo, which it makes.
inline RepositoryAuthorization RepositoryFolder(const std::filesystem::path& base) {
  const std::string root = (base / "repo").string();
  std::filesystem::create_directories(root);
  return {"repo-1", root, "owner", "vol", "dir", "acl", 3};
}

// Everything a backup or a restore needs under one folder: the journal under
// base/state, the instance "inst-1", an executor on the doubles and the
// authorisation of the repository folder (not yet given to the executor).
// Built again on the same folder it reopens what an earlier one left there,
// as the next run of the service would.
template <typename ControllerT = FakeController>
struct ExecutorWorld {
  explicit ExecutorWorld(const std::filesystem::path& base) : base(base), inst(base) {
    std::filesystem::create_directories(base / "state");
    auto opened = OpenJournal(Background(), JournalLocation{(base / "state" / "gamehost.db").string()},
                              JournalOptions{.clock = &clock});
    EXPECT_TRUE(opened);
    if (opened) shared = std::move(*opened);
    auto e = Executor::New(Journal(shared.get()), &platform, &controller, &clock);
    EXPECT_TRUE(e);
    if (e) executor = std::move(*e);
    auth = RepositoryFolder(base);
    root = auth.Root;
  }

  // A manual backup of the instance's save into the repository.
  CreateRequest CreateOf(std::string op, std::string backup) const {
    CreateRequest r;
    r.OperationID = std::move(op);
    r.BackupID = std::move(backup);
    r.InstanceID = "inst-1";
    r.Kind = std::string(kKindManual);
    r.Paths = inst.paths;
    r.SaveAction = inst.action;
    r.Repository = auth;
    r.GameVersion = "1.2";
    r.AdapterRevision = "rev-1";
    r.ConfigRevision = "cfg-1";
    return r;
  }

  // A restore of target over the live save that keeps the replaced save as
  // the backup safety and starts the instance again.
  RestoreRequest RestoreOf(std::string op, std::string target, std::string safety) const {
    RestoreRequest r;
    r.OperationID = std::move(op);
    r.TargetBackupID = std::move(target);
    r.SafetyBackupID = std::move(safety);
    r.InstanceID = "inst-1";
    r.Paths = inst.paths;
    r.SaveAction = inst.action;
    r.Repository = auth;
    r.RestartAfter = true;
    r.GameVersion = "1.2";
    r.AdapterRevision = "rev-1";
    r.ConfigRevision = "cfg-1";
    return r;
  }

  std::optional<Record> stored(const std::string& op) const {
    auto got = Journal(shared.get()).Get(Background(), op);
    return got && got->has_value() ? std::optional<Record>(**got) : std::nullopt;
  }

  std::filesystem::path base;
  InstanceFixture inst;
  ManualClock clock{T0()};
  std::unique_ptr<gamehost::Journal> shared;
  FakePlatform platform;
  ControllerT controller;
  std::unique_ptr<Executor> executor;
  std::string root;
  RepositoryAuthorization auth;
};

// An instance data reference that never grants the claim: the work is not
// run and the refusal is ErrDataReferenceUnavailable.
inline InstanceDataReference RefusingDataReference() {
  return [](const Context&, std::string_view, std::string_view, const DataReferenceWork&) -> Error {
    return ErrDataReferenceUnavailable;
  };
}

// A test on an executor of a journal in the test's folder, with the doubles.
class ExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = fixtures::OpenTestJournal(dir_, &clock_);
    ASSERT_TRUE(shared_);
    auto e = Executor::New(Journal(shared_.get()), &platform_, &controller_, &clock_);
    ASSERT_TRUE(e);
    executor_ = std::move(*e);
  }

  // Makes the repository folder and gives its authorisation to the executor.
  void AuthorizeRepositoryFolder() {
    auth_ = RepositoryFolder(dir_.path());
    root_ = auth_.Root;
    ASSERT_FALSE(executor_->AuthorizeRepository(Background(), auth_));
  }

  Journal journal() { return Journal(shared_.get()); }

  test::TempDir dir_;
  ManualClock clock_{T0()};
  std::unique_ptr<gamehost::Journal> shared_;
  FakePlatform platform_;
  FakeController controller_;
  std::unique_ptr<Executor> executor_;
  std::string root_;
  RepositoryAuthorization auth_;
};

inline Record PutReadyBackup(const Journal& journal, const std::string& root, std::string op, std::string backup,
                             std::string instance, Time created, std::int64_t size, std::string_view kind) {
  Record r = NewCreateRecord(std::move(op), std::move(backup), std::move(instance));
  r.Metadata.Kind = std::string(kind);
  EXPECT_FALSE(journal.Put(Background(), &r));
  r.State = std::string(kStateConsistencyReady);
  EXPECT_FALSE(journal.Put(Background(), &r));
  SetArchivedFields(r, root);
  r.State = std::string(kStateArchived);
  EXPECT_FALSE(journal.Put(Background(), &r));
  r.State = std::string(kStateReady);
  r.StagingPath.clear();
  r.Metadata.CreatedAt = created;
  r.Metadata.SizeBytes = size;
  r.Metadata.RepositoryID = r.RepositoryID;
  EXPECT_FALSE(journal.Put(Background(), &r));
  WriteFile(r.FinalPath, std::string(static_cast<std::size_t>(size), 'z'));
  return r;
}

}  // namespace qb::gamehost::backup::testutil
