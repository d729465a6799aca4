// The two Info.json readers. Both refuse a whole file for any unknown or
// repeated key, wrong type or value out of bounds; the Workshop variant
// names the manifest problems a user can act on (InfoError).
#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/encoding/ascii.h"
#include "base/json/reader.h"
#include "base/unicode/unicode.h"
#include "modmanager/nativeformat/nativeformat.h"

namespace qb::modmanager::nativeformat {

namespace {

using domain::ErrInvalidValue;
using Fields = Members;
using Names = std::initializer_list<std::string_view>;

constexpr std::array<std::string_view, 5> kRuleTypes = {"Lua", "Paks", "UE4SS", "LogicMods", "PalSchema"};
constexpr std::size_t kMaxList = 64;
constexpr std::size_t kMaxText = 1024;

Error infoError(std::string code, std::string object) {
  // The message is built first, because code and object are moved from in the next statement.
  std::string message = code + ": " + object;
  return Error::Typed(std::move(message), InfoError{std::move(code), std::move(object)}, ErrInvalidValue);
}

bool in(Names names, std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); }

const json::Value* field(const Fields& f, std::string_view name) {
  auto it = f.find(name);
  return it == f.end() ? nullptr : it->second;
}

// Writes the name only on success; an absent value fails in Text.
bool packageName(const json::Value* v, std::string* out = nullptr) {
  std::string s;
  if (!Text(v, 128, &s) || !ValidPackageName(s)) return false;
  if (out) *out = s;
  return true;
}

// Checks one InstallRule entry and appends to rules only when IsServer is true. Entries for the
// client are checked for keys, types and targets all the same, so a malformed one still refuses
// the file.
Error parseRule(const json::Value& v, bool workshop, std::vector<Rule>& rules) {
  Fields f = QB_TRY(ClosedObject(v, {"Type", "Targets"}, {"IsServer"}, {}));
  std::string type;
  // Outside the Workshop variant a bad Type is not reported here: the text stays empty, is not a
  // known type and is refused below.
  if (!Text(field(f, "Type"), 32, &type) && workshop) return infoError("WORKSHOP_INFO_INVALID", "InstallRule.Type");
  bool server = false;
  if (const json::Value* s = field(f, "IsServer")) {
    if (!s->is_bool()) return ErrInvalidValue;
    server = s->bool_value();
  }
  const bool known = std::find(kRuleTypes.begin(), kRuleTypes.end(), type) != kRuleTypes.end();
  if (!known) {
    if (!workshop) return ErrInvalidValue;
    // An unknown type is an error only when the rule is meant for the server. Otherwise its
    // targets are still checked and the rule is then left out.
    if (server) return infoError("WORKSHOP_RULE_UNKNOWN", type);
  }
  std::vector<std::string> targets;
  if (!StringList(field(f, "Targets"), kMaxList, &targets) || targets.empty()) return ErrInvalidValue;
  // Finds targets that name the same thing. "./Foo" and "foo" both become "foo" and clash; in the
  // Workshop variant "Foo/" becomes "foo/" and stays distinct from "Foo".
  std::set<std::string> identities;
  for (const std::string& target : targets) {
    std::string_view norm = target;
    if (norm.size() > 1 && norm.starts_with("./")) norm.remove_prefix(2);
    const bool trailing = norm.ends_with("/");
    if (trailing) norm.remove_suffix(1);
    // The root needs its own branch, in which "." and "./" share one identity, so a Workshop rule
    // cannot list both.
    const bool root = workshop ? (target == "." || target == "./") : (type == "UE4SS" && target == ".");
    std::string identity;
    if (root) {
      identity = ".";
    } else {
      QB_CHECK(ValidatePath(norm));
      identity = encoding::ToLowerASCII(norm);
      if (workshop && trailing) identity += '/';
    }
    if (!identities.insert(identity).second) return ErrInvalidValue;
  }
  if (!server) return {};
  if (workshop) {
    // One rule per target, with the target as written and not in its normalised form.
    for (const std::string& target : targets) rules.push_back({type, target});
    return {};
  }
  if (targets.size() != 1) return ErrInvalidValue;
  // Outside the Workshop variant, a server rule has exactly one target, and only these two pairs
  // of type and target are accepted, compared byte for byte.
  if (!((type == "UE4SS" && targets[0] == ".") || (type == "Lua" && targets[0] == "./Scripts"))) {
    return ErrInvalidValue;
  }
  rules.push_back({type, targets[0]});
  return {};
}

Result<std::vector<Rule>> parseInstallRules(const json::Value* v, bool workshop) {
  if (v == nullptr || !v->is_array() || v->array().empty() || v->array().size() > kMaxList) {
    return Fail(ErrInvalidValue);
  }
  std::vector<Rule> rules;
  for (const json::Value& r : v->array()) {
    QB_CHECK(parseRule(r, workshop, rules));
    // The limit is checked again after each entry because one entry can add up to 64 rules: two
    // entries with 40 targets each pass on their own but give 80.
    if (rules.size() > kMaxList) return Fail(ErrInvalidValue);
  }
  return rules;
}

// Absent, null or the empty string pass; any other value must be a text.
bool optionalText(const json::Value* v, bool path) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  if (v->string_value().empty()) return true;
  return Text(v, kMaxText) && (!path || !ValidatePath(v->string_value()));
}

