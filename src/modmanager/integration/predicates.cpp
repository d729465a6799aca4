// The small rules every check of a material document shares. None fails: a
// rule that does not hold answers false.
#include <set>

#include "base/encoding/utf8.h"

#include "modmanager/integration/internal.h"

namespace qb::modmanager::integration {

namespace {

// arrayOf returns a reference, so the empty answer needs an object that outlives the call; a local
// array would leave the caller with a dangling reference.
const json::Value::Array& emptyArray() {
  static const json::Value::Array kEmpty;
  return kEmpty;
}

}  // namespace

// Works byte by byte and without the locale, so bytes outside A to Z, including those of
// multi-byte UTF-8 characters, pass unchanged.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool trimmedText(std::string_view s) { return !s.empty() && encoding::TrimSpace(s).size() == s.size(); }

// Ceilings are inclusive: with a max of 100, "100" passes while "101" and "0" fail. A null obj or
// an absent member fails as well.
bool decimalsWithin(const json::Value* obj, std::initializer_list<Ceiling> ceilings) {
  for (const Ceiling& c : ceilings) {
    const auto [n, ok] = decimal(obj ? obj->Find(c.key) : nullptr);
    if (!ok || n == 0 || n > c.max) return false;
  }
  return true;
}

std::string textOf(const json::Value* v, std::string_view key) {
  if (!v) return {};
  const json::Value* m = v->Find(key);
  return m && m->is_string() ? m->string_value() : std::string();
}

// Unless it is the shared empty array, the result refers into v and lives only as long as v does.
const json::Value::Array& arrayOf(const json::Value* v, std::string_view key) {
  if (!v) return emptyArray();
  const json::Value* m = v->Find(key);
  return m && m->is_array() ? m->array() : emptyArray();
}

// The flag tells a real zero, {0, true}, from a failure, {0, false}. A JSON number is refused,
// since decimals are carried as text, and so is a value too large for 64 bits.
std::pair<std::uint64_t, bool> decimal(const json::Value* v) {
  if (!v || !v->is_string()) return {0, false};
  Result<domain::Decimal> d = domain::ParseDecimal(v->string_value());
  if (!d) return {0, false};
  Result<std::uint64_t> u = d->Uint64();
  return u ? std::pair{*u, true} : std::pair<std::uint64_t, bool>{0, false};
}

// Lower case of the relative part only: ASCII letters, the only letters
// the relative path shape admits.
std::string pathKey(const json::Value* path) {
  return textOf(path, "root") + ":" + lowerASCII(textOf(path, "relative"));
}

// Equal paths overlap, and so do a folder and what lies under it: "a/b" with "a/b/c", but not
// "a/b" with "a/bc". Letter case counts here, so compare keys already folded by pathKey.
bool pathsOverlap(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto below = [](std::string_view x, std::string_view y) {
    // The size test must come first, as it keeps the index y.size() inside x.
    return x.size() > y.size() && x.starts_with(y) && x[y.size()] == '/';
  };
  return below(a, b) || below(b, a);
}

// An absent array counts as unique, but a value that is not an array does not. Strings differing
// only in case are distinct.
bool uniqueStrings(const json::Value* array) {
  if (!array) return true;
  if (!array->is_array()) return false;
  std::set<std::string> seen;
  for (const json::Value& e : array->array()) {
    if (!e.is_string() || !seen.insert(e.string_value()).second) return false;
  }
  return true;
}

bool samePlatform(const json::Value* a, const json::Value* b) {
  if (!a || !b) return false;
  const json::Value* ao = a->Find("os");
  const json::Value* bo = b->Find("os");
  const json::Value* aa = a->Find("arch");
  const json::Value* ba = b->Find("arch");
  return ao && bo && aa && ba && *ao == *bo && *aa == *ba;
}

// Comparing canonical text makes key order irrelevant. Two null pointers compare equal, and a
// value that cannot be put in canonical form equals nothing, not even itself.
bool sameContent(const json::Value* a, const json::Value* b) {
  const json::Value null;
  Result<std::string> ca = canonicalJSON(a ? *a : null);
  Result<std::string> cb = canonicalJSON(b ? *b : null);
  return ca && cb && *ca == *cb;
}

// An EXACT set compares identities as text. Other kinds compare as numbers with both ends
// included: for 100 to 200, "200" is in and "201" is out.
bool containsBuild(const json::Value* builds, std::string_view identity) {
  if (!builds) return false;
  if (textOf(builds, "kind") == "EXACT") {
    for (const json::Value& id : arrayOf(builds, "identities")) {
      if (id.is_string() && id.string_value() == identity) return true;
    }
    return false;
  }
  const json::Value id = json::Value::String(std::string(identity));
  const auto [value, ok] = decimal(&id);
  if (!ok) return false;
  const std::uint64_t lo = decimal(builds->Find("minimum")).first;
  const std::uint64_t hi = decimal(builds->Find("maximum")).first;
  return lo <= value && value <= hi;
}

// An EXACT inner set needs each identity inside outer, so an empty list is covered.
bool coversBuilds(const json::Value* outer, const json::Value* inner) {
  if (!inner) return false;
  if (textOf(inner, "kind") == "EXACT") {
    for (const json::Value& id : arrayOf(inner, "identities")) {
      if (!containsBuild(outer, id.is_string() ? id.string_value() : std::string())) return false;
    }
    return true;
  }
  if (textOf(outer, "kind") != "DECIMAL_RANGE") return false;
  // A range has no gaps, so testing both ends is enough: 100 to 200 covers 120 to 180 but not 120
  // to 201.
  return containsBuild(outer, textOf(inner, "minimum")) && containsBuild(outer, textOf(inner, "maximum"));
}

}  // namespace qb::modmanager::integration
