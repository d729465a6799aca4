// The guarded source client: URL, address, redirect and credential guards,
// bounded exchanges with retries, and resumable artifact reads.
#include "modmanager/providers/http.h"

#include <algorithm>
#include <set>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/dialer/dialer.h"
#include "base/dialer/errors.h"
#include "base/encoding/ascii.h"
#include "base/http/curl_library.h"
#include "base/http/http.h"
#include "base/time/clock.h"
#include "base/time/format.h"
#include "modmanager/domain/errors.h"
#include "modmanager/telemetry/telemetry.h"

namespace qb::modmanager::providers {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxURLBytes = 8192;
constexpr int kMaxRequests = 6;  // the first and five redirects
// Attempts of one Do call, so at most three waits: 250 ms, 500 ms and 1 s, unless the source asks
// for longer. Each attempt starts again at the first URL with a new count of redirects.
constexpr int kAttempts = 4;
constexpr std::string_view kMetadataAgent = "QuillBrook-ModMetadata/1";
constexpr std::string_view kDownloadAgent = "QuillBrook-ModDownload/1";

// Carries a Failure inside an Error. The type is local to this file, so other code reads it back
// through FailureOf.
struct failurePayload {
  Failure failure;
};

bool clean(std::string_view v) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it. CR or LF
  // in a header value could end the line and begin another header.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The SHA-256 of the whole URL, query included, which stands for the URL in range checks. Two URLs
// that differ only in their query are therefore different targets.
std::array<std::uint8_t, 32> urlTarget(std::string_view url) {
  auto sum = crypto::Sha256Sum(url);
  std::array<std::uint8_t, 32> out{};
  std::copy(sum.begin(), sum.end(), out.begin());
  return out;
}

bool isRedirect(const http::Response& r) {
  // A redirect status without a target URL does not count as a redirect. It is then handled as a
  // final response and ends as a failure status.
  return (r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 || r.status == 308) &&
         !r.redirect_url.empty();
}

Duration maxDuration() { return Duration::max(); }

// The failure of a status that is not a success.
Failure responseFailure(const http::Response& r, Time now, bool* retryable) {
  Failure f;
  f.StatusCode = r.status;
  if (r.status == 401 || r.status == 403) {
    f.Kind = std::string(KindAccessDenied);
  } else if (r.status == 404) {
    f.Kind = std::string(KindNotFound);
  } else if (r.status == 429) {
    f.Kind = std::string(KindRateLimited);
  } else {
    f.Kind = std::string(KindSourceUnavailable);
  }
  // Only these statuses allow another attempt. A 501, for example, is SOURCE_UNAVAILABLE like a
  // 503 but is not tried again.
  const int s = r.status;
  *retryable = s == 408 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
  if (auto h = r.Header("Retry-After")) f.RetryAfter = retryAfter(*h, now);
  return f;
}

// The range headers of one hop: only toward the URL that served the held
// bytes.
void setArtifactRange(http::Headers& headers, const std::string& url, const ArtifactRange& range) {
  // Both headers are dropped first because the same header set travels from hop to hop, and a
  // range set for the previous URL must not reach the next one.
  headers.Del("Range");
  headers.Del("If-Range");
  if (range.Offset > 0 && urlTarget(url) == range.Target) {
    headers.Set("Range", "bytes=" + std::to_string(range.Offset) + "-");
    // If-Range makes the server send the whole body with 200 when the entity has changed, so new
    // bytes are not joined to old ones.
    headers.Set("If-Range", range.ETag);
  }
}

void stripCredentials(http::Headers& headers) {
  // These are the names authorize can set. A credential header added there must be added here too,
  // or it would follow a redirect to another host.
  for (std::string_view name : {"Authorization", "X-Api-Key", "Api-Key", "X-Webapi-Key"}) headers.Del(name);
}

// Name resolution through the pinned dialer: ACCESS_DENIED for a host with
// any address that is not public, SOURCE_UNAVAILABLE for a failed lookup.
Error dialError(const Context& ctx, const Error& err) {
  // The context is checked first, so a lookup cut short by cancellation is reported as such and
  // not as a failure of the source.
  if (ctx.Err()) return Cause(ctx);
  if (const auto* d = As<dialer::HTTPEndpointError>(err);
      d != nullptr && d->diagnosis.kind == "no_public_address") {
    return FailureError(KindAccessDenied);
  }
  return FailureError(KindSourceUnavailable);
}

// A transport error as it may leave the client, and whether another
// attempt may help: a guard's failure as it is, a TLS failure never again,
// time-outs, resets and early ends again.
Error classify(const Context& ctx, const Error& e, bool* retryable);

}  // namespace

