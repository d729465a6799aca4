// The failure values every part of the segmented artifact downloader speaks
// in, the two failure records it carries (a retryable failure and an endpoint
// failure with its network diagnosis), and the origin key by which per-origin
// state is kept. Callers recognise a failure by testing the chain with Is/As.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::download {

inline const Error ErrHTTPDownloadBusy = Error::New("http game download queue is full");
inline const Error ErrHTTPNotAllowed = Error::New("http url is outside the source allowlist");
inline const Error ErrHTTPResponseInvalid = Error::New("http response is not a usable artifact body");
inline const Error ErrHTTPUnreachable = Error::New("http endpoint is unreachable");
inline const Error ErrHTTPDigestMismatch = Error::New("http body does not match its declared identity");
inline const Error ErrHTTPRangeUnsupported = Error::New("http server ignored the byte range");
inline const Error ErrHTTPDownloadDrain = Error::New("http artifact writers have not stopped");
// Both wrap ErrHTTPResponseInvalid, so a test for it matches them too.
inline const Error ErrHTTPRetryExhausted = Errorf("%w: retry budget exhausted", ErrHTTPResponseInvalid);
inline const Error ErrHTTPRateExhausted = Errorf("%w: origin backoff exhausted", ErrHTTPResponseInvalid);
inline const Error ErrHTTPBodySlow = Error::New("http artifact body is sustainably slow");
inline const Error ErrHTTPBodyStalled = Error::New("http artifact body made no progress");
// A name lookup that says the host name does not exist.
inline const Error ErrHTTPNameNotFound = Error::New("http host name was not found");

// A failure worth another try. The error made by Retry reads as its cause
// and unwraps to it; the payload says what the server asked for.
struct HTTPArtifactRetry {
  Duration delay{};          // the wait the server asked for; zero when none
  bool rate_limited = false;  // the server answered 429 or 503
};
Error Retry(const Error& cause, Duration delay = {}, bool rate_limited = false);
// The retry payload of err, or null when err is not retryable.
const HTTPArtifactRetry* AsRetry(const Error& err);

// One classified network failure.
struct HTTPNetworkDiagnosis {
  std::string phase;
  std::string kind;  // one of the diagnostics' kinds; empty when no failure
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

// The parts of a URL the download rules look at.
struct URLParts {
  std::string scheme;    // lower case
  std::string host;      // without port and brackets, as written
  std::string port;      // as written; empty when none
  std::string path;      // escaped form, as the client sends it
  bool has_user = false;
};
// Fails for text that does not parse as an absolute URL.
Result<URLParts> ParseURL(std::string_view raw);

// The explicit port, else "443" for https, else "".
std::string NormalizedPort(const URLParts& url);
// Lower-case scheme, "://", lower-case host, ":", normalised port.
std::string OriginKey(const URLParts& url);
// The origin key of a raw URL; "" for one that does not parse.
std::string OriginKeyOf(std::string_view raw);

}  // namespace qb::gamehost::download
