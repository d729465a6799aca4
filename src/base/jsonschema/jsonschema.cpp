/*
 * Compiles JSON Schema documents into a graph of nodes and checks JSON values against that graph.
 * Adding a resource stores the document and indexes its subschemas by address, noting the base URI
 * and location of each. Compiling resolves a URI to one of those values, loading a document if a
 * loader is set, and builds nodes recursively. Validation then walks the nodes beside the instance
 * and reports the first failure that counts. Documents, index and nodes live in one shared State,
 * and the nodes point at each other, so that State must outlive any use of them.
 */
#include "base/jsonschema/jsonschema.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/encoding/utf8.h"
#include "base/jsonschema/internal.h"
#include "base/time/format.h"

namespace qb::jsonschema {
namespace detail {

namespace {

constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";

// This list is only what Keywords() reports; compileKeyword decides by its own branches. A new
// keyword needs an entry here, a branch there and, if it holds schemas, a place in one of the
// lists below. The array size must grow too, as a size too large would leave empty names at the
// end.
constexpr std::array<std::string_view, 36> kKeywords = {
    "$schema",   "$id",       "$ref",       "$defs",       "$comment",
    "allOf",     "anyOf",     "oneOf",      "not",         "if",
    "then",      "else",      "properties", "additionalProperties",
    "items",     "contains",  "type",       "enum",        "const",
    "minLength", "maxLength", "pattern",    "minimum",     "maximum",
    "minItems",  "maxItems",  "uniqueItems", "required",   "format",
    "title",     "description", "default",  "examples",    "deprecated",
    "readOnly",  "writeOnly",
};

// Keywords whose value is one schema, an object of schemas or an array of
// schemas: where embedded resources ($id) are looked for.
constexpr std::array<std::string_view, 7> kOneSchema = {
    "additionalProperties", "items", "contains", "not", "if", "then", "else"};
constexpr std::array<std::string_view, 2> kSchemaMaps = {"properties", "$defs"};
constexpr std::array<std::string_view, 3> kSchemaArrays = {"allOf", "anyOf", "oneOf"};

template <size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// Escapes a key for use in a JSON pointer, so that a slash inside it is not read as a separator:
// a/b~c becomes a~1b~0c.
std::string pointerToken(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Drops a single trailing # only. A fragment with content stays, and so does the first # of a
// doubled one, which lets callers detect both by searching for # afterwards.
std::string withoutEmptyFragment(std::string uri) {
  if (uri.ends_with("#")) uri.pop_back();
  return uri;
}

}  // namespace

// The maps below are keyed by the addresses of values inside docs, so a stored document must not
// be moved or changed once it has been indexed.
struct State {
  explicit State(Options o) : opts(std::move(o)) {}

  struct Info {
    std::string base;      // the URI relative references resolve against
    std::string location;  // URI with a JSON pointer fragment
  };

  Options opts;
  // Each document sits behind its own pointer, so its address holds while more are added.
  std::deque<std::unique_ptr<json::Value>> docs;
  // Maps a URI without fragment to its schema: registered or loaded documents, and subschemas that
  // name themselves with $id.
  std::map<std::string, const json::Value*> resources;
  std::unordered_map<const json::Value*, Info> info;
  // A deque, because compile keeps a reference to its node while nested calls append more; a
  // vector could move the node away.
  std::deque<Node> nodes;
  // Nodes by the schema value they came from. An entry appears before its node is complete, which
  // is what lets recursive schemas compile.
  std::unordered_map<const json::Value*, const Node*> compiled;

