// Capability tokens of adapter manifests: the product capabilities a
// manifest offers (Capability) and the primitive capabilities it needs of
// the node (PrimitiveCapability). Manifests may spell a token in lower case
// or with "-" (save-v1); every token is normalised as it is read, so later
// comparisons with the node's set, with recipe and step requirements or with
// PLAYER_COUNT are exact text comparisons. The canonical form and the
// signature of a manifest cover the text as written, never these tokens.
#pragma once

#include <compare>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"

namespace qb::gamehost::adapter {

// The token check shared by manifests and the node's capability sets.
namespace capability {

inline constexpr std::size_t MaximumTokenLength = 64;

// 1 to 64 bytes; "-" becomes "_", letters are upper-cased, and the result
// must consist of A-Z, 0-9, "_" and "." only.
Result<std::string> Normalize(std::string_view token);

}  // namespace capability

struct Capability {
  std::string Token;  // normalised
  friend bool operator==(const Capability&, const Capability&) = default;
  friend std::strong_ordering operator<=>(const Capability&, const Capability&) = default;
};

struct PrimitiveCapability {
  std::string Token;  // normalised
  friend bool operator==(const PrimitiveCapability&, const PrimitiveCapability&) = default;
  friend std::strong_ordering operator<=>(const PrimitiveCapability&, const PrimitiveCapability&) = default;
};

// Whether the list holds the (normalised) token: the one lookup of a
// manifest's, a recipe's or a schema's capability list.
bool HasCapability(const std::vector<Capability>& caps, std::string_view token);
bool HasCapability(const std::vector<PrimitiveCapability>& caps, std::string_view token);

// One token from its JSON text: a JSON string (null reads as the empty text,
// which the length rule then refuses), normalised.
Result<std::string> decodeCapabilityToken(std::string_view json);

void JSONEncode(json::Writer& w, const Capability& c);
Error JSONDecode(const json::Value& in, Capability& out, json::DecodeContext& ctx);
void JSONEncode(json::Writer& w, const PrimitiveCapability& c);
Error JSONDecode(const json::Value& in, PrimitiveCapability& out, json::DecodeContext& ctx);

}  // namespace qb::gamehost::adapter