Result<std::string> FormEncode(const std::map<std::string, std::vector<std::string>>& form) {
  const http::CurlLibrary& curl = *QB_TRY(http::LoadCurl());
  std::string out;
  CURL* c = curl.easy_init();
  // The map gives the keys in sorted order, so equal forms give equal bodies: a with 1 and 2, then
  // b with "x y", becomes a=1&a=2&b=x%20y. A key without values adds nothing.
  for (const auto& [key, values] : form) {
    for (const std::string& v : values) {
      char* k = curl.easy_escape(c, key.data(), static_cast<int>(key.size()));
      char* e = curl.easy_escape(c, v.data(), static_cast<int>(v.size()));
      if (!out.empty()) out += '&';
      out += k != nullptr ? k : "";
      out += '=';
      out += e != nullptr ? e : "";
      // Strings from easy_escape belong to curl's allocator and must go back through its own free.
      curl.free(k);
      curl.free(e);
    }
  }
  curl.easy_cleanup(c);
  return out;
}

domain::ErrorCode FailureCode(std::string_view kind) {
  if (kind == KindNotFound) return domain::CodeNotFound;
  if (kind == KindRateLimited) return domain::CodeRateLimited;
  if (kind == KindNotSupported) return domain::CodeCapabilityUnavailable;
  if (kind == KindIndexConflict) return domain::CodeOperationConflict;
  // Kinds without a code of their own, access denied and invalid response among them, share this
  // one. Callers that must tell them apart read the kind through FailureOf.
  return domain::CodeSourceUnavailable;
}

Error FailureError(Failure failure) {
  // The kind is copied and its code looked up before the failure is moved into the payload; the
  // moved-from text could no longer be relied on.
  const std::string kind = failure.Kind;
  Error code = FailureCode(kind).AsError();
  return Error::Typed(kind, failurePayload{std::move(failure)}, code);
}

// Null when the error carries no Failure. Otherwise the pointer is borrowed from the error's
// payload, so the error must outlive its use.
const Failure* FailureOf(const Error& err) {
  const auto* p = As<failurePayload>(err);
  return p != nullptr ? &p->failure : nullptr;
}

std::shared_ptr<const Network> LoopbackTestNetwork(std::map<std::string, uint16_t> hosts) {
  // Both callbacks share ownership of the table, so it lives as long as either of them, well after
  // this function has returned.
  auto table = std::make_shared<const std::map<std::string, uint16_t>>(std::move(hosts));
  Network n;
  n.AdmitLoopbackForTests = true;
  n.Lookup = [table](const Context&, const std::string& host) -> Result<std::vector<netip::Addr>> {
    if (!table->contains(host)) return Fail(Error::New("no such test host"));
    return std::vector<netip::Addr>{*netip::ParseAddr("127.0.0.1")};
  };
  // The requested port of a listed host is replaced by its test port, so URLs can keep port 443
  // while the server listens elsewhere. The host's address comes from Lookup above, which fails
  // for unlisted names.
  n.ConnectPort = [table](const std::string& host, uint16_t port) {
    auto it = table->find(host);
    return it != table->end() ? it->second : port;
  };
  return std::make_shared<const Network>(std::move(n));
}

// Accepts only a quoted tag. A weak tag starts with W and fails the first test; the empty tag ""
// passes. Resuming needs a strong tag, since a weak one does not promise equal bytes.
bool strongETag(std::string_view tag) {
  if (tag.size() < 2 || tag.size() > 1024 || tag.front() != '"' || tag.back() != '"') return false;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fail
  // the test against 0x20.
  for (unsigned char c : tag.substr(1, tag.size() - 2)) {
    if (c <= 0x20 || c == '"' || c == 0x7F) return false;
  }
  return true;
}

