// JSON Schema draft 2020-12 validation of json::Value documents: the
// validator behind the schemas the service embeds (mod material documents,
// read models). It implements the keywords those schemas use and refuses at
// load a schema with any other keyword, so a schema can never carry a rule
// that is silently ignored. References resolve between schemas registered in
// memory; anything else goes to the caller's loader, and without one it is
// refused.
//
//   jsonschema::Compiler c({.loader = refuseAll});
//   QB_CHECK(c.AddResource("https://schemas.example/v1/a.schema.json", doc));
//   jsonschema::Schema s = QB_TRY(c.Compile("https://schemas.example/v1/a.schema.json"));
//   if (Error err = s.Validate(instance); err) ...   // Is(err, ErrInvalid)
//
// Implemented: the core keywords $schema (the 2020-12 dialect only), $id,
// $ref, $defs and $comment; the applicators allOf, anyOf, oneOf, not, if,
// then, else, properties, additionalProperties, items and contains; the
// validation keywords type, enum, const, minLength, maxLength, pattern (RE2
// syntax), minimum, maximum, minItems, maxItems, uniqueItems and required;
// format (asserted for "date-time" only); and the annotations title,
// description, default, examples, deprecated, readOnly and writeOnly, which
// carry no rule. Booleans serve as schemas. Numbers compare exactly by their
// decimal text, whatever their size.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"

namespace qb::jsonschema {

// A schema that is not a well-formed 2020-12 schema (a keyword holding the
// wrong kind of value, a pattern RE2 cannot compile, a $ref cycle that
// never reaches a deeper part of the instance).
inline const Error ErrInvalidSchema = Error::New("jsonschema: invalid schema");
// A keyword, a $schema dialect or a format this validator does not
// implement. Payload: Unsupported.
inline const Error ErrUnsupported = Error::New("jsonschema: unsupported keyword");
// A $ref whose target is neither registered nor delivered by the loader, or
// a fragment that names nothing in its document.
inline const Error ErrUnresolvedReference = Error::New("jsonschema: unresolved reference");
// The instance does not satisfy the schema. Payload: Violation.
inline const Error ErrInvalid = Error::New("jsonschema: instance does not match the schema");

struct Unsupported {
  // The keyword, or for a value that is not implemented the keyword and the
  // value: "format \"email\"", "$schema \"...\"".
  std::string keyword;
  // Where it stands: the schema's URI and a JSON pointer.
  std::string location;
};

struct Violation {
  // JSON pointer of the failing value in the instance ("" for the top).
  std::string instance_location;
  // The schema location of the keyword that failed, as a URI with a JSON
  // pointer fragment.
  std::string keyword_location;
};

// Delivers the document of a URI that is not registered (no fragment).
using Loader = std::function<Result<json::Value>(std::string_view uri)>;

struct Options {
  // With true, "format": "date-time" is an assertion and any other format
  // is refused at load; with false every format is an annotation only.
  bool assert_format = true;
  // Further keywords that carry no rule and are ignored wherever a schema
  // holds them (for example documentation annotations of one's own).
  std::vector<std::string> annotations;
  // For references outside the registered resources. Empty: every such
  // reference fails the compile.
  Loader loader;
};

namespace detail {
struct State;
struct Node;
}  // namespace detail

// A compiled schema. Copies share the compiled form; Validate keeps no state
// and may run on many threads at once.
class Schema {
 public:
  // Empty (on success) or an error matching ErrInvalid.
  Error Validate(const json::Value& instance) const;

 private:
  friend class Compiler;
  Schema(std::shared_ptr<const detail::State> state, const detail::Node* root)
      : state_(std::move(state)), root_(root) {}
  std::shared_ptr<const detail::State> state_;
  const detail::Node* root_ = nullptr;
};

// Registers schema documents under their URIs and compiles them. One thread
// at a time; Schemas it returned stay valid after it is gone.
class Compiler {
 public:
  explicit Compiler(Options opts = {});
  ~Compiler();
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  // Registers a document under an absolute URI without a fragment. A $id at
  // its top, and every embedded $id, register it (or the part) again under
  // their own URIs, resolved against this one.
  Error AddResource(std::string_view uri, json::Value doc);

  // Compiles the schema a URI names: a registered URI, optionally with a
  // JSON pointer fragment ("...#/$defs/name"). A URI that is not registered
  // goes to the loader. Every subschema reachable from it is checked.
  Result<Schema> Compile(std::string_view uri);

 private:
  std::shared_ptr<detail::State> state_;
};

// The keywords implemented, each with a rule or as an annotation.
std::span<const std::string_view> Keywords();

// RFC 3986 section 5.2: the target URI of a reference against a base URI.
std::string ResolveURI(std::string_view base, std::string_view ref);

}  // namespace qb::jsonschema
