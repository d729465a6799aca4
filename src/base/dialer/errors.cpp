/*
 * Builds the typed errors of the dialer and turns a finished failure into a phase, a kind and two
 * details. HTTPNetworkDiagnosisOf returns a diagnosis that EndpointError attached earlier;
 * otherwise it reads the http::Failure in the chain, settles the timeout flag and passes both to
 * kindOf for the name.
 */
#include "base/dialer/errors.h"

#include "base/context/context.h"
#include "base/http/http.h"

namespace qb::dialer {
namespace {

// libcurl's codes for a body or answer that ended before it should have
// (CURLE_PARTIAL_FILE, CURLE_GOT_NOTHING).
constexpr int kCurlPartialFile = 18;
constexpr int kCurlGotNothing = 52;

// The first match wins, so order decides when a chain fits several kinds: a stalled body whose
// failure is also flagged as a timeout is reported as no_progress, not timeout.
std::string kindOf(const Error& err, const http::Failure* f, bool timeout) {
  if (Is(err, ErrCanceled)) return "canceled";
  if (Is(err, ErrHTTPBodySlow)) return "low_speed";
  if (Is(err, ErrHTTPBodyStalled)) return "no_progress";
  if (As<FilesystemFailure>(err) != nullptr) return "filesystem_error";
  if (timeout) return "timeout";
  if (Is(err, ErrHTTPNameNotFound)) return "dns_not_found";
  if (Is(err, http::ErrCertificate)) return "certificate_rejected";
  if (f != nullptr && (f->curl_code == kCurlPartialFile || f->curl_code == kCurlGotNothing)) return "unexpected_eof";
  if (Is(err, ErrHTTPNotAllowed)) return "source_rejected";
  if (Is(err, ErrHTTPDigestMismatch)) return "identity_mismatch";
  if (Is(err, ErrHTTPResponseInvalid)) return "response_invalid";
  return "network_error";
}

}  // namespace

Error EndpointError(HTTPNetworkDiagnosis diagnosis) {
  return Error::Typed(ErrHTTPUnreachable.Message(), HTTPEndpointError{std::move(diagnosis)}, ErrHTTPUnreachable);
}

Error FilesystemError(std::string operation, const Error& cause) {
  // The text is built first because the next statement moves operation away.
  std::string message = "deployment filesystem operation failed: " + operation;
  return Error::Typed(std::move(message), FilesystemFailure{std::move(operation)}, cause);
}

HTTPNetworkDiagnosis HTTPNetworkDiagnosisOf(std::string_view phase, const Error& failure) {
  if (const auto* endpoint = As<HTTPEndpointError>(failure)) return endpoint->diagnosis;
  HTTPNetworkDiagnosis d{.phase = std::string(phase), .kind = "", .timeout = false, .os_error_code = 0};
  if (!failure) return d;
  const http::Failure* f = As<http::Failure>(failure);
  // The field is unsigned, so a negative errno would turn into a huge number; zero and below leave
  // it at 0.
  if (f != nullptr && f->os_errno > 0) d.os_error_code = static_cast<uint64_t>(f->os_errno);
  // The flag is independent of the kind: a canceled request can still carry timeout = true.
  d.timeout = (f != nullptr && f->timeout) || Is(failure, http::ErrTimeout) || Is(failure, ErrDeadlineExceeded);
  d.kind = kindOf(failure, f, d.timeout);
  return d;
}

}  // namespace qb::dialer
