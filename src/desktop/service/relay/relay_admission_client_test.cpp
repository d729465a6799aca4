#include "desktop/service/relay/relay_admission_client.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "base/sync/mutex.h"
#include "base/time/format.h"
#include "base/wire/wire.h"
#include "desktop/service/relay/device_relay_client.h"
#include "desktop/service/relay/relay_test_fixture.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;

const std::string kAttempt = "0b9c3c1e-6d4a-4f7e-9a2b-3c4d5e6f7a80";
const std::string kAdmission = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
const std::string kRelay = "2d3e4f5a-6b7c-4d8e-9f0a-1b2c3d4e5f60";
const std::string kPeerID = "3e4f5a6b-7c8d-4e9f-8a1b-2c3d4e5f6a70";

// An answer object, members in this order; a value "" leaves the key out.
using members = std::vector<std::pair<std::string, std::string>>;

std::string object(const members& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (v.empty()) continue;
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + v;
  }
  return out + "}";
}

std::string jsonText(std::string_view s) { return "\"" + std::string(s) + "\""; }

class RelayAdmissionClientTest : public testutil::RelayClientTest {
 protected:
  void SetUp() override {
    RelayClientTest::SetUp();
    {
      sync::MutexLock lock(mu);
      date = api.clock.Now();
    }
    resetAnswer();
    auto handler = [this](const HttpRequest& req, HttpResponse& res) {
      sync::MutexLock lock(mu);
      res.status = status;
      res.SetHeader("Content-Type", "application/json");
      res.SetHeader("Date", FormatHTTPDate(date));
      res.body = rawBody.empty() ? object(answer) : rawBody;
      if (advanceOnAnswer > Duration::zero()) api.clock.Advance(advanceOnAnswer);
      (void)req;
    };
    api.server.Handle(std::string(kRelayAdmissionsPath), handler);
    api.server.Handle(std::string(kRelayAdmissionsPath) + "/" + kAdmission, handler);
    api.server.Handle(std::string(kRelayAdmissionsPath) + "/" + kAdmission + "/renew", handler);
  }

  void resetAnswer() {
    sync::MutexLock lock(mu);
    answer = members{{"admission_id", jsonText(kAdmission)},
                     {"room_id", jsonText(testutil::kRelayTestRoom)},
                     {"attempt_id", jsonText(kAttempt)},
                     {"peer", R"({"kind":"DEVICE","id":")" + kPeerID + "\"}"},
                     {"state", jsonText("ACTIVE")},
                     {"reason", "null"},
                     {"retry_after_ms", "0"},
                     {"schedule_epoch", "4"},
                     {"relay_id", jsonText(kRelay)},
                     {"expires_at", jsonText(FormatRFC3339Nano(date + 60s))},
                     {"resource_version", "3"},
                     {"policy_revision", "5"}};
  }

  relayAdmissionCommand command(std::string_view op) {
    return relayAdmissionCommand{.operation = std::string(op),
                                 .snapshot = snapshot,
                                 .peer = {.Kind = "DEVICE", .ID = kPeerID},
                                 .attemptID = kAttempt,
                                 .admissionID = op == kRelayOpCreate ? "" : kAdmission,
                                 .version = 3,
                                 .idempotencyKey = "4f5a6b7c-8d9e-4f0a-9b1c-2d3e4f5a6b7c"};
  }
  void set(const std::string& key, std::string value) {
    sync::MutexLock lock(mu);
    for (auto& [k, v] : answer) {
      if (k == key) v = std::move(value);
    }
  }
  Result<relayAdmissionStatus> send(std::string_view op) {
    return relayAdmission(*apiClient, Context(), "token-x", command(op));
  }

  sync::Mutex mu;
  members answer GUARDED_BY(mu);
  std::string rawBody GUARDED_BY(mu);
  int status GUARDED_BY(mu) = 200;
  Time date GUARDED_BY(mu) = {};
  Duration advanceOnAnswer GUARDED_BY(mu) = {};
};

