// What the deployment tests share: a journal fixture with makers of valid
// deployment rows, moves, receipts and facts.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "gamehost/deployment/deployment_journal.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::deployment::testing {

using namespace std::chrono_literals;
using gamehost::testing::JournalFixture;

// One fixed id, so rows made for different operations still name the same release.
inline constexpr std::string_view kRelease = "01890a5d-ac96-774b-bcce-b302099a8057";

// Starts in the validating phase because SaveAt advances from there. A test that needs other
// values changes the returned record before saving it.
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
    // A failed ASSERT returns from this helper only; the calling test carries on. The single
    // advance below starts from validating, so r must still be in that phase when saved.
    ASSERT_FALSE(SaveGameDeployment(journal(), Background(), r));
    if (phase != kPhaseValidating) {
      ASSERT_FALSE(AdvanceGameDeploymentPhase(journal(), Background(), r.OperationID, kPhaseValidating, phase));
    }
  }

  GameDeploymentRecord Load(std::string_view operation) {
    auto got = LoadGameDeployment(journal(), Background(), operation);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. On failure
    // the caller gets a blank record, so its later comparisons fail as well.
    EXPECT_TRUE(got && got->found) << (got ? "missing" : got.error().Message());
    return got ? got->record : GameDeploymentRecord{};
  }
};

}  // namespace qb::gamehost::deployment::testing
