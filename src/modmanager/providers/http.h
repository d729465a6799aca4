// The one HTTPS client every request to a mod source goes through. A client
// serves one request scope and refuses everything outside it: HTTPS on port
// 443 only, to the host names of its policy, every resolved address public
// (through the downloads' pinned dialer, so a second resolution cannot move
// a connection), at most five redirects each checked again, credential
// headers only toward the one credential host, bounded requests and
// responses, and errors that never carry transport text.
//
//   auto client = QB_TRY(HTTP::New(options, policy));
//   HTTPResponse r = QB_TRY(client->Do(ctx, scope, {.URL = url, .Accept = "application/json",
//                                                   .Use = ports::CredentialUse("METADATA")}));
//   // An artifact, streamed once without retries (the downloader retries):
//   ArtifactOpened a = client->OpenArtifact(ctx, scope, url, std::nullopt, range, sink);
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/dialer/dialer.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/metrics/metrics.h"
#include "base/netip/netip.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "modmanager/ports/values.h"
#include "modmanager/providers/http_policy.h"

namespace qb::modmanager::providers {

// The stable kinds of a source failure.
inline constexpr std::string_view KindAccessDenied = "ACCESS_DENIED";
inline constexpr std::string_view KindSourceUnavailable = "SOURCE_UNAVAILABLE";
inline constexpr std::string_view KindInvalidResponse = "INVALID_RESPONSE";
inline constexpr std::string_view KindNotFound = "NOT_FOUND";
inline constexpr std::string_view KindRateLimited = "RATE_LIMITED";
inline constexpr std::string_view KindNotSupported = "NOT_SUPPORTED";
inline constexpr std::string_view KindIndexConflict = "INDEX_CONFLICT";

struct Failure {
  std::string Kind;
  Duration RetryAfter{};
  int StatusCode = 0;
};
// The failure as an error: its text is the kind alone, and it matches
// (HasCode) the mod error code of its kind, "MOD_SOURCE_UNAVAILABLE" for a
// kind outside the table.
Error FailureError(Failure failure);
inline Error FailureError(std::string_view kind) { return FailureError(Failure{.Kind = std::string(kind)}); }
// The failure err carries, if any.
const Failure* FailureOf(const Error& err);
// The mod error code a kind matches.
domain::ErrorCode FailureCode(std::string_view kind);

// Where names are looked up and connections go. Unset members: the system
// resolver and the URL's own port.
struct Network {
  dialer::HTTPHostLookup Lookup;
  // The connect time-out of each dialled address; unset: 10 s.
  std::optional<std::chrono::milliseconds> ConnectTimeout;
  // For a network whose name lookup treats some hosts specially (the
  // Workshop network's encrypted fallback): the same network covering
  // further hosts, such as a download mirror's. Unset: the network has no
  // such hosts and stays as it is.
  std::function<std::shared_ptr<const Network>(const std::vector<std::string>& hosts)> WithHosts;
  // Tests only: the loopback port a fake of an outside service listens on.
  std::function<uint16_t(const std::string& host, uint16_t port)> ConnectPort;
  // Tests only, whose fakes listen on 127.0.0.1: loopback addresses pass the
  // public address test. Production never sets it.
  bool AdmitLoopbackForTests = false;
};

// The network of loopback fakes of outside sources, for tests and a
// service built with test overrides only: each named host resolves to
// 127.0.0.1 and its port 443 goes to the fake's own port; any other name
// does not exist.
std::shared_ptr<const Network> LoopbackTestNetwork(std::map<std::string, uint16_t> hosts);

// Turns a stored credential into request headers; its store is elsewhere.
class HTTPAuthorization {
 public:
  virtual ~HTTPAuthorization() = default;
  virtual Result<http::Headers> Headers(const Context& ctx, const ports::SourceScope& scope,
                                        const ports::CredentialHandle& handle) const = 0;
};

struct HTTPOptions {
  std::shared_ptr<const providers::Network> Network;  // absent: the system's
  std::optional<std::string> RootCAs;                 // PEM; absent: the system roots
  std::shared_ptr<const HTTPAuthorization> Authorization;  // absent: no credential is ever sent
  std::shared_ptr<metrics::Metrics> Meter;                 // where requests are counted; absent: nowhere
  // Required ("mod source HTTP clock is required" without one): the time-out,
  // the retry waits and Retry-After run on it. Must outlive the client.
  const qb::Clock* Clock = nullptr;
};

struct HTTPRequest {
  std::string URL;
  std::string Method;  // "GET" (also when empty) or "POST"
  std::map<std::string, std::vector<std::string>> Form;
  std::string Accept;
  std::string ETag;           // sent as If-None-Match
  std::string ModifiedSince;  // sent as If-Modified-Since
  ports::CredentialUse Use;
  std::optional<ports::CredentialHandle> Credential;
};

struct HTTPResponse {
  int Status = 0;
  std::string Body;
  std::string ETag;
  std::string LastModified;
  std::string ContentType;
  std::string ContentEncoding;
};

// The resume point of a partial artifact.
struct ArtifactRange {
  std::int64_t Offset = 0;
  std::string ETag;
  std::array<std::uint8_t, 32> Target{};  // SHA-256 of the URL that served the held bytes
};

struct ArtifactResponse {
  int Status = 0;            // 200, 206 or 416
  std::int64_t Length = -1;  // the declared length, -1 when none
  std::string ETag;          // a single strong entity tag, else empty
  std::string ContentRange;  // "invalid" for several or an empty one
  std::array<std::uint8_t, 32> Target{};  // SHA-256 of the final URL
};

// How an opened artifact reaches its reader: the head before any byte,
// then the body in order. An error from either ends the transfer and comes
// back as the open's error, unchanged and not retryable.
struct ArtifactSink {
  std::function<Error(const ArtifactResponse&)> OnResponse;
  std::function<Error(std::string_view)> OnBody;
};

// The end of one artifact exchange: the head that arrived (a status of 0
// when none), and the error with whether another attempt may help.
struct ArtifactOpened {
  ArtifactResponse Response;
  Error Err;
  bool Retryable = false;
};

// True for a strong entity tag: 2 to 1024 bytes in double quotes, inner
// bytes none of 0x00-0x20, '"', 0x7F.
bool strongETag(std::string_view tag);
// The address test of every resolved source address: none of the node's
// one list of refused addresses (http::kDownloadRefusedAddresses).
bool publicAddress(const netip::Addr& addr);
// The wait a Retry-After value asks for at now.
Duration retryAfter(std::string_view header, Time now);
// Empty, or an HTTP date of at most 64 bytes.
bool validHTTPDate(std::string_view text);
// The form (or query) encoding of the fields, keys in order; libcurl's
// loader's error when it cannot be loaded.
Result<std::string> FormEncode(const std::map<std::string, std::vector<std::string>>& form);

// What may leave the client of any error.
Error safeError(const Context& ctx, const Error& err);
// The same for an error of a registry or qualifier that a provider asked:
// an invalid value there is the source's fault, not the caller's, and
// becomes KindSourceUnavailable.
Error safeSourceError(const Context& ctx, const Error& err);

class HTTP {
 public:
  // ErrInvalidValue for a policy that fails validateHTTPPolicy.
  static Result<std::shared_ptr<HTTP>> New(HTTPOptions options, HTTPPolicy policy);

