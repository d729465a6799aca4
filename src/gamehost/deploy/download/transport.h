// The HTTP client of one artifact download: HTTPS over HTTP/1.1 only, no
// proxy, no compression, every connection to the pinned public address of
// its host. Each hop of a request is tested against the source allowlist and
// waits for a slot of its origin, which it holds until its body has ended;
// at most three redirects are followed, each to an allowed URL.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/dialer/dialer.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "gamehost/deploy/download/allowlist.h"
#include "gamehost/deploy/download/resources.h"

namespace qb::gamehost::download {

inline constexpr int kHTTPArtifactMaxRequests = 4;  // the first and three redirects

struct ArtifactTransportOptions {
  HTTPAllowlist allowlist;
  std::shared_ptr<dialer::PinnedDialer> dialer;
  HTTPDownloadResources* resources = nullptr;
  // Trust exactly these roots (PEM) instead of the system's.
  std::optional<std::string> root_ca_pem;
};

// What a request's caller sees of the final answer (never a redirect): its
// head, with the URL of the hop that produced it, then its body in order.
struct ArtifactHandler {
  std::function<Error(const http::Response&, const std::string& url)> on_response;
  std::function<Error(std::string_view)> on_body;
};

class HTTPArtifactClient {
 public:
  static Result<HTTPArtifactClient> New(ArtifactTransportOptions options);

  // Sends a GET for url. Diagnostics in ctx (if any) follow every hop. A
  // fresh request gets its own connection, kept for nobody.
  Result<http::Response> Get(const Context& ctx, const std::string& url, const http::Headers& headers,
                             bool fresh_connection, const ArtifactHandler& handler) const;

  HTTPDownloadResources& resources() const;

 private:
  struct Impl;
  explicit HTTPArtifactClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// How a failed request continues: dialer::ErrHTTPNotAllowed (outside the allowlist,
// or a refused certificate), dialer::ErrHTTPResponseInvalid, the context's cause, or
// a retryable failure whose cause is dialer::ErrHTTPUnreachable.
Error HTTPArtifactNetworkError(const Context& ctx, const Error& failure);

}  // namespace qb::gamehost::download
