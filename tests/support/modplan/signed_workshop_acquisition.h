// A signed Workshop acquisition (ACQUIRE_WORKSHOP_CONTENT_V1) as a control
// server issues it to a game host, and what the host must hold to accept it:
//
//   - the runtime settings ("runtime.json" of the mod state folder): those of
//     a signed release plan, whose host trust snapshot also lets one key sign
//     the acquisition and another the Workshop source and integration, and
//     the SteamCMD package the Workshop check policy trusts;
//   - the command's payload, the acquisition signed for its binding;
//   - the server's mod authority of the command, with or without the signed
//     materials and the Workshop context of the item.
//
// The documents are the integration tests' Workshop source and integration
// (Palworld, SteamCMD tool "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63" with the
// package "1111...1"), in their test-scope form, so the road and the unit
// tests sign the same things the same way.
//
//   test::SignedWorkshopAcquisition acquisition(now, {"USER_HANDOFF"});
//   acquisition.WriteRuntimeSettings(plan, gameHostRoot + "/state/modmanager");
//   auto payload = acquisition.Payload(target);
//   server.Route(path + "/materials", acquisition.Authority(target, payload, true));
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/time/time.h"
#include "modmanager/signing/material.h"
#include "support/modplan/signed_release_plan.h"

namespace qb::test {

// The trusted SteamCMD tool of the Workshop check policy and its package.
inline constexpr std::string_view kWorkshopToolID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63";
inline constexpr std::string_view kWorkshopToolPackage =
    "1111111111111111111111111111111111111111111111111111111111111111";
// The Workshop source the acquisition is checked against, at its revision.
inline constexpr std::string_view kWorkshopSourceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62";
inline constexpr std::string_view kWorkshopSourceRevision = "7";
// The item and the app it belongs to.
inline constexpr std::string_view kWorkshopItem = "3000";
inline constexpr std::string_view kWorkshopApp = "1623730";
// The ecosystem of the game's Workshop rules: a Workshop source, the
// integration bound to it and the item's package identity all name it, as
// the Workshop check binds them to the game's rules.
inline constexpr std::string_view kWorkshopEcosystem = "palworld-official-workshop";

// A Workshop source or integration of the test documents, in that ecosystem.
std::string InWorkshopEcosystem(const std::string& document);

class SignedWorkshopAcquisition {
 public:
  // Signed at now for lifetime (at most ten minutes), allowing the actions
  // ("ANONYMOUS_DOWNLOAD", "USER_HANDOFF").
  SignedWorkshopAcquisition(Time now, std::vector<std::string> actions,
                            Duration lifetime = std::chrono::seconds(595));
  // The SteamCMD package the Workshop source trusts (and the settings with
  // it), kWorkshopToolPackage unless set; before anything is signed.
  void TrustToolPackage(std::string digest);
  // The control server negotiated the Workshop download diagnostics with
  // the node, and its authority of the command says so; before anything is
  // signed.
  void NegotiateDownloadDiagnostics() { diagnostics_ = true; }
  // The authorization and the integration allow an item of up to files
  // files (1000 and 5000 unless set); before anything is signed.
  void AllowFiles(std::uint64_t files);
  // From now on the authority's materials carry this integration (signed
  // as id at revision) in place of the acquisition-only one: an item sealed
  // for it is preflighted against the integration's native deployment.
  void UseIntegration(std::string id, std::string revision, std::string document);
  // The server's grant names the instance's mod generation (0, none ever
  // committed, unless set): what a plan committed since is in it.
  void AtModGeneration(std::uint64_t generation) { modGeneration_ = generation; }

  // The plan's runtime settings (its release source and keys) with the
  // acquisition's keys and the trusted SteamCMD package added.
  std::string RuntimeSettings(const SignedReleasePlan& plan) const;
  void WriteRuntimeSettings(const SignedReleasePlan& plan, const std::string& modStateDir) const;
  // The same over another plan's runtime settings document.
  std::string RuntimeSettingsOver(const std::string& planSettings) const;

  // The encoded mod command (minor 34) of the target's binding, attempt 1.
  encoding::Bytes Payload(const ModPlanTarget& target);
  // The server's authority of the target's command, whose encoded payload
  // is body; with the materials and the Workshop context when asked.
  std::string Authority(const ModPlanTarget& target, encoding::ByteView body, bool materials) const;

  // The acquisition's attempt identifier, which the desktop names in
  // prepare, and the signed authorization's binding.
  const std::string& AttemptID() const { return attempt_; }
  // The signed Workshop source document (test scope, authorised, pinning
  // the ruleset and the trusted SteamCMD package) and the test-scope
  // ruleset it pins.
  const std::string& Source() const { return source_; }
  const std::string& Ruleset() const { return ruleset_; }
  const modmanager::signing::AcquisitionAuthorization& Signed() const { return signed_; }

 private:
  Time now_;
  std::string attempt_;
  std::string ruleset_;
  std::string source_;
  std::string integration_;
  std::string integrationID_;
  std::string integrationRevision_;
  std::string toolPackage_ = std::string(kWorkshopToolPackage);
  bool diagnostics_ = false;
  std::optional<std::uint64_t> modGeneration_;
  modmanager::signing::AcquisitionAuthorization signed_;
};

}  // namespace qb::test
