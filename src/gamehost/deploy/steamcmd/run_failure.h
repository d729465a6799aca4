// How one SteamCMD run failed: its exit code and reason, the tail of its
// error output and the short hint classes read from that tail. The hints
// decide the stable deployment code of the failure and whether an error line
// is a network time-out worth another attempt.
//
//   Error err = newSteamRunFailure(tail, exit_code, "NONZERO_EXIT", run_err);
//   std::string code = steamDeploymentErrorCode(err);   // "STEAM_NETWORK_TIMEOUT", ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::gamehost::steamcmd {

// The tail summary of a run that kept no error line.
inline constexpr std::string_view kNoErrorLines = "(no error lines)";

// The payload of a run failure. The error reads "<cause>: <reason>, exit code
// <n>; output tail: <tail>" and unwraps to its cause, which is
// ErrSteamRunFailed joined with the run's own error when there is one.
struct steamRunFailure {
  int exitCode = 0;
  std::string reason;
  std::vector<std::string> hints;
  std::string tail;
};

// A step of preparing a SteamCMD workspace that failed. Reads "SteamCMD
// preparation failed: <step>" and unwraps to its cause.
struct steamPreparationFailure {
  std::string step;
};
// The cause unchanged when its chain already names a preparation step (the
// innermost step survives), else a failure of this step.
Error steamPreparationError(std::string_view step, const Error& cause);

// tail is the output parser's tail summary.
Error newSteamRunFailure(std::string_view tail, int exit_code, std::string_view reason, const Error& run_error = {});

// The hint classes named in a tail, in table order, without repeats;
// "UNCLASSIFIED_ERROR" alone for a tail naming none, nothing for kNoErrorLines.
std::vector<std::string> steamOutputHints(std::string_view tail);

// The stable deployment code of a SteamCMD failure; "STEAMCMD_EXECUTION_FAILED"
// when the hints name no known class or the error carries no run failure.
std::string steamDeploymentErrorCode(const Error& err);

// True for an "ERROR!" line whose only hint is a network time-out.
bool steamRecoverableTimeout(std::string_view line);

// "TIMED_OUT", "CANCELED", "FAILED" or "SUCCEEDED".
std::string steamToolResult(const Context& ctx, const Error& err);

// The environment code of the first runtime failure of the chain when it is
// one of the five SteamCMD environment codes, else "".
std::string steamEnvironmentFailureCode(const Error& err);

}  // namespace qb::gamehost::steamcmd
