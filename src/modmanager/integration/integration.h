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
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/value.h"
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
