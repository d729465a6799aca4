// The service's one client of the device API on the service API origin:
// compact JSON requests over HTTPS, failed answers turned into a typed error
// with the server's code, correlation identifier and retry hint, and the
// cache of device session tokens (device_session.h) that every authenticated
// caller shares.
//
//   auto api = QB_TRY(NewDeviceAPIClient(origin, "0.1.0", platform::OperatingSystemWireName()));
//   EnrollmentResult enrolled = QB_TRY(api->Enroll(ctx, enrollment));
//   DeviceSessionToken session = QB_TRY(api->AuthenticateDevice(ctx, key, identity));
//   Duration next = QB_TRY(api->RecordHeartbeat(ctx, session.Bearer()));
//
// A failed answer is found with As<deviceAPIResponseError>(err); the retry
// rule that every caller applies to it is deviceRetryDelay.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/crypto/unique_secret.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/json/bind.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "desktop/service/device/device_identity.h"

namespace qb::desktop::service {

inline constexpr std::size_t kDeviceAPIResponseLimit = 32768;
inline constexpr Duration kDeviceAPIRequestTimeout = std::chrono::seconds(30);
inline constexpr Duration kDeviceAPIMaximumRetryAfter = std::chrono::seconds(300);

inline constexpr std::string_view kDeviceEnrollmentsPath = "/device/v1/enrollments";
inline constexpr std::string_view kDeviceAuthChallengesPath = "/device/v1/auth-challenges";
inline constexpr std::string_view kDeviceAuthSessionsPath = "/device/v1/auth-sessions";
inline constexpr std::string_view kDeviceHeartbeatsPath = "/device/v1/heartbeats";
// Room for the text of any device API request, made at once.
inline constexpr std::size_t kDeviceAPIRequestReserve = 4096;

// The payload of the error of every device API answer outside 2xx.
struct deviceAPIResponseError {
  int statusCode = 0;
  std::string code;           // empty when the body gave no acceptable code
  std::string correlationID;  // empty when none was acceptable
  Duration retryAfter{};      // 0 to 300 s; 0 when the server gave no hint

  // "device API returned status %d", then " code " and the code and
  // " correlation " and the identifier when they are present.
  std::string Message() const;
  // The error carrying this payload.
  Error Err() const;
};

// True for canonical version-7 UUID text of the RFC 4122 variant.
bool validDeviceAPICorrelationID(std::string_view text);

// The error of a failed answer from its status, the X-Correlation-ID header
// and the body (null when there was none to inspect), before any Retry-After.
deviceAPIResponseError decodeDeviceAPIResponseError(int status, std::string_view header_correlation_id,
                                                    const std::string* body);

// The one held copy of a session token: the cache and every caller that
// got it from the cache share it, and it is wiped when the last lets go.
using SessionTokenRef = std::shared_ptr<const crypto::UniqueSecretText>;

// A session token and the expiry the server gave it.
struct DeviceSessionToken {
  SessionTokenRef Token;
  Time ExpiresAt{};
  // The token's text, for a request's bearer while Token is held.
  std::string_view Bearer() const { return Token ? Token->view() : std::string_view(); }
};

// An answer of the device API: the response head and at most the body limit
// plus one byte of its body.
struct deviceResponse {
  int status = 0;
  http::Headers headers;
  std::string body;
  // The body broke off after the head arrived.
  Error readError;
};

// Sets the request's Authorization header to "Bearer " and the token. The
// value is made once at its full size, beyond the string's inline buffer,
// so that the header list holds the only copy; the caller wipes the
// request's headers (http::Headers::Wipe) as soon as it was sent.
void setDeviceBearer(http::Request& request, std::string_view bearer);

// Shared by every thread of the service; never copied. Requests hold no lock
// while in flight.
class DeviceAPIClient final : public EnrollmentClient {
 public:
  DeviceAPIClient(const DeviceAPIClient&) = delete;
  DeviceAPIClient& operator=(const DeviceAPIClient&) = delete;

  // Enrols a new device; the answer is returned unchecked.
  Result<EnrollmentResult> Enroll(const Context& ctx, const DeviceEnrollment& enrollment) override;

  // Records a heartbeat with the session token; returns how long to wait
  // until the next one.
  Result<Duration> RecordHeartbeat(const Context& ctx, std::string_view bearer);

  // How far the local clock is from the origin's Date header (a HEAD of the
  // origin, so it also proves name resolution and TLS); never negative.
  Result<Duration> ProbeControl(const Context& ctx);

  // A session token for the identity and its 64-byte Ed25519 key (seed then
  // public key), from the cache while it has more than 30 s left; see
  // device_session.h.
  Result<DeviceSessionToken> AuthenticateDevice(const Context& ctx, encoding::ByteView private_key,
                                                const DeviceIdentity& identity);

  const std::string& AppVersion() const { return appVersion_; }
  const std::string& OSVersion() const { return osVersion_; }
  const std::string& BaseURL() const { return baseURL_; }

