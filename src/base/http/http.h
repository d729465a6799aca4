// The service's HTTPS client, on libcurl. A Client is configured once for one
// use (the device API, the control transport, one artifact download) and is
// safe to share between threads; nothing in it is global.
//
//   http::Options opts;
//   opts.min_tls = http::TLSVersion::kTLS13;
//   opts.client_certificate = http::ClientCertificate{.chain_der = chain, .ed25519_key = key};  // key: crypto::SecretBytes
//   opts.refused_addresses = http::kNonPublicAddresses;
//   opts.total_timeout = 30s;
//   auto client = QB_TRY(http::Client::New(opts));
//   auto res = QB_TRY(client.Do(ctx, {.method = "POST", .url = url, .headers = h, .body = json}));
//
// Redirects are never followed: a 3xx comes back as the response, with its
// target in redirect_url, so the caller can check each hop. Failures are
// errors that match the sentinels below and carry a Failure payload
// (As<http::Failure>(err)) with libcurl's code, the phase reached and the
// response head if one arrived. A transfer ended by its context returns an
// error matching the context's (ErrCanceled or ErrDeadlineExceeded).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto/secret.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"

namespace qb::http {

inline const Error ErrInvalidRequest = Error::New("invalid http request");
inline const Error ErrResolve = Error::New("http name resolution failed");
inline const Error ErrConnect = Error::New("http connection failed");
inline const Error ErrAddressRefused = Error::New("http address refused by dial policy");
inline const Error ErrTimeout = Error::New("http request timed out");
// Every TLS failure matches ErrTLS; a refused peer certificate (untrusted,
// wrong name, expired, or refused by the caller's check) also matches
// ErrCertificate, and a pin mismatch ErrPinMismatch.
inline const Error ErrTLS = Error::New("tls failure");
inline const Error ErrCertificate = Error::New("tls peer certificate refused");
inline const Error ErrPinMismatch = Error::New("tls pinned public key mismatch");
inline const Error ErrHeaderTooLarge = Error::New("http response header exceeds limit");
inline const Error ErrBodyTooLarge = Error::New("http response body exceeds limit");
// The body came slower than the client's rate floor for a whole window; it
// matches ErrTimeout too.
inline const Error ErrTooSlow = Error::New("http transfer below its rate floor");
// The connection broke or the server spoke broken HTTP (including a body
// shorter than its declared length).
inline const Error ErrTransport = Error::New("http transport failure");

// An ordered header list; names compare without case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> list) : list_(list) {}