// Checks the remaining fields and takes over the rules already parsed. The Workshop variant first
// tests three fields one by one to name the faulty one; the common checks below then fill the
// result for both variants.
Result<Info> buildParsedInfo(const Fields& f, std::vector<Rule> rules, bool workshop) {
  Info info;
  std::uint64_t min_revision = 0;
  if (workshop) {
    if (!packageName(field(f, "PackageName"))) return Fail(infoError("WORKSHOP_INFO_INVALID", "PackageName"));
    if (!Text(field(f, "Version"), 128)) return Fail(infoError("WORKSHOP_INFO_INVALID", "Version"));
    if (!Integer(field(f, "MinRevision"), &min_revision)) {
      return Fail(infoError("WORKSHOP_INFO_INVALID", "MinRevision"));
    }
  }
  // DebugMode may be false, or absent where the caller's key list allows that; true is refused.
  if (const json::Value* debug = field(f, "DebugMode"); debug && !(debug->is_bool() && !debug->bool_value())) {
    return Fail(ErrInvalidValue);
  }
  if (!packageName(field(f, "PackageName"), &info.PackageName) || !Text(field(f, "Version"), 128, &info.Version) ||
      !Integer(field(f, "MinRevision"), &min_revision)) {
    return Fail(ErrInvalidValue);
  }
  for (std::string_view key : {"ModName", "Author", "Thumbnail"}) {
    const bool path = key == "Thumbnail";
    const json::Value* v = field(f, key);
    // Text comes first and fails on an absent value, so the path check never reads through a null
    // pointer.
    const bool ok = workshop ? optionalText(v, path) : (Text(v, kMaxText) && (!path || !ValidatePath(v->string_value())));
    if (!ok) return Fail(ErrInvalidValue);
  }
  const json::Value* deps = field(f, "Dependencies");
  // A Workshop file may give null for no dependencies. An absent key still goes to StringList,
  // which refuses it.
  if (!(workshop && deps && deps->is_null())) {
    if (!StringList(deps, kMaxList, &info.Dependencies)) return Fail(ErrInvalidValue);
  }
  // Starting with the package's own name makes a dependency on itself count as a duplicate, in any
  // letter case.
  std::set<std::string> seen{encoding::ToLowerASCII(info.PackageName)};
  for (const std::string& d : info.Dependencies) {
    if (!ValidPackageName(d) || !seen.insert(encoding::ToLowerASCII(d)).second) return Fail(ErrInvalidValue);
  }
  const json::Value* tags = field(f, "Tags");
  std::vector<std::string> ignored;
  // Tags are checked for form only; their texts are not kept in the result.
  if (!(workshop && (tags == nullptr || tags->is_null())) && !StringList(tags, kMaxList, &ignored)) {
    return Fail(ErrInvalidValue);
  }
  // Outside the Workshop variant the key is the type alone, so each type may occur once. For the
  // Workshop the target is added: Lua with "./Scripts" and Lua with "scripts" both give
  // "Lua:scripts" and clash, even across separate entries.
  std::set<std::string> keys;
  for (const Rule& r : rules) {
    std::string key = r.Type;
    if (workshop) {
      std::string_view t = r.Target;
      if (t.starts_with("./")) t.remove_prefix(2);
      key += ":" + (t.empty() ? std::string(".") : encoding::ToLowerASCII(t));
    }
    if (!keys.insert(std::move(key)).second) return Fail(ErrInvalidValue);
  }
  info.MinRevision = std::to_string(min_revision);
  info.Rules = std::move(rules);
  return info;
}

// ParseInfo passes this as the list of required keys. At namespace scope the array behind the
// initializer list lives as long as the program, so it may be used in every call.
const Names kAllKeys = {"ModName", "PackageName", "Thumbnail", "Version",      "DebugMode",
                            "MinRevision", "Author", "Dependencies", "Tags", "InstallRule"};

}  // namespace

// ---- the readers of native JSON files

Result<json::Value> ReadObject(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxInfoBytes || !encoding::ValidUTF8(bytes)) return Fail(ErrInvalidValue);
  json::ReadOptions opts;
  opts.max_bytes = kMaxInfoBytes;
  Result<json::Value> doc = json::Parse(bytes, opts);
  if (!doc || !doc->is_object()) return Fail(ErrInvalidValue);
  return doc;
}

