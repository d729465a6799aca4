/*
 * Turns encoded JSON into a Document through ordered gates: size and UTF-8, a schema for the kind,
 * a strict parse, the schema itself, then the semantic rules. The order matters, as the semantic
 * checks run only on a body the schema has accepted. Compiled schemas are shared by all calls in
 * the process, while the methods at the end read just the body and kind stored by Validate.
 */
#include <utility>

#include "base/encoding/utf8.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "modmanager/integration/internal.h"

namespace qb::modmanager::integration {

namespace {

constexpr size_t kMaxDocument = 1 << 20;  // 1 MiB
constexpr size_t kMaxDepth = 64;

// Signs, points and exponents are not digits, so "-1", "1.5" and "1e3" fail, and bare JSON numbers
// stay within 0 to 9999. Larger values such as revisions are carried as decimal strings.
bool fourDigits(const std::string& text) {
  if (text.empty() || text.size() > 4) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool numbersAdmitted(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNumber:
      return fourDigits(v.number_text());
    case json::Kind::kArray:
      for (const json::Value& e : v.array()) {
        if (!numbersAdmitted(e)) return false;
      }
      return true;
    case json::Kind::kObject:
      for (const json::Member& m : v.object()) {
        if (!numbersAdmitted(m.value)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Compiled on first use, kept for the life of the process with its error,
// never compiled again.
const Result<SchemaTable>& processSchemas() {
  static const Result<SchemaTable> kSchemas = compileSchemas(materialSchemaJSON());
  return kSchemas;
}

}  // namespace

Result<json::Value> readJSON(std::string_view text) {
  json::ReadOptions opts;
  // The reader counts open containers; one more than the deepest value's
  // level admits a container at level 64, and NestsWithin then refuses a
  // value below it.
  opts.max_depth = kMaxDepth + 1;
  opts.allow_duplicate_keys = false;
  opts.utf8 = json::UTF8Mode::kStrict;
  Result<json::Value> v = json::Parse(text, opts);
  if (!v) return Fail(Errorf("%w: %w", domain::ErrInvalidValue, v.error()));
  // The depth test must stay first: it bounds the recursion of numbersAdmitted.
  if (!json::NestsWithin(*v, kMaxDepth) || !numbersAdmitted(*v)) return Fail(domain::ErrInvalidValue);
  return v;
}

Result<std::string> canonicalJSON(const json::Value& v) { return json::WriteSorted(v); }

Result<Document> Validate(std::string_view kind, std::string_view encoded) {
  if (encoded.empty() || encoded.size() > kMaxDocument || !encoding::ValidUTF8(encoded)) {
    return Fail(domain::ErrInvalidValue);
  }
  const Result<SchemaTable>& schemas = processSchemas();
  if (!schemas) return Fail(schemas.error());
  const auto schema = schemas->find(kind);
  if (schema == schemas->end()) return Fail(domain::ErrInvalidValue);
  json::Value body = QB_TRY(readJSON(encoded));
  // The validator's own report names places in the document, which callers
  // do not get: the refusal is the invalid-input value.
  if (Error err = schema->second.Validate(body); err) {
    return Fail(Errorf("mod %s schema: %w", std::string(kind), domain::ErrInvalidValue));
  }
  if (Error err = validateSemantics(kind, body); err) {
    return Fail(Errorf("mod %s semantics: %w", std::string(kind), err));
  }
  Document doc;
  doc.kind_ = std::string(kind);
  // A ruleset is stored in canonical form, so key order and spacing in the input leave no trace.
  // Other kinds keep their exact input bytes.
  if (kind == "ruleset") {
    doc.encoded_ = QB_TRY(canonicalJSON(body));
  } else {
    doc.encoded_ = std::string(encoded);
  }
  doc.body_ = std::move(body);
  return doc;
}

// The member name follows the kind: a tutorial is read from "tutorial_id".
domain::ID Document::ID() const { return domain::ID(textOf(&body_, kind_ + "_id")); }

Result<domain::Decimal> Document::Revision() const { return domain::ParseDecimal(textOf(&body_, "revision")); }

// A target without a build identity matches nothing, even if game, variant and platform agree.
bool Document::Matches(const Target& target) const {
  if ((kind_ != "integration" && kind_ != "tutorial") || !body_.is_object() || !target.BuildIdentity) {
    return false;
  }
  const json::Value* platform = body_.Find("platform");
  if (textOf(&body_, "game_id") != target.GameID || textOf(&body_, "runtime_variant") != target.RuntimeVariant ||
      textOf(platform, "os") != target.OS || textOf(platform, "arch") != target.Arch) {
    return false;
  }
  return containsBuild(body_.Find("builds"), *target.BuildIdentity);
}

}  // namespace qb::modmanager::integration
