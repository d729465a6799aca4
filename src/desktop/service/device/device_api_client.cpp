/*
 * Turns typed requests into JSON calls on one fixed HTTPS origin and turns the answers back into
 * values or typed errors. Enrolment and heartbeats go through postJSON, which encodes the input
 * and hands the text to postBody; that builds the POST, sends it through doDeviceRequest and sorts
 * the answer by status and size. The clock probe calls doDeviceRequest directly, because it needs
 * only the head of the answer. Failed answers go through responseError, which keeps just the
 * server fields that pass validation. Buffers holding a grant or token are wiped as soon as they
 * have served, so the order of sending, wiping and checking matters.
 */
#include "base/uuid/uuid.h"
#include "desktop/service/device/device_api_client.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/encoding/ascii.h"
#include "base/json/json.h"
#include "base/time/format.h"
#include "desktop/storage/data_root.h"
#include "platform/settings.h"

namespace qb::desktop::service {

namespace {

using namespace std::chrono_literals;

// Stops reading a body at the limit; never leaves doDeviceRequest.
const Error errReadLimitReached = Error::New("device API response read limit reached");

// Inclusive: a code of 64 characters is kept, one of 65 is dropped whole rather than cut.
constexpr std::size_t kMaxErrorCodeLength = 64;

// Accepts upper-case ASCII letters, digits and underscore, so RATE_LIMITED_2 passes while
// Rate_limited and NO-DASH do not. An accepted code is copied verbatim into the error's message,
// so this check decides which server text can appear there.
bool validErrorCode(std::string_view code) {
  if (code.empty() || code.size() > kMaxErrorCodeLength) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Both members are optional on the wire. Lenient decoding leaves an absent one empty, and an empty
// string then fails validation just as a malformed one does.
struct errorDetail {
  std::string code;
  std::string correlation_id;
};
QB_JSON_FIELDS(errorDetail, field("code", &errorDetail::code),
               field("correlation_id", &errorDetail::correlation_id));

// The envelope of a failed answer: {"error":{"code":"...","correlation_id":"..."}}.
struct errorBody {
  errorDetail error;
};
QB_JSON_FIELDS(errorBody, field("error", &errorBody::error));

// The operating system as the device API names it: the platform layer's
// one wire name, in the upper case the enrolment contract uses.
std::string enrollmentOperatingSystem() { return encoding::ToUpperASCII(platform::OperatingSystemWireName()); }

// The body of an enrolment. The json::Bytes members travel as padded base64 text, so a 32-byte key
// becomes 44 characters.
struct enrollmentRequest {
  std::string enrollment_grant;
  std::string device_name;
  std::string os;
  std::string os_version;
  std::string app_version;
  std::string network_revision;
  json::Bytes auth_public_key_ed25519;
  json::Bytes network_public_key_x25519;
  json::Bytes disco_public_key_x25519;
};
// The keys go out in the order listed here. The enrolment test compares the whole body as one
// string, so reordering these entries fails it.
QB_JSON_FIELDS(enrollmentRequest, field("enrollment_grant", &enrollmentRequest::enrollment_grant),
               field("device_name", &enrollmentRequest::device_name), field("os", &enrollmentRequest::os),
               field("os_version", &enrollmentRequest::os_version),
               field("app_version", &enrollmentRequest::app_version),
               field("network_revision", &enrollmentRequest::network_revision),
               field("auth_public_key_ed25519", &enrollmentRequest::auth_public_key_ed25519),
               field("network_public_key_x25519", &enrollmentRequest::network_public_key_x25519),
               field("disco_public_key_x25519", &enrollmentRequest::disco_public_key_x25519));

// The epoch uses the full unsigned 64-bit range. A key absent from the answer leaves its default,
// an empty identifier or epoch 0, and Enroll passes that on.
struct enrollmentResponse {
  std::string device_id;
  std::uint64_t credential_epoch = 0;
};
QB_JSON_FIELDS(enrollmentResponse, field("device_id", &enrollmentResponse::device_id),
               field("credential_epoch", &enrollmentResponse::credential_epoch));

// RecordHeartbeat does not fill active_room_ids, so its requests carry an empty array rather than
// leaving the key out.
struct heartbeatRequest {
  std::string app_version;
  std::string network_revision;
  std::vector<std::string> active_room_ids;
};
QB_JSON_FIELDS(heartbeatRequest, field("app_version", &heartbeatRequest::app_version),
               field("network_revision", &heartbeatRequest::network_revision),
               field("active_room_ids", &heartbeatRequest::active_room_ids));

// Only the difference between the two times is used. Both come from the server, so an error in the
// local clock does not change the wait.
struct heartbeatResponse {
  Time server_time{};
  Time next_after{};
};
QB_JSON_FIELDS(heartbeatResponse, field("server_time", &heartbeatResponse::server_time),
               field("next_after", &heartbeatResponse::next_after));

// The bearer token a request carried, or empty.
std::string_view bearerOf(const http::Request& request) {
  auto value = request.headers.Get("Authorization");
  if (!value) return {};
  constexpr std::string_view kBearer = "Bearer ";
  if (value->size() > 6 && value->substr(0, kBearer.size()) == kBearer) return value->substr(kBearer.size());
  return *value;
}

// Bounds a server's hint to 0 to 300 s: 9999 s becomes 300 s, and a negative wait would become 0.
Duration clampRetryAfter(Duration d) { return std::clamp<Duration>(d, Duration::zero(), kDeviceAPIMaximumRetryAfter); }

}  // namespace

// The minimum of 32 matters for short tokens: "tok-1" needs just 12 bytes, which could sit inside
// the string object, and moving such a string copies the characters instead of handing over the
// block.
void setDeviceBearer(http::Request& request, std::string_view bearer) {
  constexpr std::string_view kBearer = "Bearer ";
  std::string value;
  value.reserve(std::max<std::size_t>(kBearer.size() + bearer.size(), 32));
  value.append(kBearer).append(bearer);
  request.headers.Set("Authorization", std::move(value));
}

// The retry hint is not part of the text; callers read it from the payload.
std::string deviceAPIResponseError::Message() const {
  std::string text = "device API returned status " + std::to_string(statusCode);
  if (!code.empty()) text += " code " + code;
  if (!correlationID.empty()) text += " correlation " + correlationID;
  return text;
}

// The error holds its own copy of the payload, so it outlives this object, and As finds it even
// after Wrap has added a prefix.
Error deviceAPIResponseError::Err() const { return Error::Typed(Message(), *this); }

bool validDeviceAPICorrelationID(std::string_view text) { return uuid::ValidCanonicalV7(text); }

// A valid header identifier wins, and the body's is used only when the header gave none. The body
// is decoded as a unit: with code "OK" and a numeric correlation_id the decoding fails, so the
// code is lost too. A code that decodes but is not acceptable does not stop the identifier from
// being used.
deviceAPIResponseError decodeDeviceAPIResponseError(int status, std::string_view header_correlation_id,
                                                    const std::string* body) {
  deviceAPIResponseError out;
  out.statusCode = status;
  if (validDeviceAPICorrelationID(header_correlation_id)) out.correlationID = std::string(header_correlation_id);
  if (body == nullptr) return out;
  auto decoded = json::Unmarshal<errorBody>(*body, json::DecodeOptions::Lenient());
  if (!decoded) return out;
  if (validErrorCode(decoded->error.code)) out.code = decoded->error.code;
  if (out.correlationID.empty() && validDeviceAPICorrelationID(decoded->error.correlation_id)) {
    out.correlationID = decoded->error.correlation_id;
  }
  return out;
}

DeviceAPIClient::DeviceAPIClient(std::string base_url, http::Client client, std::string app_version,
                                 std::string os_version, const Clock& clock)
    : baseURL_(std::move(base_url)),
      httpClient_(std::move(client)),
      appVersion_(std::move(app_version)),
      osVersion_(std::move(os_version)),
      clock_(clock) {}

Result<std::shared_ptr<DeviceAPIClient>> newDeviceAPIClient(std::string_view raw_base_url, std::string app_version,
                                                            std::string os_version, http::Options transport,
                                                            const Clock& clock) {
  // The origin rule of the environment binding is the same rule: a scheme of
  // https in any case, a host with an optional port, and at most a "/".
  auto origin = storage::NormalizeAPIOrigin(raw_base_url);
  if (!origin) return Fail(Error::New("device API base URL must be a fixed HTTPS origin"));
  // Zero means the caller set no limit; a limit already in the options is kept.
  if (transport.total_timeout == Duration::zero()) transport.total_timeout = kDeviceAPIRequestTimeout;
  auto client = http::Client::New(std::move(transport));
  if (!client) return Fail(Wrap(client.error(), "create device API HTTPS client: %w"));
  // The constructor is private and open to this friend function, which std::make_shared could not
  // use.
  return std::shared_ptr<DeviceAPIClient>(
      new DeviceAPIClient(std::move(*origin), std::move(*client), std::move(app_version), std::move(os_version), clock));
}

Result<std::shared_ptr<DeviceAPIClient>> NewDeviceAPIClient(std::string_view raw_base_url, std::string app_version,
                                                            std::string os_version, const Clock& clock) {
  return newDeviceAPIClient(raw_base_url, std::move(app_version), std::move(os_version), http::Options{}, clock);
}

// Fails only when no response head arrived. Once there is a head the caller gets the status and
// headers, even if the body then broke off, and must look at readError before relying on the body.
Result<deviceResponse> DeviceAPIClient::doDeviceRequest(const Context& ctx, const http::Request& request,
                                                        std::size_t read_limit) {
  deviceResponse out;
  bool head = false;
  http::BodyHandler handler{
      .on_response =
          [&](const http::Response& r) {
            out.status = r.status;
            out.headers = r.headers;
            head = true;
            return Error();
          },
      .on_body =
          [&](std::string_view chunk) {
            // The body cannot grow past read_limit, so this subtraction does not wrap. With 10
            // bytes of room and a chunk of 25, ten are kept and the limit error stops the
            // transfer; a chunk that fits exactly lets it go on.
            const std::size_t room = read_limit - out.body.size();
            const std::string_view taken = chunk.substr(0, std::min(room, chunk.size()));
            // Answers carry session tokens: a body that outgrows its buffer
            // moves to a larger one and the old one is wiped.
            if (out.body.size() + taken.size() > out.body.capacity()) {
              std::string larger;
              larger.reserve(std::min(read_limit, std::max(2 * out.body.capacity(), out.body.size() + taken.size())));
              larger.append(out.body);
              crypto::Wipe(out.body);
              out.body = std::move(larger);
            }
            out.body.append(taken);
            return chunk.size() > room ? errReadLimitReached : Error();
          },
  };
  auto sent = httpClient_.Do(ctx, request, handler);
  if (!head) {
    if (sent) return Fail(Error::New("device API response has no head"));
    return Fail(sent.error());
  }
  // Stopping at the limit was this method's own doing, so it is not reported as a broken body.
  // Callers recognise an oversized answer by its length.
  if (!sent && !Is(sent.error(), errReadLimitReached)) out.readError = sent.error();
  // Runs before the caller sees the answer, so a refused token is already out of the cache when
  // the caller tries again. A request without a bearer yields an empty token, which drops nothing.
  if (out.status == 401 || out.status == 403) invalidateDeviceSession(bearerOf(request));
  return out;
}

// A date in Retry-After is turned into a wait from the current reading of the client's clock, so
// call this soon after the answer arrives. A header that cannot be read leaves the hint at 0.
Error DeviceAPIClient::responseError(const deviceResponse& response, const std::string* body) const {
  deviceAPIResponseError failure =
      decodeDeviceAPIResponseError(response.status, response.headers.Get("X-Correlation-ID").value_or(""), body);
  if (auto header = response.headers.Get("Retry-After")) {
    // No hint, "0" and a date gone by all leave the wait at 0.
    if (auto wait = http::RetryAfterWait(*header, clock_.Now())) failure.retryAfter = clampRetryAfter(*wait);
  }
  return failure.Err();
}

Result<std::string> DeviceAPIClient::postBody(const Context& ctx, std::string_view path, std::string body,
                                              std::string_view bearer) {
  http::Request request{.method = "POST", .url = baseURL_ + std::string(path), .body = std::move(body)};
  request.headers.Set("Content-Type", "application/json");
  if (!bearer.empty()) setDeviceBearer(request, bearer);
  // One byte above the limit is requested so that a body of exactly 32768 bytes can be told from a
  // longer one, which shows up as 32769.
  auto response = doDeviceRequest(ctx, request, kDeviceAPIResponseLimit + 1);
  // Wiping comes before the checks below, so that no early return skips it.
  request.headers.Wipe();
  crypto::Wipe(request.body);
  if (!response) return Fail(Wrap(response.error(), "send device API request: %w"));
  if (response->readError) return Fail(Wrap(response->readError, "read device API response: %w"));
  const bool over = response->body.size() > kDeviceAPIResponseLimit;
  // Status is judged before size: a 500 with a 40000-byte body is reported as a 500, with its
  // headers used and its truncated body left undecoded.
  if (response->status < 200 || response->status > 299) {
    return Fail(responseError(*response, over ? nullptr : &response->body));
  }
  if (over) return Fail(Error::New("device API response exceeds size limit"));
  return std::move(response->body);
}

// An empty body is fine here because nobody expects data from it; a call with an output fails on
// the same empty body.
Error DeviceAPIClient::checkUnreadBody(const std::string& body) {
  if (body.empty()) return {};
  auto parsed = json::Parse(body, json::DecodeOptions::Lenient().read);
  if (!parsed) return Wrap(parsed.error(), "decode device API response: %w");
  return {};
}

Result<EnrollmentResult> DeviceAPIClient::Enroll(const Context& ctx, const DeviceEnrollment& enrollment) {
  enrollmentRequest request{
      .enrollment_grant = enrollment.EnrollmentGrant,
      .device_name = enrollment.DeviceName,
      .os = enrollmentOperatingSystem(),
      .os_version = osVersion_,
      .app_version = appVersion_,
      .network_revision = enrollment.NetworkRevision,
      .auth_public_key_ed25519 = enrollment.AuthPublicKey,
      .network_public_key_x25519 = enrollment.NetworkPublicKey,
      .disco_public_key_x25519 = enrollment.DiscoPublicKey,
  };
  // The destructor runs on success and on the early return of QB_CHECK. It is declared after
  // request and so is destroyed first, while the grant still exists. Only this copy is wiped; the
  // one in enrollment stays with the caller.
  struct wipeGrant {
    std::string& grant;
    ~wipeGrant() { crypto::Wipe(grant); }
  } wipe{request.enrollment_grant};
  enrollmentResponse response;
  QB_CHECK(postJSON(ctx, kDeviceEnrollmentsPath, request, "", &response));
  return EnrollmentResult{.DeviceID = std::move(response.device_id), .CredentialEpoch = response.credential_epoch};
}

Result<Duration> DeviceAPIClient::RecordHeartbeat(const Context& ctx, std::string_view bearer) {
  heartbeatRequest request{.app_version = appVersion_, .network_revision = std::string(kNetworkEngineRevision)};
  heartbeatResponse response;
  QB_CHECK(postJSON(ctx, kDeviceHeartbeatsPath, request, bearer, &response));
  // Times far enough apart have no difference a duration holds: no wait
  // a server means either.
  Duration::rep next = 0;
  // A next_after 45 s after server_time gives 45 s. Equal times are refused, since a zero wait
  // would let a caller send heartbeats without pause.
  if (__builtin_sub_overflow(response.next_after.time_since_epoch().count(),
                             response.server_time.time_since_epoch().count(), &next) ||
      next <= 0) {
    return Fail(Error::New("device heartbeat response has an invalid next_after"));
  }
  return Duration(next);
}

// The status is not examined, so any answer with a readable Date will do. The read limit of 0
// keeps no body.
Result<Duration> DeviceAPIClient::ProbeControl(const Context& ctx) {
  const http::Request request{.method = "HEAD", .url = baseURL_};
  const Time t0 = clock_.Now();
  auto response = doDeviceRequest(ctx, request, 0);
  if (!response) return Fail(Wrap(response.error(), "probe control DNS/TLS: %w"));
  const Time t1 = clock_.Now();
  auto date = ParseHTTPDate(response->headers.Get("Date").value_or(""));
  if (!date) return Fail(Wrap(date.error(), "parse control HTTPS Date: %w"));
  // A Date centuries away is as far off as a duration goes, not an
  // overflow.
  const Time mid = t0 + (t1 - t0) / 2;
  // Comparing first keeps the result from going negative. With readings of 0 and 200 ms the
  // midpoint is 100 ms, the best guess of when the server wrote its Date if both directions took
  // equally long.
  return mid >= *date ? SaturatingSub(mid, *date) : SaturatingSub(*date, mid);
}

}  // namespace qb::desktop::service