  Error add(std::string uri, json::Value doc);
  Error index(const json::Value& v, std::string base, std::string location);
  Result<const json::Value*> resolve(const std::string& base, std::string_view ref);
  Result<const Node*> compile(const json::Value& v, std::vector<const json::Value*>& added);
  Error compileKeyword(Node& n, const Info& inf, std::string_view key, const json::Value& val,
                       std::vector<const json::Value*>& added);
};

Error State::add(std::string uri, json::Value doc) {
  uri = withoutEmptyFragment(std::move(uri));
  if (uri.find('#') != std::string::npos) {
    return Errorf("%w: resource URI %q has a fragment", ErrInvalidSchema, uri);
  }
  if (resources.contains(uri)) {
    return Errorf("%w: resource %q registered twice", ErrInvalidSchema, uri);
  }
  docs.push_back(std::make_unique<json::Value>(std::move(doc)));
  const json::Value* root = docs.back().get();
  // Registered before indexing, so a root whose own $id equals this URI finds itself in the map
  // and is not taken for a second resource.
  resources[uri] = root;
  return index(*root, uri, uri + "#");
}

// Records base and location for v and then for the subschemas below it. Under the location
// s.json#, the property a/b gets s.json#/properties/a~1b.
Error State::index(const json::Value& v, std::string base, std::string location) {
  // Booleans are schemas too and need an entry, because compile looks its value up with info.at.
  // Other kinds are recorded as well, and compile reports them with their location.
  if (!v.is_object()) {
    info.try_emplace(&v, Info{base, location});
    return {};
  }
  if (const json::Value* id = v.Find("$id"); id && id->is_string()) {
    const std::string uri = withoutEmptyFragment(ResolveURI(base, id->string_value()));
    // An $id that still has a fragment changes nothing here; compileKeyword refuses it when the
    // schema is compiled.
    if (uri.find('#') == std::string::npos) {
      const auto [it, fresh] = resources.try_emplace(uri, &v);
      if (!fresh && it->second != &v) {
        return Errorf("%w: $id %q at %s names a second resource", ErrInvalidSchema, uri, location);
      }
      // From here down, references resolve against the new URI and locations start again at this
      // schema's root.
      base = uri;
      location = uri + "#";
    }
  }
  info.try_emplace(&v, Info{base, location});
  for (const json::Member& m : v.object()) {
    const std::string here = location + "/" + pointerToken(m.key);
    // Only places where schemas stand are entered. An object inside enum, const or default that
    // happens to have an $id member therefore does not become a resource.
    if (among(kOneSchema, m.key)) {
      QB_CHECK(index(m.value, base, here));
    } else if (among(kSchemaMaps, m.key) && m.value.is_object()) {
      for (const json::Member& e : m.value.object()) {
        QB_CHECK(index(e.value, base, here + "/" + pointerToken(e.key)));
      }
    } else if (among(kSchemaArrays, m.key) && m.value.is_array()) {
      for (size_t i = 0; i < m.value.array().size(); ++i) {
        QB_CHECK(index(m.value.array()[i], base, here + "/" + std::to_string(i)));
      }
    }
  }
  return {};
}

// Turns a reference into the schema value it names: find or load the resource, then follow the
// fragment as a JSON pointer. The value returned has an entry in info, as compile requires.
Result<const json::Value*> State::resolve(const std::string& base, std::string_view ref) {
  const SplitURI target = SplitFragment(ResolveURI(base, ref));
  auto it = resources.find(target.base);
  if (it == resources.end()) {
    if (!opts.loader) {
      return Fail(Errorf("%w: %q is not registered and nothing may be loaded",
                         ErrUnresolvedReference, target.base));
    }
    Result<json::Value> doc = opts.loader(target.base);
    if (!doc) {
      return Fail(Errorf("%w: load %q: %w", ErrUnresolvedReference, target.base, doc.error()));
    }
    // Adding the document also indexes it and registers its embedded resources. The lookup is then
    // repeated, since the iterator still stands at the end.
    QB_CHECK(add(target.base, std::move(*doc)));
    it = resources.find(target.base);
  }
  const json::Value* v = it->second;
  // Percent escapes are decoded before the pointer is split, so %2F acts as a separator. A slash
  // that belongs to a key has to be written ~1.
  const std::string pointer = PercentDecode(target.fragment);
  if (pointer.empty()) return v;
  if (pointer[0] != '/') {
    // A plain name is an anchor ($anchor, $dynamicAnchor): not implemented.
    return Fail(Error::Typed(
        Errorf("%w $anchor: %q names an anchor", ErrUnsupported, std::string(ref)).Message(),
        Unsupported{"$anchor", std::string(ref)}, ErrUnsupported));
  }
  std::string location = info.contains(v) ? info[v].location : target.base + "#";
  std::string base_here = info.contains(v) ? info[v].base : target.base;
  size_t pos = 1;
  while (true) {
    const size_t end = pointer.find('/', pos);
    std::string token = pointer.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    std::string key;
    for (size_t i = 0; i < token.size(); ++i) {
      // Both escapes are undone in a single pass, so ~01 gives the key ~1. Replacing ~0 first and
      // ~1 afterwards would wrongly turn it into a slash.
      if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
        key += token[i + 1] == '0' ? '~' : '/';
        ++i;
      } else {
        key += token[i];
      }
    }
    const json::Value* next = nullptr;
    if (v->is_object()) {
      next = v->Find(key);
    } else if (v->is_array() && !key.empty() && key.find_first_not_of("0123456789") == std::string::npos &&
               (key == "0" || key[0] != '0') && key.size() < 10) {
      const size_t i = std::stoul(key);
      if (i < v->array().size()) next = &v->array()[i];
    }
    if (!next) {
      return Fail(Errorf("%w: %q points at nothing", ErrUnresolvedReference, std::string(ref)));
    }
    location += "/" + pointerToken(key);
    v = next;
    // Indexed values on the way supply their own base and location, so a pointer that crosses an
    // embedded $id continues with that resource's base. Elsewhere the last base is kept and the
    // location grows token by token.
    if (auto found = info.find(v); found != info.end()) {
      base_here = found->second.base;
      location = found->second.location;
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  // A target outside the places schemas stand (inside an unknown part of a
  // document) is indexed now, so its own $id and children count.
  if (!info.contains(v)) QB_CHECK(index(*v, base_here, location));
  return v;
}

namespace {

// Goes by value rather than spelling, so 2.0 counts as 2, while -1, 1.5 and numbers beyond 64 bits
// are refused.
Result<uint64_t> countValue(const json::Value& v, const std::string& where) {
  if (v.is_number()) {
    if (auto n = AsCount(ParseDecimal(v.number_text()))) return *n;
  }
  return Fail(Errorf("%w: %s must be a non-negative integer", ErrInvalidSchema, where));
}

Result<uint8_t> typeBit(const json::Value& v, const std::string& where) {
  static const std::map<std::string, uint8_t, std::less<>> kTypes = {
      {"null", kNullBit},     {"boolean", kBooleanBit}, {"object", kObjectBit},
      {"array", kArrayBit},   {"number", kNumberBit},   {"string", kStringBit},
      {"integer", kIntegerBit}};
  if (v.is_string()) {
    if (auto it = kTypes.find(v.string_value()); it != kTypes.end()) return it->second;
  }
  return Fail(Errorf("%w: %s names no type", ErrInvalidSchema, where));
}

}  // namespace

// Builds the node for one schema, or returns the one it already has. The value must have been
// indexed, as info.at throws otherwise; this is why a keyword holding schemas has to be known to
// index as well.
Result<const Node*> State::compile(const json::Value& v, std::vector<const json::Value*>& added) {
  if (auto it = compiled.find(&v); it != compiled.end()) return it->second;
  const Info inf = info.at(&v);
  Node& n = nodes.emplace_back();
  // Stored before the keywords are read: a schema whose property next refers back to # finds this
  // node here instead of recursing forever. Such a caller may keep the pointer but must not rely
  // on the contents yet.
  compiled[&v] = &n;
  // Lets Compile drop exactly the entries made during its own run if something fails later.
  added.push_back(&v);
  n.location = inf.location;
  if (v.is_bool()) {
    n.form = v.bool_value() ? Node::Form::kAccept : Node::Form::kReject;
    return &n;
  }
  if (!v.is_object()) {
    return Fail(Errorf("%w: %s is neither an object nor a boolean", ErrInvalidSchema, inf.location));
  }
  for (const json::Member& m : v.object()) {
    QB_CHECK(compileKeyword(n, inf, m.key, m.value, added));
  }
  // evalObject finds properties by binary search and depends on this order.
  std::sort(n.properties.begin(), n.properties.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return &n;
}

// Checks one keyword's value and stores its compiled form in the node. Malformed values give
// ErrInvalidSchema. Keywords or values this validator cannot apply give ErrUnsupported, so a
// schema is refused rather than partly enforced.
Error State::compileKeyword(Node& n, const Info& inf, std::string_view key, const json::Value& val,
                            std::vector<const json::Value*>& added) {
  const std::string where = inf.location + "/" + pointerToken(key);
  auto child = [&](const json::Value& c) { return compile(c, added); };
  auto schemaArray = [&](std::vector<const Node*>& out) -> Error {
    if (!val.is_array() || val.array().empty()) {
      return Errorf("%w: %s must be a non-empty array of schemas", ErrInvalidSchema, where);
    }
    for (const json::Value& c : val.array()) out.push_back(QB_TRY(child(c)));
    return {};
  };
  auto one = [&](const Node*& out) -> Error {
    out = QB_TRY(child(val));
    return {};
  };
  // The typed error carries the feature and its location as data, besides the message.
  auto unsupported = [&](std::string what) {
    return Error::Typed(Errorf("%w %s at %s", ErrUnsupported, what, where).Message(),
                        Unsupported{what, where}, ErrUnsupported);
  };

  if (key == "$schema") {
    if (!val.is_string() || (val.string_value() != kDialect &&
                             val.string_value() != std::string(kDialect) + "#")) {
      return unsupported("$schema " + (val.is_string() ? "\"" + val.string_value() + "\"" : "?"));
    }
  } else if (key == "$id") {
    // The second test is for a doubled #: stripping one leaves an empty fragment that the first
    // test would let through.
    if (!val.is_string() || !SplitFragment(withoutEmptyFragment(val.string_value())).fragment.empty() ||
        withoutEmptyFragment(val.string_value()).find('#') != std::string::npos) {
      return Errorf("%w: %s must be a URI without a fragment", ErrInvalidSchema, where);
    }
  } else if (key == "$comment" || key == "title" || key == "description") {
    if (!val.is_string()) return Errorf("%w: %s must be a text", ErrInvalidSchema, where);
  } else if (key == "default" || key == "examples" || key == "deprecated" || key == "readOnly" ||
             key == "writeOnly") {
    // Annotations: no rule.
  } else if (key == "$defs" || key == "properties") {
    if (!val.is_object()) return Errorf("%w: %s must be an object of schemas", ErrInvalidSchema, where);
    // Definitions are compiled even when nothing refers to them, so a mistake in an unused one
    // still fails the compile. They leave no link in this node.
    for (const json::Member& m : val.object()) {
      const Node* c = QB_TRY(child(m.value));
      if (key == "properties") n.properties.emplace_back(m.key, c);
    }
  } else if (key == "$ref") {
    if (!val.is_string()) return Errorf("%w: %s must be a URI reference", ErrInvalidSchema, where);
    // May load and index another document before returning. The reference resolves against the
    // base of the schema holding it, which an enclosing $id may have changed.
    const json::Value* target = QB_TRY(resolve(inf.base, val.string_value()));
    n.ref = QB_TRY(child(*target));
  } else if (key == "type") {
    if (val.is_array()) {
      if (val.array().empty()) return Errorf("%w: %s is empty", ErrInvalidSchema, where);
      for (const json::Value& t : val.array()) {
        const uint8_t bit = QB_TRY(typeBit(t, where));
        // Each type is one bit, so a repeat shows as a bit already set. Integer and number are
        // separate bits and may be listed together.
        if (n.types & bit) return Errorf("%w: %s repeats a type", ErrInvalidSchema, where);
        n.types |= bit;
      }
    } else {
      n.types = QB_TRY(typeBit(val, where));
    }
  } else if (key == "enum") {
    if (!val.is_array()) return Errorf("%w: %s must be an array", ErrInvalidSchema, where);
    // Kept apart from the key list because an empty enum is accepted and must then match nothing,
    // rather than count as absent.
    n.has_enum = true;
    for (const json::Value& e : val.array()) n.enum_keys.push_back(CanonicalKey(e));
  } else if (key == "const") {
    n.const_key = CanonicalKey(val);
  } else if (key == "minLength") {
    n.min_length = QB_TRY(countValue(val, where));
  } else if (key == "maxLength") {
    n.max_length = QB_TRY(countValue(val, where));
  } else if (key == "minItems") {
    n.min_items = QB_TRY(countValue(val, where));
  } else if (key == "maxItems") {
    n.max_items = QB_TRY(countValue(val, where));
  } else if (key == "minimum" || key == "maximum") {
    // The bound is kept as a decimal, not a double, so large or finely divided limits compare
    // exactly.
    if (!val.is_number()) return Errorf("%w: %s must be a number", ErrInvalidSchema, where);
    (key == "minimum" ? n.minimum : n.maximum) = ParseDecimal(val.number_text());
  } else if (key == "uniqueItems") {
    if (!val.is_bool()) return Errorf("%w: %s must be a boolean", ErrInvalidSchema, where);
    n.unique_items = val.bool_value();
  } else if (key == "pattern") {
    if (!val.is_string()) return Errorf("%w: %s must be a text", ErrInvalidSchema, where);
    // A pattern RE2 cannot run is refused as not implemented: it may be
    // valid ECMA-262 that this validator would misread.
    const std::optional<std::string> re2 = ECMAToRE2(val.string_value());
    if (!re2) return unsupported("pattern \"" + val.string_value() + "\"");
    RE2::Options o;
    // RE2 would otherwise log a bad pattern itself; here the failure is returned as an error.
    o.set_log_errors(false);
    auto re = std::make_shared<RE2>(*re2, o);
    if (!re->ok()) return unsupported("pattern \"" + val.string_value() + "\": " + re->error());
    n.pattern = std::move(re);
  } else if (key == "format") {
    if (!val.is_string()) return Errorf("%w: %s must be a text", ErrInvalidSchema, where);
    // Without this option a format is accepted as an annotation, whatever it names. With it, a
    // format that cannot be checked is refused.
    if (opts.assert_format) {
      if (val.string_value() != "date-time") return unsupported("format \"" + val.string_value() + "\"");
      n.date_time = true;
    }
  } else if (key == "required") {
    if (!val.is_array()) return Errorf("%w: %s must be an array of texts", ErrInvalidSchema, where);
    for (const json::Value& r : val.array()) {
      if (!r.is_string() || std::find(n.required.begin(), n.required.end(), r.string_value()) !=
                                n.required.end()) {
        return Errorf("%w: %s must be an array of distinct texts", ErrInvalidSchema, where);
      }
      n.required.push_back(r.string_value());
    }
  } else if (key == "additionalProperties") {
    return one(n.additional_properties);
  } else if (key == "items") {
    return one(n.items);
  } else if (key == "contains") {
    return one(n.contains);
  } else if (key == "not") {
    return one(n.not_);
  } else if (key == "if") {
    return one(n.if_);
  } else if (key == "then") {
    return one(n.then_);
  } else if (key == "else") {
    return one(n.else_);
  } else if (key == "allOf") {
    return schemaArray(n.all_of);
  } else if (key == "anyOf") {
    return schemaArray(n.any_of);
  } else if (key == "oneOf") {
    // A name that matched no branch is tolerated only if the options list it as an annotation, so
    // a misspelt keyword fails instead of being ignored.
    return schemaArray(n.one_of);
  } else if (std::find(opts.annotations.begin(), opts.annotations.end(), key) ==
             opts.annotations.end()) {
    return unsupported(std::string(key));
  }
  return {};
}

namespace {

// A chain of subschemas applied to one and the same value ($ref and the
// in-place applicators) that returns to where it began would never end.
Error findCycle(const Node* n, std::unordered_map<const Node*, int>& color) {
  // Colour 1 marks a node on the current chain and 2 one that is finished. Two branches may share
  // a finished node; meeting a node of colour 1 means the chain has closed on itself.
  auto [it, fresh] = color.try_emplace(n, 1);
  if (!fresh) {
    if (it->second == 1) {
      return Errorf("%w: %s refers back to itself without descending into the instance",
                    ErrInvalidSchema, n->location);
    }
    return {};
  }
  std::vector<const Node*> next = {n->ref, n->not_, n->if_, n->then_, n->else_};
  next.insert(next.end(), n->all_of.begin(), n->all_of.end());
  next.insert(next.end(), n->any_of.begin(), n->any_of.end());
  next.insert(next.end(), n->one_of.begin(), n->one_of.end());
  for (const Node* c : next) {
    if (c) QB_CHECK(findCycle(c, color));
  }
  // Looked up again because the recursive calls insert into the map, and a rehash invalidates the
  // earlier iterator.
  it = color.find(n);
  it->second = 2;
  return {};
}

// State of one validation: path holds the keys and indexes down to the current value, and quiet
// counts the enclosing trial evaluations, during which failures are not recorded.
struct Ctx {
  std::vector<std::string> path;
  int quiet = 0;
  bool recorded = false;
  Violation violation;

  // Keeps only the first failure outside a trial, and always returns false so that callers can
  // return its result directly. A schema that is simply false passes an empty keyword and is
  // reported by its own location.
  bool fail(const Node& n, std::string_view keyword) {
    if (quiet == 0 && !recorded) {
      recorded = true;
      for (const std::string& p : path) violation.instance_location += "/" + pointerToken(p);
      violation.keyword_location = n.location;
      if (!keyword.empty()) violation.keyword_location += "/" + std::string(keyword);
    }
    return false;
  }
};

bool eval(const Node& n, const json::Value& inst, Ctx& ctx);

// Tries a subschema whose failure does not by itself fail the instance, as in anyOf, not or if. A
// counter is used because trials nest: leaving an inner one must not end the outer one's silence.
bool quietly(const Node& n, const json::Value& inst, Ctx& ctx) {
  ++ctx.quiet;
  const bool ok = eval(n, inst, ctx);
  --ctx.quiet;
  return ok;
}

bool typeMatches(uint8_t types, const json::Value& inst) {
  switch (inst.kind()) {
    case json::Kind::kNull:
      return types & kNullBit;
    case json::Kind::kBool:
      return types & kBooleanBit;
    case json::Kind::kObject:
      return types & kObjectBit;
    case json::Kind::kArray:
      return types & kArrayBit;
    case json::Kind::kString:
      return types & kStringBit;
    case json::Kind::kNumber:
      if (types & kNumberBit) return true;
      // Integer is judged by value: 1.0 matches, while 2.5 is held as 25 with exponent -1 and does
      // not.
      return (types & kIntegerBit) && ParseDecimal(inst.number_text()).IsInteger();
  }
  return false;
}

bool evalString(const Node& n, const std::string& s, Ctx& ctx) {
  if (n.min_length || n.max_length) {
    // Lengths count code points, not bytes, so an accented letter stored in two bytes counts once.
    // The count is skipped when no limit needs it.
    const size_t len = encoding::CountCodePoints(s);
    if (n.min_length && len < *n.min_length) return ctx.fail(n, "minLength");
    if (n.max_length && len > *n.max_length) return ctx.fail(n, "maxLength");
  }
  // The pattern may match anywhere in the text: b accepts abc unless the schema anchors it.
  if (n.pattern && !RE2::PartialMatch(s, *n.pattern)) return ctx.fail(n, "pattern");
  if (n.date_time && !IsRFC3339DateTime(s)) return ctx.fail(n, "format");
  return true;
}

bool evalArray(const Node& n, const json::Value::Array& a, Ctx& ctx) {
  if (n.min_items && a.size() < *n.min_items) return ctx.fail(n, "minItems");
  if (n.max_items && a.size() > *n.max_items) return ctx.fail(n, "maxItems");
  if (n.unique_items) {
    std::unordered_set<std::string> seen;
    for (const json::Value& e : a) {
      // Canonical keys make equality follow JSON Schema, so 1 and 1.0 are duplicates, as are
      // objects differing only in member order.
      if (!seen.insert(CanonicalKey(e)).second) return ctx.fail(n, "uniqueItems");
    }
  }
  if (n.items) {
    for (size_t i = 0; i < a.size(); ++i) {
      ctx.path.push_back(std::to_string(i));
      const bool ok = eval(*n.items, a[i], ctx);
      // Popped before the result is looked at, so the path is balanced on both exits. A recorded
      // violation already has its own copy.
      ctx.path.pop_back();
      if (!ok) return false;
    }
  }
  // An empty array fails here, because no element can match.
  if (n.contains) {
    const bool any = std::any_of(a.begin(), a.end(),
                                 [&](const json::Value& e) { return quietly(*n.contains, e, ctx); });
    if (!any) return ctx.fail(n, "contains");
  }
  return true;
}

bool evalObject(const Node& n, const json::Value& obj, Ctx& ctx) {
  for (const std::string& r : n.required) {
    if (!obj.Find(r)) return ctx.fail(n, "required");
  }
  if (n.properties.empty() && !n.additional_properties) return true;
  for (const json::Member& m : obj.object()) {
    auto it = std::lower_bound(n.properties.begin(), n.properties.end(), m.key,
                               [](const auto& p, const std::string& k) { return p.first < k; });
    const Node* sub = nullptr;
    if (it != n.properties.end() && it->first == m.key) {
      sub = it->second;
    } else {
      // Members not named in properties fall to additionalProperties; without that keyword they
      // are accepted unchecked.
      sub = n.additional_properties;
    }
    if (!sub) continue;
    ctx.path.push_back(m.key);
    const bool ok = eval(*sub, m.value, ctx);
    ctx.path.pop_back();
    if (!ok) return false;
  }
  return true;
}

// Applies a node's keywords to one value and stops at the first failure, so the order of the
// checks decides which keyword is reported.
bool eval(const Node& n, const json::Value& inst, Ctx& ctx) {
  if (n.form == Node::Form::kAccept) return true;
  if (n.form == Node::Form::kReject) return ctx.fail(n, "");
  if (n.types && !typeMatches(n.types, inst)) return ctx.fail(n, "type");
  if (n.const_key || n.has_enum) {
    const std::string key = CanonicalKey(inst);
    if (n.const_key && key != *n.const_key) return ctx.fail(n, "const");
    if (n.has_enum && std::find(n.enum_keys.begin(), n.enum_keys.end(), key) == n.enum_keys.end()) {
      return ctx.fail(n, "enum");
    }
  }
  // Keywords for one kind of value say nothing about the others: minLength on a number passes
  // unless type forbids the number.
  switch (inst.kind()) {
    case json::Kind::kNumber:
      if (n.minimum || n.maximum) {
        const Decimal d = ParseDecimal(inst.number_text());
        if (n.minimum && Compare(d, *n.minimum) < 0) return ctx.fail(n, "minimum");
        if (n.maximum && Compare(d, *n.maximum) > 0) return ctx.fail(n, "maximum");
      }
      break;
    case json::Kind::kString:
      if (!evalString(n, inst.string_value(), ctx)) return false;
      break;
    case json::Kind::kArray:
      if (!evalArray(n, inst.array(), ctx)) return false;
      break;
    case json::Kind::kObject:
      if (!evalObject(n, inst, ctx)) return false;
      break;
    default:
      break;
  }
  // A $ref is one more condition next to its sibling keywords and does not replace them.
  if (n.ref && !eval(*n.ref, inst, ctx)) return false;
  for (const Node* s : n.all_of) {
    if (!eval(*s, inst, ctx)) return false;
  }
  if (!n.any_of.empty()) {
    const bool any = std::any_of(n.any_of.begin(), n.any_of.end(),
                                 [&](const Node* s) { return quietly(*s, inst, ctx); });
    if (!any) return ctx.fail(n, "anyOf");
  }
  if (!n.one_of.empty()) {
    size_t matched = 0;
    for (const Node* s : n.one_of) {
      // A second match already settles the outcome, so the remaining branches are not tried.
      if (quietly(*s, inst, ctx) && ++matched > 1) break;
    }
    if (matched != 1) return ctx.fail(n, "oneOf");
  }
  if (n.not_ && quietly(*n.not_, inst, ctx)) return ctx.fail(n, "not");
  // The condition itself never fails the instance; it only selects a branch, and a missing branch
  // passes. Without if, then and else have no effect.
  if (n.if_) {
    if (quietly(*n.if_, inst, ctx)) {
      if (n.then_ && !eval(*n.then_, inst, ctx)) return false;
    } else if (n.else_ && !eval(*n.else_, inst, ctx)) {
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace detail

Error Schema::Validate(const json::Value& instance) const {
  if (!root_) return Errorf("%w: the schema was never compiled", ErrInvalid);
  detail::Ctx ctx;
  if (detail::eval(*root_, instance, ctx)) return {};
  // If property a must be an integer but holds a text, the instance location is /a and the keyword
  // location ends in #/properties/a/type. The error also carries the violation as data.
  const std::string message =
      Errorf("%w: the value at %q fails %s", ErrInvalid, ctx.violation.instance_location,
             ctx.violation.keyword_location)
          .Message();
  return Error::Typed(message, ctx.violation, ErrInvalid);
}

Compiler::Compiler(Options opts) : state_(std::make_shared<detail::State>(std::move(opts))) {}
Compiler::~Compiler() = default;

Error Compiler::AddResource(std::string_view uri, json::Value doc) {
  return state_->add(std::string(uri), std::move(doc));
}

Result<Schema> Compiler::Compile(std::string_view uri) {
  std::vector<const json::Value*> added;
  // Gathers the steps that can fail, so that one place below undoes the entries they made.
  auto compileAll = [&]() -> Result<const detail::Node*> {
    // The URI serves as its own base and may carry a pointer fragment, so a subschema can be
    // compiled as the root.
    const json::Value* target = QB_TRY(state_->resolve(std::string(uri), std::string(uri)));
    const detail::Node* root = QB_TRY(state_->compile(*target, added));
    std::unordered_map<const detail::Node*, int> color;
    QB_CHECK(detail::findCycle(root, color));
    return root;
  };
  Result<const detail::Node*> root = compileAll();
  if (!root) {
    // Nodes of a failed compile are half built: forget them, so a later
    // compile builds them again rather than trusting them.
    for (const json::Value* v : added) state_->compiled.erase(v);
    return Fail(Errorf("compile schema %q: %w", std::string(uri), root.error()));
  }
  // The root points into the shared state's nodes, so the state is passed along with it.
  return Schema(state_, *root);
}

// The span views a constant with static lifetime, so callers may keep it.
std::span<const std::string_view> Keywords() { return detail::kKeywords; }

}  // namespace qb::jsonschema
