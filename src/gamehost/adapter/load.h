// Loading a game adapter manifest: nothing in a manifest is trusted until
// Load has checked, in order, its size, the trust inputs, its strict reading,
// its form, its content digest, its Ed25519 signature by an adapter key, its
// release and capability evidence, revocations, the creation gate and this
// node's compatibility. The result, a Loaded, is what plans and profile
// lookups are taken from. Load is a pure function of its inputs: it keeps no
// cache and no reference to the options.
//
//   adapter::LoadOptions opts{.Purpose = adapter::PurposeStart, .Node = node,
//                             .Keyring = &keys, .Evidence = &evidence,
//                             .CapabilityEvidence = &capabilityEvidence};
//   adapter::Loaded loaded = QB_TRY(adapter::LoadContentAddressed(payload, address, opts));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "gamehost/adapter/compatibility.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/adapter/plan.h"

namespace qb::gamehost::adapter {

// The adapter keys of the trust verifier that are valid now. Lookups may run
// from several threads at once when a caller shares the keyring.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // The key bytes, or nothing when keyID names no usable key.
  virtual std::optional<std::vector<std::uint8_t>> LookupAdapterKey(std::string_view keyID) const = 0;
};

struct ReleaseEvidence {
  std::string GameID;
  std::set<std::string> PlatformIDs;
};

class EvidenceRegistry {
 public:
  virtual ~EvidenceRegistry() = default;
  virtual std::optional<ReleaseEvidence> LookupReleaseEvidence(std::string_view evidenceID) const = 0;
};

struct CapabilityEvidence {
  std::string GameID;
  std::string Capability;
  std::string OfficialSourceID;
  std::string ContentSHA256;
  std::string ObservedAt;
};

class CapabilityEvidenceRegistry {
 public:
  virtual ~CapabilityEvidenceRegistry() = default;
  virtual std::optional<CapabilityEvidence> LookupCapabilityEvidence(std::string_view evidenceID) const = 0;
};

// The revocation state of the moment of a load.
struct Revocations {
  std::set<std::string> SigningKeyIDs;
  std::set<std::string> AdapterRevisions;
  std::set<std::string> EvidenceIDs;
  // The lowest registry revision a capability declaration must carry.
  std::int64_t CapabilityRegistryRevision = 0;
};

// The inputs of one load. The keyring and registries are borrowed for the
// call only.
struct LoadOptions {
  // The manifest must be able to create instances (protocol minor 4 or
  // above with a creation_profile), for create, configure and start.
  bool RequireCreationProfile = false;
  LoadPurpose Purpose{};
  NodeEnvironment Node;
  const adapter::Keyring* Keyring = nullptr;
  const EvidenceRegistry* Evidence = nullptr;
  // Needed only by manifests that carry capability declarations.
  const CapabilityEvidenceRegistry* CapabilityEvidence = nullptr;
  adapter::Revocations Revocations;
};

// The canonical text of a manifest payload without adapter_revision,
// canonical_sha256 and signature, and its SHA-256.
struct CanonicalManifest {
  std::string Bytes;
  std::array<std::uint8_t, 32> Digest{};
};

// How a manifest was addressed when fetched: the revision of the request
// path and the entity tag that came with it, quotes included.
struct ContentAddress {
  std::string PathRevision;
  std::string StrongETag;

  // True only when PathRevision is 64 lower-case hex digits, StrongETag is
  // exactly it between double quotes, and it equals revision byte for byte.
  bool matches(std::string_view revision) const;
};

struct DecodedManifest;

// A verified manifest. Never changed by this package once made; copies may
// be shared between threads.
class Loaded {
 public:
  // A copy read from the payload once more, for callers to read freely.
  adapter::Manifest Manifest;
  // The canonical text the content digest was taken over.
  std::string CanonicalBytes;
  // The platform chosen for this node; all fields empty when none was.
  Platform SelectedPlatform;
  bool Revoked = false;

  // The first installation profile, in document order, that names the
  // selected platform.
  std::optional<InstallationProfile> SelectedInstallationProfile() const;

  // What plan building and profile lookups read: the flag and purpose of
  // the load, the manifest exactly as validated and the node's primitive
  // capabilities at the time.
  bool revoked() const { return revoked_; }
  LoadPurpose purpose() const { return purpose_; }
  const adapter::Manifest& verifiedManifest() const { return verifiedManifest_; }
  const std::set<std::string>& nodePrimitiveCapabilities() const { return nodePrimitiveCapabilities_; }

