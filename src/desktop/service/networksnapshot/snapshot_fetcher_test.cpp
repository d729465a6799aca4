/*
 * Runs the fetcher through a real device API client against a test server, with an enrolled device
 * supplied by EnrolledAPI. The fixture registers one handler for each of the two service paths,
 * and these handlers call replaceable answer functions, so a test can change what the service says
 * between fetches. By default both answers are valid and the resulting bundle verifies. Tests
 * judge the outcome by the returned error or bundle and by the requests the server recorded. Two
 * tests call getProtobufWithCapabilities directly on a path of their own, and the last one needs
 * no server.
 */
#include "desktop/service/networksnapshot/snapshot_fetcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/sync/mutex.h"
#include "base/time/format.h"
#include "support/device/enrolled_api.h"
#include "desktop/service/networksnapshot/network_snapshot_policy.h"
#include "desktop/service/networksnapshot/snapshot_test_bundles.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using encoding::Bytes;
using testutil::DeviceAPITestServer;
using testutil::HttpRequest;
using testutil::HttpResponse;

const std::string kRoom = "f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e0f";
// A whole second, because an HTTP Date carries nothing finer and the tests compare the parsed time
// for equality.
const Time kNoon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 12h;

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A protobuf answer of the device API with the given body and Date.
HttpResponse protobufAnswer(const Bytes& body, Time date) {
  // The status stays at the default of HttpResponse, which the fetcher accepts as a success.
  HttpResponse res;
  res.SetHeader("Content-Type", "application/x-protobuf");
  res.SetHeader("Date", FormatHTTPDate(date));
  res.body = text(body);
  return res;
}

// Builds a body such as {"error":{"code":"RATE_LIMITED"}}. The code is inserted without JSON
// escaping, so it must not contain quotes or backslashes.
HttpResponse errorAnswer(int status, std::string_view code) {
  HttpResponse res;
  res.status = status;
  res.SetHeader("Content-Type", "application/json");
  res.body = R"({"error":{"code":")" + std::string(code) + R"("}})";
  return res;
}

class SnapshotFetcherTest : public ::testing::Test, public testutil::EnrolledAPI {
 protected:
  void SetUp() override {
    // Open can fail with a fatal assertion, which by itself would only leave Open; the macro also
    // ends SetUp, before apiClient and identities are used.
    ASSERT_NO_FATAL_FAILURE(Open());
    auto f = NewDeviceSnapshotFetcher(apiClient, identities);
    ASSERT_TRUE(f) << f.error().Message();
    fetcher = *f;

    snapshot = testutil::validTestSnapshot(2, identity.DeviceID, kRoom, kNoon - 1min);
    // The snapshot is signed when the request arrives, so a test that changes the snapshot member
    // changes the next answer too.
    answerSnapshots([this](const HttpRequest&, HttpResponse& res) {
      res = protobufAnswer(signer.Sign(snapshot), kNoon);
    });
    // Dated two seconds after the snapshot answer: well inside the allowed skew, yet different
    // enough to show which of the two times ends up in the bundle.
    answerKeys([this](const HttpRequest&, HttpResponse& res) {
      res = protobufAnswer(testutil::TestSnapshotSigner::Manifest({signer.KeyRecord(kNoon)}), kNoon + 2s);
    });
    api.server.Handle(std::string(kNetworkSnapshotCurrentPath), [this](const HttpRequest& req, HttpResponse& res) {
      // The lock is held while the answer runs, so an answer function must not call
      // answerSnapshots or answerKeys itself.
      sync::MutexLock lock(mu);
      snapshotAnswer(req, res);
    });
    api.server.Handle(std::string(kSigningKeysPath), [this](const HttpRequest& req, HttpResponse& res) {
      sync::MutexLock lock(mu);
      keysAnswer(req, res);
    });
  }
  void TearDown() override { Close(); }

  void answerSnapshots(std::function<void(const HttpRequest&, HttpResponse&)> f) {
    // Waits for an answer in progress, so the old function and what it captured are not replaced
    // in the middle of a request.
    sync::MutexLock lock(mu);
    snapshotAnswer = std::move(f);
  }
  void answerKeys(std::function<void(const HttpRequest&, HttpResponse&)> f) {
    sync::MutexLock lock(mu);
    keysAnswer = std::move(f);
  }
  std::shared_ptr<DeviceSnapshotFetcher> fetcher;
  testutil::TestSnapshotSigner signer;
  SignedNetworkSnapshot snapshot;

  // Guards the two answer functions, which the test body replaces and the server's handlers call.
  sync::Mutex mu;
  std::function<void(const HttpRequest&, HttpResponse&)> snapshotAnswer GUARDED_BY(mu);
  std::function<void(const HttpRequest&, HttpResponse&)> keysAnswer GUARDED_BY(mu);
};