TEST_F(RelayAdmissionClientTest, RequestsCarryTheirMethodPathBodyAndHeaders) {
  {
    sync::MutexLock lock(mu);
    status = 202;
  }
  auto created = send(kRelayOpCreate);
  ASSERT_TRUE(created) << created.error().Message();
  {
    sync::MutexLock lock(mu);
    status = 200;
  }
  ASSERT_TRUE(send(kRelayOpGet));
  ASSERT_TRUE(send(kRelayOpRenew));
  set("state", jsonText("RELEASED"));
  ASSERT_TRUE(send(kRelayOpRelease));

  auto sent = api.server.Requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/device/v1/relay-admissions");
  EXPECT_EQ(sent[0].body, R"({"attempt_id":")" + kAttempt +
                              R"(","config_version":7,"network_key_revision":2,"peer":{"kind":"DEVICE","id":")" +
                              kPeerID + R"("},"room_id":")" + testutil::kRelayTestRoom +
                              R"(","session_generation":3})");
  EXPECT_EQ(sent[0].Header("Idempotency-Key"), "4f5a6b7c-8d9e-4f0a-9b1c-2d3e4f5a6b7c");
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer token-x");

  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_EQ(sent[1].path, "/device/v1/relay-admissions/" + kAdmission);
  EXPECT_EQ(sent[1].Header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[1].HasHeader("Idempotency-Key"));
  EXPECT_EQ(sent[1].body, "");

  EXPECT_EQ(sent[2].method, "POST");
  EXPECT_EQ(sent[2].path, "/device/v1/relay-admissions/" + kAdmission + "/renew");
  EXPECT_EQ(sent[2].body, R"({"attempt_id":")" + kAttempt +
                              R"(","config_version":7,"expected_resource_version":3,"network_key_revision":2,)"
                              R"("session_generation":3})");
  EXPECT_TRUE(sent[2].HasHeader("Idempotency-Key"));

  EXPECT_EQ(sent[3].method, "DELETE");
  EXPECT_EQ(sent[3].body, R"({"attempt_id":")" + kAttempt + "\"}");
  EXPECT_TRUE(sent[3].HasHeader("Idempotency-Key"));
}

TEST_F(RelayAdmissionClientTest, RefusedCommandsSendNothing) {
  auto bad = command("PATCH");
  EXPECT_EQ(relayAdmission(*apiClient, Context(), "t", bad).error().Message(), "invalid relay admission operation");
  bad = command(kRelayOpGet);
  bad.admissionID = "1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F";
  EXPECT_EQ(relayAdmission(*apiClient, Context(), "t", bad).error().Message(), "invalid relay admission identifier");
  EXPECT_EQ(api.server.RequestCount(), 0u);
}

TEST_F(RelayAdmissionClientTest, StatusOtherThanAcceptedIsTheTypedError) {
  {
    sync::MutexLock lock(mu);
    status = 202;
  }
  auto renewed = send(kRelayOpRenew);
  ASSERT_FALSE(renewed);
  const auto* failure = As<deviceAPIResponseError>(renewed.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->statusCode, 202);
  {
    sync::MutexLock lock(mu);
    status = 409;
    rawBody = R"({"error":{"code":"CONFLICT"}})";
  }
  auto conflict = send(kRelayOpGet);
  ASSERT_FALSE(conflict);
  failure = As<deviceAPIResponseError>(conflict.error());
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->statusCode, 409);
  EXPECT_EQ(failure->code, "CONFLICT");
}

TEST_F(RelayAdmissionClientTest, RemainingTimeErrsShort) {
  // Expiry 60 s after the Date, the answer 2 s after the request began:
  // 60 s less 1 s for the Date's resolution less 2 s.
  {
    sync::MutexLock lock(mu);
    advanceOnAnswer = 2s;
  }
  auto got = send(kRelayOpGet);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->remaining, 57s);

  // PREPARING without an expiry has nothing left.
  set("state", jsonText("PREPARING"));
  set("expires_at", "");
  got = send(kRelayOpGet);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->remaining, Duration::zero());
}

TEST_F(RelayAdmissionClientTest, MissingDateIsRefused) {
  api.server.Handle(std::string(kRelayAdmissionsPath) + "/" + kAdmission, [this](const HttpRequest&, HttpResponse& res) {
    sync::MutexLock lock(mu);
    res.body = object(answer);
  });
  auto got = send(kRelayOpGet);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("relay admission service time: ")) << got.error().Message();
}

