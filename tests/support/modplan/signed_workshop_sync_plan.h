// A signed mod plan that installs one pinned Steam Workshop item through the
// NATIVE_SYNC_V1 family, as a control server issues it to a game host, and
// what the host must hold to accept it:
//
//   - the runtime settings ("runtime.json" of the mod state folder): scope
//     "TEST", a host trust snapshot in which one key signs plans and another
//     the pinned Workshop source and the sync integration, the source's pin
//     of the item (its manifest, content handle, update time, size and tree
//     digest), the runtime layout of the instance's game build and the
//     trusted SteamCMD package of the Workshop tool;
//   - the command's payload, its plan signed for the command's binding;
//   - the server's mod authority of the command, with or without the signed
//     source and integration materials.
//
// The documents are the integration tests' pinned Workshop source (whose
// origin is the Steam Web API) and the NATIVE_SYNC_V1 family of their
// Workshop integration, for the instance the release plan's fake game is:
// the game, variant, platform and build the server grants.
//
//   test::SignedWorkshopSyncPlan plan(now, files, toolPackage);
//   plan.WriteRuntimeSettings(gameHostRoot + "/state/modmanager");
//   steam.SetResponse(plan.SteamDetails());
//   mw::Command command = plan.Command(target);
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/encoding/bytes.h"
#include "base/time/time.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "modmanager/signing/plan.h"
#include "modmanager/wire/commands.h"
#include "support/modplan/signed_release_plan.h"
#include "support/modplan/signed_workshop_acquisition.h"

namespace qb::test {

// The item's consumer app and published file, and the pinned manifest.
inline constexpr std::string_view kSyncApp = "1623730";
inline constexpr std::string_view kSyncItem = "3000";
inline constexpr std::string_view kSyncManifest = "77";

class SignedWorkshopSyncPlan {
 public:
  // The item holds files (path to content) at kSyncManifest; the Workshop
  // tool is the SteamCMD package whose SHA-256 is toolPackage. Signatures
  // are issued at now.
  SignedWorkshopSyncPlan(Time now, std::map<std::string, std::string> files, std::string toolPackage);

  std::string RuntimeSettings() const;
  // Writes it as runtime.json (owner-only) into the mod state folder, which
  // must exist.
  void WriteRuntimeSettings(const std::string& modStateDir) const;

  // The "response" of the Steam Web API's GetDetails for the pinned item as
  // it is now.
  std::string SteamDetails() const;

  modmanager::modwire::Command Command(const ModPlanTarget& target);
  std::string Authority(const ModPlanTarget& target, encoding::ByteView body, bool materials) const;

  // The install folder the item is committed into, relative to the install.
  std::string ContentDir() const;
  // The item's tree digest: one "path\tsize\tsha256\n" line per file in
  // byte order of the path, hashed.
  const std::string& TreeDigest() const { return tree_; }
  std::int64_t TotalBytes() const { return total_; }

 private:
  Time now_;
  std::map<std::string, std::string> files_;
  std::string toolPackage_;
  std::string tree_;
  std::int64_t total_ = 0;
  std::string source_;       // the signed source document
  std::string integration_;  // the signed integration document
  std::string family_;       // the NATIVE_SYNC_V1 entry of the integration
  modmanager::commit::testutil::PlanFixture fixture_;
  modmanager::signing::PlanAuthorization auth_;
};

}  // namespace qb::test