TEST_F(SnapshotFetcherTest, RequiresBothParts) {
  // Each call leaves out one of the two parts, so neither null check can hide the absence of the
  // other.
  for (auto made : {NewDeviceSnapshotFetcher(nullptr, identities), NewDeviceSnapshotFetcher(apiClient, nullptr)}) {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), "snapshot API and identity manager are required");
  }
}

TEST_F(SnapshotFetcherTest, FetchesABundleThatVerifies) {
  auto bundle = fetcher->Fetch(Context(), identity, kRoom);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  // Compared in decoded form with a second signing of the same snapshot, which relies on the
  // signer giving an equal result each time.
  EXPECT_EQ(bundle->Snapshot, *unmarshalSignedNetworkSnapshot(signer.Sign(snapshot)));
  EXPECT_EQ(bundle->SigningKey, signer.KeyRecord(kNoon));
  // The key answer was dated kNoon + 2s, so this value can only come from the snapshot answer.
  EXPECT_EQ(bundle->ServerTime, kNoon);
  // VerifySnapshotBundle returns an Error, and an unset one is false, so EXPECT_FALSE here means
  // that the bundle verified.
  EXPECT_FALSE(VerifySnapshotBundle(*bundle, signer.RootPublicKey(), identity, kRoom));

  auto snapshots = requestsTo(kNetworkSnapshotCurrentPath);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_EQ(snapshots[0].method, "GET");
  EXPECT_EQ(snapshots[0].target, std::string(kNetworkSnapshotCurrentPath) + "?room_id=" + kRoom);
  EXPECT_EQ(snapshots[0].Header("Accept"), "application/x-protobuf");
  EXPECT_EQ(snapshots[0].Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(snapshots[0].Header("X-QuillBrook-Capabilities"),
            "network-snapshot-v2,room-relay-policy-v1,relay-webpki-ip-v1");
  auto keys = requestsTo(kSigningKeysPath);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].target, std::string(kSigningKeysPath) + "?key_id=key-test");
  EXPECT_EQ(keys[0].Header("Authorization"), "Bearer token-1");
  EXPECT_FALSE(keys[0].HasHeader("X-QuillBrook-Capabilities"));

  // The session token is reused for the next fetch.
  ASSERT_TRUE(fetcher->Fetch(Context(), identity, kRoom));
  EXPECT_EQ(api.Count(kDeviceAuthSessionsPath), 1u);
}

TEST_F(SnapshotFetcherTest, VersionZeroIsRefusedWithoutARequest) {
  VersionedSnapshotFetch got = fetcher->FetchAtVersion(Context(), identity, kRoom, 0);
  EXPECT_EQ(got.Err, ErrActiveProfileChanged);
  EXPECT_FALSE(got.Exact);
  // Counts requests to any path, so this also proves that no authentication was attempted.
  EXPECT_EQ(api.server.RequestCount(), 0u);
}

TEST_F(SnapshotFetcherTest, VersionedRequests) {
  // Answered as asked: exact, and the query keys are in ascending order.
  VersionedSnapshotFetch got = fetcher->FetchAtVersion(Context(), identity, kRoom, 9);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_TRUE(got.Exact);
  // The served snapshot has version 7 although 9 was asked for. Exact tells which request was
  // answered, not that the versions are equal; that comparison is left to the caller.
  EXPECT_EQ(got.Bundle.Snapshot.ConfigVersion, 7u);
  auto sent = requestsTo(kNetworkSnapshotCurrentPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target,
            std::string(kNetworkSnapshotCurrentPath) + "?expected_config_version=9&room_id=" + kRoom);

  // A service that refuses the version: one more request without it.
  answerSnapshots([this](const HttpRequest& req, HttpResponse& res) {
    if (req.target.find("expected_config_version") != std::string::npos) {
      res = errorAnswer(400, "VALIDATION_FAILED");
    } else {
      res = protobufAnswer(signer.Sign(snapshot), kNoon);
    }
  });
  got = fetcher->FetchAtVersion(Context(), identity, kRoom, 9);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_FALSE(got.Exact);
  sent = requestsTo(kNetworkSnapshotCurrentPath);
  // One request from the first fetch, then the refused one at index 1 and its retry without the
  // version at index 2.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].target, std::string(kNetworkSnapshotCurrentPath) + "?room_id=" + kRoom);
  EXPECT_EQ(sent[2].Header("X-QuillBrook-Capabilities"), sent[1].Header("X-QuillBrook-Capabilities"));

  // Any other refusal is final and keeps its code.
  answerSnapshots([](const HttpRequest&, HttpResponse& res) { res = errorAnswer(403, "ROOM_ACCESS_DENIED"); });
  got = fetcher->FetchAtVersion(Context(), identity, kRoom, 9);
  // The versioned request got its answer, a refusal, and no plain request followed, so Exact stays
  // true.
  EXPECT_TRUE(got.Exact);
  const auto* failure = As<deviceAPIResponseError>(got.Err);
  ASSERT_NE(failure, nullptr) << got.Err.Message();
  EXPECT_EQ(failure->statusCode, 403);
  EXPECT_EQ(failure->code, "ROOM_ACCESS_DENIED");
  // Three earlier requests plus this one: a 403 with another code causes no retry.
  EXPECT_EQ(requestsTo(kNetworkSnapshotCurrentPath).size(), 4u);

  answerSnapshots([](const HttpRequest&, HttpResponse& res) { res = errorAnswer(409, "ACTIVE_PROFILE_CHANGED"); });
  got = fetcher->FetchAtVersion(Context(), identity, kRoom, 9);
  EXPECT_EQ(got.Err, ErrActiveProfileChanged);
  EXPECT_TRUE(got.Exact);
  // The same code is translated for an unversioned fetch as well, since both entry points share
  // one path.
  auto plain = fetcher->Fetch(Context(), identity, kRoom);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), ErrActiveProfileChanged);
}

