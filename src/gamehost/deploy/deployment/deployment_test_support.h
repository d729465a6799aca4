// What the deployment tests share: a journal fixture with makers of valid
// deployment rows, moves, receipts and facts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "gamehost/deploy/deployment/deployment_journal.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::deployment::testutil {

using namespace std::chrono_literals;
using gamehost::fixtures::JournalFixture;

inline constexpr std::string_view kRelease = "01890a5d-ac96-774b-bcce-b302099a8057";

inline GameDeploymentRecord MakeDeployment(std::string operation, std::string instance = "inst-1") {
  GameDeploymentRecord r;
  r.OperationID = std::move(operation);
  r.InstanceID = std::move(instance);
  r.GameID = "palworld";
  r.ReleaseID = std::string(kRelease);
  r.SourceID = "steam";
  r.SourceRevision = 4;
  r.PlatformID = "windows-amd64";
  r.Phase = std::string(kPhaseValidating);
  r.PermissionEpoch = 3;
  r.CredentialEpoch = 2;
  return r;
}

class DeploymentFixture : public JournalFixture {
 protected:
  // Saves a deployment and walks it to phase.
  void SaveAt(const GameDeploymentRecord& r, std::string_view phase) {
    ASSERT_FALSE(SaveGameDeployment(journal(), Background(), r));
    if (phase != kPhaseValidating) {
      ASSERT_FALSE(AdvanceGameDeploymentPhase(journal(), Background(), r.OperationID, kPhaseValidating, phase));
    }
  }

  GameDeploymentRecord Load(std::string_view operation) {
    auto got = LoadGameDeployment(journal(), Background(), operation);
    EXPECT_TRUE(got && got->found) << (got ? "missing" : got.error().Message());
    return got ? got->record : GameDeploymentRecord{};
  }
};

}  // namespace qb::gamehost::deployment::testutil

#include "gamehost/deploy/deployment/installation.h"

namespace qb::gamehost::deployment::testutil {

inline GameInstallReceipt MakeReceipt(std::string operation, std::string instance = "inst-1") {
  return GameInstallReceipt{.OperationID = std::move(operation),
                            .InstanceID = std::move(instance),
                            .GameID = "palworld",
                            .ReleaseID = std::string(kRelease),
                            .ProfileID = "default",
                            .ContentProofSHA256 = std::string(64, 'c'),
                            .UpstreamVersion = "1.2.3",
                            .UpstreamBuildIdentity = "steam-app-2394010-build-77",
                            .SourceRevision = 4,
                            .AdapterRevision = std::string(64, 'a'),
                            .RuntimePackageIDs = {"vcredist"},
                            .InstalledAt = gamehost::fixtures::T0() + 1500ms};
}

inline GameInstallationFact MakeFact(std::int64_t revision, std::string operation = "op-1") {
  return GameInstallationFact{.InstanceID = "inst-1",
                              .GameID = "palworld",
                              .DesiredReleaseID = std::string(kRelease),
                              .InstalledReleaseID = std::string(kRelease),
                              .ProfileID = "default",
                              .State = std::string(kInstallationReady),
                              .ReceiptRevision = revision,
                              .ContentProofSHA256 = std::string(64, 'c'),
                              .LastOperationID = std::move(operation),
                              .InstalledAt = gamehost::fixtures::T0() + 1s,
                              .UpdatedAt = gamehost::fixtures::T0() + 2s};
}

}  // namespace qb::gamehost::deployment::testutil
