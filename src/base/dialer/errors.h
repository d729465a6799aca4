// The failures an HTTP fetch through the guarded dialer ends with, and their
// network diagnosis: the phase a request attempt had reached and the kind of
// failure, which an endpoint error carries with it from the dialer. Callers
// recognise a failure by testing the chain with Is/As.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::dialer {

inline const Error ErrHTTPNotAllowed = Error::New("http url is outside the source allowlist");
inline const Error ErrHTTPResponseInvalid = Error::New("http response is not a usable artifact body");
inline const Error ErrHTTPUnreachable = Error::New("http endpoint is unreachable");
inline const Error ErrHTTPDigestMismatch = Error::New("http body does not match its declared identity");
inline const Error ErrHTTPBodySlow = Error::New("http artifact body is sustainably slow");
inline const Error ErrHTTPBodyStalled = Error::New("http artifact body made no progress");
// A name lookup that says the host name does not exist.
inline const Error ErrHTTPNameNotFound = Error::New("http host name was not found");

// One classified network failure.
struct HTTPNetworkDiagnosis {
  std::string phase;
  std::string kind;  // one of the kinds HTTPNetworkDiagnosisOf chooses; empty when no failure
  bool timeout = false;
  uint64_t os_error_code = 0;

  friend bool operator==(const HTTPNetworkDiagnosis&, const HTTPNetworkDiagnosis&) = default;
};

// A failure that already carries its diagnosis: reads "http endpoint is
// unreachable" and unwraps to ErrHTTPUnreachable.
struct HTTPEndpointError {
  HTTPNetworkDiagnosis diagnosis;
};
Error EndpointError(HTTPNetworkDiagnosis diagnosis);

// A file-system step of a download that failed, named by its operation
// ("open_http_download", "write_http_manifest", ...). Reads "deployment
// filesystem operation failed: <operation>" and unwraps to its cause.
struct FilesystemFailure {
  std::string operation;
};
Error FilesystemError(std::string operation, const Error& cause);

// Classifies a failure seen in phase: an endpoint error keeps its own
// diagnosis; otherwise the kind is chosen by the failure (canceled,
// low_speed, no_progress, filesystem_error, timeout, dns_not_found,
// certificate_rejected, unexpected_eof, source_rejected, identity_mismatch,
// response_invalid, network_error).
HTTPNetworkDiagnosis HTTPNetworkDiagnosisOf(std::string_view phase, const Error& failure);

}  // namespace qb::dialer