TEST_F(RelayAdmissionClientTest, AnswerChecks) {
  struct answerCase {
    std::string name;
    std::string key;
    std::string value;
    std::string want;  // empty: accepted
  };
  const std::vector<answerCase> cases = {
      {"null reason", "reason", "null", ""},
      {"empty reason of a success", "reason", "\"\"", "successful relay admission has a reason"},
      {"epoch 0", "schedule_epoch", "0", "active relay admission is incomplete"},
      {"no relay", "relay_id", "", "active relay admission is incomplete"},
      {"empty relay", "relay_id", "\"\"", "relay admission response identity or version is invalid"},
      {"retry 30000", "retry_after_ms", "30000", ""},
      {"retry 30001", "retry_after_ms", "30001", "relay admission response identity or version is invalid"},
      {"version 0", "resource_version", "0", "relay admission response identity or version is invalid"},
      {"version 2^53", "resource_version", "9007199254740992",
       "relay admission response identity or version is invalid"},
      {"other attempt", "attempt_id", jsonText(kAdmission), "relay admission response identity or version is invalid"},
      {"other peer kind", "peer", R"({"kind":"GAME_HOST","id":")" + kPeerID + "\"}",
       "relay admission response identity or version is invalid"},
      {"other admission", "admission_id", jsonText(kRelay), "relay admission response identity or version is invalid"},
      {"unknown state", "state", jsonText("PENDING"), "relay admission response has an invalid state"},
      {"policy 0", "policy_revision", "0", "active relay admission is incomplete"},
  };
  for (const auto& c : cases) {
    resetAnswer();
    set(c.key, c.value);
    auto got = send(kRelayOpGet);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
}

TEST_F(RelayAdmissionClientTest, DenialsNeedOneOfTheEightReasons) {
  set("state", jsonText("DENIED"));
  for (const auto& [reason, ok] : std::vector<std::pair<std::string, bool>>{
           {jsonText("FREE_RELAY_BUSY"), true}, {jsonText("CLIENT_UPGRADE_REQUIRED"), true},
           {jsonText(""), false}, {"null", false}, {jsonText("BUSY"), false}}) {
    set("reason", reason);
    auto got = send(kRelayOpGet);
    EXPECT_EQ(bool(got), ok) << reason;
    if (!ok && !got) {
      EXPECT_EQ(got.error().Message(), "relay admission denial has an invalid reason");
    }
  }
  // The terminal states take any reason.
  set("state", jsonText("EXPIRED"));
  set("reason", jsonText("anything at all"));
  EXPECT_TRUE(send(kRelayOpGet));
}

TEST_F(RelayAdmissionClientTest, AnUnknownKeyOrAnOversizedBodyIsRefused) {
  {
    sync::MutexLock lock(mu);
    answer.emplace_back("extra", "1");
  }
  auto got = send(kRelayOpGet);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), json::ErrUnknownField)) << got.error().Message();
  {
    sync::MutexLock lock(mu);
    rawBody = "{\"pad\":\"" + std::string(32768, 'x') + "\"}";
    status = 500;
  }
  got = send(kRelayOpGet);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "relay admission response exceeds limit");
}

TEST(RelayAdmissionShape, WalksTheAnswerBeforeDecoding) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"state":"ACTIVE","state":"ACTIVE"})", "relay admission JSON contains a duplicate key"},
      {R"({"peer":{"id":"a","id":"b"}})", "relay admission JSON contains a duplicate key"},
      {R"({"a":[1]})", "relay admission JSON contains an unexpected collection"},
      {R"([])", "relay admission JSON contains an unexpected collection"},
      {R"({"a":1} {"b":2})", "relay admission JSON has trailing content"},
      {R"({"a":1}x)", "relay admission JSON has trailing content"},
      {R"({"a":{"b":{"c":{"d":{"e":1}}}}})", "relay admission JSON depth exceeded"},
      {R"({"a":1])", "relay admission JSON object is incomplete"},
      {R"({"a":1)", "relay admission JSON object is incomplete"},
      {R"({"a":{"b":{"c":{"d":1}}}})", ""},
      {R"( {"a":"}\"{","b":null} )", ""},
  };
  for (const auto& [body, want] : cases) {
    Error err = uniqueAdmissionResponseJSON(body);
    if (want.empty()) {
      EXPECT_FALSE(err) << body << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), want) << body;
    }
  }
}

encoding::Bytes notice(const std::map<std::uint32_t, std::string>& texts,
                       const std::map<std::uint32_t, std::uint64_t>& numbers) {
  encoding::Bytes out;
  for (const auto& [n, t] : texts) appendSnapshotBytes(out, n, std::string_view(t));
  for (const auto& [n, v] : numbers) {
    wire::AppendTag(out, n, wire::WireType::Varint);
    wire::AppendVarint(out, v);
  }
  return out;
}