bool publicAddress(const netip::Addr& addr) {
  // The address type carries no IPv6 zone, so none can slip through; an
  // IPv4-mapped answer is refused as it stands.
  return addr.IsValid() && http::AddressAdmitted(addr.String(), http::kDownloadRefusedAddresses);
}

Duration retryAfter(std::string_view header, Time now) {
  // An overlong value, like a number past what a wait holds, ends retrying.
  if (header.size() > 128) return maxDuration();
  // A header from which no wait can be read gives zero, which leaves the choice to the caller's
  // own back-off.
  return http::RetryAfterWait(header, now).value_or(Duration::zero());
}

bool validHTTPDate(std::string_view text) {
  // The empty text stands for an absent header and is valid.
  if (text.empty()) return true;
  if (text.size() > 64) return false;
  return ParseHTTPDate(text).has_value();
}

namespace {

// Reduces an error to the few forms that may leave the client. Cancellation comes first, then a
// Failure of a known kind with a wait that is not negative. Everything else becomes
// SOURCE_UNAVAILABLE, so the text of a foreign error does not get through.
Error passedError(const Context& ctx, const Error& err, bool invalidValuePasses) {
  if (ctx.Err()) return Cause(ctx);
  if (Is(err, ErrCanceled)) return ErrCanceled;
  if (Is(err, ErrDeadlineExceeded)) return ErrDeadlineExceeded;
  if (invalidValuePasses && Is(err, domain::ErrInvalidValue)) return domain::ErrInvalidValue;
  if (const Failure* f = FailureOf(err); f != nullptr && f->RetryAfter >= Duration::zero()) {
    for (std::string_view k : {KindAccessDenied, KindSourceUnavailable, KindInvalidResponse, KindNotFound,
                               KindRateLimited, KindNotSupported, KindIndexConflict}) {
      // Builds a new error from the Failure alone, which keeps its status and wait but drops
      // whatever was wrapped around it.
      if (f->Kind == k) return FailureError(*f);
    }
  }
  return FailureError(KindSourceUnavailable);
}

}  // namespace

// The two variants differ only in ErrInvalidValue: safeError lets it pass, while safeSourceError
// turns it into SOURCE_UNAVAILABLE.
Error safeError(const Context& ctx, const Error& err) { return passedError(ctx, err, true); }
Error safeSourceError(const Context& ctx, const Error& err) { return passedError(ctx, err, false); }

namespace {

Error classify(const Context& ctx, const Error& e, bool* retryable) {
  *retryable = false;
  if (ctx.Err()) return Cause(ctx);
  // Failures raised by the resolve callback arrive here. A failed lookup may be tried again; a
  // host that was denied may not.
  if (const Failure* f = FailureOf(e)) {
    *retryable = f->Kind == KindSourceUnavailable;
    return safeError(ctx, e);
  }
  if (Is(e, http::ErrAddressRefused)) return FailureError(KindAccessDenied);
  if (Is(e, http::ErrBodyTooLarge) || Is(e, http::ErrHeaderTooLarge)) return FailureError(KindInvalidResponse);
  // Returns while retryable is still false, ahead of the group below that allows another attempt.
  if (Is(e, http::ErrTLS)) return FailureError(KindSourceUnavailable);
  *retryable = Is(e, http::ErrTimeout) || Is(e, http::ErrTransport) || Is(e, http::ErrConnect) || Is(e, http::ErrResolve);
  return safeError(ctx, e);
}

}  // namespace

