// The mod manager's coded error: a code from a closed table with its fixed
// HTTP status and retryable flag, the display key derived from the code, the
// correlation identifier and a closed set of details. A ModError never
// carries a raw response, a URL or an absolute path.
//
//   ModError e = QB_TRY(NewModError("MOD_PLAN_STALE", correlation, {.PlanRef = plan}));
//   return e.AsError();   // matches HasCode(err, "MOD_PLAN_STALE"), As<ModError>(err)
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::domain {

// The codes of the table.
inline const ErrorCode CodeInvalidInput = "MOD_INVALID_INPUT";
inline const ErrorCode CodeUnauthenticated = "MOD_UNAUTHENTICATED";
inline const ErrorCode CodeNotFound = "MOD_NOT_FOUND";
inline const ErrorCode CodePlanStale = "MOD_PLAN_STALE";
inline const ErrorCode CodeRecoveryRequired = "MOD_RECOVERY_REQUIRED";
inline const ErrorCode CodeOperationConflict = "MOD_OPERATION_CONFLICT";
inline const ErrorCode CodeOwnershipConflict = "MOD_OWNERSHIP_CONFLICT";
inline const ErrorCode CodeInstanceNotStopped = "MOD_INSTANCE_NOT_STOPPED";
inline const ErrorCode CodeFileConflict = "MOD_FILE_CONFLICT";
inline const ErrorCode CodeDependencyConflict = "MOD_DEPENDENCY_CONFLICT";
inline const ErrorCode CodeCapabilityUnavailable = "MOD_CAPABILITY_UNAVAILABLE";
inline const ErrorCode CodeTutorialAssetMissing = "MOD_TUTORIAL_ASSET_MISSING";
inline const ErrorCode CodeConfigReferenceInvalid = "MOD_CONFIG_REFERENCE_INVALID";
inline const ErrorCode CodeRateLimited = "MOD_RATE_LIMITED";
inline const ErrorCode CodeWriteFailed = "MOD_WRITE_FAILED";
inline const ErrorCode CodeNodeUnavailable = "MOD_NODE_UNAVAILABLE";
inline const ErrorCode CodeSourceUnavailable = "MOD_SOURCE_UNAVAILABLE";

struct ErrorDefinition {
  int HTTPStatus = 500;
  bool Retryable = false;
};

// The table entry of a known code; nothing for any other code (the lookup is
// exact and case-sensitive).
std::optional<ErrorDefinition> errorDefinition(const ErrorCode& code);
// The table's status, 500 for a code outside it.
int HTTPStatus(const ErrorCode& code);

struct NativeReasonCodeValues {
  static constexpr std::array<std::string_view, 7> kValues = {
      "NATIVE_DEBUG_MODE",          "NATIVE_APPLY_FAILED",        "NATIVE_DISABLED_UPDATE",
      "NATIVE_BASELINE_UNKNOWN",    "NATIVE_SOURCE_INCOMPLETE",   "NATIVE_VERSION_NOT_CHANGED",
      "NATIVE_SOURCE_CONTENT_CHANGED"};
};
// Why a native mod application failed or was refused.
using NativeReasonCode = TextEnum<NativeReasonCodeValues>;

// Every member optional. In JSON always an object with exactly the three
// keys, an absent detail as null.
struct ErrorDetails {
  std::optional<Decimal> ResourceVersion;
  std::optional<ID> PlanRef;
  std::optional<domain::NativeReasonCode> NativeReasonCode;

  friend bool operator==(const ErrorDetails&, const ErrorDetails&) = default;
};

void JSONEncode(json::Writer& w, const ErrorDetails& v);
// Exactly the three keys, each null or of its type; the reason may be any
// string here (NewModError and Validate check it).
Error JSONDecode(const json::Value& in, ErrorDetails& out, json::DecodeContext& ctx);

struct ModError {
  ErrorCode Code;
  std::string MessageKey;
  bool Retryable = false;
  ID CorrelationID;
  ErrorDetails Details;

  // Valid exactly when it is what NewModError builds from its code,
  // correlation identifier and details.
  Error Validate() const;
  // The error whose message is the code text, carrying this record (As) and
  // wrapping the code (HasCode). It does not match ErrInvalidValue.
  qb::Error AsError() const;

  friend bool operator==(const ModError&, const ModError&) = default;
};

QB_JSON_FIELDS(ModError, field("code", &ModError::Code), field("message_key", &ModError::MessageKey),
               field("retryable", &ModError::Retryable), field("correlation_id", &ModError::CorrelationID),
               field("details", &ModError::Details));

// A consistent ModError, or the empty one and ErrInvalidValue for a code
// outside the table, an invalid correlation identifier or an invalid detail.
Result<ModError> NewModError(const ErrorCode& code, const ID& correlation, const ErrorDetails& details = {});

// True for the nine Workshop acquisition failure reasons that may be retried.
bool WorkshopRetryableFailure(std::string_view reason);

}  // namespace qb::modmanager::domain