// The members of an object whose names all come from the two lists, with
// every required one present and null only where allowed.
Result<Members> ClosedObject(const json::Value& v, std::initializer_list<std::string_view> required,
                             std::initializer_list<std::string_view> optional,
                             std::initializer_list<std::string_view> nullable) {
  if (!v.is_object()) return Fail(ErrInvalidValue);
  // The result holds pointers to the values inside v, so v has to outlive it; both parsers keep
  // the document in a local variable for that reason.
  Members out;
  for (const json::Member& m : v.object()) {
    // A repeated key is refused, so no choice between its values is ever made.
    if (out.contains(m.key)) return Fail(ErrInvalidValue);
    if (!in(required, m.key) && !in(optional, m.key)) return Fail(ErrInvalidValue);
    if (m.value.is_null() && !in(nullable, m.key)) return Fail(ErrInvalidValue);
    out.emplace(m.key, &m.value);
  }
  for (std::string_view r : required) {
    if (!out.contains(r)) return Fail(ErrInvalidValue);
  }
  return out;
}

// A string of 1 to max bytes without control characters, DEL or U+FFFD
// (which also stands for a repaired escape).
bool Text(const json::Value* v, std::size_t max, std::string* out) {
  if (v == nullptr || !v->is_string()) return false;
  const std::string& s = v->string_value();
  if (s.empty() || s.size() > max) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // compare stops at the end of the string, so a 0xEF among the last bytes is not read past.
    if (b == 0xEF && s.compare(i, 3, "\xEF\xBF\xBD") == 0) return false;
  }
  if (out) *out = s;
  return true;
}

bool StringList(const json::Value* v, std::size_t max, std::vector<std::string>* out) {
  if (v == nullptr || !v->is_array() || v->array().size() > max) return false;
  // Collected in a local list first, so that out is left untouched when a later element fails.
  std::vector<std::string> list;
  for (const json::Value& e : v->array()) {
    std::string s;
    if (!Text(&e, kMaxText, &s)) return false;
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return true;
}

// A bare JSON integer from 0 to 2^63-1.
bool Integer(const json::Value* v, std::uint64_t* out) {
  if (v == nullptr || !v->is_number()) return false;
  Result<domain::Decimal> d = domain::ParseDecimal(v->number_text());
  if (!d) return false;
  *out = *d->Uint64();
  return true;
}

domain::Digest Digest(std::string_view bytes) {
  const crypto::Sha256Digest d = crypto::Sha256Sum(bytes);
  return domain::Digest(encoding::HexEncode(encoding::ByteView(d)));
}

// With only ASCII letters and digits allowed, ToLowerASCII is enough wherever names are compared
// without regard to case.
bool ValidPackageName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The general path rules come first, then UTF-8 and NFC, and the segment lengths last.
Error ValidatePath(std::string_view path) {
  QB_CHECK(domain::RelativePath(std::string(path)).Validate());
  if (!encoding::ValidUTF8(path)) return ErrInvalidValue;
  Result<bool> nfc = unicode::IsNFC(path);
  if (!nfc || !*nfc) return ErrInvalidValue;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Counts bytes and not characters: 128 two-byte characters are 256 bytes and too long.
    if (end - start > 255) return ErrInvalidValue;
    if (end == path.size()) return {};
    start = end + 1;
  }
}

Result<Info> ParseInfo(std::string_view bytes) {
  json::Value doc = QB_TRY(ReadObject(bytes));
  Fields f = QB_TRY(ClosedObject(doc, kAllKeys, {}, {}));
  std::vector<Rule> rules = QB_TRY(parseInstallRules(field(f, "InstallRule"), false));
  // Rules is empty when no entry has IsServer set to true, so a file with client rules alone is
  // refused.
  if (rules.empty()) return Fail(ErrInvalidValue);
  return buildParsedInfo(f, std::move(rules), false);
}

Result<Info> ParseWorkshopInfo(std::string_view bytes) {
  json::Value doc = QB_TRY(ReadObject(bytes));
  // Only InstallRule is required at this point. A missing PackageName, Version or MinRevision thus
  // gets as far as buildParsedInfo, which names it, while a null in one of these is refused here
  // with the plain error.
  Fields f = QB_TRY(ClosedObject(doc, {"InstallRule"},
                                 {"ModName", "PackageName", "Thumbnail", "Version", "DebugMode", "MinRevision",
                                  "Author", "Dependencies", "Tags"},
                                 {"ModName", "Thumbnail", "Author", "Dependencies", "Tags"}));
  std::vector<Rule> rules = QB_TRY(parseInstallRules(field(f, "InstallRule"), true));
  // Runs before the other fields are checked, so a client-only package is reported as such even if
  // its Version is missing. The error names the package when its name is valid and "Info.json"
  // otherwise.
  if (rules.empty()) {
    std::string name;
    return Fail(infoError("WORKSHOP_CLIENT_ONLY", packageName(field(f, "PackageName"), &name) ? name : "Info.json"));
  }
  return buildParsedInfo(f, std::move(rules), true);
}

}  // namespace qb::modmanager::nativeformat
