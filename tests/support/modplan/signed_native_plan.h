// A signed native (Palworld) mod plan: the first install of two catalogue
// packages from the loopback GitHub-style release source, as a control
// server issues it to a game host whose server executable is the one the
// caller names (the fake game's, for the roads), and what the host must hold
// to accept it:
//
//   - the UE4SS loader "UE4SSExperimentalPW" 3.0.1 (one UE4SS rule, target
//     "."), whose files, its own Info.json with them, the game's deployment
//     puts under game/Mods/NativeMods/UE4SS, among them the loader module
//     "UE4SS.dll";
//   - "BetterChat" 1.2.0 (one Lua rule, target "./Scripts"), whose load the
//     server logs as "PalWorkshop ready BetterChat 1.2.0" in
//     game/Pal/Saved/Logs/Pal.log;
//   - the native integration binding both, the release source, the runtime
//     settings that trust their keys and list the reviewed releases, the
//     apply command and the server's mod authority with the native
//     features.
//
//   test::SignedNativePlan plan(test::FakeGameSHA256(), now);
//   for (const test::ReleaseAsset& a : plan.Assets()) source.Add(a);
//   plan.WriteRuntimeSettings(gameHostRoot + "/state/modmanager");
//   mw::Command command = plan.Command(target);
//   server.Route(path, plan.Authority(target, encodedPayload, true));
#pragma once

#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/time/time.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/signing/plan.h"
#include "modmanager/wire/commands.h"
#include "support/modplan/signed_release_plan.h"
#include "support/release_source.h"

namespace qb::test {

// The native integration's own identifier.
inline constexpr std::string_view kNativeIntegrationID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a70";

// What every native (Palworld) plan of the roads shares, for the plan
// fixtures that build one:
//   - the plan bound to the target's command on a Palworld dedicated server
//     of build 25247047 (windows/amd64, as the server names the platform
//     the game's native mods are written for), the instance's first commit
//     (generation 0) with room for a few MiB, no items yet;
//   - the game's mod settings fields that enable the packages;
//   - the committed set the plan leads to (made consistent, its files in
//     order, observed when the native folders were proven empty) and the
//     native deployment of its members under the frozen policy;
//   - the plan signed with the native families, drivers and features, and
//     the server's authority of its command with the same features.
void BindNativePlan(modmanager::signing::PlanAuthorization& auth, modmanager::commit::testutil::PlanFixture& fixture,
                    const ModPlanTarget& target, Time now);
void AddNativeModSettings(modmanager::planner::PlanDocument& doc,
                          const std::vector<modmanager::planner::PlanPackage>& enabled);
void FreezeNativeTarget(modmanager::planner::PlanDocument& doc, modmanager::journal::ActualSet set,
                        const std::string& policy, const std::string& members);
modmanager::modwire::Command SignNativePlan(modmanager::commit::testutil::PlanFixture& fixture,
                                         modmanager::signing::PlanAuthorization& auth, const ModPlanTarget& target,
                                         std::vector<modmanager::signing::MaterialReference> materials);
modmanager::hostcontrol::Authority NativePlanAuthority(const ModPlanTarget& target,
                                                       const modmanager::commit::testutil::PlanFixture& fixture,
                                                       const modmanager::signing::PlanAuthorization& auth,
                                                       encoding::ByteView body);
// The features a native plan's command is encoded under.
modmanager::modwire::Features NativePlanFeatures();

// One package of the plan: its release asset (a ZIP archive of the package
// tree at its root) and what the plan and the integration say of it.
struct NativePlanPackage {
  ReleaseAsset Asset;
  std::vector<std::pair<std::string, std::string>> Tree;  // path in the package, content
  std::string Info;                                       // its Info.json
  std::string Name;                                       // PackageName
  std::string Version;                                    // its Info.json's Version
  std::string Directory;                                  // source_directory_id
  std::string ProfileRef;                                 // output_profile_ref
  modmanager::domain::PackageIdentity Identity;
  std::string VersionID;  // the reviewed release's version id
  std::string Digest;     // of the archive, lower-case hex
};

class SignedNativePlan {
 public:
  // The two packages at their releases; the runtime profile pins the
  // server executable digest serverSHA256. Signatures are issued at now.
  SignedNativePlan(std::string serverSHA256, Time now);

  // The loader first, then BetterChat.
  const std::vector<NativePlanPackage>& Packages() const { return packages_; }
  std::vector<ReleaseAsset> Assets() const;

  // The signed integration document and the release source document.
  const std::string& Integration() const { return integration_; }
  const std::string& Source() const { return source_; }

  // The runtime settings document, with the reviewed releases and the
  // Palworld build's runtime layout; written owner-only as runtime.json
  // into the mod state folder, which must exist.
  std::string RuntimeSettings() const;
  void WriteRuntimeSettings(const std::string& modStateDir) const;

  // The apply command of the target (a first native install, planned at
  // generation 0): its binding and the payload with the plan signed for it.
  modmanager::modwire::Command Command(const ModPlanTarget& target);
  // The game's mod settings file as the commit renders it over an install
  // without one, both packages active, naming the absolute path of the
  // install's Workshop source folder. The game may change it, so the set
  // the plan leads to does not own it.
  std::string ModSettings(const std::string& workshopDirectory) const;
  // The server's authority of the target's command, whose encoded payload
  // is body, with the native features; with the materials when asked.
  std::string Authority(const ModPlanTarget& target, encoding::ByteView body, bool materials) const;

  // The plan as the command carries it, for the unit checks of the fixture.
  const modmanager::commit::testutil::PlanFixture& Fixture() const { return fixture_; }
  const modmanager::signing::PlanAuthorization& Authorization() const { return auth_; }

 private:
  Time now_;
  std::string serverSHA256_;
  std::vector<NativePlanPackage> packages_;
  std::string source_;
  std::string integration_;
  modmanager::commit::testutil::PlanFixture fixture_;
  modmanager::signing::PlanAuthorization auth_;
};

}  // namespace qb::test
