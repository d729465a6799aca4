/*
 * Exercises the device API client against a local HTTPS test server and a clock the tests set by
 * hand. The first two tests need no server: they feed tables to the origin check and to the
 * decoding of failed answers. The others share a fixture whose handlers script the server's
 * answer, then check the result the client returns, and in places the request the server recorded.
 * Expected waits and offsets are exact, which works because time moves only when a test or handler
 * advances that clock. Many error texts are compared literally, so rewording a message in the
 * client breaks tests here.
 */
#include "desktop/service/device/device_api_client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context/context.h"
#include "base/time/format.h"
#include "support/device/device_api_server.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using testutil::DeviceAPITestServer;
using testutil::jsonTime;
using test::HttpRequest;
using test::HttpResponse;

// Both identifiers are valid: lower case, version digit 7, and variant digit 8 in the first and 9
// in the second. They differ so that a test can tell whether the header or the body supplied the
// result.
constexpr const char* kCorrelation = "0190a3b2-7c4d-7e5f-8a6b-7c8d9e0f1a2b";
constexpr const char* kOtherCorrelation = "0190a3b2-7c4d-7e5f-9a6b-7c8d9e0f1a2c";

// No request is sent: the origin is judged when the client is made. The table covers the edges of
// the rule, such as one trailing slash accepted and two refused, or an upper-case scheme accepted
// but a missing one refused.
TEST(DeviceAPIClientOrigin, OnlyAFixedHTTPSOriginIsAccepted) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://api.example.net", true},
      {"https://api.example.net/", true},
      {"HTTPS://api.example.net", true},
      {"https://api.example.net:8443", true},
      {"http://api.example.net", false},
      {"https://user@api.example.net", false},
      {"https://api.example.net/device", false},
      {"https://api.example.net//", false},
      {"https://api.example.net?x=1", false},
      {"https://api.example.net#top", false},
      {"https://", false},
      {"https:///path", false},
      {"api.example.net", false},
  };
  for (const Case& c : cases) {
    auto client = NewDeviceAPIClient(c.url, "0.1.0", "Windows", SystemClockInstance());
    EXPECT_EQ(client.has_value(), c.ok) << c.url;
    if (!client) {
      // Every refusal must give this same text, whichever part of the URL was at fault.
      EXPECT_EQ(client.error().Message(), "device API base URL must be a fixed HTTPS origin") << c.url;
    }
  }
}