TEST_F(SnapshotFetcherTest, ProtobufAnswersAreChecked) {
  const std::string path = "/device/v1/test-protobuf";
  struct Case {
    std::string name;
    std::function<HttpResponse()> answer;
    std::string want;  // "" for success
  };
  // The content is arbitrary, because getProtobufWithCapabilities returns the body without
  // decoding it.
  const Bytes body(32, 0x0a);
  const std::vector<Case> cases = {
      {"plain", [&] { return protobufAnswer(body, kNoon); }, ""},
      {"exactly 1 MiB", [&] { return protobufAnswer(Bytes(1048576, 0x01), kNoon); }, ""},
      {"one byte over", [&] { return protobufAnswer(Bytes(1048577, 0x01), kNoon); },
       "device API protobuf response is outside size limits"},
      {"empty", [&] { return protobufAnswer({}, kNoon); }, "device API protobuf response is outside size limits"},
      {"content type with a charset",
       [&] {
         HttpResponse r = protobufAnswer(body, kNoon);
         r.SetHeader("Content-Type", "application/x-protobuf; charset=binary");
         return r;
       },
       "device API returned an unexpected content type"},
      {"no Date",
       [&] {
         HttpResponse r = protobufAnswer(body, kNoon);
         // protobufAnswer always sets a Date, so the header has to be taken out again to test its
         // absence.
         r.headers.erase(std::remove_if(r.headers.begin(), r.headers.end(),
                                        [](const auto& h) { return h.first == "Date"; }),
                         r.headers.end());
         return r;
       },
       "device API response is missing a valid service time"},
      {"Date in the asctime form",
       [&] {
         HttpResponse r = protobufAnswer(body, kNoon);
         // One of the date forms HTTP permits. It must name the same instant as kNoon, because
         // each successful case is checked against that time.
         r.SetHeader("Date", "Tue Dec 15 12:00:00 2026");
         return r;
       },
       ""},
      {"Date that is no date",
       [&] {
         HttpResponse r = protobufAnswer(body, kNoon);
         r.SetHeader("Date", "yesterday");
         return r;
       },
       "device API response is missing a valid service time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers the path anew for each case. The handler refers to c by reference, which holds
    // because the request below finishes within the same round.
    api.server.Handle(path, [&](const HttpRequest&, HttpResponse& res) { res = c.answer(); });
    auto got = getProtobufWithCapabilities(*apiClient, Context(), path, {}, "t", {});
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->serverTime, kNoon);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST_F(SnapshotFetcherTest, ErrorAnswersKeepStatusCodeOnlyFromSmallBodies) {
  const std::string path = "/device/v1/test-protobuf";
  // With 40000 bytes of padding the body exceeds the 32768-byte limit for error bodies; without
  // padding it stays far below.
  for (std::size_t padding : {std::size_t{0}, std::size_t{40000}}) {
    SCOPED_TRACE(padding);
    api.server.Handle(path, [&](const HttpRequest&, HttpResponse& res) {
      res = errorAnswer(429, "RATE_LIMITED");
      // Inserts before the final brace, so the body remains valid JSON and only its length can
      // cost it the code.
      res.body.insert(res.body.size() - 1, ",\"pad\":\"" + std::string(padding, 'x') + "\"");
      res.SetHeader("Retry-After", "7");
    });
    auto got = getProtobufWithCapabilities(*apiClient, Context(), path, {}, "t", {});
    ASSERT_FALSE(got);
    const auto* failure = As<deviceAPIResponseError>(got.error());
    ASSERT_NE(failure, nullptr) << got.error().Message();
    EXPECT_EQ(failure->statusCode, 429);
    EXPECT_EQ(failure->code, padding == 0 ? "RATE_LIMITED" : "");
    // The status and Retry-After come from outside the body, so they survive even when the body is
    // too long to be read for a code.
    EXPECT_EQ(failure->retryAfter, 7s);
  }
}

TEST_F(SnapshotFetcherTest, ServiceTimesMustAgree) {
  struct Case {
    Duration keyOffset;
    bool ok;
  };
  // Both signs are tried at the limit and one second past it, which pins the bounds as inclusive
  // in each direction.
  for (const Case& c : {Case{300s, true}, Case{-300s, true}, Case{301s, false}, Case{-301s, false}}) {
    SCOPED_TRACE(c.keyOffset.count());
    answerKeys([&](const HttpRequest&, HttpResponse& res) {
      res = protobufAnswer(testutil::TestSnapshotSigner::Manifest({signer.KeyRecord(kNoon)}), kNoon + c.keyOffset);
    });
    auto got = fetcher->Fetch(Context(), identity, kRoom);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->ServerTime, kNoon);
    } else {
      ASSERT_FALSE(got);
      // This error wraps ErrSnapshotInvalid to add a reason, so it is matched with Is and not by
      // equality.
      EXPECT_TRUE(Is(got.error(), ErrSnapshotInvalid));
      EXPECT_EQ(got.error().Message(), "network snapshot is invalid: inconsistent service time");
    }
  }
}