  // ---- the configuration check (every failure wraps ErrConfigInvalid)
  // Full validation with the secrets at hand; the normalised values.
  Result<ValidatedConfig> ValidateConfig(const ConfigInput& input) const;
  // Validation where only markers say which secrets are set; on success the
  // secret fields in schema order, each required only while it is required
  // and its dependencies hold.
  Result<std::vector<Field>> ValidatePublicConfig(const std::map<std::string, json::Value>& known,
                                                  const std::map<std::string, json::Value>& advanced,
                                                  const std::map<std::string, bool>& markers) const;
  // Template values: each known value normalises, INI records and advanced
  // entries hold; no required fields, dependencies or defaults.
  Error ValidateTemplateValues(const std::map<std::string, json::Value>& known,
                               const std::map<std::string, json::Value>& advanced) const;
  // Full validation, then the secrets dropped for one marker per secret field.
  Result<RetainedConfig> RetentionConfig(const ConfigInput& input) const;

  // ---- plans (plan.h; every failure wraps ErrRecipeInvalid)
  Result<Plan> BuildPlan(const PlanInput& input) const;
  // A mod action for the step; stepID must match the step identifier
  // grammar ("mod_install", never "mod-install"); 1 to 100 distinct mod IDs.
  Result<ModAction> BuildModAction(std::string_view stepID, std::string_view modProfileID,
                                   std::string_view operation, const std::vector<std::string>& modIDs) const;
  // A player action; LIST takes no player reference, the others one token.
  Result<PlayerAction> BuildPlayerAction(std::string_view stepID, std::string_view playerProfileID,
                                         std::string_view operation, std::string_view playerReference) const;

  // ---- player counting
  // The profile of the selected platform that lists the upstream version
  // exactly; nothing otherwise.
  std::optional<PlayerCountProfile> PlayerCountProfileFor(std::string_view upstreamVersion) const;

 private:
  friend Result<Loaded> Load(const DecodedManifest& decoded, const LoadOptions& options);

  bool revoked_ = false;
  LoadPurpose purpose_{};
  adapter::Manifest verifiedManifest_;
  std::set<std::string> nodePrimitiveCapabilities_;
};

Result<Loaded> Load(std::string_view payload, const LoadOptions& options);

// What Load finds in a payload from its bytes alone: the manifest of its
// strict reading, which has its form and whose canonical digest is its
// declared canonical_sha256 and adapter_revision. Nothing of it is trusted
// before Load with options has checked the rest; a caller that loads the
// same bytes again and again (every heartbeat loads its instance's adapter)
// keeps it so as not to read them again.
struct DecodedManifest {
  adapter::Manifest Manifest;
  CanonicalManifest Canonical;
};
// Load's checks of the size, the strict reading, the form and the content
// digest, with Load's errors.
Result<DecodedManifest> DecodeManifest(std::string_view payload);
// Load from a payload DecodeManifest read: the same result and errors as
// Load of that payload with these options.
Result<Loaded> Load(const DecodedManifest& decoded, const LoadOptions& options);

// Load, then the content address against the loaded adapter_revision.
Result<Loaded> LoadContentAddressed(std::string_view payload, const ContentAddress& address,
                                    const LoadOptions& options);
Result<Loaded> LoadContentAddressed(const DecodedManifest& decoded, const ContentAddress& address,
                                    const LoadOptions& options);

// The signing input of a capability declaration: the domain tag
// "quillbrook/game-adapter-capability/v1", a zero byte and the canonical
// JSON of {capability, evidence_content_sha256, revocation_registry_revision}.
Result<std::string> CapabilitySigningBytes(const CapabilityDeclaration& declaration);

Result<CanonicalManifest> canonicalManifest(std::string_view payload);
// The same of a payload already read by the strict reader.
Result<CanonicalManifest> canonicalManifest(json::Value doc);

// Verifies every capability declaration of the manifest (even after one is
// found revoked) and answers whether any is revoked.
Result<bool> verifyCapabilityDeclarations(const Manifest& manifest, const LoadOptions& options);

}  // namespace qb::gamehost::adapter