Result<std::shared_ptr<HTTP>> HTTP::New(HTTPOptions options, HTTPPolicy policy) {
  if (options.Clock == nullptr) return Fail(Error::New("mod source HTTP clock is required"));
  if (validateHTTPPolicy(policy)) return Fail(domain::ErrInvalidValue);
  auto out = std::shared_ptr<HTTP>(new HTTP());
  out->clock_ = options.Clock;
  out->policy_ = std::move(policy);
  out->authorization_ = std::move(options.Authorization);
  out->meter_ = std::move(options.Meter);
  const Network network = options.Network ? *options.Network : Network{};
  // The test switch opens loopback in two places, the dialer and the client's refused list. An
  // address has to pass both, so setting only one would still block the tests.
  const bool loopback = network.AdmitLoopbackForTests;
  dialer::PinnedDialerOptions dial;
  dial.lookup = network.Lookup;
  dial.admit_loopback_for_tests = loopback;
  dial.admit = [](const netip::Addr& a) { return publicAddress(a); };
  dial.every_address = true;
  out->dialer_ = std::make_shared<dialer::PinnedDialer>(std::move(dial));

  http::Options o;
  o.min_tls = http::TLSVersion::kTLS12;
  o.root_ca_pem = std::move(options.RootCAs);
  // The callback below holds its own copy of the hosts and a share of the dialer, not the HTTP
  // object. Capturing that object would form a cycle, since it owns the client that owns the
  // callback.
  std::set<std::string> hosts(out->policy_.Hosts.begin(), out->policy_.Hosts.end());
  std::shared_ptr<dialer::PinnedDialer> dialer = out->dialer_;
  // dialPublic: only an allowed host on port 443, at its one pinned public
  // address.
  o.resolve = [dialer, hosts](const Context& ctx, const std::string& host) -> Result<std::string> {
    // Checked again at connection time, although validateURL has already tested the host of each
    // URL.
    if (!hosts.contains(host)) return Fail(FailureError(KindAccessDenied));
    auto pinned = dialer->Pin(ctx, host);
    if (!pinned) return Fail(dialError(ctx, pinned.error()));
    return pinned;
  };
  o.connect_port = network.ConnectPort;
  o.refused_addresses = http::DownloadRefusedAddresses(loopback);
  o.use_environment_proxy = false;
  o.identity_encoding = true;
  o.connect_timeout = network.ConnectTimeout.value_or(10s);
  o.tls_handshake_timeout = 10s;
  // Limits the wait for a response head. Do also puts this duration around all its attempts
  // together, whereas OpenArtifact sets no total limit and leaves a long body to the caller's
  // context.
  o.response_header_timeout = out->policy_.Timeout;
  o.max_header_bytes = 65536;
  o.max_idle_connections = 8;
  o.max_idle_connections_per_host = 2;
  o.max_connections_per_host = 4;
  o.idle_connection_timeout = 30s;
  auto client = http::Client::New(std::move(o));
  if (!client) return Fail(domain::ErrInvalidValue);
  out->client_ = std::move(*client);
  return out;
}

// Checks the text by hand before curl parses it, and writes host only on success. It runs for the
// first URL and again for each redirect target, so a redirect gains no more freedom than the
// caller has.
Error HTTP::validateURL(const std::string& url, std::string* host) const {
  const Error denied = FailureError(KindAccessDenied);
  constexpr std::string_view scheme = "https://";
  if (url.empty() || url.size() > kMaxURLBytes || !url.starts_with(scheme)) return denied;
  if (url.find('#') != std::string::npos) return denied;
  // The authority ends at the first slash or question mark. Anything odd before that point stays
  // in the name and has to match an allowed host exactly.
  const std::size_t end = url.find_first_of("/?", scheme.size());
  const std::string authority = url.substr(scheme.size(), end == std::string::npos ? std::string::npos : end - scheme.size());
  if (authority.find('@') != std::string::npos) return denied;
  std::string name = authority;
  if (std::size_t colon = authority.find(':'); colon != std::string::npos) {
    // Only the explicit port 443 is accepted, so "host:443" gives the name "host" and "host:8443"
    // is denied. A bracketed IPv6 address also fails here, because its first colon is not followed
    // by just 443.
    if (authority.substr(colon + 1) != "443") return denied;
    name = authority.substr(0, colon);
  }
  // Upper case is refused rather than folded, because the host is later compared byte for byte
  // with the policy, the credential host and the first host of a redirect chain.
  if (name.empty() || name != encoding::ToLowerASCII(name) || netip::ParseAddr(name)) return denied;
  if (std::find(policy_.Hosts.begin(), policy_.Hosts.end(), name) == policy_.Hosts.end()) return denied;
  auto curl = http::LoadCurl();
  if (!curl) return curl.error();
  CURLU* u = (*curl)->url();
  const bool parsed = (*curl)->url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  (*curl)->url_cleanup(u);
  if (!parsed) return denied;
  if (host != nullptr) *host = name;
  return {};
}

