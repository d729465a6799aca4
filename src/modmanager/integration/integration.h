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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "modmanager/domain/package.h"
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
inline constexpr std::string_view kPalworldServerSHA256 = QB_PALWORLD_SERVER_SHA256;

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

// An immutable reference to a signed material.
struct Reference {
  domain::ID ID;
  domain::Decimal Revision;
  friend bool operator==(const Reference&, const Reference&) = default;
};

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

 private:
  friend Result<Document> Validate(std::string_view kind, std::string_view encoded);
  std::string kind_;
  json::Value body_;
  std::string encoded_;
};

// The only way to obtain a Document. Errors: ErrInvalidValue (through
// "mod <kind> schema: " or "mod <kind> semantics: " where those stages
// refused), or the schema set's compile error.
Result<Document> Validate(std::string_view kind, std::string_view encoded);

}  // namespace qb::modmanager::integration