TEST(DeviceAPIResponseError, CodesAndCorrelationIdentifiers) {
  // Exactly the longest accepted code. The table uses it as it is, then with a "B" appended to
  // make 65 characters, which must be dropped rather than shortened.
  const std::string code64(64, 'A');
  struct Case {
    std::string header;
    std::string body;
    std::string code;
    std::string correlation;
  };
  const Case cases[] = {
      {"", R"({"error":{"code":"RATE_LIMITED_2"}})", "RATE_LIMITED_2", ""},
      {"", R"({"error":{"code":")" + code64 + R"("}})", code64, ""},
      {"", R"({"error":{"code":")" + code64 + R"(B"}})", "", ""},
      {"", R"({"error":{"code":"Rate_limited"}})", "", ""},
      {"", R"({"error":{"code":""}})", "", ""},
      {"", R"({"error":{"code":"NO-DASH"}})", "", ""},
      // The header wins over the body; the body fills in for no header.
      {kCorrelation, std::string(R"({"error":{"correlation_id":")") + kOtherCorrelation + R"("}})", "", kCorrelation},
      {"", std::string(R"({"error":{"correlation_id":")") + kOtherCorrelation + R"("}})", "", kOtherCorrelation},
      // Upper case, version 4, variant "c": dropped.
      {"0190A3B2-7C4D-7E5F-8A6B-7C8D9E0F1A2B", "", "", ""},
      {"0190a3b2-7c4d-4e5f-8a6b-7c8d9e0f1a2b", "", "", ""},
      {"0190a3b2-7c4d-7e5f-ca6b-7c8d9e0f1a2b", "", "", ""},
      // A body of the wrong shape keeps only the header's identifier.
      {kCorrelation, R"({"error":"RATE_LIMITED"})", "", kCorrelation},
      {"", R"({"error":{"code":"OK","correlation_id":7}})", "", ""},
  };
  for (const Case& c : cases) {
    // An empty body is still passed as a non-null pointer, so those rows also show that
    // undecodable text yields no code and no failure. The status 409 is arbitrary; decoding only
    // copies it.
    deviceAPIResponseError e = decodeDeviceAPIResponseError(409, c.header, &c.body);
    EXPECT_EQ(e.statusCode, 409);
    EXPECT_EQ(e.code, c.code) << c.body;
    EXPECT_EQ(e.correlationID, c.correlation) << c.header << " " << c.body;
  }
  deviceAPIResponseError e{.statusCode = 429, .code = "SLOW_DOWN", .correlationID = kCorrelation};
  EXPECT_EQ(e.Message(), std::string("device API returned status 429 code SLOW_DOWN correlation ") + kCorrelation);
  EXPECT_EQ(deviceAPIResponseError{.statusCode = 500}.Message(), "device API returned status 500");
  // Callers see errors after prefixes have been added, so the payload has to be reachable through
  // the wrapping.
  const Error wrapped = Wrap(e.Err(), "send heartbeat: %w");
  const deviceAPIResponseError* found = As<deviceAPIResponseError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, "SLOW_DOWN");
}

// Gives a test its own server and a client connected to it.
class DeviceAPIClientTest : public ::testing::Test {
 protected:
  void SetUp() override { client = api.NewClient(); }

  // An enrolment against a handler that answers res.
  Result<EnrollmentResult> enrollAnswering(HttpResponse answer) {
    // The handler captures the answer by value because it runs on the server after this parameter
    // may have gone. Calling the helper again in one test sets a new answer for the same path.
    api.server.Handle(std::string(kDeviceEnrollmentsPath),
                      [answer](const HttpRequest&, HttpResponse& res) { res = answer; });
    return client->Enroll(Context(), enrollment());
  }
  // Keys of one repeated byte, different for each key, give base64 text that is easy to recognise,
  // so a swap of two keys shows up in the body comparison.
  static DeviceEnrollment enrollment() {
    return DeviceEnrollment{
        .EnrollmentGrant = std::string(40, 'g'),
        .DeviceName = "Desk PC",
        .AuthPublicKey = encoding::Bytes(32, 0x01),
        .NetworkPublicKey = encoding::Bytes(32, 0x02),
        .DiscoPublicKey = encoding::Bytes(32, 0x03),
        .NetworkRevision = std::string(kNetworkEngineRevision),
    };
  }

  // Declared before client and so destroyed after it, because the client keeps a reference to its
  // clock, which must outlive it.
  DeviceAPITestServer api;
  std::shared_ptr<DeviceAPIClient> client;
};

TEST_F(DeviceAPIClientTest, EnrollPostsCompactJSONAndReadsTheAnswer) {
  // The epoch is the largest unsigned 64-bit value, which a decoder going through a double or a
  // signed integer would not return intact. The key "extra" must be ignored.
  auto enrolled = enrollAnswering(
      {.body = R"({"device_id":"0190a3b2-7c4d-7e5f-8a6b-7c8d9e0f1a2b","credential_epoch":18446744073709551615,"extra":1})"});
  ASSERT_TRUE(enrolled) << enrolled.error().Message();
  EXPECT_EQ(enrolled->DeviceID, "0190a3b2-7c4d-7e5f-8a6b-7c8d9e0f1a2b");
  EXPECT_EQ(enrolled->CredentialEpoch, 18446744073709551615u);

  auto requests = api.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const HttpRequest& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/device/v1/enrollments");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // A device that is enrolling has no session yet, so an empty bearer must leave the header out
  // rather than send "Bearer " with nothing after it.
  EXPECT_FALSE(req.HasHeader("Authorization"));
  // One exact string checks key order, the absence of spaces, the upper-case "os" beside the
  // unchanged "os_version", and padded base64 for the keys.
  EXPECT_EQ(req.body, "{\"enrollment_grant\":\"" + std::string(40, 'g') +
                          "\",\"device_name\":\"Desk PC\",\"os\":\"WINDOWS\",\"os_version\":\"Windows\","
                          "\"app_version\":\"0.1.0\",\"network_revision\":\"quillnetwork-1.4.2-3f9c2ab\","
                          "\"auth_public_key_ed25519\":\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\","
                          "\"network_public_key_x25519\":\"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=\","
                          "\"disco_public_key_x25519\":\"AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM=\"}");
  EXPECT_EQ(kNetworkEngineRevision.size(), 26u);
}

TEST_F(DeviceAPIClientTest, ResponseBodiesAreReadThroughTheLimit) {
  // A 2xx of exactly the limit is decoded; one byte more is refused.
  const std::string head = R"({"device_id":"d","credential_epoch":1,"pad":")";
  // The closing quote and brace take two bytes, so the padding is the limit less the head less 2,
  // for 32768 in total.
  const std::string exact = head + std::string(kDeviceAPIResponseLimit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kDeviceAPIResponseLimit);
  auto fits = enrollAnswering({.body = exact});
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->CredentialEpoch, 1u);

  // Subtracting 1 instead of 2 makes 32769 bytes. That is just what postBody is willing to read,
  // so the refusal comes from the length check and not from a read cut short.
  const std::string over = head + std::string(kDeviceAPIResponseLimit - head.size() - 1, 'x') + "\"}";
  auto refused = enrollAnswering({.body = over});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "device API response exceeds size limit");

  // A large failed answer is not inspected, but its headers still count.
  HttpResponse big{.status = 500, .body = R"({"error":{"code":"BROKEN"},"pad":")" + std::string(40000, 'x') + "\"}"};
  big.SetHeader("X-Correlation-ID", kCorrelation);
  big.SetHeader("Retry-After", "7");
  auto failed = enrollAnswering(big);
  ASSERT_FALSE(failed);
  const auto* e = As<deviceAPIResponseError>(failed.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->statusCode, 500);
  // The body does hold the code BROKEN, but at over 40000 bytes it is cut off while being read and
  // is not decoded. An empty code shows that no part of it was used.
  EXPECT_EQ(e->code, "");
  EXPECT_EQ(e->correlationID, kCorrelation);
  EXPECT_EQ(e->retryAfter, 7s);
  EXPECT_EQ(failed.error().Message(), std::string("device API returned status 500 correlation ") + kCorrelation);
}