// Adds the credential's headers to the first request. Without a credential it does nothing; with
// one, the host must be exactly the policy's credential host.
Error HTTP::authorize(const Context& ctx, const Scope& scope, const std::string& host, ports::CredentialUse use,
                      const std::optional<ports::CredentialHandle>& credential, http::Headers& headers) const {
  if (!credential) return {};
  const Error denied = FailureError(KindAccessDenied);
  if (policy_.CredentialHost.empty() || host != policy_.CredentialHost || credential->Ref.Validate() ||
      !authorization_) {
    return denied;
  }
  ports::SourceScope s{.AccountID = scope.AccountID, .SourceID = scope.Source.ID, .Use = use};
  auto got = authorization_->Headers(ctx, s, *credential);
  if (!got) return safeError(ctx, got.error());
  std::map<std::string, std::vector<std::string>> byName;
  // Grouping by lower-case name exposes duplicates: "X-Api-Key" and "x-api-key" become one entry
  // with two values, which the size test below refuses.
  for (const auto& [name, value] : *got) byName[encoding::ToLowerASCII(name)].push_back(value);
  if (byName.empty() || byName.size() > 3) return denied;
  for (const auto& [name, values] : byName) {
    // An unknown header name leaves this empty and refuses the whole set, so the provider cannot
    // set headers such as Host or Range.
    std::string canonical;
    if (name == "authorization") canonical = "Authorization";
    if (name == "x-api-key") canonical = "X-Api-Key";
    if (name == "api-key") canonical = "Api-Key";
    if (name == "x-webapi-key" && host == kSteamWebAPIHost) canonical = "X-Webapi-Key";
    if (canonical.empty() || values.size() != 1 || values[0].empty() || values[0].size() > 8192 ||
        !clean(values[0])) {
      return denied;
    }
    headers.Set(canonical, values[0]);
  }
  return {};
}

// Follows redirects itself, so that each hop passes the URL, range and credential rules before it
// is requested. It returns the first response that is not a redirect, whatever its status; judging
// the status is left to the caller.
HTTP::exchange HTTP::send(const Context& ctx, const Scope& scope, http::Request request, const std::string& firstHost,
                          const ArtifactRange* range, const http::BodyHandler* stream,
                          const std::function<void(const std::string&)>& onHop,
                          const std::function<bool(const Error&)>& own) const {
  (void)scope;
  exchange out;
  const bool post = request.method == "POST";
  for (int made = 1;; ++made) {
    // Called before the request because the stream callbacks need the current URL when the head
    // arrives.
    if (onHop) onHop(request.url);
    Result<http::Response> res = stream != nullptr ? client_->Do(ctx, request, *stream) : client_->Do(ctx, request);
    telemetry::SourceHTTP(ctx, meter_.get(), policy_.Scope.InstanceID, policy_.Scope.Source.ID, res ? res->status : 0);
    if (!res) {
      // Lets the caller take back an error that its own callbacks raised. Otherwise classify could
      // replace it with a general failure.
      if (own && own(res.error())) {
        out.err = res.error();
        return out;
      }
      out.err = classify(ctx, res.error(), &out.retryable);
      return out;
    }
    // The date is taken from the first hop, so after a redirect it still describes the URL the
    // caller asked for and not the final one.
    if (made == 1) {
      if (auto lm = res->Header("Last-Modified")) out.firstLastModified = std::string(*lm);
    }
    if (!isRedirect(*res)) {
      out.response = std::move(*res);
      out.finalURL = request.url;
      return out;
    }
    // The sixth response may still be a final one, but if it is another redirect the chain ends
    // here.
    if (made >= kMaxRequests) {
      out.err = FailureError(KindAccessDenied);
      return out;
    }
    std::string next = res->redirect_url;
    std::string nextHost;
    if (Error bad = validateURL(next, &nextHost)) {
      out.err = bad;
      return out;
    }
    request.headers.Del("Referer");
    if (range != nullptr) setArtifactRange(request.headers, next, *range);
    // Compares with the first host, not the previous one. In a chain from A to B and back to A,
    // the credentials are removed at B and are not put back.
    if (nextHost != firstHost) {
      if (post) {
        out.err = FailureError(KindAccessDenied);
        return out;
      }
      stripCredentials(request.headers);
    }
    // After 301, 302 or 303 a POST goes on as a GET without its body; 307 and 308 keep the method
    // and the form.
    if (post && res->status != 307 && res->status != 308) {
      request.method = "GET";
      request.body.clear();
      request.headers.Del("Content-Type");
    }
    request.url = std::move(next);
  }
}

