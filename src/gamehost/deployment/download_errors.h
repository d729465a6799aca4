// The failure values of artifact downloads, shared by the segmented
// downloader, the tool downloads and the deployment results: the error
// sentinels, the retry and endpoint records, and the origin key that per-
// origin state is kept under.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::gamehost::deployment {

inline const Error errHTTPDownloadBusy = Error::New("http game download queue is full");
inline const Error ErrHTTPNotAllowed = Error::New("http url is outside the source allowlist");
inline const Error ErrHTTPResponseInvalid = Error::New("http response is not a usable artifact body");
inline const Error ErrHTTPUnreachable = Error::New("http endpoint is unreachable");
inline const Error ErrHTTPDigestMismatch = Error::New("http body does not match its declared identity");
inline const Error errHTTPRangeUnsupported = Error::New("http server ignored the byte range");
inline const Error errHTTPDownloadDrain = Error::New("http artifact writers have not stopped");
inline const Error errHTTPRetryExhausted = Errorf("%w: retry budget exhausted", ErrHTTPResponseInvalid);
inline const Error errHTTPRateExhausted = Errorf("%w: origin backoff exhausted", ErrHTTPResponseInvalid);
inline const Error errHTTPBodySlow = Error::New("http artifact body is sustainably slow");
inline const Error errHTTPBodyStalled = Error::New("http artifact body made no progress");

// A failure worth another try; its text is the cause's and it unwraps to it.
struct httpArtifactRetry {
  Duration delay{};  // what the server asked for; zero when nothing
  bool rateLimited = false;
};
Error newHTTPArtifactRetry(Error cause, Duration delay = {}, bool rate_limited = false);

// One classified network failure.
struct httpNetworkDiagnosis {
  std::string phase;
  std::string kind;  // empty when there was no failure
  bool timeout = false;
  std::uint64_t osErrorCode = 0;
};

// A failure that carries its diagnosis; reads as and unwraps to
// ErrHTTPUnreachable.
struct httpEndpointError {
  httpNetworkDiagnosis diagnosis;
};
Error newHTTPEndpointError(httpNetworkDiagnosis diagnosis);

// The port written in the URL's host, else "443" for https, else "".
std::string normalizedPort(std::string_view url);
// scheme://host:port in lower case, without IPv6 brackets, the port
// normalised; empty for text that is not an absolute URL.
std::string httpOriginKey(std::string_view url);

}  // namespace qb::gamehost::deployment
