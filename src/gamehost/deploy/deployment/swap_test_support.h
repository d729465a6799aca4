// The install swap as its tests see it: an instance directory with an old
// install and a staged payload on real disk, a deployment row at
// ACTIVATING, guards that can be told to refuse, and the swap plan.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/activator.h"
#include "gamehost/deploy/deployment/deployment_test_support.h"
#include "gamehost/deploy/deployment/volume.h"

namespace qb::gamehost::deployment::testutil {

namespace stdfs = std::filesystem;

struct FakeGuards : GameActivationGuards {
  Error deletion, permission, stopped, release, space;
  Error VerifyDeletionFence(const Context&, std::string_view) override { return deletion; }
  Error VerifyPermissionEpoch(const Context&, std::string_view, std::string_view) override { return permission; }
  Error VerifyProcessStopped(const Context&, std::string_view) override { return stopped; }
  Error VerifyReleaseAuthorized(const Context&, std::string_view, std::string_view) override { return release; }
  Error VerifySpaceBudget(const Context&, std::string_view) override { return space; }
};

inline void WriteFile(const stdfs::path& p, std::string_view content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

inline std::string ReadFile(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The old install (game binary v1, a save in Saved/, a config in Mods/) and
// the payload (binary v2 and its own empty Saved/).
inline void MakeOldInstall(const stdfs::path& install) {
  WriteFile(install / "bin" / "server", "v1");
  WriteFile(install / "Saved" / "world.sav", "old world");
  WriteFile(install / "Mods" / "mods.cfg", "old mods");
}
inline void MakePayload(const stdfs::path& staging) {
  WriteFile(staging / "bin" / "server", "v2");
  WriteFile(staging / "Saved" / "default.sav", "payload default");
}

// The storage root the tests' instances live in, opened as the service
// holds its own: the test directory itself.
inline std::function<Result<fs::Dir>(const Context&, std::string_view)> StorageRootAt(const stdfs::path& base) {
  return [root = base.string()](const Context&, std::string_view) { return fs::Dir::Open(root); };
}

// Where the instance lives below a test directory.
struct InstanceDirs {
  explicit InstanceDirs(const stdfs::path& base)
      : install(base / "inst" / "install"),
        staging(base / "inst" / "tmp" / "game-deploy" / std::string(kRelease)),
        old_stage(base / "inst" / "tmp" / "game-deploy" / (std::string(kRelease) + "-old")) {}
  stdfs::path install, staging, old_stage;
};

inline GameSwapPlan MakeSwapPlan(const InstanceDirs& dirs, std::string operation = "op-1") {
  GameSwapPlan p;
  p.OperationID = std::move(operation);
  p.InstanceID = "inst-1";
  p.ReleaseID = std::string(kRelease);
  p.StagingDir = dirs.staging.string();
  p.InstallDir = dirs.install.string();
  p.OldStageDir = dirs.old_stage.string();
  p.Layout.ProfileID = "default";
  p.Layout.MutableRoots = {"Saved", "Mods", "Absent/Root"};
  p.Layout.RequiredEntrypoints = {"bin/server"};
  p.SourceRevision = 4;
  p.UpstreamVersion = "1.2.3";
  p.UpstreamBuildIdentity = "steam-app-2394010-build-77";
  p.AdapterRevision = std::string(64, 'a');
  p.RuntimePackageIDs = {"vcredist"};
  p.ApplyLayoutACL = [](const Context&) { return Error(); };
  return p;
}

// A deployment row at ACTIVATING with its content proof.
inline void SaveActivating(Journal& journal, std::string operation = "op-1") {
  auto r = MakeDeployment(operation);
  ASSERT_FALSE(SaveGameDeployment(journal, Background(), r));
  ASSERT_FALSE(AdvanceGameDeploymentPhase(journal, Background(), operation, kPhaseValidating, kPhaseActivating));
  ASSERT_FALSE(SetGameDeploymentContentProof(journal, Background(), operation, std::string(64, 'c')));
}

// Journals the first move of an operation as an intent, as the mover does
// just before a rename.
inline void RecordFirstIntent(Journal& journal, std::string operation, std::string kind, const stdfs::path& source,
                              const stdfs::path& target, std::string identity) {
  ASSERT_FALSE(RecordGameDeploymentMove(journal, Background(),
                                        GameDeploymentMove{.OperationID = std::move(operation),
                                                           .MoveSeq = 1,
                                                           .Kind = std::move(kind),
                                                           .SourcePath = source.string(),
                                                           .TargetPath = target.string(),
                                                           .SourceIdentity = std::move(identity)}));
}

// An installation fact of an earlier deployment, so the swap is an update.
inline void SaveEarlierFact(Journal& journal) {
  ASSERT_FALSE(SaveGameInstallationFact(journal, Background(), MakeFact(1, "op-0")));
}

// An update whose swap crashed just before its first rename: the earlier
// deployment's fact, op-1 ACTIVATING, the old install and the payload laid
// out, and the intent to stage the old install journaled. Returns the old
// install's identity.
inline std::string JournalStagingIntent(Journal& journal, const InstanceDirs& dirs) {
  SaveEarlierFact(journal);
  SaveActivating(journal);
  MakeOldInstall(dirs.install);
  MakePayload(dirs.staging);
  const std::string id = *pathObjectIdentity(dirs.install.string());
  RecordFirstIntent(journal, "op-1", "STAGE_OLD_INSTALL", dirs.install, dirs.old_stage, id);
  return id;
}

}  // namespace qb::gamehost::deployment::testutil