TEST(RelayAdmissionNotice, DecodesAndChecks) {
  const std::map<std::uint32_t, std::string> good = {
      {1, testutil::kRelayTestRoom}, {2, kAttempt}, {3, kAdmission}, {4, "ACTIVE"}};
  auto got = unmarshalRelayAdmissionNotice(notice(good, {{6, 4}, {7, 2}, {8, 0}}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->version, 4u);
  EXPECT_EQ(got->epoch, std::optional<std::uint64_t>(0));
  EXPECT_EQ(got->roomID, testutil::kRelayTestRoom);

  // Field 6 twice, or a field 9.
  auto twice = notice(good, {{6, 4}});
  wire::AppendTag(twice, 6, wire::WireType::Varint);
  wire::AppendVarint(twice, 5);
  EXPECT_TRUE(Is(unmarshalRelayAdmissionNotice(twice).error(), ErrSnapshotInvalid));
  EXPECT_TRUE(Is(unmarshalRelayAdmissionNotice(notice(good, {{6, 4}, {9, 1}})).error(), ErrSnapshotInvalid));

  auto with = [&](std::uint32_t field, std::string value) {
    auto texts = good;
    texts[field] = std::move(value);
    return unmarshalRelayAdmissionNotice(notice(texts, {{6, 4}}));
  };
  EXPECT_EQ(with(4, "DENIED").error().Message(), "invalid admission denial reason");
  EXPECT_TRUE(with(4, "EXPIRED"));
  auto expired = good;
  expired[4] = "EXPIRED";
  expired[5] = "whatever the service says";
  EXPECT_TRUE(unmarshalRelayAdmissionNotice(notice(expired, {{6, 4}})));
  auto active = good;
  active[5] = "FREE_RELAY_BUSY";
  EXPECT_EQ(unmarshalRelayAdmissionNotice(notice(active, {{6, 4}})).error().Message(),
            "invalid successful admission reason");
  EXPECT_EQ(with(4, "GONE").error().Message(), "invalid admission notice state");
  EXPECT_EQ(with(3, "not-a-uuid").error().Message(), "invalid admission notice identity or version");
  EXPECT_EQ(unmarshalRelayAdmissionNotice(notice(good, {})).error().Message(),
            "invalid admission notice identity or version");
  EXPECT_EQ(unmarshalRelayAdmissionNotice(notice(good, {{6, 9007199254740992ull}})).error().Message(),
            "invalid admission notice identity or version");
}

class DeviceRelayClientTest : public testutil::RelayClientTest {};

TEST_F(DeviceRelayClientTest, AdmissionsAreSentForTheSnapshotsOwnDeviceOnly) {
  auto client = NewDeviceRelayClient(apiClient, identities);
  ASSERT_TRUE(client);
  EXPECT_EQ(NewDeviceRelayClient(nullptr, identities).error().Message(),
            "relay API and identity manager are required");

  relayAdmissionCommand cmd{.operation = std::string(kRelayOpCreate),
                            .snapshot = snapshot,
                            .peer = {.Kind = "DEVICE", .ID = kPeerID},
                            .attemptID = kAttempt,
                            .idempotencyKey = kAttempt};
  cmd.snapshot.TargetDeviceID = kPeerID;
  auto refused = (*client)->RelayAdmission(Context(), identity.ProfileID, cmd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrIdentityAuthorization);
  EXPECT_EQ(api.server.RequestCount(), 0u);

  api.server.Handle(std::string(kRelayAdmissionsPath), [this](const HttpRequest&, HttpResponse& res) {
    res.status = 202;
    res.SetHeader("Date", FormatHTTPDate(api.clock.Now()));
    res.body = object({{"admission_id", jsonText(kAdmission)},
                       {"room_id", jsonText(testutil::kRelayTestRoom)},
                       {"attempt_id", jsonText(kAttempt)},
                       {"peer", R"({"kind":"DEVICE","id":")" + kPeerID + "\"}"},
                       {"state", jsonText("PREPARING")},
                       {"retry_after_ms", "500"},
                       {"resource_version", "1"},
                       {"policy_revision", "0"}});
  });
  cmd.snapshot.TargetDeviceID = identity.DeviceID;
  auto got = (*client)->RelayAdmission(Context(), identity.ProfileID, cmd);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->State, "PREPARING");
  EXPECT_EQ(got->RetryAfterMS, 500u);
  auto sent = requestsTo(kRelayAdmissionsPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer token-1");
}

}  // namespace
}  // namespace qb::desktop::service
