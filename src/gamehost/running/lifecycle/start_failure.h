// The stable codes of refused and failed starts: every error the start, the
// restart and the resource-policy change produce, and every failure the
// process supervisor reports, maps to one upper-case code and a category by
// an ordered list of tests over the error chain, the first match winning.
// A start failure frozen before its process is cleaned up keeps its code
// whatever is joined to it afterwards.
//
//   auto [code, category] = lifecycle::startFailureCode(err);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/json/value.h"

namespace qb::gamehost::lifecycle {

// The start's own refusals, by what went wrong.
inline const Error ErrModRecoveryRequired = Error::New("pending mod recovery prevents launch");
inline const Error ErrStartDesiredState = Error::New("signed desired state does not request a running instance");
inline const Error ErrPolicyDesiredState = Error::New("signed desired state does not carry a policy target");
inline const Error ErrProcessExitedAfterStart = Error::New("managed game process exited before confirming the start");
inline const Error ErrManagedReadinessTimeout = Error::New("managed game readiness deadline elapsed");
inline const Error ErrPostLaunchHealthQueryFailed = Error::New("post-launch health query did not confirm the instance");
inline const Error ErrActionComposition = Error::New("start plan contains an unavailable primitive action");
inline const Error ErrInstancePathsInvalid = Error::New("local instance directories are not derivable");
inline const Error ErrInstallNotReady = Error::New("instance installation is not READY for start");
inline const Error ErrNativeModInstallerMissing = Error::New("signed native mod installer declaration is missing");
inline const Error ErrNativeModInstaller = Error::New("native mod installer preparation failed");
inline const Error ErrProcessStartFailed = Error::New("managed game process failed to start");

// The configuration refusals a start shares with the configuration apply.
inline const Error ErrConfigRevisionMismatch =
    Error::New("local config revision does not match signed desired state");
inline const Error ErrConfigSchemaMismatch = Error::New("local config schema does not match the signed adapter");
inline const Error ErrConfigValidationFailed = Error::New("local config values failed signed schema validation");
inline const Error ErrSecretUnsealFailed = Error::New("local config secret envelope failed to unseal");
inline const Error ErrConfigStoreUnavailable = Error::New("local active config store is unavailable");
inline const Error ErrActiveConfigMissing = Error::New("local active config is missing for start");
inline const Error ErrPortLeaseMismatch = Error::New("signed port leases do not cover the adapter port bundle");

// A start failure whose code was fixed before its process was stopped.
struct startFailureSnapshot {
  std::string Code;
  std::uint8_t Category = 0;
};
// The cause with its code, as startFailureCode gives it now, frozen.
Error freezeStartFailure(const Error& cause);

struct FailureCode {
  std::string Code;
  std::uint8_t Category = 0;
  // The safe details of a memory-budget failure of the same code, if any.
  std::optional<std::map<std::string, json::Value>> Details;
  friend bool operator==(const FailureCode&, const FailureCode&) = default;
};

// A frozen start failure, a memory-budget failure, or the first runtime
// failure of the chain when its code is in the runtime table.
std::optional<FailureCode> runtimeFailureCode(const Error& err);
// runtimeFailureCode, else the ordered table; "START_EXECUTION_FAILED" (7)
// when nothing matches.
FailureCode startFailureCode(const Error& err);

}  // namespace qb::gamehost::lifecycle
