#include "modmanager/providers/read_model.h"

#include <functional>
#include <initializer_list>
#include <set>

#include "base/encoding/utf8.h"
#include "base/time/format.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/values.h"
#include "modmanager/signing/canonical_json.h"

namespace qb::modmanager::providers {

namespace {

using json::Value;

// Each check answers whether the value fits; the first misfit refuses the
// whole document, which is all a caller learns.
using Check = bool (*)(const Value&);

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += encoding::DecodeRune(s.substr(i)).size;
  return n;
}

bool textOf(const Value& v, std::size_t min, std::size_t max) {
  if (!v.is_string()) return false;
  std::size_t n = runeCount(v.string_value());
  return n >= min && n <= max;
}

bool noControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// 1 to 512 characters, no control characters, no white space at either end.
bool plainText(const Value& v) {
  if (!textOf(v, 1, 512) || !noControl(v.string_value())) return false;
  const std::string& s = v.string_value();
  return encoding::TrimSpace(s).size() == s.size();
}

bool modID(const Value& v) { return v.is_string() && !domain::ID(v.string_value()).Validate(); }
bool modDigest(const Value& v) { return v.is_string() && !domain::Digest(v.string_value()).Validate(); }
bool modDecimal(const Value& v) { return v.is_string() && domain::ParseDecimal(v.string_value()).has_value(); }
bool modKey(const Value& v) { return v.is_string() && domain::validKey(v.string_value()); }
bool modVersionID(const Value& v) { return plainText(v) && v.string_value() != "latest"; }
bool modTimestamp(const Value& v) {
  if (!textOf(v, 20, 40) || v.string_value().back() != 'Z') return false;
  return ParseRFC3339(v.string_value()).has_value();
}
bool boolean(const Value& v) { return v.is_bool(); }
bool isNull(const Value& v) { return v.is_null(); }

bool oneOf(const Value& v, std::initializer_list<std::string_view> values) {
  if (!v.is_string()) return false;
  for (std::string_view s : values) {
    if (v.string_value() == s) return true;
  }
  return false;
}

bool listOf(const Value& v, std::size_t max, Check each, bool unique = false) {
  if (!v.is_array() || v.array().size() > max) return false;
  std::set<std::string> seen;
  for (const Value& e : v.array()) {
    if (!each(e)) return false;
    if (unique && !seen.insert(e.is_string() ? e.string_value() : std::string()).second) return false;
  }
  return true;
}

struct Property {
  std::string_view key;
  std::function<bool(const Value&)> check;
};

// A closed object: exactly these keys, each fitting its check.
bool closed(const Value& v, const std::vector<Property>& props) {
  if (!v.is_object() || v.object().size() != props.size()) return false;
  for (const Property& p : props) {
    const Value* m = v.Find(p.key);
    if (m == nullptr || !p.check(*m)) return false;
  }
  return true;
}

template <class F>
std::function<bool(const Value&)> orNull(F f) {
  return [f](const Value& v) { return v.is_null() || f(v); };
}

bool packageIdentity(const Value& v) {
  return closed(v, {{"package_ref", modID},
                    {"source_id", modID},
                    {"ecosystem_id", modKey},
                    {"package_id", plainText},
                    {"runtime_identity", orNull(plainText)}});
}

// Segments of portable characters joined by "/", never "." or "..". The
// longer form for the game's own mod folders is left to the planner's
// document checks; this form is what every managed path can also be.
bool modRelativePath(const Value& v) {
  if (!textOf(v, 1, 1024) || !noControl(v.string_value())) return false;
  std::string_view s = v.string_value();
  std::size_t start = 0;
  while (true) {
    std::size_t end = s.find('/', start);
    std::string_view seg = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      if (c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool issue(const Value& v) {
  return closed(v, {{"code", [](const Value& x) { return textOf(x, 1, 96); }},
                    {"severity", [](const Value& x) { return oneOf(x, {"BLOCK", "WARNING", "UNKNOWN"}); }},
                    {"message_key",
                     [](const Value& x) {
                       if (!textOf(x, 1, 160)) return false;
                       std::string_view s = x.string_value();
                       constexpr std::string_view prefix = "mod_management.";
                       if (s.size() <= prefix.size() || !s.starts_with(prefix)) return false;
                       for (char c : s.substr(prefix.size())) {
                         const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                         (c >= '0' && c <= '9') || c == '_' || c == '.';
                         if (!ok) return false;
                       }
                       return true;
                     }},
                    {"package_refs", [](const Value& x) { return listOf(x, 500, modID, true); }},
                    {"evidence_refs", [](const Value& x) { return listOf(x, 64, modKey, true); }},
                    {"dependency_path", orNull([](const Value& x) { return listOf(x, 500, modID); })},
                    {"relative_path", orNull(modRelativePath)}});
}

bool dependencyEdge(const Value& v) {
  return closed(v, {{"package_ref", modID},
                    {"version_requirement", [](const Value& x) { return textOf(x, 1, 512); }},
                    {"resolved_version_id", orNull(modVersionID)},
                    {"required", boolean}});
}

bool compatibility(const Value& v) {
  return closed(v, {{"installability", [](const Value& x) { return oneOf(x, {"INSTALLABLE", "INCOMPATIBLE", "UNKNOWN"}); }},
                    {"runtime", [](const Value& x) { return oneOf(x, {"VERIFIED", "INCOMPATIBLE", "UNKNOWN"}); }},
                    {"client_requirement", [](const Value& x) { return oneOf(x, {"NONE", "REQUIRED", "UNKNOWN"}); }},
                    {"issues", [](const Value& x) { return listOf(x, 500, issue); }}});
}

bool downloadIdentity(const Value& v) {
  return closed(v, {{"source_revision", modDecimal},
                    {"version_id", modVersionID},
                    {"artifact_id", [](const Value& x) { return textOf(x, 1, 512); }},
                    {"content_revision", [](const Value& x) { return textOf(x, 1, 512); }},
                    {"sha256", orNull(modDigest)},
                    {"pinning", [](const Value& x) { return oneOf(x, {"IMMUTABLE", "REVIEWED_SNAPSHOT"}); }}});
}

bool publisherSignature(const Value& v) {
  return closed(v, {{"key_id", [](const Value& x) { return textOf(x, 1, 128); }},
                    {"algorithm", [](const Value& x) { return textOf(x, 1, 64); }},
                    {"signature_digest", modDigest},
                    {"verified", boolean}});
}

bool packageVersion(const Value& v) {
  const bool shape = closed(
      v, {{"identity", packageIdentity},
          {"version_id", modVersionID},
          {"display_version", [](const Value& x) { return textOf(x, 1, 200); }},
          {"release_channel", [](const Value& x) { return oneOf(x, {"STABLE", "BETA", "ALPHA", "UNKNOWN"}); }},
          {"dependency_edges", [](const Value& x) { return listOf(x, 500, dependencyEdge); }},
          {"compatibility", compatibility},
          {"download_identity", orNull(downloadIdentity)},
          {"published_at", orNull(modTimestamp)},
          {"size_bytes", orNull(modDecimal)},
          {"publisher_signature", orNull(publisherSignature)}});
  if (!shape) return false;
  // The version a download identity pins is the version it describes.
  const Value* download = v.Find("download_identity");
  return download->is_null() || download->Find("version_id")->string_value() == v.Find("version_id")->string_value();
}

// The seven closed shapes of a plan request, chosen by its action.
bool createPlanBody(const Value& v) {
  if (!v.is_object()) return false;
  const Value* action = v.Find("action");
  if (action == nullptr || !action->is_string()) return false;
  const std::string& a = action->string_value();
  Check version = isNull;
  Check enabled = isNull;
  Check order = isNull;
  std::size_t maxItems = 100;
  if (a == "INSTALL" || a == "UPDATE") {
    version = modVersionID;
  } else if (a == "CHANGE_LOADER") {
    version = modVersionID;
    maxItems = 1;
  } else if (a == "ENABLE") {
    enabled = [](const Value& x) { return x.is_bool() && x.bool_value(); };
  } else if (a == "DISABLE") {
    enabled = [](const Value& x) { return x.is_bool() && !x.bool_value(); };
  } else if (a == "REORDER") {
    order = modDecimal;
  } else if (a != "UNINSTALL") {
    return false;
  }
  auto selection = [&](const Value& x) {
    return closed(x, {{"package_ref", modID}, {"version_id", version}, {"enabled", enabled}, {"order", order}});
  };
  return closed(v, {{"action", [](const Value&) { return true; }},
                    {"items",
                     [&](const Value& x) {
                       if (!x.is_array() || x.array().empty() || x.array().size() > maxItems) return false;
                       for (const Value& e : x.array()) {
                         if (!selection(e)) return false;
                       }
                       return true;
                     }},
                    {"expected_instance_revision", modDecimal},
                    {"expected_generation", modDecimal},
                    {"idempotency_key", modID}});
}

}  // namespace

Result<Model> NewModel(std::string_view kind, std::string_view bytes) {
  Check check = nullptr;
  if (kind == "ModPackageVersion") {
    check = packageVersion;
  } else if (kind == "ModCreatePlanBody") {
    check = createPlanBody;
  } else if (kind == "ModDownloadIdentity") {
    check = downloadIdentity;
  } else {
    return Fail(domain::CodeSourceUnavailable.AsError());
  }
  std::string canonical = QB_TRY(signing::CanonicalJSON(bytes, kModelBytes));
  Value doc;
  if (signing::detail::decodeCanonicalValue(canonical, doc) || !check(doc)) return Fail(domain::ErrInvalidValue);
  Model m;
  m.kind_ = std::string(kind);
  m.canonical_ = std::move(canonical);
  return m;
}

void JSONEncode(json::Writer& w, const Model& v) {
  if (v.empty()) {
    w.SetError(domain::ErrInvalidValue);
    return;
  }
  w.Raw(v.canonical());
}

Error JSONDecode(const json::Value&, Model&, json::DecodeContext&) { return domain::ErrInvalidValue; }

}  // namespace qb::modmanager::providers