  void Add(std::string name, std::string value) { list_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every value of name with this one.
  void Set(std::string name, std::string value);
  void Del(std::string_view name);
  // Overwrites every value (a credential among them), then drops them all.
  void Wipe();
  // The first value of name.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  std::size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

// Offsets from the start of the request at which each stage completed, as
// libcurl measures them; zero for a stage not reached (or skipped: a reused
// connection has no connect or TLS).
struct Timings {
  Duration name_lookup{};
  Duration connect{};
  Duration tls_handshake{};
  Duration first_byte{};
  Duration total{};
};

// How far a request got.
enum class Phase { kResolve, kConnect, kTLSHandshake, kAwaitResponse, kResponseBody, kDone };
std::string_view PhaseName(Phase phase);  // "dns", "tcp_connect", "tls_handshake", "response_headers", "response_body", "done"

struct Response {
  int status = 0;
  Headers headers;
  // The body, when no body handler was given.
  std::string body;
  // The absolute target of a redirect (resolved Location), empty otherwise.
  std::string redirect_url;
  std::string remote_address;
  uint16_t remote_port = 0;
  bool connection_reused = false;
  uint64_t body_bytes = 0;  // bytes delivered (after any content decoding)
  Timings timings;

  std::optional<std::string_view> Header(std::string_view name) const { return headers.Get(name); }
};

// Why a request failed, attached to every error Client::Do returns (except an
// error returned by the caller's own body handler, which comes back as is).
struct Failure {
  int curl_code = 0;  // CURLcode; 0 when libcurl did not fail
  std::string detail;  // libcurl's message
  int os_errno = 0;
  Phase phase = Phase::kResolve;
  bool timeout = false;
  int status = 0;  // when the response head arrived
  Headers headers;
  std::string remote_address;
  std::string refused_address;  // the address the dial policy refused
  uint64_t body_bytes = 0;
  Timings timings;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Use a new connection and do not keep it for others.
  bool fresh_connection = false;
  // Overrides Options::max_body_bytes for this request.
  std::optional<uint64_t> max_body_bytes;
};

// Streams a response. on_response sees the final response head before any
// body byte; on_body gets the body in order. An error from either aborts the
// transfer and is returned unchanged by Do. Both run on the calling thread.
struct BodyHandler {
  std::function<Error(const Response&)> on_response;
  std::function<Error(std::string_view)> on_body;
};

enum class TLSVersion { kTLS12, kTLS13 };

// Address classes a dial policy can refuse. An IPv6 form that carries an
// IPv4 address is also judged as that IPv4 address: IPv4-mapped
// ::ffff:a.b.c.d is kIPv4Mapped, the others kEmbeddedIPv4.
enum AddressClass : uint32_t {
  kLoopback = 1u << 0,     // 127.0.0.0/8, ::1
  kPrivate = 1u << 1,      // 10/8, 172.16/12, 192.168/16, fc00::/7
  kLinkLocal = 1u << 2,    // 169.254/16, fe80::/10
  kMulticast = 1u << 3,    // 224/4, ff00::/8 (link-local multicast included)
  kUnspecified = 1u << 4,  // 0.0.0.0, ::
  kIPv4Mapped = 1u << 5,   // ::ffff:0:0/96
  // 100.64.0.0/10, the carriers' shared address space (and the overlay's).
  kSharedAddressSpace = 1u << 6,
  // Every other special-purpose block, no public server's address: 0/8,
  // 192.0.0/24, 192.0.2/24, 192.31.196/24, 192.52.193/24, 192.88.99/24,
  // 192.175.48/24, 198.18/15 (benchmarking, where local proxy resolvers
  // answer), 198.51.100/24, 203.0.113/24, 240/4 and 255.255.255.255; any IPv6
  // address outside the global unicast 2000::/3 of no class above (100::/64,
  // fec0::/10 and the embedded forms below among them), and within it
  // 2001::/23 (Teredo included), 2001:db8::/32, 2002::/16, 2620:4f:8000::/48,
  // 3fff::/20 and 5f00::/16.
  kSpecialPurpose = 1u << 7,
  // IPv6 forms that carry an IPv4 address (besides IPv4-mapped), judged as
  // that address too: IPv4-compatible ::a.b.c.d, SIIT ::ffff:0:a.b.c.d, NAT64
  // 64:ff9b::/96 and 64:ff9b:1::/48 (the address in the last 32 bits; the
  // whole block is of a special purpose anyway), 6to4 2002:aabb:ccdd::/48
  // and Teredo 2001:0:<server>::<client inverted> (both addresses).
  kEmbeddedIPv4 = 1u << 8,
};
inline constexpr uint32_t kNonPublicAddresses = kLoopback | kPrivate | kLinkLocal | kMulticast | kUnspecified;

// The one list of what a download of the node refuses to connect to (the
// distribution fetch, the tool archives, the deployment's artifacts, the mod
// sources' metadata and downloads): every class above, so that a forged DNS
// answer for an allowed host never leads to this PC, its LAN, the overlay,
// a local proxy, or through a translator to any of them. A client made for a
// test's loopback fixture admits loopback, and only it.
inline constexpr uint32_t kDownloadRefusedAddresses = kNonPublicAddresses | kIPv4Mapped | kSharedAddressSpace |
                                                      kSpecialPurpose | kEmbeddedIPv4;
constexpr uint32_t DownloadRefusedAddresses(bool admit_loopback_for_tests) {
  return admit_loopback_for_tests ? kDownloadRefusedAddresses & ~static_cast<uint32_t>(kLoopback)
                                  : kDownloadRefusedAddresses;
}
// One road admits one block more: the deployment's artifact transport, whose
// contract counts the shared address space 100.64.0.0/10 as public (a mirror
// behind a carrier's NAT), reaches it; every other class stays refused.
inline constexpr uint32_t kArtifactRefusedAddresses =
    kDownloadRefusedAddresses & ~static_cast<uint32_t>(kSharedAddressSpace);
constexpr uint32_t ArtifactRefusedAddresses(bool admit_loopback_for_tests) {
  return DownloadRefusedAddresses(admit_loopback_for_tests) & ~static_cast<uint32_t>(kSharedAddressSpace);
}
// The limits of a download client whose road keeps no timer of its own
// (the distribution fetch, the tool archives): no byte received for a
// minute ends the transfer, and so does its twelfth hour (the deployment's
// deadline), both with ErrTimeout; so does a body whose rate stays under
// 32,768 bytes a second for 15 s (ErrTooSlow), the floor the segmented
// artifact downloader replaces a request under. Tests shorten the idle
// limit and the floor's window.
inline constexpr Duration kDownloadIdleTimeout = std::chrono::seconds(60);
inline constexpr Duration kDownloadTotalTimeout = std::chrono::hours(12);
inline constexpr uint64_t kDownloadRateFloor = 32768;
inline constexpr Duration kDownloadRateWindow = std::chrono::seconds(15);

// The classes of an IP address in text form; fails for text that is not one.
Result<uint32_t> ClassifyAddress(std::string_view ip);
// Whether a connection may go to ip: an IP address in none of the classes
// refused.
bool AddressAdmitted(std::string_view ip, uint32_t refused);

// A client certificate with its chain (leaf first) and private key. Give the
// chain as PEM or DER, and the key as PEM, PKCS #8 DER, or a raw Ed25519 key
// (the 32-byte seed, or 64 bytes: seed then public key, checked to match).
// The key is held in buffers that wipe themselves, so no copy of the options
// leaves it in ordinary memory; Client::New empties them once it has parsed
// the key, and the options a client keeps (options()) hold none. The parsed
// key lives in OpenSSL, which clears it when the client goes.
struct ClientCertificate {
  std::string chain_pem;
  std::vector<std::string> chain_der;
  crypto::SecretBytes key_pem;
  crypto::SecretBytes key_der;
  crypto::SecretBytes ed25519_key;
};

struct Options {
  TLSVersion min_tls = TLSVersion::kTLS12;
  // Trust exactly these roots (PEM) instead of the system's.
  std::optional<std::string> root_ca_pem;
  std::optional<ClientCertificate> client_certificate;
  // Called once the server's chain has been verified and before the request
  // is sent, with that chain as DER (leaf first, trust anchor last). An
  // error refuses the peer (ErrCertificate wrapping it).
  std::function<Error(const std::vector<std::string>& chain_der)> verify_peer;
  // Called once the connection is open and before the request is sent, with
  // its remote and local addresses and ports (a plain connection too). An
  // error refuses the connection (ErrConnect wrapping it) and nothing is
  // sent: how a secret goes only to a peer proven to be the intended one.
  std::function<Error(std::string_view remote_ip, int remote_port, std::string_view local_ip, int local_port)>
      verify_connection;
  // SHA-256 digests (32 raw bytes) of accepted SubjectPublicKeyInfo; the
  // server's key must match one of them. Empty: no pinning.
  std::vector<std::string> pinned_spki_sha256;

  // Dialling. Every address a connection is about to open is judged; classes
  // in refused_addresses are refused (ErrAddressRefused). With resolve set,
  // the client asks it for the one address of a host (an IP literal, e.g. a
  // pinned one) instead of resolving, and connects only there; proxies are
  // then never used. A resolver failure comes back matching ErrResolve and
  // the resolver's own error.
  uint32_t refused_addresses = 0;
  std::function<Result<std::string>(const Context& ctx, const std::string& host)> resolve;
  // With resolve set: the port a connection to the resolved address opens,
  // given the URL's host and port; unset, the URL's port. Only a test's
  // network sets it, to reach a loopback fake of an outside service that
  // listens on a port of its own while its URLs keep theirs.
  std::function<uint16_t(const std::string& host, uint16_t port)> connect_port;
  // Honour http_proxy / https_proxy / no_proxy from the environment. With a
  // proxy, the dial policy judges the proxy's address.
  bool use_environment_proxy = true;

  bool http1_only = false;
  // Ask for and accept only the identity encoding ("Accept-Encoding:
  // identity"; a compressed body is passed on undecoded). Otherwise gzip,
  // deflate and brotli are offered and decoded, and the body cap counts
  // decoded bytes.
  bool identity_encoding = false;

  // Zero means no limit. connect: name resolution and TCP connect;
  // tls_handshake: from TCP connect to an established TLS session;
  // response_header: from sending the request to the end of the response
  // head; idle: no byte received for this long once the request was sent;
  // total: the whole request.
  Duration connect_timeout{};
  Duration tls_handshake_timeout{};
  Duration response_header_timeout{};
  Duration idle_timeout{};
  Duration total_timeout{};
  // A floor under the body's rate: once the response head is in, a window
  // of min_rate_window in which fewer than min_rate_bytes_per_second bytes a
  // second arrived ends the transfer with ErrTooSlow. Either zero: no floor.
  uint64_t min_rate_bytes_per_second = 0;
  Duration min_rate_window{};

  std::optional<uint64_t> max_body_bytes;
  std::size_t max_header_bytes = 64 * 1024;
  // Connections kept open between requests (0: none kept).
  std::size_t max_idle_connections = 8;
  // Of those, kept per host (host and port of the request's URL; 0: only
  // the total counts).
  std::size_t max_idle_connections_per_host = 0;
  // Connections open to one host at a time (0: no limit); a further
  // request to that host waits for one to come free, or for its context.
  std::size_t max_connections_per_host = 0;
  // An idle connection is closed once it has been idle this long (zero:
  // kept until reused or the client goes).
  Duration idle_connection_timeout{};
  std::string user_agent;
};

class Client {
 public:
  // Checks and loads the TLS material; fails with ErrInvalidRequest naming
  // what is wrong.
  static Result<Client> New(Options options);

  // Sends one request. Without a handler the body is collected in
  // Response::body (up to the cap).
  Result<Response> Do(const Context& ctx, const Request& request) const;
  Result<Response> Do(const Context& ctx, const Request& request, const BodyHandler& handler) const;

  const Options& options() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Header values. Date and Last-Modified are HTTP dates: ParseHTTPDate in
// base/time/format.h reads all three forms.

// Retry-After: a number of seconds or an HTTP date (any of the three forms).
struct RetryAfter {
  std::optional<uint64_t> seconds;
  std::optional<Time> date;
  // The wait it asks for, seen at now; negative for a date in the past.
  // Saturates at Duration's range rather than overflowing.
  Duration DelayFrom(Time now) const;
};
Result<RetryAfter> ParseRetryAfter(std::string_view value);

// The wait a Retry-After value asks for, seen at now: delta-seconds (any
// number of digits, leading zeros allowed) or an HTTP date in any of the
// three forms, a date not in the future waiting zero. Never negative; a
// number or date too far off saturates at Duration::max(). Nullopt for
// anything else (empty, a negative number, a word): a hint to ignore. Each
// caller bounds the wait by its own limit.
std::optional<Duration> RetryAfterWait(std::string_view value, Time now);

// An entity tag: opaque keeps its double quotes ("\"v1\"").
struct EntityTag {
  bool weak = false;
  std::string opaque;
};
std::optional<EntityTag> ParseETag(std::string_view value);

// "bytes first-last/complete", "bytes first-last/*" or "bytes */complete".
struct ContentRange {
  std::optional<uint64_t> first;
  std::optional<uint64_t> last;
  std::optional<uint64_t> complete_length;
};
Result<ContentRange> ParseContentRange(std::string_view value);

// A Content-Range that resumes a file at an offset: "bytes a-b/n" as
// ParseContentRange reads it, written as a server that means it writes it
// (the value is exactly the three numbers' decimals: no blank, sign or
// leading zero), each number an offset of a file (at most 2^63-1), a <= b < n.
// An unknown complete length or an unsatisfied range resumes nothing. The one
// reading of a resuming range, so every download compares the same offsets.
struct ResumedRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t complete_length = 0;
};
std::optional<ResumedRange> ParseResumedRange(std::string_view value);

// The media type of a Content-Type value as written: the part before the
// first ";", trimmed of blanks, its letter case kept, for a caller that
// refuses another letter case. Whatever follows the ";" is not looked at.
std::string_view MediaTypeAsWritten(std::string_view content_type);

// The same in lower case: "Text/HTML; charset=utf-8" gives "text/html".
std::string MediaType(std::string_view content_type);

// The media type of a Content-Type value in lower case, when the whole value
// is well formed: a token "/" token, then "; name=value" parameters whose
// values are tokens or quoted strings (a trailing ";" is tolerated, as common
// parsers do); nullopt otherwise. For a caller that refuses malformed
// parameters where MediaType would pass them.
std::optional<std::string> ParseMediaType(std::string_view content_type);

// A Content-Length value of decimal digits only.
std::optional<uint64_t> ParseContentLength(std::string_view value);

}  // namespace qb::http
