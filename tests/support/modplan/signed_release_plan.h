// A signed mod plan that installs one directory package from a GitHub-style
// release (the loopback ReleaseSource's asset), as a control server issues
// it to a game host, and what the host must hold to accept it:
//
//   - the runtime settings ("runtime.json" of the mod state folder): scope
//     "TEST", a host trust snapshot in which one key signs plans, another
//     signs the source and integration materials and a third signs
//     recoveries, the recovery evidence on (a parked operation's receipt
//     carries its recovery journal's digest), and the source's reviewed
//     release of the package;
//   - the command's payload, its plan signed for the command's binding;
//   - the server's mod authority of the command, with or without the signed
//     source and integration materials;
//   - for an operation the apply left parked, the signed recovery resume
//     that rolls it back, and the server's authority of that command.
//
// The documents and keys are the unit tests' own (the signing tests' keys,
// the commit tests' plan fixture, the integration tests' documents), so the
// road and the unit tests sign the same things the same way.
//
//   test::SignedReleasePlan plan(asset, now);
//   plan.WriteRuntimeSettings(gameHostRoot + "/state/modmanager");
//   mw::Command command = plan.Command(target);
//   server.Route(path, plan.Authority(target, encodedPayload, false));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/encoding/bytes.h"
#include "base/time/time.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/providers/releases/config.h"
#include "modmanager/signing/plan.h"
#include "modmanager/wire/commands.h"
#include "support/ed25519_cli.h"
#include "support/release_source.h"

namespace qb::test {

// The command a plan is signed for, and the instance state it was planned
// against.
struct ModPlanTarget {
  std::string HostID;
  std::string InstanceID;
  std::string CommandID;
  std::string OperationID;
  std::string AccountID;
  std::uint64_t CommandSequence = 1;
  // The instance's desired revision (also its instance revision) and its
  // configuration revision, as the desired state carries them.
  std::uint64_t DesiredRevision = 1;
  std::uint64_t ConfigRevision = 1;
  std::uint64_t PermissionEpoch = 1;
  std::uint64_t CredentialEpoch = 1;
};

// A record of the host trust snapshot: the key trusted for the purpose and
// object from a day before now for thirty days, at the trust revision the
// signed documents are issued under.
std::string ModTrustRecord(std::string_view purpose, std::string_view key_id, std::string_view object,
                           const CliEd25519Key& key, Time now);
// A material of the document, signed with the material key
// ("mod-material-1", the signing tests' other key), and its reference as a
// plan or a Workshop context names it.
modmanager::hostcontrol::Material SignedModMaterial(std::string_view purpose, std::string_view id,
                                                   std::string_view revision, const std::string& document, Time now);

// What the plans of the roads share: the trust snapshot of the runtime
// settings (the plan key, and the material key for the source and the
// integration), the runtime settings written owner-only as runtime.json of
// the mod state folder, the plan bound to the target's command on the fake
// game's instance (stopped, mods never committed, valid for ten minutes
// from now), and the server's authority of the command at minor 32 with
// mod management, the takeover confirmed, before its features and
// materials.
std::string ModPlanTrust(Time now, std::string_view source_id, std::string_view integration_id);
void WriteModRuntimeSettings(const std::string& modStateDir, const std::string& settings);
void BindModPlan(modmanager::signing::PlanAuthorization& auth, const ModPlanTarget& target, Time now);
modmanager::hostcontrol::Authority ModPlanAuthority(const ModPlanTarget& target,
                                                    const modmanager::commit::testutil::PlanFixture& fixture,
                                                    const modmanager::signing::PlanAuthorization& auth,
                                                    encoding::ByteView body);

// The release source's document revision, the signed source document (the
// GitHub origins the loopback fake serves under, the one repository
// "quill/mod", downloads authorised) for the ecosystem and the provider's
// game, the reviewed release of an asset whose archive digest is digest, as
// the runtime settings list it, and the package's version record of that
// release as the release provider freezes it for the plan of auth.
inline constexpr std::string_view kModReleaseSourceRevision = "3";
std::string ModReleaseSourceDocument(std::string_view ecosystem, std::string_view provider_game);
modmanager::releases::Version ModReleaseVersion(const ReleaseAsset& asset, const std::string& digest);
modmanager::providers::Model ModFrozenReleaseVersion(const modmanager::signing::PlanAuthorization& auth,
                                                     const modmanager::domain::PackageIdentity& identity,
                                                     std::string_view name, const ReleaseAsset& asset,
                                                     const std::string& digest);

// The file of a structured activation in each of the driver's formats
// ("JSON", "INI", "XML", "LUA_LITERAL"): its path in CONFIG and its one
// boolean field ("section:key" for INI).
struct ModActivationFile {
  std::string Format;
  std::string Path;
  std::string FieldRef;
};
const ModActivationFile& ModActivationFileOf(std::string_view format);

class SignedReleasePlan {
 public:
  // The package "pkg-1" at the asset's release; the asset's content is a ZIP
  // archive whose "package/plugins" folder is installed in INSTALL
  // "mods/pkg-1". Signatures are issued at now.
  SignedReleasePlan(const ReleaseAsset& asset, Time now);