TEST_F(DeviceAPIClientTest, MalformedSuccessfulAnswersFailToDecode) {
  // In order: no body where one is expected, JSON that breaks off, a number where text belongs,
  // and an array in place of the object.
  for (const char* body : {"", "{", R"({"device_id":7})", "[]"}) {
    auto r = enrollAnswering({.body = body});
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Message().rfind("decode device API response: ", 0), 0u) << r.error().Message();
  }
}

// Covers both forms of Retry-After, seconds and an HTTP date, and the bounds of 0 and 300 s.
// Unusable hints still give the typed error, just with no wait.
TEST_F(DeviceAPIClientTest, RetryAfterHints) {
  struct Case {
    std::string header;
    Duration want;
  };
  // HTTP dates carry whole seconds, so the exact 42 s below depends on the test clock standing on
  // a whole second and not moving during the request.
  const Time now = api.clock.Now();
  const Case cases[] = {
      {"120", 120s},
      {"9999", 300s},
      {"0", 0s},
      {"-5", 0s},
      {"soon", 0s},
      {FormatHTTPDate(now + 10min), 300s},
      {FormatHTTPDate(now + 42s), 42s},
      {FormatHTTPDate(now - 1h), 0s},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 0s},
      // Further from now than a duration holds (it overflowed before).
      {"Sat, 01 Jan 1680 00:00:00 GMT", 0s},
      {"Fri, 31 Dec 2261 23:59:59 GMT", 300s},
  };
  for (const Case& c : cases) {
    HttpResponse res{.status = 503};
    res.SetHeader("Retry-After", c.header);
    auto r = enrollAnswering(res);
    ASSERT_FALSE(r);
    const auto* e = As<deviceAPIResponseError>(r.error());
    ASSERT_NE(e, nullptr) << r.error().Message();
    EXPECT_EQ(e->retryAfter, c.want) << c.header;
  }
}

TEST_F(DeviceAPIClientTest, HeartbeatSendsTheTokenAndReturnsTheWait) {
  Time server_time = api.clock.Now();
  Time next_after = server_time + 45s;
  // The times are captured by reference, so changing next_after later changes the next answer
  // without a new handler.
  api.server.Handle(std::string(kDeviceHeartbeatsPath), [&](const HttpRequest&, HttpResponse& res) {
    res.body = "{\"server_time\":" + jsonTime(server_time) + ",\"next_after\":" + jsonTime(next_after) + "}";
  });
  auto next = client->RecordHeartbeat(Context(), "tok-1");
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, 45s);
  auto req = api.server.Requests().back();
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(req.body, R"({"app_version":"0.1.0","network_revision":"quillnetwork-1.4.2-3f9c2ab","active_room_ids":[]})");

  // Equal times are the edge of the rule: the wait would be 0, and only a positive one is
  // accepted.
  next_after = server_time;
  auto equal = client->RecordHeartbeat(Context(), "tok-1");
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().Message(), "device heartbeat response has an invalid next_after");
}