Result<HTTPResponse> HTTP::once(const Context& ctx, const Scope& scope, const HTTPRequest& request,
                                const std::string& host, const std::string& body, bool* retryable) const {
  *retryable = false;
  http::Request req;
  req.method = request.Method.empty() ? "GET" : request.Method;
  req.url = request.URL;
  req.body = body;
  req.max_body_bytes = static_cast<uint64_t>(policy_.MaxResponseBytes);
  req.headers.Set("User-Agent", std::string(kMetadataAgent));
  if (req.method == "POST") req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  if (!request.Accept.empty()) req.headers.Set("Accept", request.Accept);
  if (!request.ETag.empty()) req.headers.Set("If-None-Match", request.ETag);
  if (!request.ModifiedSince.empty()) req.headers.Set("If-Modified-Since", request.ModifiedSince);
  // The headers are asked for on each attempt, so a retry does not reuse those of the attempt
  // before. A refusal here leaves retryable false and ends the call.
  QB_CHECK(authorize(ctx, scope, host, request.Use, request.Credential, req.headers));
  exchange x = send(ctx, scope, std::move(req), host, nullptr, nullptr, {}, {});
  if (x.err) {
    *retryable = x.retryable;
    return Fail(x.err);
  }
  const http::Response& r = x.response;
  // 304 counts as success because the request may carry an ETag or a date; the caller sees it in
  // Status.
  if ((r.status < 200 || r.status > 299) && r.status != 304) {
    Failure f = responseFailure(r, clock_->Now(), retryable);
    return Fail(FailureError(f));
  }
  if (auto len = r.Header("Content-Length")) {
    auto n = http::ParseContentLength(*len);
    if (n && *n > static_cast<uint64_t>(policy_.MaxResponseBytes)) return Fail(FailureError(KindInvalidResponse));
  }
  if (r.body.size() > static_cast<std::size_t>(policy_.MaxResponseBytes)) return Fail(FailureError(KindInvalidResponse));
  HTTPResponse out;
  out.Status = r.status;
  out.Body = r.body;
  out.ETag = std::string(r.Header("ETag").value_or(""));
  out.ContentType = std::string(r.Header("Content-Type").value_or(""));
  out.ContentEncoding = std::string(r.Header("Content-Encoding").value_or(""));
  out.LastModified = x.firstLastModified;
  // These texts leave the client and may be sent back later as request headers, so they are held
  // to limits like those Do sets for its input.
  if (out.ETag.size() > 1024 || out.ContentType.size() > 200 || out.ContentEncoding.size() > 100 ||
      !clean(out.ETag) || !clean(out.ContentType) || !clean(out.ContentEncoding) || !validHTTPDate(out.LastModified)) {
    return Fail(FailureError(KindInvalidResponse));
  }
  return out;
}

