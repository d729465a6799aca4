// A signed native (Palworld) plan that commits a Workshop item the host
// acquired and sealed beforehand, as a control server issues it after the
// item's acquisition, and what the host must hold to accept it:
//
//   - the Workshop item (kWorkshopItem of the acquisition's app), a Palworld
//     pak package as the fake SteamCMD downloads it for the roads;
//   - the native integration of the native plan's catalogue, bound to the
//     acquisition's Workshop source as its Workshop check source, for the
//     test scope, its runtime profile pinning the server executable the
//     caller names (the fake game's for the roads);
//   - the plan: the item's Workshop evidence (the acquisition's target,
//     binding and attempt, the manifest SteamCMD installed, the sealed
//     copy's store reference and tree, the ruleset the source pins), its
//     one native deployment member (a Workshop task whose output profile is
//     the one the game's rules give the item), the committed set of the
//     item's files below the game's Workshop folder, the game's mod
//     settings enabling it, as the instance's first native commit;
//   - the runtime settings of both: the native plan's with the
//     acquisition's keys and trusted SteamCMD package.
//
//   test::SignedWorkshopAcquisition acquisition(now, {"ANONYMOUS_DOWNLOAD"});
//   test::SignedWorkshopNativePlan plan(test::FakeGameSHA256(), now, acquisition);
//   plan.WriteRuntimeSettings(gameHostRoot + "/state/modmanager");
//   ... the item is acquired and sealed under reference ...
//   mw::Command command = plan.Command(target, {reference, acquisitionBinding});
//   server.Route(path, plan.Authority(target, encodedPayload, true));
#pragma once

#include <map>
#include <string>

#include "base/encoding/bytes.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/binding.h"
#include "support/modplan/signed_native_plan.h"
#include "support/modplan/signed_workshop_acquisition.h"

namespace qb::test {

// The item's files, path in the item to content, and the manifest the fake
// SteamCMD reports for it.
const std::map<std::string, std::string>& WorkshopNativeItem();
inline constexpr std::string_view kWorkshopNativeManifest = "77";

// The sealed copy of the item in the host's content store: its reference
// (the copy's folder name) and the binding of the acquisition command that
// sealed it.
struct SealedWorkshopItem {
  std::string Reference;
  modmanager::modwire::Binding Binding;
};

class SignedWorkshopNativePlan {
 public:
  // The plan of the item acquired by acquisition (whose SteamCMD package is
  // already trusted); the runtime profile pins the server executable digest
  // serverSHA256. Signatures are issued at now.
  SignedWorkshopNativePlan(std::string serverSHA256, Time now, const SignedWorkshopAcquisition& acquisition);

  // The signed native integration and the item's package identity.
  const std::string& Integration() const { return integration_; }
  const modmanager::domain::PackageIdentity& Identity() const { return identity_; }
  // Makes the acquisition's authority carry this plan's native integration,
  // so that the item it seals is preflighted against the native deployment
  // (not handed over acquisition-only). Before the acquisition is sent.
  void PreflightThrough(SignedWorkshopAcquisition& acquisition) const;
  // The item's tree digest, file count and total size.
  const std::string& TreeSHA256() const { return tree_; }
  // Where the commit puts a file of the item, below the install root.
  static std::string CommittedPath(const std::string& path);

  // The runtime settings of the native plan and the acquisition, written
  // owner-only as runtime.json into the mod state folder, which must exist.
  std::string RuntimeSettings() const;
  void WriteRuntimeSettings(const std::string& modStateDir) const;

  // The apply command of the target (the instance's first native commit,
  // planned at generation 0) committing the sealed copy; the target's
  // account and the acquisition's session are the plan's principal.
  modmanager::modwire::Command Command(const ModPlanTarget& target, const SealedWorkshopItem& sealed);
  // The server's authority of the target's command, whose encoded payload
  // is body, with the native features; with the Workshop source and the
  // integration when asked.
  std::string Authority(const ModPlanTarget& target, encoding::ByteView body, bool materials) const;

  // The plan as the command carries it, for the unit checks of the fixture.
  const modmanager::commit::testutil::PlanFixture& Fixture() const { return fixture_; }
  const modmanager::signing::PlanAuthorization& Authorization() const { return auth_; }

 private:
  Time now_;
  SignedNativePlan native_;
  SignedWorkshopAcquisition acquisition_;
  modmanager::domain::PackageIdentity identity_;
  std::string tree_;
  std::string integration_;
  std::string profile_;  // the item's output profile, as the policy freezes it
  modmanager::commit::testutil::PlanFixture fixture_;
  modmanager::signing::PlanAuthorization auth_;
};

}  // namespace qb::test
