// Read models: the mod sources' documents (package versions, plans,
// operations, native application events, Workshop operations, update
// batches) held as their canonical JSON after all of the model's checks. A
// Model is made only by NewModel, so a record that carries one carries
// checked bytes.
//
//   providers::Model v = QB_TRY(providers::NewModel("ModPackageVersion", bytes));
//
// NewModel canonicalises the bytes, validates them against the kind's
// definition in the one embedded read-model schema (JSON Schema 2020-12,
// nothing fetched) and then applies the rules between fields that the schema
// cannot state. Every refusal of a document is MOD_INVALID_INPUT without
// detail; a schema that does not compile makes every call
// MOD_SOURCE_UNAVAILABLE.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace qb::modmanager::providers {

// The size caps: 16 MiB for the three operation kinds, 2 MiB for the rest.
inline constexpr std::int64_t kLargeModelBytes = 16 * 1024 * 1024;
inline constexpr std::int64_t kModelBytes = 2 * 1024 * 1024;

class Model {
 public:
  Model() = default;
  const std::string& Kind() const { return kind_; }
  // A copy of the canonical bytes.
  std::string JSON() const { return canonical_; }
  const std::string& canonical() const { return canonical_; }
  // The decoded document (numbers as their decimal text); null when empty.
  const json::Value& Body() const { return body_; }
  bool empty() const { return canonical_.empty(); }
  friend bool operator==(const Model& a, const Model& b) {
    return a.kind_ == b.kind_ && a.canonical_ == b.canonical_;
  }

 private:
  friend Result<Model> NewModel(std::string_view kind, std::string_view bytes);
  std::string kind_;
  std::string canonical_;
  json::Value body_;
};

// The checked canonical document of kind. Any refusal of the document, and a
// name that is not one of ModelKinds(), is MOD_INVALID_INPUT.
Result<Model> NewModel(std::string_view kind, std::string_view bytes);

// The lower-case hex SHA-256 that a native application event carries as its
// event_sha256: of the event without that member, keys sorted, compact, with
// the Go escapes of "<", ">", "&", U+2028 and U+2029. NewModel checks a
// "ModNativeApplicationEvent" against it; a typed event computes its own with
// it. Anything but an object is MOD_INVALID_INPUT.
Result<std::string> NativeEventSHA256(const json::Value& event);

// The kinds a Model can have, in the order they are compiled.
std::span<const std::string_view> ModelKinds();
// The embedded read-model schema as it is compiled.
std::string_view ReadModelSchema();

// A Model is written as its canonical bytes (an empty one fails the writer
// with MOD_INVALID_INPUT); reading one straight from JSON is always refused,
// so records decode their models through NewModel.
void JSONEncode(json::Writer& w, const Model& v);
Error JSONDecode(const json::Value& in, Model& out, json::DecodeContext& ctx);
inline bool JSONEmpty(const Model& v) { return v.empty(); }

}  // namespace qb::modmanager::providers
