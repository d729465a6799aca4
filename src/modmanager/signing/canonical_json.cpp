#include "modmanager/signing/canonical_json.h"

#include "base/encoding/utf8.h"

namespace qb::modmanager::signing {

namespace {

// The top value has depth 0 and each value inside a container its
// container's depth plus one.
constexpr std::size_t kMaxDepth = 64;

// Depth and number form together, in one walk. The reader already bounds
// the nesting of containers, so the recursion stays shallow.
bool admissible(const json::Value& v, std::size_t depth) {
  if (depth > kMaxDepth) return false;
  switch (v.kind()) {
    case json::Kind::kNumber: return domain::ParseDecimal(v.number_text()).has_value();
    case json::Kind::kArray:
      for (const json::Value& e : v.array()) {
        if (!admissible(e, depth + 1)) return false;
      }
      return true;
    case json::Kind::kObject:
      for (const json::Member& m : v.object()) {
        if (!admissible(m.value, depth + 1)) return false;
      }
      return true;
    default: return true;
  }
}

json::ReadOptions readOptions(std::size_t max_bytes) {
  json::ReadOptions o;
  // Containers open at once: 65 nested arrays hold depths 0 to 64.
  o.max_depth = kMaxDepth + 1;
  o.max_bytes = max_bytes;
  o.allow_duplicate_keys = false;
  o.allow_null = true;
  // Strict UTF-8 also refuses an escaped lone surrogate and a high surrogate
  // escape without its low partner, so no separate surrogate scan is needed.
  o.utf8 = json::UTF8Mode::kStrict;
  return o;
}

}  // namespace

Result<std::string> CanonicalJSON(std::string_view encoded, std::int64_t maximum) {
  if (maximum < 1 || maximum > kMaxCanonicalBytes || encoded.empty() ||
      encoded.size() > static_cast<std::uint64_t>(maximum)) {
    return Fail(domain::ErrInvalidValue);
  }
  if (!encoding::ValidUTF8(encoded)) return Fail(domain::ErrInvalidValue);
  Result<json::Value> v = json::Parse(encoded, readOptions(static_cast<std::size_t>(maximum)));
  if (!v || !admissible(*v, 0)) return Fail(domain::ErrInvalidValue);
  Result<std::string> out = json::WriteSorted(*v, json::StringStyle::kGo);
  if (!out || out->size() > static_cast<std::uint64_t>(maximum)) return Fail(domain::ErrInvalidValue);
  return out;
}

namespace detail {

Error decodeCanonicalValue(std::string_view canonical, json::Value& out) {
  Result<json::Value> v = json::Parse(canonical, readOptions(canonical.size()));
  if (!v) return domain::ErrInvalidValue;
  out = std::move(*v);
  return {};
}

}  // namespace detail

}  // namespace qb::modmanager::signing
