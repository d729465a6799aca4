// An HTTPS server on 127.0.0.1 for tests: a test scripts what each path
// answers, including ranges, slow, truncated and stalled bodies, and can
// require a client certificate (mutual TLS). Requests are recorded.
//
//   qb::test::TestCA ca;
//   qb::test::HttpsServer server(ca.IssueServer());
//   server.Handle("/file", [&](const HttpRequest& req, HttpResponse& res) {
//     res = RangeResponse(req, payload, "\"v1\"");
//   });
//   client.Get(server.URL("/file"));
//
// Handlers run on the server's threads: guard whatever they share with the
// test. The server stops (and releases every stalled response) when it is
// destroyed or Stop() is called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time/time.h"
#include "support/test_ca.h"

namespace qb::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;
  // The client's certificate (DER) when it presented one.
  std::string client_cert_der;

  // The first value of a header (names compare without case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;

  // Delivery of the body. By default it is sent at once with its length.
  std::size_t chunk_size = 0;        // send in pieces of this size (0: at once)
  Duration chunk_delay{};            // pause before every piece after the first
  bool chunked = false;              // chunked transfer coding, no Content-Length
  // Announce the whole length but close the connection after this many bytes.
  std::optional<std::size_t> truncate_after;
  // Send this many bytes, then nothing until the client leaves or the server
  // stops; 0 stalls right after the headers.
  std::optional<std::size_t> stall_after;
  // Send nothing at all (not even the status line) until the client leaves or
  // the server stops.
  bool stall_before_headers = false;

  void SetHeader(std::string name, std::string value);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// Answers a GET the way a static file server with byte ranges does: a valid
// single "Range: bytes=a-b" (or "a-", or "-n") gets 206 with Content-Range,
// unless "If-Range" names another entity tag; an unsatisfiable range gets 416;
// anything else (no Range, several ranges, ranges disabled) gets 200 with the
// whole content. etag, when not empty, is sent as "ETag".
HttpResponse RangeResponse(const HttpRequest& req, std::string_view content, std::string_view etag = "",
                           bool ranges_enabled = true);

inline constexpr int kTLS12 = 0x0303;
inline constexpr int kTLS13 = 0x0304;

struct HttpsServerOptions {
  // Require a client certificate that chains to these roots (PEM).
  std::optional<std::string> client_ca_pem;
  // TLS versions the server accepts, kTLS12 or kTLS13 (OpenSSL's version
  // numbers); 0 leaves OpenSSL's default.
  int min_tls_version = 0;
  int max_tls_version = 0;
  // Listen on this port instead of one the kernel chooses (443 for a fake of
  // an outside service whose origin carries no port; only inside a network
  // namespace of the test's own).
  uint16_t port = 0;
  // Keep every request for Requests(); a fuzz target that sends millions
  // turns this off.
  bool record_requests = true;
  // Requests one connection serves before the server closes it (0: the
  // library's default of 5).
  std::size_t keep_alive_requests = 0;
  // Send each write at once (TCP_NODELAY): a client that reuses the
  // connection otherwise waits out the delayed acknowledgement of the
  // head before the body comes, about 40 ms a request.
  bool no_delay = false;
  // Compress a body the client accepts compressed (gzip, brotli), as the
  // library does by default. The client decodes it in libcurl, out of a
  // fuzz target's sight, and brotli's encoder costs milliseconds an
  // answer: a target that sends millions turns this off.
  bool compress = true;
};

class HttpsServer {
 public:
  // Listens on 127.0.0.1 at an ephemeral port with the given certificate
  // (its chain_pem is served). Throws std::runtime_error when it cannot.
  explicit HttpsServer(const IssuedCert& cert, HttpsServerOptions options = {});
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // The handler of one exact path, for every method; a later call replaces
  // an earlier one. Unknown paths answer 404.
  void Handle(std::string path, HttpHandler handler);

  uint16_t port() const;
  // "https://127.0.0.1:<port>" + path, and the same with "localhost".
  std::string URL(std::string_view path = "/") const;
  std::string LocalhostURL(std::string_view path = "/") const;

  // Every request received so far, in arrival order.
  std::vector<HttpRequest> Requests() const;
  std::size_t RequestCount() const;
  // Connections accepted so far (a client reusing a connection adds none).
  std::size_t ConnectionCount() const;

  // Stops listening, releases stalled responses and joins the server thread.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qb::test
