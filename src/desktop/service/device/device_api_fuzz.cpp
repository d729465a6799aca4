// The device API's answers, as a server (or whatever stands in its place)
// can shape them, through the client's typed decoders: enrolment,
// heartbeat, the challenge and session of an authentication, the probe's
// Date, and the typed error of a failed answer with its code, correlation
// identifier and Retry-After. A loopback HTTPS server of the test's root
// answers with the input, laid out as
//   byte 0  the call: enrol, heartbeat, challenge, session (after a valid
//           challenge), probe;
//   byte 1  the status, from a table of those the API uses;
//   rest    the body (the probe's Date header); for 429 and 503 its first
//           line is the Retry-After header.
// No crash, and every outcome within the client's promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/encoding/base64.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "base/time/format.h"
#include "desktop/service/device/device_api_client.h"
#include "support/fuzz_fault.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace {

using namespace qb;
using namespace qb::desktop::service;

constexpr int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 409, 429, 500, 503};
constexpr std::string_view kCorrelation = "0190a3b2-7c4d-7e5f-8a6b-7c8d9e0f1a2b";

struct answer {
  int status = 200;
  std::string retry_after;
  std::string body;
};

struct fixture {
  test::TestCA ca;
  test::HttpsServer server{ca.IssueServer(), {.record_requests = false, .keep_alive_requests = 1000000, .no_delay = true,
                                                .compress = false}};
  // 2025-01-01T00:00:00Z.
  ManualClock clock{Time(std::chrono::seconds(1735689600))};
  std::shared_ptr<DeviceAPIClient> client;
  std::string key;  // seed then public key
  sync::Mutex mu;
  answer next GUARDED_BY(mu);
  bool fixed_challenge GUARDED_BY(mu) = false;  // the challenge is a valid one; the session answers with the input
  bool fixed_session GUARDED_BY(mu) = false;

  fixture() {
    http::Options transport;
    transport.root_ca_pem = ca.cert_pem();
    transport.use_environment_proxy = false;
    auto c = newDeviceAPIClient(server.URL("/"), "0.1.0", "Windows", transport, clock);
    if (!c) std::abort();
    client = *c;
    const std::string seed(32, '\x2a');
    auto pub = crypto::Ed25519PublicKeyFromSeed(encoding::ByteView(reinterpret_cast<const std::uint8_t*>(seed.data()), 32));
    if (!pub) std::abort();
    key = seed + std::string(reinterpret_cast<const char*>(pub->data()), pub->size());
    auto serve = [this](bool challenge) {
      return [this, challenge](const test::HttpRequest&, test::HttpResponse& res) {
        sync::MutexLock lock(mu);
        if ((challenge && fixed_challenge) || (!challenge && fixed_session)) {
          res.status = 200;
          res.SetHeader("Content-Type", "application/json");
          res.body = challenge ? R"({"challenge":")" + std::string(43, 'A') + R"(","expires_at":"2025-01-01T00:05:00Z"})"
                               : R"({"access_token":"token-1","expires_at":"2025-01-01T00:10:00Z"})";
          return;
        }
        fill(res);
      };
    };
    server.Handle(std::string(kDeviceAuthChallengesPath), serve(true));
    server.Handle(std::string(kDeviceAuthSessionsPath), serve(false));
    for (std::string_view path : {kDeviceEnrollmentsPath, kDeviceHeartbeatsPath, std::string_view("/")}) {
      server.Handle(std::string(path), [this](const test::HttpRequest&, test::HttpResponse& res) {
        sync::MutexLock lock(mu);
        fill(res);
      });
    }
  }

  void fill(test::HttpResponse& res) REQUIRES(mu) {
    res.status = next.status;
    res.SetHeader("Content-Type", "application/json");
    res.SetHeader("X-Correlation-ID", std::string(kCorrelation));
    if (!next.retry_after.empty()) res.SetHeader("Retry-After", next.retry_after);
    res.body = next.body;
  }
};

fixture& shared() {
  static fixture* f = new fixture();  // lives as long as the process
  return *f;
}

[[noreturn]] void fault(const char* what, const Error& err = {}) { test::FuzzFault(what, err); }

// A failure that carries the API's typed error keeps its bounds.
void checkFailure(const Error& err, int status) {
  if (const auto* e = As<deviceAPIResponseError>(err)) {
    if (e->statusCode != status) fault("the typed error names another status", err);
    if (e->retryAfter < Duration::zero() || e->retryAfter > kDeviceAPIMaximumRetryAfter) fault("retry hint out of bounds", err);
    if (!e->correlationID.empty() && !validDeviceAPICorrelationID(e->correlationID)) fault("bad correlation", err);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  fixture& f = shared();
  const int call = data[0] % 5;
  const int status = kStatuses[data[1] % std::size(kStatuses)];
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  answer a{.status = status};
  if (call == 4) {
    a.body.clear();
  } else if ((status == 429 || status == 503) && rest.find('\n') != std::string_view::npos) {
    a.retry_after = std::string(rest.substr(0, rest.find('\n')));
    a.body = std::string(rest.substr(rest.find('\n') + 1));
  } else {
    a.body = std::string(rest);
  }
  {
    sync::MutexLock lock(f.mu);
    f.next = a;
    f.fixed_challenge = call == 3;
    f.fixed_session = call == 2;
  }
  const Context& ctx = Background();
  switch (call) {
    case 0: {
      DeviceEnrollment enrollment{.EnrollmentGrant = "grant", .DeviceName = "pc",
                                  .AuthPublicKey = encoding::Bytes(32, 1), .NetworkPublicKey = encoding::Bytes(32, 2),
                                  .DiscoPublicKey = encoding::Bytes(32, 3), .NetworkRevision = "r1"};
      auto got = f.client->Enroll(ctx, enrollment);
      if (!got) checkFailure(got.error(), status);
      break;
    }
    case 1: {
      auto got = f.client->RecordHeartbeat(ctx, "token-1");
      if (got && *got <= Duration::zero()) fault("a heartbeat interval that is not positive");
      if (!got) checkFailure(got.error(), status);
      break;
    }
    case 2:
    case 3: {
      DeviceIdentity identity{.DeviceID = "0190a3b2-7c4d-7e5f-8a6b-000000000001", .CredentialEpoch = 1};
      auto got = f.client->authenticateDevice(
          ctx, encoding::ByteView(reinterpret_cast<const std::uint8_t*>(f.key.data()), f.key.size()), identity);
      if (got && (got->Bearer().empty() || !(got->ExpiresAt > f.clock.Now()))) fault("an unusable session token");
      if (!got) checkFailure(got.error(), status);
      break;
    }
    default: {
      // The probe reads the Date header: the input's text in place of the
      // server's own.
      {
        sync::MutexLock lock(f.mu);
        f.next.body.clear();
      }
      f.server.Handle("/", [&f, date = std::string(rest)](const test::HttpRequest&, test::HttpResponse& res) {
        sync::MutexLock lock(f.mu);
        f.fill(res);
        res.SetHeader("Date", date);
      });
      auto got = f.client->ProbeControl(ctx);
      if (got && *got < Duration::zero()) fault("a negative clock offset");
      break;
    }
  }
  return 0;
}
