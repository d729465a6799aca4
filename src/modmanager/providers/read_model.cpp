/*
 * Turns untrusted JSON bytes into a Model by running them through a fixed series of checks.
 * NewModel first brings the text into canonical form under a size cap, then looks up the kind's
 * compiled schema, decodes the canonical text, validates it and finally applies the rules between
 * fields. The compiled schemas are the one piece of shared state: they are built on first use and
 * only read afterwards. The members of a Model are filled after the last check has passed, so a
 * failed call leaves no half-made one behind.
 */
#include "modmanager/providers/read_model.h"

#include <array>
#include <map>

#include "base/json/reader.h"
#include "base/jsonschema/jsonschema.h"
#include "modmanager/domain/errors.h"
#include "modmanager/providers/read_model_rules.h"
#include "modmanager/signing/canonical_json.h"

namespace qb::modmanager::providers {

namespace {

constexpr std::string_view kSchema =
#include "modmanager/providers/read_models_schema.inc"
    ;

// The general kinds, then the Workshop kinds; every other definition of the
// schema is only ever validated as part of one of these.
constexpr std::array<std::string_view, 64> kKinds = {
    "ModCapability", "ModCatalogPage", "ModCatalogQuery", "ModCommunityCatalogPage", "ModCommunityCatalogQuery",
    "ModInstalledQuery", "ModPackageDetail", "ModPackageVersion", "ModUpdateCheckItem", "ModDownloadIdentity",
    "ModTutorial", "ModAsset", "ModAssetHandle", "ModInstalledPage", "ModUpdateCheck", "ModPlan",
    "ModCreatePlanBody", "ModApplyPlanBody", "ModOperation", "ModCancelOperationBody", "ModRetryOperationBody",
    "ModRecoverOperationBody", "ModCheckUpdatesBody", "ModCheckAccepted", "ModError", "ModNativeApplicationSummary",
    "ModGetNativeApplicationResponse", "ModRecoverNativeApplicationBody", "ModRecoverNativeApplicationResponse",
    "ModBeginNativeApplicationBody", "ModBeginNativeApplicationResponse", "ModNativeApplicationEvent",
    "ModNativeEventAck", "ModNativeRecoveryBinding", "ModSourceAcceleration", "ModUpdateDiff",
    "ModCreateUpdateBatchBody", "ModCancelUpdateBatchBody", "ModRetryUpdateBatchItemBody", "ModUpdateBatch",
    "ModUpdateBatchList", "ModUpdateBatchReadResult", "ModUpdateBatchListQuery",
    // Workshop kinds.
    "ModWorkshopTarget", "ModWorkshopQualification", "ModWorkshopItemDetail", "ModWorkshopPlanRef",
    "ModWorkshopOperation", "ModWorkshopOperationPage", "ModWorkshopOperationReadResult", "ModOperationResponse",
    "ModGetWorkshopItemRequest", "ModListWorkshopOperationsRequest", "ModGetWorkshopOperationRequest",
    "ModCreateWorkshopOperationBody", "ModWorkshopActionBody", "ModRetryWorkshopOperationBody",
    "ModCancelWorkshopOperationBody", "ModApplyWorkshopPlanBody", "ModCreateWorkshopOperationRequest",
    "ModWorkshopActionRequest", "ModRetryWorkshopOperationRequest", "ModCancelWorkshopOperationRequest",
    "ModApplyWorkshopPlanRequest"};

using SchemaMap = std::map<std::string, jsonschema::Schema, std::less<>>;

// Every reference outside the embedded document is refused, so compiling
// can never reach the network or the disk.
Result<json::Value> noExternalSchema(std::string_view) { return Fail(domain::ErrInvalidValue); }

Result<SchemaMap> compileModels() {
  json::Value doc = QB_TRY(json::Parse(kSchema));
  const json::Value* id = doc.Find("$id");
  if (id == nullptr || !id->is_string()) return Fail(Errorf("read-model schema: no $id"));
  // A copy, because id points into doc and doc is moved into the compiler below while base is
  // still needed for the references.
  const std::string base = id->string_value();
  jsonschema::Compiler compiler(
      {.assert_format = true, .annotations = {"x-mod-invariant"}, .loader = noExternalSchema});
  QB_CHECK(compiler.AddResource(base, std::move(doc)));
  SchemaMap out;
  for (std::string_view kind : kKinds) {
    // For the kind "ModPlan" the reference is the base followed by "#/$defs/ModPlan". One
    // definition that does not compile fails the whole map, so no kind is served from a partly
    // built one.
    Result<jsonschema::Schema> s = compiler.Compile(base + "#/$defs/" + std::string(kind));
    if (!s) return Fail(Errorf("compile read model %s: %w", kind, s.error()));
    out.emplace(std::string(kind), std::move(*s));
  }
  return out;
}

// Compiled once for the life of the process, also when it failed.
const Result<SchemaMap>& modelSchemas() {
  // Initialisation of a function's static is thread-safe, so callers that arrive together wait for
  // one compilation and then share its result.
  static const Result<SchemaMap> schemas = compileModels();
  return schemas;
}

std::int64_t sizeCap(std::string_view kind) {
  if (kind == "ModOperation" || kind == "ModOperationResponse" || kind == "ModWorkshopOperation") {
    return kLargeModelBytes;
  }
  return kModelBytes;
}

bool rulesHold(std::string_view kind, const json::Value& body) {
  // The first three walk the whole document and pick their rules by the members they meet; the
  // update batch rules go by kind and look from the top.
  if (!rules::modelSemantics(body) || !rules::nativeModelSemantics(body) || !rules::workshopModelSemantics(body) ||
      !rules::updateBatchModelSemantics(kind, body)) {
    return false;
  }
  if (kind == "ModNativeApplicationEvent" && !rules::nativeEventDigest(body)) return false;
  if (kind == "ModPlan" && !rules::planSemantics(body)) return false;
  return true;
}

}  // namespace

std::span<const std::string_view> ModelKinds() { return kKinds; }
std::string_view ReadModelSchema() { return kSchema; }

Result<Model> NewModel(std::string_view kind, std::string_view bytes) {
  // The cap applies before the kind is known to exist: an unknown name gets the 2 MiB cap here and
  // is refused at the lookup below.
  std::string canonical = QB_TRY(signing::CanonicalJSON(bytes, sizeCap(kind)));
  const Result<SchemaMap>& schemas = modelSchemas();
  if (!schemas) return Fail(domain::CodeSourceUnavailable.AsError());
  auto schema = schemas->find(kind);
  if (schema == schemas->end()) return Fail(domain::ErrInvalidValue);
  json::Value body;
  if (signing::detail::decodeCanonicalValue(canonical, body) || !body.is_object()) return Fail(domain::ErrInvalidValue);
  // Validate returns an error, so a true value means refusal. The schema runs first, and rulesHold
  // sees only documents that passed it.
  if (schema->second.Validate(body) || !rulesHold(kind, body)) return Fail(domain::ErrInvalidValue);
  Model m;
  m.kind_ = std::string(kind);
  m.canonical_ = std::move(canonical);
  m.body_ = std::move(body);
  return m;
}

void JSONEncode(json::Writer& w, const Model& v) {
  if (v.empty()) {
    w.SetError(domain::ErrInvalidValue);
    return;
  }
  // The stored text is written unchanged, so a reader receives the very bytes that NewModel
  // checked.
  w.Raw(v.canonical());
}

Error JSONDecode(const json::Value&, Model&, json::DecodeContext&) { return domain::ErrInvalidValue; }

}  // namespace qb::modmanager::providers
