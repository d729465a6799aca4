/*
 * Turns the error text of a SteamCMD run into hints, and the hints into one stable deployment
 * code. newSteamRunFailure reads the hints once and stores them in the typed error;
 * steamDeploymentErrorCode later finds that payload through any wrapping and needs no text. Two
 * ordered tables drive this, so moving a row can change the order of the hints or the code chosen.
 */
#include "gamehost/deploy/steamcmd/run_failure.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/encoding/ascii.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/deploy/steamcmd/errors.h"

namespace qb::gamehost::steamcmd {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Text in the lower-cased tail -> hint, in the order hints are listed.
constexpr std::array<Row, 18> kHintTable = {{
    {"access denied", "ACCESS_DENIED"},
    {"access is denied", "ACCESS_DENIED"},
    {"permission denied", "ACCESS_DENIED"},
    {"disk write", "DISK_WRITE_FAILED"},
    {"failed to write", "DISK_WRITE_FAILED"},
    {"failed to load", "LIBRARY_LOAD_FAILED"},
    {"missing configuration", "APP_CONFIGURATION_MISSING"},
    {"missing license", "APP_LICENSE_MISSING"},
    {"missing decryption key", "DEPOT_KEY_MISSING"},
    {"missing manifest", "DEPOT_MANIFEST_MISSING"},
    {"missing executable", "EXECUTABLE_MISSING"},
    {"missing 64-bit steamapi.dll", "MISSING_COMPONENT"},
    {"needs to be online", "BOOTSTRAP_UPDATE_FAILED"},
    {"failed to install app", "APP_INSTALL_FAILED"},
    {"no subscription", "APP_ACCESS_DENIED"},
    {"after update job", "APP_STATE_INCOMPLETE"},
    {"timeout", "NETWORK_TIMEOUT"},
    {"connection", "NETWORK_CONNECTION_FAILED"},
}};

// Hint -> deployment code; the table's order decides between several hints.
constexpr std::array<Row, 12> kCodeTable = {{
    {"APP_CONFIGURATION_MISSING", "STEAM_APP_CONFIGURATION_MISSING"},
    {"APP_LICENSE_MISSING", "STEAM_APP_ACCESS_DENIED"},
    {"APP_ACCESS_DENIED", "STEAM_APP_ACCESS_DENIED"},
    {"ACCESS_DENIED", "STEAM_PERMISSION_DENIED"},
    {"DISK_WRITE_FAILED", "STEAM_DISK_WRITE_FAILED"},
    {"NETWORK_TIMEOUT", "STEAM_NETWORK_TIMEOUT"},
    {"NETWORK_CONNECTION_FAILED", "STEAM_NETWORK_FAILED"},
    {"BOOTSTRAP_UPDATE_FAILED", "STEAM_BOOTSTRAP_UPDATE_FAILED"},
    {"DEPOT_KEY_MISSING", "STEAM_DEPOT_UNAVAILABLE"},
    {"DEPOT_MANIFEST_MISSING", "STEAM_DEPOT_UNAVAILABLE"},
    {"MISSING_COMPONENT", "STEAM_COMPONENT_MISSING"},
    {"LIBRARY_LOAD_FAILED", "STEAM_COMPONENT_MISSING"},
}};

// The codes steamEnvironmentFailureCode lets through, compared exactly; their order has no effect.
constexpr std::array<std::string_view, 5> kEnvironmentCodes = {
    "STEAM_ENVIRONMENT_TIMED_OUT", "STEAM_ENVIRONMENT_BUSY", "STEAM_ENVIRONMENT_INSTALL_FAILED",
    "STEAM_ENVIRONMENT_VERIFY_FAILED", "STEAM_ENVIRONMENT_UNAVAILABLE"};

}  // namespace

Error steamPreparationError(std::string_view step, const Error& cause) {
  if (As<steamPreparationFailure>(cause) != nullptr) return cause;
  // The step is a view, so it is copied into both the message and the payload, which can outlive
  // the caller's string.
  return Error::Typed("SteamCMD preparation failed: " + std::string(step), steamPreparationFailure{std::string(step)},
                      cause);
}

std::vector<std::string> steamOutputHints(std::string_view tail) {
  // Only the tail is lowered, so a table text containing a capital letter would never match.
  const std::string lower = encoding::ToLowerASCII(tail);
  std::vector<std::string> hints;
  for (const auto& [text, hint] : kHintTable) {
    if (lower.find(text) == std::string::npos) continue;
    // Several texts share one hint, such as the three for ACCESS_DENIED, and it is listed once.
    if (std::find(hints.begin(), hints.end(), hint) == hints.end()) hints.emplace_back(hint);
  }
  // The comparison is exact and uses the raw tail: an empty tail is not kNoErrorLines and yields
  // UNCLASSIFIED_ERROR.
  if (hints.empty() && tail != kNoErrorLines) hints.emplace_back("UNCLASSIFIED_ERROR");
  return hints;
}

Error newSteamRunFailure(std::string_view tail, int exit_code, std::string_view reason, const Error& run_error) {
  Error cause = run_error ? Join(ErrSteamRunFailed, run_error) : ErrSteamRunFailed;
  steamRunFailure failure{exit_code, std::string(reason), steamOutputHints(tail), std::string(tail)};
  // The text is put together before the return moves failure and cause away.
  std::string text = cause.Message() + ": " + failure.reason + ", exit code " + std::to_string(exit_code) +
                     "; output tail: " + failure.tail;
  return Error::Typed(std::move(text), std::move(failure), std::move(cause));
}

std::string steamDeploymentErrorCode(const Error& err) {
  const auto* failure = As<steamRunFailure>(err);
  if (failure != nullptr) {
    // The outer loop runs over the codes, so the table's priority wins. Hints ACCESS_DENIED and
    // NETWORK_TIMEOUT give STEAM_PERMISSION_DENIED, as that row comes first. APP_INSTALL_FAILED
    // has no row and falls through to the general code.
    for (const auto& [hint, code] : kCodeTable) {
      if (std::find(failure->hints.begin(), failure->hints.end(), hint) != failure->hints.end()) {
        return std::string(code);
      }
    }
  }
  return "STEAMCMD_EXECUTION_FAILED";
}

bool steamRecoverableTimeout(std::string_view line) {
  const std::string lower = encoding::ToLowerASCII(line);
  // The prefix must open the line, so even a leading space rules it out. A fatal error is excluded
  // here because no hint stands for it.
  if (!lower.starts_with("error!") || lower.find("fatal error") != std::string::npos) return false;
  const auto hints = steamOutputHints(line);
  // A second hint means the time-out may not be the whole cause: "ERROR! Timeout on connection"
  // yields two and is not recoverable.
  return hints.size() == 1 && hints.front() == "NETWORK_TIMEOUT";
}

std::string steamToolResult(const Context& ctx, const Error& err) {
  // The context is asked first, so a run that ended after its deadline is TIMED_OUT even when err
  // is empty.
  if (Error done = ctx.Err(); done) return Is(done, ErrDeadlineExceeded) ? "TIMED_OUT" : "CANCELED";
  return err ? "FAILED" : "SUCCEEDED";
}

std::string steamEnvironmentFailureCode(const Error& err) {
  const auto* failure = As<runtime::Failure>(err);
  if (failure == nullptr) return "";
  for (auto code : kEnvironmentCodes) {
    if (failure->Code == code) return failure->Code;
  }
  return "";
}

}  // namespace qb::gamehost::steamcmd
