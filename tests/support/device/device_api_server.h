// A device API on a loopback HTTPS server with a manual clock, and a client
// of it that trusts the test's root: for the tests of the device, snapshot
// and control channel components, and for the end-to-end tests of the
// service, which point the real executable at it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/encoding/base64.h"
#include "base/json/json.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "base/time/format.h"
#include "base/uuid/uuid.h"
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/networksnapshot/snapshot_fetcher.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace qb::desktop::service::testutil {

using test::HttpRequest;
using test::HttpResponse;

inline std::string jsonTime(Time t) { return "\"" + FormatRFC3339Nano(t) + "\""; }

class DeviceAPITestServer {
 public:
  // The clock starts at 2025-01-01T00:00:00Z unless the test names a start.
  explicit DeviceAPITestServer(Time start = Time(std::chrono::seconds(1735689600)))
      : clock(start), server(ca.IssueServer()) {}
  // A server for a service under test, which reads the real time: its
  // clock follows the real one, so the challenges and tokens it dates stay
  // valid however long a road runs (a clock held at the road's start made
  // every session after ten minutes fail "device challenge response is
  // invalid").
  struct RealTime {};
  explicit DeviceAPITestServer(RealTime) : DeviceAPITestServer(Time(std::chrono::system_clock::now())) {
    realTime_ = true;
  }

  // The server's time: its clock, brought up to the real time first for a
  // server of the real time.
  Time Now() {
    if (realTime_) {
      // One at a time, so that two handlers never set it back.
      sync::MutexLock lock(nowMu_);
      clock.Set(std::max(clock.Now(), Time(std::chrono::system_clock::now())));
    }
    return clock.Now();
  }

  std::shared_ptr<DeviceAPIClient> NewClient() {
    http::Options transport;
    transport.root_ca_pem = ca.cert_pem();
    transport.use_environment_proxy = false;
    auto c = newDeviceAPIClient(server.URL("/"), "0.1.0", "Windows", transport, clock);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : nullptr;
  }

  // Answers challenges and sessions: each session carries a new token
  // "token-<n>" valid for lifetime, and only for a valid signature of the
  // challenge under the public key (when one is set).
  void ServeSessions(Duration lifetime = std::chrono::minutes(10)) {
    server.Handle(std::string(kDeviceAuthChallengesPath), [this](const HttpRequest&, HttpResponse& res) {
      auto bytes = crypto::RandomBytes(32);
      std::string text = encoding::RawURLEncoding.Encode(*bytes);
      {
        sync::MutexLock lock(mu);
        challenges.push_back(text);
      }
      res.SetHeader("Content-Type", "application/json");
      res.body = "{\"challenge\":\"" + text + "\",\"expires_at\":" + jsonTime(Now() + std::chrono::minutes(5)) + "}";
    });
    server.Handle(std::string(kDeviceAuthSessionsPath), [this, lifetime](const HttpRequest& req, HttpResponse& res) {
      sync::MutexLock lock(mu);
      if (!publicKey.empty()) {
        auto body = json::Parse(req.body);
        const json::Value* challenge = body ? body->Find("challenge") : nullptr;
        const json::Value* signature = body ? body->Find("signature") : nullptr;
        bool valid = false;
        if (challenge && signature && challenge->is_string() && signature->is_string()) {
          auto message = encoding::RawURLEncoding.Decode(challenge->string_value());
          auto sig = encoding::StdEncoding.Decode(signature->string_value());
          valid = message && sig && crypto::Ed25519Verify(publicKey, *message, *sig);
        }
        if (!valid) {
          res.status = 401;
          res.body = R"({"error":{"code":"SIGNATURE_INVALID"}})";
          return;
        }
      }
      ++sessions;
      res.SetHeader("Content-Type", "application/json");
      res.body = "{\"access_token\":\"token-" + std::to_string(sessions) + "\",\"expires_at\":" +
                 jsonTime(Now() + lifetime) + "}";
    });
  }

  // Enrols every device it is asked to, under a new device ID with
  // credential epoch 1, and from then on accepts only sessions signed by
  // the enrolled authentication key.
  void ServeEnrollments() {
    server.Handle(std::string(kDeviceEnrollmentsPath), [this](const HttpRequest& req, HttpResponse& res) {
      auto body = json::Parse(req.body);
      const json::Value* key = body ? body->Find("auth_public_key_ed25519") : nullptr;
      auto decoded = key && key->is_string() ? encoding::StdEncoding.Decode(key->string_value())
                                             : Result<encoding::Bytes>(Fail(Error::New("no key")));
      if (!decoded) {
        res.status = 400;
        res.body = R"({"error":{"code":"VALIDATION_FAILED"}})";
        return;
      }
      // The tunnel's keys, which a test names in another device's snapshot.
      auto keyOf = [&](const char* name) {
        const json::Value* v = body->Find(name);
        auto bytes = v && v->is_string() ? encoding::StdEncoding.Decode(v->string_value())
                                         : Result<encoding::Bytes>(Fail(Error::New("no key")));
        return bytes ? *bytes : encoding::Bytes{};
      };
      sync::MutexLock lock(mu);
      publicKey = *decoded;
      enrolledNetworkPublicKey = keyOf("network_public_key_x25519");
      enrolledDiscoPublicKey = keyOf("disco_public_key_x25519");
      enrolledDeviceID = uuid::NewV7()->String();
      res.SetHeader("Content-Type", "application/json");
      res.body = "{\"device_id\":\"" + enrolledDeviceID + "\",\"credential_epoch\":1}";
    });
  }

  // Records heartbeats and asks for the next one a minute later.
  void ServeHeartbeats() {
    server.Handle(std::string(kDeviceHeartbeatsPath), [this](const HttpRequest&, HttpResponse& res) {
      const Time now = Now();
      res.SetHeader("Content-Type", "application/json");
      res.body = "{\"server_time\":" + jsonTime(now) + ",\"next_after\":" + jsonTime(now + std::chrono::minutes(1)) + "}";
    });
  }

  // Serves the current network snapshot (its signed wire message) and the
  // signing-key manifest that SetSnapshot gave, dated by the clock; until
  // then a snapshot fetch finds none.
  void ServeSnapshots() {
    auto answer = [this](const encoding::Bytes& body, HttpResponse& res) {
      if (body.empty()) {
        res.status = 404;
        res.SetHeader("Content-Type", "application/json");
        res.body = R"({"error":{"code":"NETWORK_SNAPSHOT_NOT_FOUND"}})";
        return;
      }
      res.SetHeader("Content-Type", "application/x-protobuf");
      res.SetHeader("Date", FormatHTTPDate(Now()));
      res.body.assign(body.begin(), body.end());
    };
    server.Handle(std::string(kNetworkSnapshotCurrentPath), [this, answer](const HttpRequest&, HttpResponse& res) {
      sync::MutexLock lock(mu);
      answer(snapshotMessage, res);
    });
    server.Handle(std::string(kSigningKeysPath), [this, answer](const HttpRequest&, HttpResponse& res) {
      sync::MutexLock lock(mu);
      answer(signingKeys, res);
    });
  }
  // The relay telemetry routes: the relay directory (the document given,
  // whatever the room) and the posts of relay latency samples, relay
  // reachability and path samples, each answered 200 with an empty body.
  void ServeRelayTelemetry(std::string directory) {
    server.Handle("/device/v1/relay-directory", [directory](const HttpRequest&, HttpResponse& res) {
      res.SetHeader("Content-Type", "application/json");
      res.body = directory;
    });
    for (const char* path : {"/device/v1/relay-samples", "/device/v1/relay-reachability", "/device/v1/path-samples"}) {
      server.Handle(path, [](const HttpRequest&, HttpResponse& res) { res.status = 200; });
    }
  }

  // The relay admission routes for one admission, kRelayAdmissionID: a
  // CREATE is answered 202 PREPARING for the request's room, attempt and
  // peer; a GET, RENEW or RELEASE of it the same way, state RELEASED for
  // the release.
  static constexpr std::string_view kRelayAdmissionID = "70000000-0000-4000-8000-000000000001";
  void ServeRelayAdmissions() {
    auto answer = [this](const HttpRequest& req, HttpResponse& res, std::string_view state, int status) {
      auto body = json::Parse(req.body.empty() ? "{}" : req.body);
      auto text = [&](const json::Value* v, std::string_view key) {
        const json::Value* f = v ? v->Find(key) : nullptr;
        return f && f->is_string() ? f->string_value() : std::string();
      };
      sync::MutexLock lock(mu);
      const json::Value* root = body ? &*body : nullptr;
      if (const json::Value* peer = root ? root->Find("peer") : nullptr) {
        admissionPeer = {text(peer, "kind"), text(peer, "id")};
        admissionRoom = text(root, "room_id");
      }
      if (!text(root, "attempt_id").empty()) admissionAttempt = text(root, "attempt_id");
      res.status = status;
      res.SetHeader("Content-Type", "application/json");
      res.SetHeader("Date", FormatHTTPDate(Now()));
      res.body = std::string(R"({"admission_id":")") + std::string(kRelayAdmissionID) + R"(","room_id":")" +
                 admissionRoom + R"(","attempt_id":")" + admissionAttempt + R"(","peer":{"kind":")" +
                 admissionPeer.first + R"(","id":")" + admissionPeer.second + R"("},"state":")" +
                 std::string(state) +
                 R"(","reason":null,"retry_after_ms":0,"schedule_epoch":null,"relay_id":null,"expires_at":null,)"
                 R"("resource_version":1,"policy_revision":1})";
    };
    server.Handle("/device/v1/relay-admissions",
                  [answer](const HttpRequest& req, HttpResponse& res) { answer(req, res, "PREPARING", 202); });
    const std::string one = "/device/v1/relay-admissions/" + std::string(kRelayAdmissionID);
    server.Handle(one, [answer](const HttpRequest& req, HttpResponse& res) {
      answer(req, res, req.method == "DELETE" ? "RELEASED" : "PREPARING", 200);
    });
    server.Handle(one + "/renew",
                  [answer](const HttpRequest& req, HttpResponse& res) { answer(req, res, "PREPARING", 200); });
  }

  // The relay admission routes of a device API that grants at once, for
  // one admission, kRelayAdmissionID, on the relay under the schedule
  // epoch: a CREATE is answered 200 ACTIVE for the request's room, attempt
  // and peer at resource version 1, expiring lifetime after the clock; a
  // RENEW that expects the current version renews it at the next version
  // for lifetime again (any other version is a 409 conflict); a GET
  // answers it as it stands; a RELEASE ends it. ChangeRelayAdmission
  // changes it at the server, as what a notice announces.
  void ServeActiveRelayAdmissions(std::string relayID, std::uint64_t scheduleEpoch, Duration lifetime) {
    auto respond = [this, relayID, scheduleEpoch](HttpResponse& res, std::string_view state, int status)
                       REQUIRES(mu) {
      res.status = status;
      res.SetHeader("Content-Type", "application/json");
      res.SetHeader("Date", FormatHTTPDate(Now()));
      const bool active = state == "ACTIVE";
      res.body = std::string(R"({"admission_id":")") + std::string(kRelayAdmissionID) + R"(","room_id":")" +
                 admissionRoom + R"(","attempt_id":")" + admissionAttempt + R"(","peer":{"kind":")" +
                 admissionPeer.first + R"(","id":")" + admissionPeer.second + R"("},"state":")" +
                 std::string(state) + R"(","reason":null,"retry_after_ms":0,"schedule_epoch":)" +
                 (active ? std::to_string(scheduleEpoch) : "null") + R"(,"relay_id":)" +
                 (active ? "\"" + relayID + "\"" : "null") + R"(,"expires_at":)" +
                 (active ? jsonTime(admissionExpiresAt) : "null") +
                 R"(,"resource_version":)" + std::to_string(admissionVersion) + R"(,"policy_revision":1})";
    };
    auto text = [](const json::Value* v, std::string_view key) {
      const json::Value* f = v ? v->Find(key) : nullptr;
      return f && f->is_string() ? f->string_value() : std::string();
    };
    server.Handle("/device/v1/relay-admissions", [this, respond, text, lifetime](const HttpRequest& req,
                                                                                  HttpResponse& res) {
      auto body = json::Parse(req.body);
      const json::Value* root = body ? &*body : nullptr;
      const json::Value* peer = root ? root->Find("peer") : nullptr;
      sync::MutexLock lock(mu);
      admissionPeer = {text(peer, "kind"), text(peer, "id")};
      admissionRoom = text(root, "room_id");
      admissionAttempt = text(root, "attempt_id");
      admissionVersion = 1;
      admissionExpiresAt = Now() + lifetime;
      respond(res, "ACTIVE", 200);
    });
    const std::string one = "/device/v1/relay-admissions/" + std::string(kRelayAdmissionID);
    server.Handle(one, [this, respond](const HttpRequest& req, HttpResponse& res) {
      sync::MutexLock lock(mu);
      if (req.method == "DELETE") {
        ++admissionVersion;
        admissionReleased = true;
      }
      respond(res, admissionReleased ? "RELEASED" : "ACTIVE", 200);
    });
    server.Handle(one + "/renew", [this, respond, lifetime](const HttpRequest& req, HttpResponse& res) {
      auto body = json::Parse(req.body);
      const json::Value* expected = body ? body->Find("expected_resource_version") : nullptr;
      sync::MutexLock lock(mu);
      auto version = expected ? expected->Uint64() : Result<std::uint64_t>(Fail(Error::New("no version")));
      if (admissionReleased || !version || *version != admissionVersion) {
        res.status = 409;
        res.SetHeader("Content-Type", "application/json");
        res.body = R"({"error":{"code":"RESOURCE_VERSION_CONFLICT"}})";
        return;
      }
      ++admissionVersion;
      admissionExpiresAt = Now() + lifetime;
      respond(res, "ACTIVE", 200);
    });
  }
  // The admission changed at the server: its next resource version.
  std::uint64_t ChangeRelayAdmission() {
    sync::MutexLock lock(mu);
    return ++admissionVersion;
  }

  void SetSnapshot(encoding::Bytes message, encoding::Bytes manifest) {
    sync::MutexLock lock(mu);
    snapshotMessage = std::move(message);
    signingKeys = std::move(manifest);
  }

  std::size_t Count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.Requests()) n += r.path == path;
    return n;
  }

  test::TestCA ca;
  ManualClock clock;

  sync::Mutex mu;
  encoding::Bytes publicKey GUARDED_BY(mu);
  std::vector<std::string> challenges GUARDED_BY(mu);
  int sessions GUARDED_BY(mu) = 0;
  std::string enrolledDeviceID GUARDED_BY(mu);
  encoding::Bytes enrolledNetworkPublicKey GUARDED_BY(mu);
  encoding::Bytes enrolledDiscoPublicKey GUARDED_BY(mu);
  encoding::Bytes snapshotMessage GUARDED_BY(mu);
  encoding::Bytes signingKeys GUARDED_BY(mu);
  std::pair<std::string, std::string> admissionPeer GUARDED_BY(mu);  // kind, ID
  std::string admissionRoom GUARDED_BY(mu);
  std::string admissionAttempt GUARDED_BY(mu);
  std::uint64_t admissionVersion GUARDED_BY(mu) = 0;
  Time admissionExpiresAt GUARDED_BY(mu){};
  bool admissionReleased GUARDED_BY(mu) = false;

 private:
  bool realTime_ = false;  // set by the constructor, before any handler runs
  // Serializes the bringing of the clock up to the real time (the clock
  // keeps its own state safe); it guards no data.
  sync::Mutex nowMu_;

 public:
  // Last, so that it stops (and its handlers end) before what they use goes.
  test::HttpsServer server;
};

}  // namespace qb::desktop::service::testutil
