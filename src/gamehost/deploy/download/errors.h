// The failure values that are the segmented artifact downloader's own (the
// others it speaks in, with their network diagnosis, are the guarded
// dialer's: base/dialer/errors.h), its retryable failure, and the origin key
// by which per-origin state is kept. Callers recognise a failure by testing
// the chain with Is/As.
#pragma once

#include <string>
#include <string_view>

#include "base/dialer/errors.h"
#include "base/error/error.h"
#include "base/http/url.h"
#include "base/time/time.h"

namespace qb::gamehost::download {

inline const Error ErrHTTPDownloadBusy = Error::New("http game download queue is full");
inline const Error ErrHTTPRangeUnsupported = Error::New("http server ignored the byte range");
inline const Error ErrHTTPDownloadDrain = Error::New("http artifact writers have not stopped");
// Both wrap dialer::ErrHTTPResponseInvalid, so a test for it matches them too.
inline const Error ErrHTTPRetryExhausted = Errorf("%w: retry budget exhausted", dialer::ErrHTTPResponseInvalid);
inline const Error ErrHTTPRateExhausted = Errorf("%w: origin backoff exhausted", dialer::ErrHTTPResponseInvalid);

// A failure worth another try. The error made by Retry reads as its cause
// and unwraps to it; the payload says what the server asked for.
struct HTTPArtifactRetry {
  Duration delay{};          // the wait the server asked for; zero when none
  bool rate_limited = false;  // the server answered 429 or 503
};
Error Retry(const Error& cause, Duration delay = {}, bool rate_limited = false);
// The retry payload of err, or null when err is not retryable.
const HTTPArtifactRetry* AsRetry(const Error& err);

// The parts of a URL the download rules look at: the HTTP client's own
// reading (http::ReadURL), so that the origin judged is the one dialled.
using URLParts = http::URLParts;
// http::ReadURL, its refusal dialer::ErrHTTPNotAllowed.
Result<URLParts> ParseURL(std::string_view raw);

// The explicit port, else "443" for https, else "".
std::string NormalizedPort(const URLParts& url);
// Lower-case scheme, "://", lower-case host, ":", normalised port.
std::string OriginKey(const URLParts& url);
// The origin key of a raw URL; "" for one that does not parse.
std::string OriginKeyOf(std::string_view raw);

}  // namespace qb::gamehost::download
