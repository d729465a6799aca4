/*
 * Brings capability tokens into one spelling as they are read from JSON and offers exact lookups
 * on the result. Both JSONDecode overloads and decodeCapabilityToken go through decodeToken, which
 * calls Normalize, so the same rules and messages apply on each path.
 */
#include "gamehost/adapter/capability_token.h"

#include <algorithm>

#include "base/encoding/utf8.h"
#include "gamehost/nodestate/canonicaljson/canonical_json.h"

namespace qb::gamehost::adapter {

namespace capability {

Result<std::string> Normalize(std::string_view token) {
  if (token.empty() || token.size() > MaximumTokenLength) {
    return Fail(Error::New("capability token length is outside the allowed range"));
  }
  std::string out;
  out.reserve(token.size());
  std::string_view rest = token;
  while (!rest.empty()) {
    encoding::DecodedRune r = encoding::DecodeRune(rest);
    char32_t c = r.rune;
    rest.remove_prefix(r.size);
    if (c == U'-') c = U'_';
    // Unicode upper-casing: besides a-z only the dotless i and the long s
    // map into ASCII; every other letter stays outside the allowed set.
    if (c >= U'a' && c <= U'z') c -= 32;
    else if (c == U'\u0131') c = U'I';
    else if (c == U'\u017F') c = U'S';
    bool allowed = (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'.';
    if (!allowed) return Fail(Errorf("capability token %q contains characters outside the allowed set", token));
    // The cast loses nothing, because the check above lets only ASCII through.
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace capability

namespace {

Result<std::string> decodeToken(const json::Value& in, json::DecodeContext& ctx) {
  std::string text;
  // Null leaves text empty and fails in Normalize, whereas a number or an object is a type error,
  // returned without the token message around it.
  if (!in.is_null()) {
    if (!in.is_string()) return Fail(ctx.TypeError(in, "string"));
    text = in.string_value();
  }
  Result<std::string> token = capability::Normalize(text);
  if (!token) return Fail(Errorf("capability token %q is not a valid token: %w", text, token.error()));
  return token;
}

}  // namespace

Result<std::string> decodeCapabilityToken(std::string_view json) {
  json::Value doc = QB_TRY(canonicaljson::detail::readOneDocument(json));
  const json::DecodeOptions opts = canonicaljson::detail::strictOptions();
  json::DecodeContext ctx(opts, json);
  return decodeToken(doc, ctx);
}

bool HasCapability(const std::vector<Capability>& caps, std::string_view token) {
  return std::any_of(caps.begin(), caps.end(), [&](const Capability& c) { return c.Token == token; });
}

bool HasCapability(const std::vector<PrimitiveCapability>& caps, std::string_view token) {
  return std::any_of(caps.begin(), caps.end(), [&](const PrimitiveCapability& c) { return c.Token == token; });
}

// Writes the normalised token, so a value read as "save-v1" is written back as "SAVE_V1".
void JSONEncode(json::Writer& w, const Capability& c) { w.String(c.Token); }
void JSONEncode(json::Writer& w, const PrimitiveCapability& c) { w.String(c.Token); }

Error JSONDecode(const json::Value& in, Capability& out, json::DecodeContext& ctx) {
  // A failed decode returns before the assignment, leaving out.Token as it was.
  out.Token = QB_TRY(decodeToken(in, ctx));
  return {};
}

Error JSONDecode(const json::Value& in, PrimitiveCapability& out, json::DecodeContext& ctx) {
  out.Token = QB_TRY(decodeToken(in, ctx));
  return {};
}

}  // namespace qb::gamehost::adapter
