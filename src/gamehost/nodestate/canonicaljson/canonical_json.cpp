#include "gamehost/nodestate/canonicaljson/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

#include "base/encoding/utf8.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace qb::gamehost::canonicaljson {

namespace {

Error appendJSONString(std::string& out, std::string_view text) {
  if (json::AppendString(out, text, json::StringStyle::kRFC8785)) return ErrCanonicalStringNotUTF8;
  return {};
}

// Number text as it came from a reader that keeps numbers as text.
Result<std::string> canonicalNumber(std::string_view text) {
  if (!json::ValidNumber(text)) return Fail(ErrCanonicalNumberInvalid);
  if (text.find_first_of(".eE") != std::string_view::npos) {
    double f = QB_TRY(json::Value::Number(std::string(text)).Double());
    return canonicalFloat(f);
  }
  if (text == "-0") return std::string("0");
  return std::string(text);
}

Error appendCanonicalJSON(std::string& out, const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kNull: out += "null"; return {};
    case json::Kind::kBool: out += value.bool_value() ? "true" : "false"; return {};
    case json::Kind::kNumber: out += QB_TRY(canonicalNumber(value.number_text())); return {};
    case json::Kind::kString: return appendJSONString(out, value.string_value());
    case json::Kind::kArray: {
      out += '[';
      bool first = true;
      for (const json::Value& e : value.array()) {
        if (!first) out += ',';
        first = false;
        QB_CHECK(appendCanonicalJSON(out, e));
      }
      out += ']';
      return {};
    }
    case json::Kind::kObject: {
      const json::Value::Object& members = value.object();
      for (const json::Member& m : members) {
        if (std::any_of(m.key.begin(), m.key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
          return ErrCanonicalKeyNotASCII;
        }
      }
      std::vector<const json::Member*> order;
      order.reserve(members.size());
      for (const json::Member& m : members) order.push_back(&m);
      auto byKey = [](const json::Member* a, const json::Member* b) { return a->key < b->key; };
      // Writers often emit members in key order already; the check is cheaper than the sort.
      if (!std::is_sorted(order.begin(), order.end(), byKey)) std::stable_sort(order.begin(), order.end(), byKey);
      out += '{';
      bool first = true;
      for (std::size_t i = 0; i < order.size(); ++i) {
        // A repeated key: only its last member stands, as in a map.
        if (i + 1 < order.size() && order[i + 1]->key == order[i]->key) continue;
        if (!first) out += ',';
        first = false;
        QB_CHECK(appendJSONString(out, order[i]->key));
        out += ':';
        QB_CHECK(appendCanonicalJSON(out, order[i]->value));
      }
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

Result<std::string> CanonicalJSON(const json::Value& value) {
  std::string out;
  // A value read from text is about as long as that text without its white space.
  if (value.source_begin() != json::Value::kNoSource && value.source_end() > value.source_begin()) {
    out.reserve(value.source_end() - value.source_begin());
  }
  QB_CHECK(appendCanonicalJSON(out, value));
  return out;
}

Result<std::string> canonicalFloat(double f) {
  if (!std::isfinite(f)) return Fail(ErrCanonicalNumberNotFinite);
  if (f == 0) return std::string("0");
  // The writer's float text is already the ECMAScript form for every
  // finite value but negative zero.
  return json::FormatFloat(f, 64);
}

namespace detail {

Result<std::string> canonicalText(std::string_view text) {
  std::string out;
  QB_CHECK(appendJSONString(out, text));
  return out;
}

Result<std::string> canonicalInt(std::int64_t value) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

Result<std::string> canonicalUint(std::uint64_t value) {
  char buf[24];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

std::optional<Result<std::string>> canonicalTextMap(const std::map<std::string, std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  std::size_t size = 2;
  for (const auto& [key, text] : texts) {
    // The general path writes invalid UTF-8 as U+FFFD first; it decides.
    if (!encoding::ValidUTF8(text)) return std::nullopt;
    if (std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
      return Result<std::string>(Fail(ErrCanonicalKeyNotASCII));
    }
    size += key.size() + text.size() + 6;
  }
  // The map's order is the byte order of its keys, the canonical order.
  std::string out;
  out.reserve(size);
  out += '{';
  for (const auto& [key, text] : texts) {
    if (out.size() > 1) out += ',';
    if (Error err = appendJSONString(out, key)) return Result<std::string>(Fail(err));
    out += ':';
    if (Error err = appendJSONString(out, text)) return Result<std::string>(Fail(err));
  }
  out += '}';
  return Result<std::string>(std::move(out));
}

json::DecodeOptions strictOptions() {
  json::DecodeOptions opts = json::DecodeOptions::Lenient();
  opts.refuse_unknown_keys = true;
  return opts;
}

Result<json::Value> readOneDocument(std::string_view payload) {
  const json::DecodeOptions opts = strictOptions();
  const json::ReadOptions& read = opts.read;
  Result<json::Value> doc = json::Parse(payload, read);
  if (doc || !Is(doc.error(), json::ErrTrailingData)) return doc;
  // Something follows the first value. Read what follows as one more value
  // into a record without fields: a second document that reads cleanly is
  // refused as such, anything else with the reader's own error.
  const json::ReadError* at = As<json::ReadError>(doc.error());
  if (at == nullptr) return doc;
  std::string_view rest = payload.substr(std::min(at->offset, payload.size()));
  Result<json::Value> second = json::Parse(rest, read);
  if (!second && Is(second.error(), json::ErrTrailingData)) {
    if (const json::ReadError* next = As<json::ReadError>(second.error()); next != nullptr) {
      second = json::Parse(rest.substr(0, next->offset), read);
    }
  }
  if (!second) return Fail(second.error());
  noFields none;
  QB_CHECK(json::Decode(*second, none, opts));
  return Fail(ErrMultipleJSONValues);
}

}  // namespace detail

Error assertExactKeys(std::string_view payload, const std::vector<std::string>& required,
                      const std::vector<std::string>& optional) {
  const json::DecodeOptions opts = detail::strictOptions();
  json::Value doc = QB_TRY(json::Parse(payload, opts.read));
  // Read as a map: null gives an empty one, any other non-object fails.
  std::map<std::string, json::RawJSON> members;
  json::DecodeContext ctx(opts, payload);
  QB_CHECK(ctx.Decode(doc, members));
  for (const auto& [key, raw] : members) {
    bool allowed = std::find(required.begin(), required.end(), key) != required.end() ||
                   std::find(optional.begin(), optional.end(), key) != optional.end();
    if (!allowed) return Errorf("unknown union field %q", key);
  }
  for (const std::string& key : required) {
    if (!members.contains(key)) return Errorf("required union field %q is missing", key);
  }
  return {};
}

}  // namespace qb::gamehost::canonicaljson
