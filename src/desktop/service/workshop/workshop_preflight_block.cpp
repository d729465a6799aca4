/*
 * Reduces a blocked result to one code by walking the preflight's own issues first and the native
 * check's second, each in list order. Codes for the server are kept aside while local ones go
 * through a fixed table with a fallback. Delegation is decided only after both walks, and still
 * depends on the sealed content's size and file count. The step helpers name the step in which an
 * error arose and get that name back.
 */
#include <array>
#include <utility>

#include "desktop/service/workshop/workshop_preflight.h"

namespace qb::desktop::service {

namespace {

constexpr std::string_view kLocalRuntimeConflict = "LOCAL_RUNTIME_CONFLICT";

// The size must follow the rows: a missing row would leave a pair of empty strings, which an empty
// issue code would match.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kLocalBlockCodes = {{
    {"WORKSHOP_INFO_INVALID", "LOCAL_INFO_INVALID"},
    {"WORKSHOP_OUTPUT_CONFLICT", "LOCAL_OUTPUT_CONFLICT"},
    {"WORKSHOP_RULE_TARGET_KIND", "LOCAL_OUTPUT_CONFLICT"},
    {"WORKSHOP_PROGRAM_UNTRUSTED", "LOCAL_OUTPUT_CONFLICT"},
    {"WORKSHOP_RULE_TARGET_MISSING", "LOCAL_OUTPUT_CONFLICT"},
    {"WORKSHOP_DEPENDENCY_MISSING", "LOCAL_DEPENDENCY_CONFLICT"},
    {"WORKSHOP_DEPENDENCY_AMBIGUOUS", "LOCAL_DEPENDENCY_CONFLICT"},
    {"WORKSHOP_DEPENDENCY_UNVERIFIED", "LOCAL_DEPENDENCY_CONFLICT"},
    {"WORKSHOP_PACKAGE_NAME_CONFLICT", "LOCAL_DEPENDENCY_CONFLICT"},
    {"WORKSHOP_DEPENDENCY_INFO_MISMATCH", "LOCAL_DEPENDENCY_CONFLICT"},
    {"WORKSHOP_DEPENDENCY_VERSION_CONFLICT", "LOCAL_DEPENDENCY_CONFLICT"},
    {"WORKSHOP_DEPENDENCY_BASELINE_CONFLICT", "LOCAL_DEPENDENCY_CONFLICT"},
    {"WORKSHOP_RUNTIME_MISMATCH", kLocalRuntimeConflict},
    {"WORKSHOP_ARGUMENT_CONFLICT", kLocalRuntimeConflict},
    {"WORKSHOP_DIRECTORY_CONFLICT", kLocalRuntimeConflict},
    {"WORKSHOP_SOURCE_DIRECTORY_CONFLICT", kLocalRuntimeConflict},
}};

}  // namespace

bool isServerPostValidationIssueCode(std::string_view code) {
  return code == "WORKSHOP_CLIENT_ONLY" || code == "WORKSHOP_RULE_UNSUPPORTED" || code == "WORKSHOP_RULE_UNKNOWN";
}

std::string_view localWorkshopBlockCodeForIssue(std::string_view code) {
  for (const auto& [issue, local] : kLocalBlockCodes) {
    if (issue == code) return local;
  }
  return kLocalRuntimeConflict;
}

workshopPreflightBlock classifyWorkshopPreflightBlock(const WorkshopPreflightResult& result,
                                                      std::uint64_t expectedFileCount) {
  if (!result.Blocked) return {};
  std::string serverCode;
  for (const auto& issue : result.Issues) {
    if (!isServerPostValidationIssueCode(issue.Code)) {
      // Ends the walk even if a server code came earlier: WORKSHOP_CLIENT_ONLY followed by
      // WORKSHOP_INFO_INVALID gives LOCAL_INFO_INVALID.
      return {.localBlockCode = std::string(localWorkshopBlockCodeForIssue(issue.Code))};
    }
    if (serverCode.empty()) serverCode = issue.Code;
  }
  // Local codes of the native check are weaker: they count only when neither list holds a server
  // code.
  std::string nativeLocal;
  for (const auto& issue : result.Native.Issues) {
    if (isServerPostValidationIssueCode(issue.Code)) {
      if (serverCode.empty()) serverCode = issue.Code;
    } else if (nativeLocal.empty()) {
      nativeLocal = localWorkshopBlockCodeForIssue(issue.Code);
    }
  }
  if (!serverCode.empty()) {
    // What the server post-validates travels with the submission: an Info
    // over the budget or a tree that lost files is final here.
    if (result.SourceContent.Info.size() > kWorkshopDelegatedInfoLimit) {
      return {.localBlockCode = "PAYLOAD_BUDGET_EXCEEDED"};
    }
    if (result.SourceContent.Files.size() == expectedFileCount) {
      return {.delegateToServer = true, .delegatedCode = serverCode};
    }
    return {.localBlockCode = "LOCAL_FILE_CONFLICT"};
  }
  if (!nativeLocal.empty()) return {.localBlockCode = nativeLocal};
  // Reached when the result is blocked but both lists are empty.
  return {.localBlockCode = std::string(kLocalRuntimeConflict)};
}

Error wrapWorkshopPreflightStep(std::string step, Error cause) {
  // The message is built before the step is moved away.
  std::string message = step + ": " + cause.Message();
  workshopPreflightStepError payload{std::move(step), cause};
  return Error::Typed(std::move(message), std::move(payload), std::move(cause));
}

std::pair<std::string, Error> unwrapWorkshopPreflightStep(const Error& err) {
  if (const auto* step = As<workshopPreflightStepError>(err)) return {step->step, step->err};
  return {"", err};
}

}  // namespace qb::desktop::service