// Checks the whole request before anything is sent, then runs once up to four times with growing
// waits. Success, a failure that may not be retried or the end of the timeout stops the loop.
Result<HTTPResponse> HTTP::Do(const Context& ctx, const Scope& scope, const HTTPRequest& request) const {
  if (ctx.Err()) return Fail(Cause(ctx));
  if (scope.Validate() || !(scope == policy_.Scope)) return Fail(domain::ErrInvalidValue);
  const std::string use = request.Use.String();
  if (use != "METADATA" && use != "DOWNLOAD") return Fail(domain::ErrInvalidValue);
  if (request.URL.size() > kMaxURLBytes) return Fail(FailureError(KindAccessDenied));
  std::string host;
  QB_CHECK(validateURL(request.URL, &host));
  const std::string method = request.Method.empty() ? "GET" : request.Method;
  std::size_t keys = 0;
  std::size_t total = 0;
  for (const auto& [key, values] : request.Form) {
    if (++keys > 1024 || values.size() > 1024 || key.size() > 65536) return Fail(domain::ErrInvalidValue);
    for (const std::string& v : values) {
      if (v.size() > 65536) return Fail(domain::ErrInvalidValue);
      // The 2 stands for the "=" and "&" of each pair. This counts raw bytes and bounds the work
      // before encoding; escapes can triple the size, so 30000 spaces pass here but encode to
      // 90000 bytes and fail the body test below.
      total += key.size() + v.size() + 2;
      if (total > 65536) return Fail(domain::ErrInvalidValue);
    }
  }
  const std::string body = QB_TRY(FormEncode(request.Form));
  if (!((method == "GET" && body.empty()) || (method == "POST" && body.size() <= 65536))) {
    return Fail(domain::ErrInvalidValue);
  }
  if (request.Accept.size() > 200 || request.ETag.size() > 1024 || !clean(request.Accept) || !clean(request.ETag) ||
      !validHTTPDate(request.ModifiedSince)) {
    return Fail(domain::ErrInvalidValue);
  }
  if (request.Credential && (request.Credential->Ref.Validate() || host != policy_.CredentialHost ||
                             policy_.CredentialHost.empty() || !authorization_)) {
    return Fail(FailureError(KindAccessDenied));
  }
  // One time limit covers all attempts and the waits between them, not each attempt separately.
  auto [c, cancel] = WithTimeout(ctx, policy_.Timeout, *clock_);
  HTTPRequest req = request;
  req.Method = method;
  Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    bool retryable = false;
    auto res = once(c, scope, req, host, body, &retryable);
    if (res) return res;
    last = res.error();
    if (c.Err()) return Fail(Cause(c));
    if (!retryable || attempt == kAttempts - 1) return Fail(last);
    Duration wait = 250ms * (1 << attempt);
    // The source's wait replaces the back-off only when it is longer: Retry-After of 3 s wins over
    // 250 ms, while 0 changes nothing.
    if (const Failure* f = FailureOf(last); f != nullptr && f->RetryAfter > wait) wait = f->RetryAfter;
    // When the wait would use up the remaining time, the source's failure is returned at once
    // instead of a later time-out. An overlong Retry-After, read as the greatest duration, ends
    // the loop this way.
    if (auto deadline = c.Deadline(); deadline && wait >= *deadline - clock_->Now()) return Fail(last);
    if (clock_->Sleep(c, wait)) return Fail(Cause(c));
  }
  return Fail(last);
}