  // The runtime settings document.
  std::string RuntimeSettings() const;
  // Writes it as runtime.json (owner-only) into the mod state folder, which
  // must exist.
  void WriteRuntimeSettings(const std::string& modStateDir) const;

  // The apply command of the target: its binding and the payload with the
  // plan signed for it.
  modmanager::modwire::Command Command(const ModPlanTarget& target);
  // The server's authority of the target's command, whose encoded payload
  // is body; with the materials when asked for them.
  std::string Authority(const ModPlanTarget& target, encoding::ByteView body, bool materials) const;

  // From now on the integration also carries a structured activation
  // family whose driver file of the format (ModActivationFileOf) is in
  // CONFIG with one boolean field, the plan sets that field for the
  // package, and the runtime settings declare it for the game's build.
  // Call before Command.
  void AddActivation(std::string_view format);

  // From now on the package is runtime content of the game's "vanilla"
  // variant instead of a directory package: the integration's one family is
  // a runtime content family with the same layout whose driver edits the
  // file of the format (ModActivationFileOf) in CONFIG, the plan sets its
  // boolean field for the package, and the runtime settings declare it for
  // the game's build. Call before Command.
  void AsRuntimeContent(std::string_view format);

  // From now on the package is the game's Doorstop script loader: the
  // integration holds a directory family that places the archive's
  // "package/libdoorstop.so" and "package/BepInEx/core" in INSTALL, and a
  // loader plugin family pinned to the package's release and archive
  // digest whose start-up extension preloads that library and names
  // "BepInEx/core/BepInEx.Preloader.dll"; the catalog installs the package
  // as a directory package, and the runtime settings declare the game's
  // build on the Mono engine. Call before Command.
  void AsLoader();

  // From now on Command signs a plan of its own that uninstalls the
  // package's directory: the package the first plan committed (the
  // instance's generation 1, enabled at the asset's release) is the only
  // one before it and is selected, nothing is left after it, and every file
  // it owns (as the install's receipt reported the actual set) is to be
  // removed. Call after the first Command; the uninstall has its own target.
  void Uninstall(const std::vector<modmanager::journal::OwnedFile>& owned);

  // The resume of the apply's operation parked as its RECOVERY_REQUIRED
  // receipt says (its recovery revision, rollback cause and recovery
  // journal digest), for the resume's target: the same host, instance,
  // operation and principal, its own command ID and sequence, attempt 2.
  // Its recovery authorization is signed with the recovery key for that
  // binding, valid from a few seconds before now for ten minutes. Call
  // after Command.
  modmanager::modwire::Command ResumeCommand(const ModPlanTarget& resume,
                                          const modmanager::journal::ReceiptBody& parked) const;
  // The server's authority of the resume, whose encoded payload is body:
  // the apply's grant and ownership, no plan.
  std::string ResumeAuthority(const ModPlanTarget& resume, encoding::ByteView body) const;

  // The SHA-256 of the artifact, lower-case hex.
  const std::string& ArtifactDigest() const { return digest_; }

  // The server's proof that a game update to build may carry the committed
  // set: the node's request (its JSON text) echoed, the target's host and
  // epochs, scope "TEST", and the signed source with an integration of the
  // game's dedicated runtime at that build that qualifies every package of
  // the set at the content it was installed with. Call after Command.
  std::string GameUpdateProof(const ModPlanTarget& target, const std::string& request, const std::string& build,
                              const modmanager::journal::ActualSet& set) const;

  // From now on the authority speaks minor 35 with the dynamic mirror and
  // grants the package's artifact at the mirror URL on host (its path below
  // "/downloads/mods/testing/") in the answer with the materials.
  void GrantMirror(std::string url, std::string host);

 private:
  // The features and minor of the road's negotiation, into an authority.
  void negotiate(modmanager::hostcontrol::Authority& a) const;

  ReleaseAsset asset_;
  Time now_;
  std::string digest_;
  std::string source_;       // the signed source document
  std::string integration_;  // the signed integration document
  modmanager::commit::testutil::PlanFixture fixture_;
  modmanager::signing::PlanAuthorization auth_;
  std::string mirrorURL_;
  std::string mirrorHost_;
  std::optional<ModActivationFile> activation_;
  bool uninstall_ = false;
  bool runtimeContent_ = false;
  bool loader_ = false;
};

}  // namespace qb::test