  // Operations shared with the other device API callers of the service.

  // POSTs input as compact JSON to path (with the bearer token when not
  // empty; the header that carries it is wiped after the request) and
  // decodes the answer into output (lenient: unknown keys are
  // ignored, missing ones stay zero). Without an output a body is only
  // checked to be JSON.
  template <class In, class Out = std::nullptr_t>
  Error postJSON(const Context& ctx, std::string_view path, const In& input, std::string_view bearer,
                 Out* output = nullptr);

  // Sends a request and reads at most read_limit bytes of the body. A 401
  // or 403 answer drops the session token the request carried.
  Result<deviceResponse> doDeviceRequest(const Context& ctx, const http::Request& request,
                                         std::size_t read_limit);

  // The typed error of a failed answer, with the Retry-After hint read at the
  // client's now; body null when it was not to be inspected.
  Error responseError(const deviceResponse& response, const std::string* body) const;

  // One challenge-response exchange, without the cache.
  Result<DeviceSessionToken> authenticateDevice(const Context& ctx, encoding::ByteView private_key,
                                                const DeviceIdentity& identity);

  // Forgets the token wherever it is cached; an empty token does nothing.
  // The cache's reference goes; the text is wiped once no caller holds it.
  void invalidateDeviceSession(std::string_view token);

  const Clock& clock() const { return clock_; }

 private:
  friend Result<std::shared_ptr<DeviceAPIClient>> newDeviceAPIClient(std::string_view, std::string,
                                                                     std::string, http::Options,
                                                                     const Clock&);

  struct deviceSessionKey {
    std::string deviceID;
    std::uint64_t credentialEpoch = 0;
    crypto::Sha256Digest publicKeyHash{};
    friend auto operator<=>(const deviceSessionKey&, const deviceSessionKey&) = default;
  };
  struct deviceSessionEntry {
    std::optional<sync::Signal> done;  // present while an exchange is in flight
    SessionTokenRef token;             // none when there is none
    Time expiresAt{};
    Time retryAt{};  // while in the future, err is returned without a request
    Error err;
  };

  DeviceAPIClient(std::string base_url, http::Client client, std::string app_version, std::string os_version,
                  const Clock& clock);

  // postJSON without the JSON: the answer's body when it is a 2xx within the
  // limit.
  Result<std::string> postBody(const Context& ctx, std::string_view path, std::string body,
                               std::string_view bearer);
  // A body that no output takes: nothing, or JSON.
  static Error checkUnreadBody(const std::string& body);

  std::string baseURL_;
  http::Client httpClient_;
  std::string appVersion_;
  std::string osVersion_;
  const Clock& clock_;

  sync::Mutex sessionMutex_;
  std::map<deviceSessionKey, deviceSessionEntry> sessions_ GUARDED_BY(sessionMutex_);
};

// The client of a fixed HTTPS origin ("https://host[:port]", a single
// trailing "/" allowed); anything else fails with "device API base URL must
// be a fixed HTTPS origin". The transport is the default HTTPS client with a
// 30 s limit per request. The clock must outlive the client.
Result<std::shared_ptr<DeviceAPIClient>> NewDeviceAPIClient(std::string_view raw_base_url, std::string app_version,
                                                            std::string os_version, const Clock& clock);

// The same over other transport options (trusted roots of a test) and clock;
// the 30 s limit is applied when the options set none.
Result<std::shared_ptr<DeviceAPIClient>> newDeviceAPIClient(std::string_view raw_base_url, std::string app_version,
                                                            std::string os_version, http::Options transport,
                                                            const Clock& clock);

template <class In, class Out>
Error DeviceAPIClient::postJSON(const Context& ctx, std::string_view path, const In& input, std::string_view bearer,
                                Out* output) {
  // Requests carry secrets (an enrolment grant): the text is made in one
  // block, and wiped with the request once sent (postBody).
  auto encoded = json::Marshal(input, {.reserve = kDeviceAPIRequestReserve});
  if (!encoded) return Wrap(encoded.error(), "encode device API request: %w");
  auto body = postBody(ctx, path, std::move(*encoded), bearer);
  if (!body) return body.error();
  // Answers carry session tokens: the body and the decoder's document are
  // wiped once read, and what was decoded is the caller's to keep or wipe.
  struct wipeBody {
    std::string& text;
    ~wipeBody() { crypto::Wipe(text); }
  } wipe{*body};
  if constexpr (!std::is_same_v<Out, std::nullptr_t>) {
    if (output != nullptr) {
      json::DecodeOptions options = json::DecodeOptions::Lenient();
      options.read.secret = true;
      auto decoded = json::Unmarshal<Out>(*body, options);
      if (!decoded) return Wrap(decoded.error(), "decode device API response: %w");
      *output = std::move(*decoded);
      return {};
    }
  }
  return checkUnreadBody(*body);
}

}  // namespace qb::desktop::service
