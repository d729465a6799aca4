// Read models: the mod sources' documents (package versions, plan requests)
// held as their canonical JSON after the model's checks. A Model is made
// only by NewModel, so a record that carries one carries checked bytes.
//
//   providers::Model v = QB_TRY(providers::NewModel("ModPackageVersion", bytes));
//
// This is the part of the read-model validator that plan decoding needs: the
// kinds "ModPackageVersion", "ModCreatePlanBody" and "ModDownloadIdentity"
// (what a Workshop download is pinned to), checked field by field
// as closed objects. Every other kind is refused as MOD_SOURCE_UNAVAILABLE,
// so a caller that needs one cannot run on an unchecked document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"

namespace qb::modmanager::providers {

inline constexpr std::int64_t kLargeModelBytes = 16 * 1024 * 1024;
inline constexpr std::int64_t kModelBytes = 2 * 1024 * 1024;

class Model {
 public:
  Model() = default;
  const std::string& Kind() const { return kind_; }
  // A copy of the canonical bytes.
  std::string JSON() const { return canonical_; }
  const std::string& canonical() const { return canonical_; }
  bool empty() const { return canonical_.empty(); }
  friend bool operator==(const Model&, const Model&) = default;

 private:
  friend Result<Model> NewModel(std::string_view kind, std::string_view bytes);
  std::string kind_;
  std::string canonical_;
};

// The canonical bytes of a document of kind, after its checks. Any refusal
// of the document is MOD_INVALID_INPUT; a kind this validator does not hold
// is MOD_SOURCE_UNAVAILABLE.
Result<Model> NewModel(std::string_view kind, std::string_view bytes);

// A Model is written as its canonical bytes (an empty one fails the writer
// with MOD_INVALID_INPUT); reading one straight from JSON is always refused,
// so records decode their models through NewModel.
void JSONEncode(json::Writer& w, const Model& v);
Error JSONDecode(const json::Value& in, Model& out, json::DecodeContext& ctx);
inline bool JSONEmpty(const Model& v) { return v.empty(); }

}  // namespace qb::modmanager::providers