// Two times far enough apart that their difference is no duration: no
// usable wait either (it overflowed the subtraction before). Found by the
// device API fuzz target; its input is kept among the seeds.
TEST_F(DeviceAPIClientTest, AHeartbeatWaitBeyondWhatADurationHoldsIsInvalid) {
  // Each time is valid by itself; only their difference, 584 years, is out of range. The error is
  // the same as for a wait of zero, so callers have one case to handle.
  api.server.Handle(std::string(kDeviceHeartbeatsPath), [&](const HttpRequest&, HttpResponse& res) {
    res.body = R"({"server_time":"1678-01-01T00:00:00Z","next_after":"2262-01-01T00:00:00Z"})";
  });
  auto next = client->RecordHeartbeat(Context(), "tok-1");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "device heartbeat response has an invalid next_after");
}

TEST_F(DeviceAPIClientTest, TransportFailuresAreSendFailures) {
  // The test counts on nothing listening on port 1 of the loopback address, so the connection
  // fails before any response head.
  auto unreachable = NewDeviceAPIClient("https://127.0.0.1:1", "0.1.0", "Windows", SystemClockInstance());
  ASSERT_TRUE(unreachable);
  auto r = (*unreachable)->Enroll(Context(), enrollment());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("send device API request: ", 0), 0u) << r.error().Message();

  // An untrusted server certificate is a send failure too.
  auto untrusted = NewDeviceAPIClient(api.server.URL("/"), "0.1.0", "Windows", SystemClockInstance());
  ASSERT_TRUE(untrusted);
  auto t = (*untrusted)->Enroll(Context(), enrollment());
  ASSERT_FALSE(t);
  // Compares the error's identity rather than its text, which also shows that the "send device API
  // request" prefix keeps the cause findable.
  EXPECT_TRUE(Is(t.error(), http::ErrCertificate)) << t.error().Message();
}

TEST_F(DeviceAPIClientTest, ProbeMeasuresTheOffsetFromTheMidpoint) {
  // The clock stands 100 ms before a whole second, so the midpoint of the
  // exchange falls on the second the Date header names.
  api.clock.Set(Time(std::chrono::seconds(1735689600)) - 100ms);
  // Call the whole second T. The client reads T - 100 ms, the handler moves the clock to T, names
  // T - 3 s and moves on to T + 100 ms, which the client reads last. The midpoint is T, so the
  // offset is exactly 3 s; measuring from either end would be 100 ms out.
  api.server.Handle("/", [&](const HttpRequest& req, HttpResponse& res) {
    EXPECT_EQ(req.method, "HEAD");
    api.clock.Advance(100ms);
    res.SetHeader("Date", FormatHTTPDate(api.clock.Now() - 3s));
    api.clock.Advance(100ms);
  });
  auto offset = client->ProbeControl(Context());
  ASSERT_TRUE(offset) << offset.error().Message();
  EXPECT_EQ(*offset, 3s);

  // Ahead of the local clock gives the same, positive, offset.
  api.clock.Set(Time(std::chrono::seconds(1735689700)) - 100ms);
  api.server.Handle("/", [&](const HttpRequest&, HttpResponse& res) {
    api.clock.Advance(100ms);
    res.SetHeader("Date", FormatHTTPDate(api.clock.Now() + 2s));
    api.clock.Advance(100ms);
  });
  offset = client->ProbeControl(Context());
  ASSERT_TRUE(offset) << offset.error().Message();
  EXPECT_EQ(*offset, 2s);

  // A Date further from the local clock than a duration holds is as far
  // off as one goes (it overflowed the subtraction before). Found by hand
  // beside the device API fuzz target; the input is among its seeds.
  api.server.Handle("/", [](const HttpRequest&, HttpResponse& res) {
    res.SetHeader("Date", "Sat, 01 Jan 1680 00:00:00 GMT");
  });
  offset = client->ProbeControl(Context());
  ASSERT_TRUE(offset) << offset.error().Message();
  // The result saturates instead of failing, so a caller comparing it with a tolerance sees a
  // clock that is far off.
  EXPECT_EQ(*offset, Duration::max());

  // The status does not matter; the Date header does.
  api.server.Handle("/", [](const HttpRequest&, HttpResponse& res) { res.status = 200; });
  auto missing = client->ProbeControl(Context());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("parse control HTTPS Date: ", 0), 0u) << missing.error().Message();
}

}  // namespace
}  // namespace qb::desktop::service
