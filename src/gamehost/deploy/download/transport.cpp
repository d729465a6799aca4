/*
 * Fetches a URL by GET, following redirects one hop at a time and passing only the final answer to
 * the caller's handler. New fixes the connection rules in a shared Impl. Get then loops: each turn
 * tests the URL against the allowlist, waits for a slot of its origin, sends the request and gives
 * the slot back. HTTPArtifactNetworkError sorts a failure into a final refusal, the context's
 * cause or a retry.
 */
#include "gamehost/deploy/download/transport.h"

#include "base/dialer/dialer.h"
#include "base/dialer/errors.h"
#include "gamehost/deploy/download/diagnostics.h"
#include "gamehost/deploy/download/errors.h"

namespace qb::gamehost::download {

using namespace std::chrono_literals;

struct HTTPArtifactClient::Impl {
  ArtifactTransportOptions options;
  http::Client client;
};

namespace {

// A redirect status without a target does not count: a 302 with an empty redirect_url reaches the
// caller's handler as a final answer.
bool isRedirect(const http::Response& r) {
  return (r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308) &&
         !r.redirect_url.empty();
}

}  // namespace

Result<HTTPArtifactClient> HTTPArtifactClient::New(ArtifactTransportOptions options) {
  if (!options.dialer) return Fail(Errorf("%w: artifact client without a dialer", dialer::ErrHTTPNotAllowed));
  if (options.resources == nullptr) options.resources = &NodeHTTPDownloads();
  http::Options o;
  o.min_tls = http::TLSVersion::kTLS12;
  o.root_ca_pem = options.root_ca_pem;
  std::shared_ptr<dialer::PinnedDialer> dialer = options.dialer;
  // The lambda keeps its own reference to the dialer, so it does not depend on options, which is
  // moved into Impl below.
  o.resolve = [dialer](const Context& ctx, const std::string& host) { return dialer->Pin(ctx, host); };
  // A second line behind the dialer: nothing but a public address (or, for
  // a dialer built for tests, loopback) is ever connected to, by the node's
  // one list with the block this road admits (http::kArtifactRefusedAddresses).
  o.refused_addresses = http::ArtifactRefusedAddresses(dialer->AdmitsLoopback());
  o.use_environment_proxy = false;
  o.http1_only = true;
  o.identity_encoding = true;
  o.connect_timeout = 10s;
  o.tls_handshake_timeout = 10s;
  o.response_header_timeout = 10s;
  o.max_header_bytes = 65536;
  o.max_idle_connections = 8;
  auto client = http::Client::New(std::move(o));
  if (!client) return Fail(client.error());
  auto impl = std::make_shared<Impl>(Impl{std::move(options), std::move(*client)});
  return HTTPArtifactClient(std::move(impl));
}

HTTPDownloadResources& HTTPArtifactClient::resources() const { return *impl_->options.resources; }

Result<http::Response> HTTPArtifactClient::Get(const Context& ctx, const std::string& first_url,
                                               const http::Headers& headers, bool fresh_connection,
                                               const ArtifactHandler& handler) const {
  HTTPDownloadDiagnostics* diag = DiagnosticsOf(ctx);
  std::string url = first_url;
  for (int requests = 1;; ++requests) {
    if (diag != nullptr) diag->StartHop(url);
    if (!impl_->options.allowlist.Allows(url)) return Fail(dialer::ErrHTTPNotAllowed);
    if (diag != nullptr) diag->SetPhase("origin_queue");
    // A failed wait returns here with no slot held; after it, each return has to call release
    // first.
    auto release = QB_TRY(impl_->options.resources->AcquireOrigin(ctx, OriginKeyOf(url)));
    if (diag != nullptr) diag->SetPhase("connection");

    bool redirect = false;
    Error caller_err;  // the caller's own verdict is not a transport failure
    http::BodyHandler body;
    body.on_response = [&](const http::Response& r) -> Error {
      if (diag != nullptr) diag->TraceResponse(r);
      // Set before the body is handled, so that on_body drops a redirect's body instead of passing
      // it to the caller.
      redirect = isRedirect(r);
      if (redirect || !handler.on_response) return {};
      return caller_err = handler.on_response(r, url);
    };
    body.on_body = [&](std::string_view chunk) -> Error {
      if (redirect || !handler.on_body) return {};
      return caller_err = handler.on_body(chunk);
    };
    // The same headers go out on each hop, so a Range set by the caller still applies after a
    // redirect.
    http::Request req{.method = "GET", .url = url, .headers = headers, .body = {}, .fresh_connection = fresh_connection,
                      .max_body_bytes = std::nullopt};
    auto res = impl_->client.Do(ctx, req, body);
    // The body has ended (or the request failed): the hop's slot goes back
    // before a redirect queues for the next one.
    if (!res) {
      // Joined with ErrHTTPNotAllowed, this failure becomes a final refusal in
      // HTTPArtifactNetworkError rather than a retry.
      if (Is(res.error(), http::ErrInvalidRequest)) {
        release();
        return Fail(Join(dialer::ErrHTTPNotAllowed, res.error()));
      }
      if (diag != nullptr && !(caller_err && res.error() == caller_err)) diag->TraceFailure(res.error());
      release();
      return Fail(res.error());
    }
    release();
    if (!isRedirect(*res)) return res;
    // The count starts at 1, so with a limit of 4 a redirect answering the fourth request fails
    // even if its target is allowed.
    if (requests >= kHTTPArtifactMaxRequests || !impl_->options.allowlist.Allows(res->redirect_url)) {
      if (diag != nullptr) {
        diag->SetPhase("redirect_policy");
        diag->Failed(dialer::ErrHTTPNotAllowed);
      }
      return Fail(dialer::ErrHTTPNotAllowed);
    }
    url = res->redirect_url;
  }
}

// The order matters: a refusal or a bad certificate is reported even when the context has ended
// too, and only what matches none of the tests may be retried.
Error HTTPArtifactNetworkError(const Context& ctx, const Error& failure) {
  if (Is(failure, dialer::ErrHTTPNotAllowed)) return dialer::ErrHTTPNotAllowed;
  if (Is(failure, dialer::ErrHTTPResponseInvalid)) return dialer::ErrHTTPResponseInvalid;
  if (Is(failure, http::ErrCertificate)) return dialer::ErrHTTPNotAllowed;
  if (ctx.Err()) return Cause(ctx);
  return Retry(dialer::ErrHTTPUnreachable);
}

}  // namespace qb::gamehost::download
