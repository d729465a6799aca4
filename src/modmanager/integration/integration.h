// Mod material documents: the driver, family, integration, source, tutorial
// and ruleset documents the mod manager's server signs, validated before
// anything reads a field. Validate reads the bytes strictly (unique keys,
// numbers of at most four digits, nesting of at most 64 levels), holds them
// to the embedded JSON Schema of their kind and then to the rules a schema
// cannot state, and only then hands out a Document.
//
//   integration::Document doc = QB_TRY(integration::Validate("source", bytes));
//   if (doc.ID() != header.SourceID) ...
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "modmanager/domain/instance.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/status.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::integration {

// The six kinds, as their texts.
inline constexpr std::array<std::string_view, 6> kKinds = {"driver", "family", "integration",
                                                           "source", "tutorial", "ruleset"};

// Scheme and host of the schema identifiers; never contacted.
inline constexpr std::string_view kSchemaBase = "https://schemas.quillbrook.invalid";
// The one origin a source with an on-demand Workshop check may name.
inline constexpr std::string_view kSteamWebAPIOrigin = "https://api.steampowered.com";
// The origin a GitHub releases source must list.
inline constexpr std::string_view kGitHubAPIOrigin = "https://api.github.com";

// SHA-256 of the verified Palworld dedicated server executable that a
// native deployment pins (a setting of the build; empty: unknown, and then
// every native deployment is refused as unchecked).
// Compiled into one file, so changing the setting rebuilds only that file.
std::string_view PalworldServerSHA256();

// A check a document needs that this build does not have: the document is
// refused rather than admitted unchecked.
inline const Error ErrCheckUnavailable = Error::New("mod material check unavailable");

// What a document is matched against.
struct Target {
  std::string GameID;
  std::string RuntimeVariant;
  std::string OS;
  std::string Arch;
  std::optional<std::string> BuildIdentity;
};

// An immutable reference to a signed material (the one reference type of
// the mod manager, shared with plans and provider scopes).
using Reference = domain::Reference;

// One package version's signed compatibility evidence in an integration.
struct CatalogQualification {
  domain::ID PackageRef;
  std::string ServerSupport;
  std::string Runtime;
  domain::Digest ContentSHA256;
  std::string ContentRevision;
  std::string InstallFamily;
  std::string ClientRequirement;
  std::vector<std::string> EvidenceRefs;
  std::optional<json::Value> IconAsset;
  std::string WorkshopFileID;
  friend bool operator==(const CatalogQualification&, const CatalogQualification&) = default;
};

// The pinned loader of a loader-plugin integration and the catalog entry
// that publishes it.
struct LoaderArtifact {
  Reference Source;
  std::string PackageID;
  std::string Version;
  domain::Digest SHA256;
  std::string ArtifactID;
  friend bool operator==(const LoaderArtifact&, const LoaderArtifact&) = default;
};

// One pinned source of an integration.
struct SourceBinding {
  integration::Reference Reference;
  std::string ProviderID;
  std::string ProviderGameID;
  std::string ConsumerAppID;  // empty when null
  friend bool operator==(const SourceBinding&, const SourceBinding&) = default;
};

// What an integration requires and allows.
struct Requirements {
  integration::Reference Reference;
  domain::Mode Mode;
  std::string EcosystemID;
  std::vector<SourceBinding> Sources;
  std::vector<std::string> Families;  // distinct, in order of first appearance
  std::vector<std::string> Drivers;   // family drivers, then the native deployment's
  std::vector<domain::Action> Actions;
};

// What a source grants, each permission on its own.
struct ProviderCapabilities {
  bool Catalog = false, Download = false, Update = false, Dependencies = false, Redistribution = false;
  // True only where both grant it.
  ProviderCapabilities Intersect(const ProviderCapabilities& actual) const;
  friend bool operator==(const ProviderCapabilities&, const ProviderCapabilities&) = default;
};

struct SourcePolicy {
  ProviderCapabilities Capabilities;
  bool Authorized = false;
  bool NeedsCredentials = true;
  friend bool operator==(const SourcePolicy&, const SourcePolicy&) = default;
};

// The Workshop catalog of an integration: the game and the Steam apps.
struct WorkshopCatalogIdentity {
  std::string GameID;
  std::string RuntimeVariant;
  std::string EcosystemID;
  std::string ConsumerAppID;
  std::string ServerAppID;  // may be empty
  friend bool operator==(const WorkshopCatalogIdentity&, const WorkshopCatalogIdentity&) = default;
};

struct WorkshopToolIdentity {
  domain::ID TrustedToolID;
  domain::Digest PackageSHA256;
  friend bool operator==(const WorkshopToolIdentity&, const WorkshopToolIdentity&) = default;
};

struct WorkshopRulesetIdentity {
  domain::ID ID;
  domain::Decimal Revision;
  domain::Digest SHA256;
  friend bool operator==(const WorkshopRulesetIdentity&, const WorkshopRulesetIdentity&) = default;
};

// A validated material document; read-only, shared freely between threads.
class Document {
 public:
  const std::string& Kind() const { return kind_; }
  // A copy of the bytes received, or for a ruleset its canonical bytes.
  std::string JSON() const { return encoded_; }
  // The text under "<kind>_id", or empty.
  domain::ID ID() const;
  // ParseDecimal of the text under "revision" (invalid when there is none).
  Result<domain::Decimal> Revision() const;
  // The parsed document (an object).
  const json::Value& Body() const { return body_; }
  // Whether an integration or tutorial fits the target.
  bool Matches(const Target& target) const;

  // ---- catalog qualifications of an integration (not found: nullopt)

