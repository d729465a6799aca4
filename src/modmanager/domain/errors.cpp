#include "modmanager/domain/errors.h"

#include <array>
#include <utility>

namespace qb::modmanager::domain {

namespace {

struct tableEntry {
  std::string_view Code;
  ErrorDefinition Definition;
};

constexpr std::array<tableEntry, 17> kTable = {{
    {"MOD_INVALID_INPUT", {400, false}},
    {"MOD_UNAUTHENTICATED", {401, false}},
    {"MOD_NOT_FOUND", {404, false}},
    {"MOD_PLAN_STALE", {409, false}},
    {"MOD_RECOVERY_REQUIRED", {409, false}},
    {"MOD_OPERATION_CONFLICT", {409, false}},
    {"MOD_OWNERSHIP_CONFLICT", {409, false}},
    {"MOD_INSTANCE_NOT_STOPPED", {409, false}},
    {"MOD_FILE_CONFLICT", {422, false}},
    {"MOD_DEPENDENCY_CONFLICT", {422, false}},
    {"MOD_CAPABILITY_UNAVAILABLE", {422, false}},
    {"MOD_TUTORIAL_ASSET_MISSING", {422, false}},
    {"MOD_CONFIG_REFERENCE_INVALID", {422, false}},
    {"MOD_RATE_LIMITED", {429, true}},
    {"MOD_WRITE_FAILED", {500, false}},
    {"MOD_NODE_UNAVAILABLE", {503, true}},
    {"MOD_SOURCE_UNAVAILABLE", {503, true}},
}};

constexpr std::array<std::string_view, 9> kWorkshopRetryable = {
    "DOWNLOAD_DISK_FULL",         "STEAM_CONNECT_FAILED",        "DOWNLOAD_WRITE_FAILED",
    "STEAM_CONNECT_TIMEOUT",      "STEAM_REQUEST_TIMEOUT",       "DOWNLOAD_FAILED_UNKNOWN",
    "EXECUTION_HOST_UNAVAILABLE", "DOWNLOAD_SOURCE_UNAVAILABLE", "LOCAL_SERVICE_REPORT_FAILED"};

constexpr std::string_view kMessageKeyPrefix = "mod_management.errors.";

}  // namespace

std::optional<ErrorDefinition> errorDefinition(const ErrorCode& code) {
  for (const tableEntry& e : kTable) {
    if (e.Code == code.Text()) return e.Definition;
  }
  return std::nullopt;
}

int HTTPStatus(const ErrorCode& code) {
  std::optional<ErrorDefinition> d = errorDefinition(code);
  return d ? d->HTTPStatus : 500;
}

Result<ModError> NewModError(const ErrorCode& code, const ID& correlation, const ErrorDetails& details) {
  std::optional<ErrorDefinition> definition = errorDefinition(code);
  if (!definition || correlation.Validate()) return Fail(ErrInvalidValue);
  if (details.NativeReasonCode && details.NativeReasonCode->Validate()) return Fail(ErrInvalidValue);
  if (details.ResourceVersion && details.ResourceVersion->Validate()) return Fail(ErrInvalidValue);
  if (details.PlanRef && details.PlanRef->Validate()) return Fail(ErrInvalidValue);
  ModError e;
  e.Code = code;
  e.MessageKey = std::string(kMessageKeyPrefix) + code.Text();
  e.Retryable = definition->Retryable;
  e.CorrelationID = correlation;
  e.Details = details;
  return e;
}

Error ModError::Validate() const {
  Result<ModError> built = NewModError(Code, CorrelationID, Details);
  if (!built || built->MessageKey != MessageKey || built->Retryable != Retryable) return ErrInvalidValue;
  return {};
}

qb::Error ModError::AsError() const {
  // An empty code wraps nothing, so it matches no code.
  return qb::Error::Typed(Code.Text(), *this, Code.empty() ? qb::Error() : Code.AsError());
}

void JSONEncode(json::Writer& w, const ErrorDetails& v) {
  w.BeginObject();
  w.Key("resource_version");
  json::Encode(w, v.ResourceVersion);
  w.Key("plan_ref");
  json::Encode(w, v.PlanRef);
  w.Key("native_reason_code");
  json::Encode(w, v.NativeReasonCode);
  w.EndObject();
}

Error JSONDecode(const json::Value& in, ErrorDetails& out, json::DecodeContext& ctx) {
  if (!in.is_object()) return ErrInvalidValue;
  const auto& members = in.object();
  if (members.size() != 3) return ErrInvalidValue;
  const json::Value* version = in.Find("resource_version");
  const json::Value* plan = in.Find("plan_ref");
  const json::Value* reason = in.Find("native_reason_code");
  if (version == nullptr || plan == nullptr || reason == nullptr) return ErrInvalidValue;
  ErrorDetails d;
  if (!version->is_null() && ctx.Decode(*version, d.ResourceVersion.emplace())) return ErrInvalidValue;
  if (!plan->is_null() && ctx.Decode(*plan, d.PlanRef.emplace())) return ErrInvalidValue;
  if (!reason->is_null()) {
    if (!reason->is_string()) return ErrInvalidValue;
    d.NativeReasonCode = NativeReasonCode(reason->string_value());
  }
  out = std::move(d);
  return {};
}

bool WorkshopRetryableFailure(std::string_view reason) {
  for (std::string_view r : kWorkshopRetryable) {
    if (r == reason) return true;
  }
  return false;
}

}  // namespace qb::modmanager::domain
