// The mod manager's authorisation of a game update.
#include "gamehost/modexecution/game_update_authorization.h"

#include <map>
#include <optional>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/modexecution/handler_assembly.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/instance.h"
#include "modmanager/hostcontrol/updates.h"
#include "modmanager/persistence/journal/snapshot.h"

namespace qb::gamehost::modexecution {
namespace {

// The answer for a proof, credential pair or material that does not fit the command, release and
// set in hand. An unreachable node or an unusable source has its own code.
Error stale() { return mm::domain::CodePlanStale.AsError(); }

// The build ID wins when there is one: an empty BuildID with VersionID 1.2 gives 1.2. The target
// and the comparison with the proof both use this, so they cannot disagree on the build.
std::string releaseBuild(const distribution::GameReleaseV1& release) {
  return release.UpstreamIdentity.BuildID.empty() ? release.UpstreamIdentity.VersionID
                                                  : release.UpstreamIdentity.BuildID;
}

}  // namespace

Result<mm::integration::Target> gameUpdateTarget(const distribution::GameReleaseV1& release) {
  mm::integration::Target t;
  t.GameID = release.GameID;
  t.RuntimeVariant = "dedicated";
  if (release.PlatformID == hostplatform::kPlatformWindowsAMD64) {
    t.OS = mm::domain::kOSWindows;
  } else if (release.PlatformID == "linux-amd64" || release.PlatformID == hostplatform::kPlatformUbuntuAMD64) {
    t.OS = mm::domain::kOSLinux;
  } else {
    // Any other platform is refused here, with no default system to fall back on.
    return Fail(mm::domain::CodeCapabilityUnavailable.AsError());
  }
  t.Arch = "amd64";
  t.BuildIdentity = releaseBuild(release);
  return t;
}

// Allows the update only when the fetched proof, its signed materials and each source the
// integration asks for agree with the command, the release and the set. The order matters: the
// proof is matched to the command before its trust revision is used, each material is verified
// before its document is read, and the new trust evidence is remembered last, once nothing has
// refused.
Error authorizeGameUpdate(const Context& ctx, const ModHostAuthority& authority, mm::journal::Journal& store,
                          const mm::signing::Verifier& verifier, const Command& command,
                          const distribution::GameReleaseV1& release, const mm::journal::ActualSet& set) {
  const std::string encoded = QB_TRY(json::Marshal(set));
  mm::hostcontrol::GameUpdateProofRequest request;
  request.CommandID = command.ID;
  request.InstanceID = set.InstanceID;
  request.ReleaseID = release.ReleaseID;
  request.Generation = set.Generation;
  // The hash is over the set's exact JSON text, so together with the generation it ties the
  // request to this state of the set; a changed member gives another hash.
  request.SetSHA256 = encoding::HexEncode(crypto::Sha256Sum(encoded));

  if (!authority.Client) return mm::domain::CodeNodeUnavailable.AsError();
  Result<execution::AuthenticatedClient> client = authority.Client(ctx);
  if (!client) return Join(mm::domain::CodeNodeUnavailable.AsError(), client.error());
  // Set up ahead of the checks, so that the early returns below also give the client back.
  execution::ReleaseOnExit release_client(client->Release);
  if (client->Client == nullptr || !client->Release) return mm::domain::CodeNodeUnavailable.AsError();
  // A command for another host, or from another credential epoch, is refused before any proof is
  // fetched.
  if (client->Pair.HostID != command.HostID || client->Pair.CredentialEpoch != command.CredentialEpoch) {
    return stale();
  }
  mm::hostcontrol::GameUpdateProof proof = QB_TRY(
      mm::hostcontrol::FetchGameUpdateProof(ctx, authority.clock(), client->Client.get(), client->Pair.ControlEndpoint,
                                            request));

  const std::string build = releaseBuild(release);
  // The reply is held against the command itself, not just the client's pair, and this is where
  // the permission epoch, scope and build are compared.
  if (proof.HostID.String() != command.HostID || proof.CredentialEpoch != command.CredentialEpoch ||
      proof.PermissionEpoch != command.PermissionEpoch || proof.Scope != authority.Scope ||
      proof.BuildIdentity != build) {
    return stale();
  }
  const mm::domain::Decimal persisted = QB_TRY(mm::journal::TrustFloor(store, ctx, authority.Scope));
  // Joins the floor kept in the journal with the revision the proof states; each material below is
  // verified against the outcome.
  const mm::domain::Decimal floor = QB_TRY(TrustFloor(persisted, proof.TrustRevision));

  std::optional<mm::signing::Evidence> latest;
  // Starts at 0 and is compared with >=, so even a lone material of revision 0 sets latest.
  // Revisions 3, 5, 5 leave the evidence of the third.
  std::uint64_t highest = 0;
  std::optional<mm::integration::Document> integration;
  std::map<std::pair<std::string, std::string>, mm::integration::Document> sources;
  for (const mm::hostcontrol::Material& material : proof.Materials) {
    mm::signing::VerifiedMaterial verified =
        QB_TRY(verifier.VerifyMaterial(ctx, material.Envelope, material.Reference, floor));
    Result<std::uint64_t> revision = verified.Evidence.TrustRevision.Uint64();
    // A revision that is absent or has no 64-bit value cannot be ranked, so it ends the check.
    if (!verified.Evidence.TrustRevision.Present() || !revision) return mm::domain::ErrInvalidValue;
    // Among equal revisions the later material's evidence is kept.
    if (*revision >= highest) {
      highest = *revision;
      latest = verified.Evidence;
    }
    const std::string purpose = material.Reference.Purpose.String();
    Result<mm::integration::Document> doc = mm::integration::Validate(verified.Document.Kind, verified.Document.Bytes);
    if (!doc) return Join(stale(), doc.error());
    if (purpose == mm::ports::PurposeIntegration) {
      // Exactly one integration document is allowed; a second is refused, not merged or preferred.
      if (integration) return stale();
      integration = std::move(*doc);
    } else if (purpose == mm::ports::PurposeSource) {
      auto key = std::pair{material.Reference.ID.String(), material.Reference.Revision.String()};
      // The key is ID and revision together: two revisions of one source may stand side by side,
      // while an exact repeat is refused.
      if (!sources.emplace(std::move(key), std::move(*doc)).second) return stale();
    } else {
      // A material with any other purpose fails the whole proof instead of being skipped.
      return stale();
    }
  }
  // A proof without materials also ends here.
  if (!integration || !latest) return stale();

  mm::integration::Target target = QB_TRY(gameUpdateTarget(release));
  std::vector<mm::domain::CommittedPackage> packages;
  for (const mm::journal::SetMember& member : set.Items) packages.push_back(member.Package);
  auto bindings = integration->GameUpdateSources(target, packages, authority.Scope == "TEST");
  if (!bindings) return Join(stale(), bindings.error());
  // The loop below finds a missing source but would not notice a surplus one: three sources for
  // two bindings are refused here.
  if (bindings->size() != sources.size()) return stale();
  // Taken from the first package; an empty set gives an empty name.
  const std::string ecosystem = packages.empty() ? std::string() : packages.front().Identity.EcosystemID;
  for (const auto& [name, binding] : *bindings) {
    auto source = sources.find({binding.Reference.ID.String(), binding.Reference.Revision.String()});
    if (source == sources.end()) return mm::domain::CodeSourceUnavailable.AsError();
    Result<mm::integration::SourcePolicy> policy = source->second.SourcePolicy(binding, ecosystem);
    // The policy must be readable, authorised and allow downloads; the caller gets the same code
    // whichever of these fails.
    if (!policy || !policy->Authorized || !policy->Capabilities.Download) {
      return mm::domain::CodeSourceUnavailable.AsError();
    }
  }
  // Reached only after each check has passed. A failure to store the evidence is returned too, so
  // the update is then not authorised.
  return mm::journal::RememberTrust(store, ctx, authority.Scope, *latest);
}

}  // namespace qb::gamehost::modexecution