  // Whether the catalog is one of Workshop items (origins are all or none).
  bool HasWorkshopCatalog() const;
  // The first entry for this source, package and exact version.
  std::optional<integration::CatalogQualification> CatalogQualification(
      const Reference& source, const domain::PackageIdentity& identity, std::string_view version) const;
  // The entry of the package, any version, preferring ones with a Workshop
  // origin and an icon.
  std::optional<integration::CatalogQualification> CatalogQualificationByPackage(
      const Reference& source, const domain::PackageIdentity& identity) const;
  // The install family of a package version: its entry's, else the one
  // non-activation family of the integration; empty when it cannot be told.
  std::string PackageFamily(const Reference& source, const domain::PackageIdentity& identity,
                            std::string_view version) const;
  // A copy of the icon with this asset ID and digest of a server package of
  // the source.
  std::optional<json::Value> CatalogIcon(const Reference& source, const domain::ID& id,
                                         const domain::Digest& digest) const;
  // The loader of a loader-plugin integration, when exactly one directory
  // package entry publishes it.
  std::optional<integration::LoaderArtifact> LoaderArtifact() const;
  // Relative image path to digest over the tutorial's steps and the
  // catalog's icons; ErrInvalidValue when one path has two digests.
  Result<std::map<std::string, domain::Digest>> AssetDigests() const;

  // ---- grants of an integration or source

  // ErrInvalidValue for another kind or a revision that does not parse.
  Result<integration::Requirements> Requirements() const;
  // Production: not synthetic, VERIFIED or UNVERIFIED; test scope: synthetic
  // and UNVERIFIED.
  bool EligibleForRouting(bool test_scope) const;
  // Whether tutorials are exactly the one the integration pins, fitting its
  // game, variant, locale, platform and builds; ErrInvalidValue otherwise.
  Error ValidateTutorialBinding(const std::vector<Document>& tutorials, bool test_scope) const;
  // What this source grants to the binding of an integration of ecosystem.
  Result<integration::SourcePolicy> SourcePolicy(const SourceBinding& binding, std::string_view ecosystem_id) const;
  // For a game update: the bindings whose catalog evidence covers each
  // committed package exactly once. CodeCapabilityUnavailable when the
  // integration cannot serve the target, CodePlanStale when the packages do
  // not match its evidence.
  Result<std::map<std::string, SourceBinding>> GameUpdateSources(const Target& target,
                                                                 const std::vector<domain::CommittedPackage>& packages,
                                                                 bool test_scope) const;

  // ---- Workshop checks

  std::optional<integration::WorkshopCatalogIdentity> WorkshopCatalogIdentity() const;
  // The integration's check source, when it names a valid one.
  std::optional<Reference> WorkshopCheckSource() const;
  // A source's check tool and ruleset.
  std::optional<std::pair<WorkshopToolIdentity, WorkshopRulesetIdentity>> WorkshopCheckRequirements() const;
  // The release source that republishes a reviewed Workshop item.
  std::optional<SourceBinding> ReviewedWorkshopSource(std::string_view item_id) const;

 private:
  friend Result<Document> Validate(std::string_view kind, std::string_view encoded);
  std::string kind_;
  json::Value body_;
  std::string encoded_;
};

// "ACTIVE", "STAGED", "REVOKED" or "SUSPENDED".
struct PublicationStateValues {
  static constexpr std::array<std::string_view, 4> kValues = {"ACTIVE", "STAGED", "REVOKED", "SUSPENDED"};
};
using PublicationState = domain::TextEnum<PublicationStateValues>;

// A signed document as published to this host.
struct Published {
  integration::Document Document;
  PublicationState State;
};

// What a caller wants to check on demand in the Steam Workshop.
struct WorkshopCheckTarget {
  integration::Target Target;
  std::string HostMode;   // must be "LOCAL_SERVICE"
  std::string Ownership;  // must be "NEW"
  WorkshopToolIdentity SteamCMD;
  WorkshopRulesetIdentity Ruleset;
  std::string ItemID;
  std::string Manifest;
  bool TestScope = false;
};

// The check target of an instance's grant on this service's own host: the
// grant's game, runtime, platform and build with its ownership, the check
// source's tool and ruleset (its WorkshopCheckRequirements), and the test
// flag of a plan routed to "TEST".
WorkshopCheckTarget LocalServiceWorkshopCheckTarget(
    const domain::InstanceContext& instance,
    const std::pair<WorkshopToolIdentity, WorkshopRulesetIdentity>& requirements, std::string_view routing_scope);

// A granted Workshop check.
struct WorkshopCheckPolicy {
  bool ScopedApps = false;
  bool AcquisitionOnly = false;
  integration::WorkshopCatalogIdentity Catalog;
  Reference Source;
  WorkshopToolIdentity SteamCMD;
  WorkshopRulesetIdentity Ruleset;
  std::uint64_t MaxDownloadBytes = 0;
  std::uint64_t MaxExpandedBytes = 0;
  std::uint64_t MaxFiles = 0;
  friend bool operator==(const WorkshopCheckPolicy&, const WorkshopCheckPolicy&) = default;
};

// Whether an integration and its check source, as published, allow a
// Workshop check for the target; every refusal is CodeCapabilityUnavailable.
Result<WorkshopCheckPolicy> SelectWorkshopCheck(const Published& current, const Published& source,
                                                const WorkshopCheckTarget& target);

// The only way to obtain a Document. Errors: ErrInvalidValue (through
// "mod <kind> schema: " or "mod <kind> semantics: " where those stages
// refused), or the schema set's compile error.
Result<Document> Validate(std::string_view kind, std::string_view encoded);

}  // namespace qb::modmanager::integration