  // One metadata exchange with validation, credentials and up to four
  // attempts within the policy's time-out.
  Result<HTTPResponse> Do(const Context& ctx, const Scope& scope, const HTTPRequest& request) const;

  // One GET of an artifact, resumed from range when its offset is above 0
  // and the range belongs to the hop's exact URL; no body cap, no retries.
  ArtifactOpened OpenArtifact(const Context& ctx, const Scope& scope, const std::string& url,
                              const std::optional<ports::CredentialHandle>& credential, const ArtifactRange& range,
                              const ArtifactSink& sink) const;

  const HTTPPolicy& policy() const { return policy_; }
  const qb::Clock& clock() const { return *clock_; }
  // Idle connections are dropped with the client; a closed client stays usable.
  void Close() const {}


 private:
  HTTP() = default;
  Error validateURL(const std::string& url, std::string* host) const;
  Error authorize(const Context& ctx, const Scope& scope, const std::string& host, ports::CredentialUse use,
                  const std::optional<ports::CredentialHandle>& credential, http::Headers& headers) const;
  struct exchange {
    http::Response response;
    Error err;
    bool retryable = false;
    std::string finalURL;
    std::string firstLastModified;
  };
  exchange send(const Context& ctx, const Scope& scope, http::Request request, const std::string& host,
                const ArtifactRange* range, const http::BodyHandler* stream) const;
  exchange send(const Context& ctx, const Scope& scope, http::Request request, const std::string& host,
                const ArtifactRange* range, const http::BodyHandler* stream,
                const std::function<void(const std::string&)>& onHop,
                const std::function<bool(const Error&)>& own) const;
  Result<HTTPResponse> once(const Context& ctx, const Scope& scope, const HTTPRequest& request,
                            const std::string& host, const std::string& body, bool* retryable) const;

  HTTPPolicy policy_;
  const qb::Clock* clock_ = nullptr;
  std::shared_ptr<const HTTPAuthorization> authorization_;
  std::shared_ptr<metrics::Metrics> meter_;
  std::shared_ptr<dialer::PinnedDialer> dialer_;
  std::optional<http::Client> client_;
};

// The Steam Web API origin's host, the only one "X-Webapi-Key" goes to.
inline constexpr std::string_view kSteamWebAPIHost = "api.steampowered.com";

}  // namespace qb::modmanager::providers