TEST_F(SnapshotFetcherTest, ManifestMustHoldTheKeyOnce) {
  const SnapshotSigningKey key = signer.KeyRecord(kNoon);
  const SnapshotSigningKey other = signer.KeyRecord(kNoon, "key-other");
  // The first manifest lists the wanted key twice and the second lists only a different key.
  // Neither gives exactly one match, so both are refused.
  for (const auto& entries : {std::vector{key, key}, std::vector{other}}) {
    answerKeys([&](const HttpRequest&, HttpResponse& res) {
      res = protobufAnswer(testutil::TestSnapshotSigner::Manifest(entries), kNoon);
    });
    auto got = fetcher->Fetch(Context(), identity, kRoom);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrSnapshotInvalid);
  }
  // A snapshot that does not decode is refused before the key is asked for.
  answerSnapshots([](const HttpRequest&, HttpResponse& res) { res = protobufAnswer(Bytes{0x08}, kNoon); });
  // The loop above already asked for keys, so the check compares with this count and not with
  // zero.
  const std::size_t keyRequests = requestsTo(kSigningKeysPath).size();
  auto got = fetcher->Fetch(Context(), identity, kRoom);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ErrSnapshotInvalid);
  EXPECT_EQ(requestsTo(kSigningKeysPath).size(), keyRequests);
}

TEST_F(SnapshotFetcherTest, StaleIdentityIsRefusedBeforeAnyRequest) {
  // Each function spoils one field, so both halves of the identity comparison are tested alone.
  // ProfileID stays valid, which means the stored key is found and the mismatch itself causes the
  // refusal.
  for (auto bend : std::vector<void (*)(DeviceIdentity&)>{
           [](DeviceIdentity& i) { i.CredentialEpoch += 1; },
           [](DeviceIdentity& i) { i.DeviceID = "10000000-0000-4000-8000-000000000009"; }}) {
    DeviceIdentity stale = identity;
    bend(stale);
    auto got = fetcher->Fetch(Context(), stale, kRoom);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ErrIdentityAuthorization);
    EXPECT_EQ(got.error().Message(), "device identity is not owned by the caller");
  }
  DeviceIdentity missing = identity;
  // No key is stored under this profile, so the fetch ends at the key lookup, before identities
  // are compared.
  missing.ProfileID = "10000000-0000-4000-8000-00000000000a";
  auto got = fetcher->Fetch(Context(), missing, kRoom);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrIdentityNotFound)) << got.error().Message();
  // Covers all three refusals: they come before AuthenticateDevice, so not even a session request
  // was sent.
  EXPECT_EQ(api.server.RequestCount(), 0u);
}

TEST(EncodeDeviceQuery, SortsKeysAndEscapesAsAForm) {
  // The pairs are given in descending order, so the expected text shows that sorting took place.
  EXPECT_EQ(encodeDeviceQuery({{"room_id", "r"}, {"expected_config_version", "9"}}),
            "expected_config_version=9&room_id=r");
  // A space becomes '+', the reserved characters and both UTF-8 bytes of é become %XX in upper
  // case, and '~' stays as it is.
  EXPECT_EQ(encodeDeviceQuery({{"key_id", "a b&c=d/é~"}}), "key_id=a+b%26c%3Dd%2F%C3%A9~");
  // The empty result is what lets getProtobufWithCapabilities leave the '?' off the URL.
  EXPECT_EQ(encodeDeviceQuery({}), "");
}

}  // namespace
}  // namespace qb::desktop::service