// Makes one attempt and streams the body to the sink. It does not retry; Retryable tells the
// caller whether another call, perhaps with a new offset, may help.
ArtifactOpened HTTP::OpenArtifact(const Context& ctx, const Scope& scope, const std::string& url,
                                  const std::optional<ports::CredentialHandle>& credential, const ArtifactRange& range,
                                  const ArtifactSink& sink) const {
  ArtifactOpened out;
  if (ctx.Err()) {
    out.Err = Cause(ctx);
    return out;
  }
  // Resuming needs a strong ETag, because the offset has meaning only for exactly the same bytes.
  if (!(scope == policy_.Scope) || range.Offset < 0 || (range.Offset > 0 && !strongETag(range.ETag))) {
    out.Err = domain::ErrInvalidValue;
    return out;
  }
  std::string host;
  if (url.size() > kMaxURLBytes) {
    out.Err = FailureError(KindAccessDenied);
    return out;
  }
  if (Error bad = validateURL(url, &host)) {
    out.Err = bad;
    return out;
  }
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers.Set("User-Agent", std::string(kDownloadAgent));
  req.headers.Set("Accept-Encoding", "identity");
  setArtifactRange(req.headers, url, range);
  if (Error refused = authorize(ctx, scope, host, ports::CredentialUse("DOWNLOAD"), credential, req.headers)) {
    out.Err = refused;
    return out;
  }
  // The final head decides: 200 and 206 stream to the sink, 416 and every
  // failure status stop the transfer at once.
  static const Error stopped = Error::New("artifact response refused before its body");
  // The callbacks capture these locals by reference, which holds because send finishes with the
  // stream before it returns. The verdict keeps the error a callback raised, and head keeps the
  // last response that was not a redirect.
  bool passing = false;
  bool redirect = false;
  Error verdict;
  http::Response head;
  http::BodyHandler stream;
  std::string hopURL = url;
  stream.on_response = [&](const http::Response& r) -> Error {
    redirect = isRedirect(r);
    // The body of a redirect is let through here and dropped in on_body, so that send can go on to
    // the next hop.
    if (redirect) return {};
    head = r;
    passing = false;
    if (r.status != 200 && r.status != 206) return stopped;
    auto encodings = r.headers.Values("Content-Encoding");
    // A compressed body would make byte offsets and lengths refer to the encoded form, so only
    // identity is accepted, and at most one such header.
    if (encodings.size() > 1 || (encodings.size() == 1 && encoding::ToLowerASCII(encodings[0]) != "identity")) {
      verdict = FailureError(KindInvalidResponse);
      return verdict;
    }
    ArtifactResponse a;
    a.Status = r.status;
    if (auto len = r.Header("Content-Length")) {
      if (auto n = http::ParseContentLength(*len); n && *n <= static_cast<uint64_t>(INT64_MAX)) {
        a.Length = static_cast<std::int64_t>(*n);
      }
    }
    auto etags = r.headers.Values("ETag");
    // A missing, repeated or weak tag leaves the field empty, and an empty tag cannot be used to
    // resume.
    if (etags.size() == 1 && strongETag(etags[0])) a.ETag = std::string(etags[0]);
    auto ranges = r.headers.Values("Content-Range");
    if (ranges.size() > 1 || (ranges.size() == 1 && ranges[0].empty())) {
      // Marks a repeated or empty header as present but unusable, which the caller could not tell
      // from an absent one if the field stayed empty.
      a.ContentRange = "invalid";
    } else if (ranges.size() == 1) {
      a.ContentRange = std::string(ranges[0]);
    }
    // The hash of the hop that really serves the bytes. Passed back as the range's Target, it lets
    // a later call send its Range to that URL only.
    a.Target = urlTarget(hopURL);
    out.Response = a;
    if (sink.OnResponse) {
      if (Error e = sink.OnResponse(a)) return verdict = e;
    }
    passing = true;
    return {};
  };
  stream.on_body = [&](std::string_view chunk) -> Error {
    if (redirect || !passing || !sink.OnBody) return {};
    if (Error e = sink.OnBody(chunk)) return verdict = e;
    return {};
  };
  // Recognises the errors raised above, so a sink's own error reaches the caller unchanged.
  auto own = [&](const Error& e) { return Is(e, stopped) || (verdict && Is(e, verdict)); };
  exchange x = send(ctx, scope, std::move(req), host, &range, &stream, [&](const std::string& u) { hopURL = u; }, own);
  if (x.err) {
    if (Is(x.err, stopped)) {
      // The head arrived and was refused; its status decides below.
    } else {
      out.Err = verdict && Is(x.err, verdict) ? verdict : x.err;
      // A refusal by the sink or by the encoding check is final, and its response is cleared.
      // After a transport error the response stays, so the caller still has the tag and target for
      // resuming.
      out.Retryable = !verdict && x.retryable;
      if (verdict) out.Response = ArtifactResponse{};
      return out;
    }
  }
  if (head.status == 200 || head.status == 206) return out;
  // Not an error: the caller gets the bare status and decides what it means for the bytes it
  // holds.
  if (head.status == 416) {
    out.Response = ArtifactResponse{.Status = 416};
    return out;
  }
  bool retryable = false;
  // Every other status ends here, even a success such as 204, which becomes SOURCE_UNAVAILABLE
  // without a retry.
  Failure f = responseFailure(head, clock_->Now(), &retryable);
  out.Response = ArtifactResponse{};
  out.Err = FailureError(f);
  out.Retryable = retryable;
  return out;
}

}  // namespace qb::modmanager::providers
