/*
 * Tests the token exchange, its cache and the retry rule, mostly against a local fake server with
 * a manually advanced clock. The fixture gives each test a fresh server, client and key; tests
 * replace the server's handlers, then count challenge requests to tell a cached answer from a new
 * exchange. Tokens are numbered in the order they are issued, so a token's name shows which
 * exchange produced it. The concurrency limit instead uses a listener that never replies, and the
 * last tests call the retry functions directly.
 */
#include "base/sync/mutex.h"
#include "desktop/service/device/device_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/ed25519.h"
#include "base/json/json.h"
#include "support/device/device_api_server.h"
#include "support/ed25519_cli.h"
#include "support/test_ca.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using testutil::DeviceAPITestServer;
using testutil::jsonTime;
using test::HttpRequest;
using test::HttpResponse;

constexpr const char* kDeviceID = "0190a3b2-7c4d-7e5f-8a6b-7c8d9e0f1a2b";

class DeviceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = api.NewClient();
    key = newKey();
    api.ServeSessions();
    // The server's key is shared state behind api.mu. Bytes 32 onward of the generated key are the
    // public half, which is all the server is given.
    sync::MutexLock lock(api.mu);
    api.publicKey.assign(key.view().begin() + 32, key.view().end());
  }
  static crypto::SecretBytes newKey() { return crypto::Ed25519PrivateKey::Generate()->SeedAndPublic(); }
  Result<DeviceSessionToken> authenticate(const DeviceIdentity& id) {
    return client->AuthenticateDevice(Context(), key.view(), id);
  }
  Result<DeviceSessionToken> authenticate() { return authenticate(identity); }
  // Counts challenge requests, the first step of an exchange, so attempts that fail there are
  // counted too.
  std::size_t exchanges() const { return api.Count(kDeviceAuthChallengesPath); }

  // Challenges answer the given body; sessions are served as usual.
  void answerChallengesWith(HttpResponse answer) {
    // The answer is captured by value because the handler outlives this call.
    api.server.Handle(std::string(kDeviceAuthChallengesPath),
                      [answer](const HttpRequest&, HttpResponse& res) { res = answer; });
  }

  // Declared before client, so the client is destroyed first, while its server and clock still
  // exist.
  DeviceAPITestServer api;
  std::shared_ptr<DeviceAPIClient> client;
  crypto::SecretBytes key;
  DeviceIdentity identity{.DeviceID = kDeviceID, .CredentialEpoch = 3, .State = "ACTIVE"};
};

TEST_F(DeviceSessionTest, ExchangeSignsTheChallengeAndCachesTheToken) {
  auto token = authenticate();
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->Bearer(), "token-1");
  EXPECT_EQ(token->ExpiresAt, api.clock.Now() + 10min);

  auto requests = api.server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kDeviceAuthChallengesPath);
  // Compares the whole body, which pins the field names, their order and the epoch being sent as a
  // number.
  EXPECT_EQ(requests[0].body, std::string("{\"device_id\":\"") + kDeviceID + "\",\"credential_epoch\":3}");
  EXPECT_FALSE(requests[0].HasHeader("Authorization"));
  EXPECT_EQ(requests[1].path, kDeviceAuthSessionsPath);
  EXPECT_FALSE(requests[1].HasHeader("Authorization"));

  // The challenge comes back as it was sent, and the signature covers its 32
  // bytes and nothing else, as OpenSSL itself checks.
  auto body = json::Parse(requests[1].body);
  ASSERT_TRUE(body);
  std::string challenge;
  {
    sync::MutexLock lock(api.mu);
    challenge = api.challenges.at(0);
  }
  EXPECT_EQ(body->Find("challenge")->string_value(), challenge);
  // The signature travels in standard base64, unlike the challenge, which uses the unpadded URL
  // alphabet.
  auto signature = encoding::StdEncoding.Decode(body->Find("signature")->string_value());
  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 64u);
  std::array<std::uint8_t, 32> public_key{};
  std::copy(key.view().begin() + 32, key.view().end(), public_key.begin());
  EXPECT_TRUE(test::CliEd25519Verify(public_key, *encoding::RawURLEncoding.Decode(challenge), *signature));

  // The cached token is handed out without a request.
  auto again = authenticate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Bearer(), "token-1");
  EXPECT_EQ(api.server.RequestCount(), 2u);
}

TEST_F(DeviceSessionTest, ConcurrentCallersShareOneExchange) {
  constexpr int kCallers = 8;
  // Sized before the threads start, so each one writes its own element and no reallocation or lock
  // is involved.
  std::vector<std::string> tokens(kCallers);
  {
    // Leaving this scope joins the threads, so the results are read only after the last write.
    // Callers may either wait for the exchange or arrive later and find the cached token; both
    // must see token-1.
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        auto t = authenticate();
        tokens[i] = t ? std::string(t->Bearer()) : t.error().Message();
      });
    }
  }
  for (const auto& t : tokens) EXPECT_EQ(t, "token-1");
  EXPECT_EQ(exchanges(), 1u);
  EXPECT_EQ(api.Count(kDeviceAuthSessionsPath), 1u);
}

TEST_F(DeviceSessionTest, TokensCloseToExpiryAreRefreshed) {
  struct Case {
    Duration lifetime;
    std::size_t exchanges;
  };
  // The clock stands still between the two calls. A 29 s lifetime is within the 30 s margin, so
  // the second call exchanges again, while 31 s is just outside it and the first token is reused.
  for (const Case& c : {Case{29s, 2}, Case{31s, 1}}) {
    // A new client starts with an empty cache, so the first case's entry cannot affect the second.
    auto fresh = api.NewClient();
    api.ServeSessions(c.lifetime);
    const std::size_t before = exchanges();
    ASSERT_TRUE(fresh->AuthenticateDevice(Context(), key.view(), identity));
    ASSERT_TRUE(fresh->AuthenticateDevice(Context(), key.view(), identity));
    EXPECT_EQ(exchanges() - before, c.exchanges) << c.lifetime.count();
  }
}

TEST_F(DeviceSessionTest, RetryableFailuresAreRememberedUntilTheirTime) {
  // A 429 waits at least the 60 s floor, even with a 5 s hint.
  HttpResponse limited{.status = 429, .body = R"({"error":{"code":"RATE_LIMITED"}})"};
  limited.SetHeader("Retry-After", "5");
  answerChallengesWith(limited);
  auto first = authenticate();
  ASSERT_FALSE(first);
  // At 30 s the 60 s wait is still running, so the stored error comes back and the count stays at
  // 1.
  api.clock.Advance(30s);
  auto cached = authenticate();
  ASSERT_FALSE(cached);
  EXPECT_EQ(cached.error(), first.error());
  EXPECT_EQ(exchanges(), 1u);
  api.ServeSessions();
  // The clock is now at 61 s, past the retry time, so the next call reaches the server, which has
  // been answering normally again.
  api.clock.Advance(31s);
  ASSERT_TRUE(authenticate());
  EXPECT_EQ(exchanges(), 2u);
}

TEST_F(DeviceSessionTest, ServerErrorsRetryAfterOneSecondAndOthersAtOnce) {
  // Replacing the client discards its remembered failures; without this the 503's retry time would
  // hold back the 400 case.
  auto fresh = [&] { client = api.NewClient(); };
  // 503 without a hint: 1 s.
  answerChallengesWith({.status = 503});
  ASSERT_FALSE(authenticate());
  // The first failure sets the retry time to 1 s. The call at 0.5 s repeats it without a request,
  // and the call at 2 s makes the second exchange.
  api.clock.Advance(500ms);
  ASSERT_FALSE(authenticate());
  EXPECT_EQ(exchanges(), 1u);
  api.clock.Advance(1500ms);
  ASSERT_FALSE(authenticate());
  EXPECT_EQ(exchanges(), 2u);

  // 400: not retryable, so nothing holds the next caller back.
  fresh();
  answerChallengesWith({.status = 400});
  ASSERT_FALSE(authenticate());
  ASSERT_FALSE(authenticate());
  // Two exchanges from the 503 part plus one for each of the two calls answered with 400.
  EXPECT_EQ(exchanges(), 4u);
}

TEST_F(DeviceSessionTest, RejectedTokensAreForgotten) {
  ASSERT_EQ(authenticate()->Bearer(), "token-1");
  DeviceIdentity other = identity;
  other.DeviceID = "0190a3b2-7c4d-7e5f-8a6b-000000000002";
  ASSERT_EQ(authenticate(other)->Bearer(), "token-2");

  // A 403 to a request without a token changes nothing.
  api.server.Handle(std::string(kDeviceEnrollmentsPath), [](const HttpRequest&, HttpResponse& res) { res.status = 403; });
  ASSERT_FALSE(client->Enroll(Context(), DeviceEnrollment{}));
  EXPECT_EQ(authenticate()->Bearer(), "token-1");

  // A 401 to the heartbeat that carried token-1 drops token-1 only.
  api.server.Handle(std::string(kDeviceHeartbeatsPath), [](const HttpRequest&, HttpResponse& res) { res.status = 401; });
  auto beat = client->RecordHeartbeat(Context(), "token-1");
  ASSERT_FALSE(beat);
  EXPECT_EQ(As<deviceAPIResponseError>(beat.error())->statusCode, 401);
  // A new token number shows that the rejected one left the cache, while the other device's entry
  // still returns token-2.
  EXPECT_EQ(authenticate()->Bearer(), "token-3");
  EXPECT_EQ(authenticate(other)->Bearer(), "token-2");

  // The empty token must match nothing; the next call then removes token-2, so the following
  // exchange issues token-4.
  client->invalidateDeviceSession("");
  client->invalidateDeviceSession("token-2");
  EXPECT_EQ(authenticate(other)->Bearer(), "token-4");
}

// These failures are not retryable, so no retry time is stored and each case reaches the server
// without advancing the clock.
TEST_F(DeviceSessionTest, MalformedAnswersAreRefused) {
  const auto challenge = [&](std::string text, Time expires) {
    return HttpResponse{.body = "{\"challenge\":\"" + text + "\",\"expires_at\":" + jsonTime(expires) + "}"};
  };
  const Time later = api.clock.Now() + 5min;
  // The fill byte 0xfb makes the two base64 alphabets differ: three such bytes encode as -_v7 in
  // the URL form and +/v7 in the standard one. The standard case therefore fails on its
  // characters, not on its length.
  const std::string b31 = encoding::RawURLEncoding.Encode(encoding::Bytes(31, 0xfb));
  const std::string b32 = encoding::RawURLEncoding.Encode(encoding::Bytes(32, 0xfb));
  const std::string b33 = encoding::RawURLEncoding.Encode(encoding::Bytes(33, 0xfb));
  const std::string padded = encoding::URLEncoding.Encode(encoding::Bytes(32, 0xfb));
  const std::string standard = encoding::RawStdEncoding.Encode(encoding::Bytes(32, 0xfb));
  // Covers one byte too few, one too many, padding, the wrong alphabet, an expiry equal to now,
  // and absent fields.
  for (const HttpResponse& answer : {challenge(b31, later), challenge(b33, later), challenge(padded, later),
                                     challenge(standard, later), challenge(b32, api.clock.Now()),
                                     HttpResponse{.body = "{}"}}) {
    answerChallengesWith(answer);
    auto r = authenticate();
    ASSERT_FALSE(r) << answer.body;
    EXPECT_EQ(r.error().Message(), "device challenge response is invalid") << answer.body;
  }

  // With a valid challenge in place, the failures below can come only from the session answer: an
  // empty token, an expiry equal to now, or a missing expiry.
  answerChallengesWith(challenge(b32, later));
  for (const std::string& body : {"{\"access_token\":\"\",\"expires_at\":" + jsonTime(later) + "}",
                                  "{\"access_token\":\"t\",\"expires_at\":" + jsonTime(api.clock.Now()) + "}",
                                  std::string("{\"access_token\":\"t\"}")}) {
    api.server.Handle(std::string(kDeviceAuthSessionsPath),
                      [body](const HttpRequest&, HttpResponse& res) { res.body = body; });
    auto r = authenticate();
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Message(), "device session response is invalid") << body;
  }

  // The seed alone is 32 bytes, so the size check rejects it before any request.
  auto short_key = client->AuthenticateDevice(Context(), key.view().first(32), identity);
  ASSERT_FALSE(short_key);
  EXPECT_TRUE(Is(short_key.error(), ErrIdentityAuthorization));
}

TEST_F(DeviceSessionTest, ANewCredentialNeverReusesAnOldToken) {
  ASSERT_EQ(authenticate()->Bearer(), "token-1");
  DeviceIdentity next_epoch = identity;
  // Only the epoch changes, which is enough to make a different cache key.
  next_epoch.CredentialEpoch = 4;
  EXPECT_EQ(authenticate(next_epoch)->Bearer(), "token-2");

  crypto::SecretBytes other_key = newKey();
  {
    sync::MutexLock lock(api.mu);
    // The server must know the new public key before the exchange. Device and epoch match the
    // first call, so only the key's hash separates the two entries.
    api.publicKey.assign(other_key.view().begin() + 32, other_key.view().end());
  }
  auto rekeyed = client->AuthenticateDevice(Context(), other_key.view(), identity);
  ASSERT_TRUE(rekeyed) << rekeyed.error().Message();
  EXPECT_EQ(rekeyed->Bearer(), "token-3");
}

TEST_F(DeviceSessionTest, TheCacheHoldsThirtyTwoCredentials) {
  auto idOf = [&](int i) {
    DeviceIdentity id = identity;
    id.CredentialEpoch = 100 + i;
    return id;
  };
  // Calls 0 to 31 fill the cache; call 32 evicts one idle entry before inserting its own, so the
  // newest entry cannot be the one removed.
  for (int i = 0; i < 33; ++i) {
    auto t = authenticate(idOf(i));
    ASSERT_TRUE(t) << i << ": " << t.error().Message();
  }
  EXPECT_EQ(exchanges(), 33u);
  // One of the first 32 made room; the newest is still cached.
  ASSERT_TRUE(authenticate(idOf(32)));
  EXPECT_EQ(exchanges(), 33u);
}

// A loopback listener that accepts connections and never answers, so every
// exchange against it stays in flight until the listener closes.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, which getsockname then reports.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 128), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor body, when the mutex, condition variable and vector declared
    // after thread_ already exist.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // Shutting down the listening socket makes accept fail, which is how the thread ends.
        if (c < 0) return;
        sync::MutexLock lock(mu_);
        accepted_.push_back(c);
        cv_.NotifyAll();
      }
    });
  }
  // The order matters: shutdown releases the blocked accept, join waits for the thread, and only
  // then is the descriptor closed, so its number cannot be reused while the thread still uses it.
  // After the join, no connection can be added behind CloseAccepted.
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    CloseAccepted();
  }
  // Waits until n connections were accepted; false when they never come.
  bool WaitAccepted(std::size_t n) {
    sync::UniqueLock lock(mu_);
    // The predicate is checked under the lock, so connections accepted before the wait began count
    // too. The 60 s limit turns a hang into a failed expectation.
    return cv_.WaitFor(lock, 60s, [&]() REQUIRES(mu_) { return accepted_.size() >= n; });
  }
  // Closing the connections breaks the handshakes pending on them, which makes the waiting
  // exchanges fail.
  void CloseAccepted() {
    sync::MutexLock lock(mu_);
    for (int c : accepted_) {
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
    accepted_.clear();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  sync::Mutex mu_;
  sync::CondVar cv_;
  std::vector<int> accepted_ GUARDED_BY(mu_);
};

TEST(DeviceSessionLimit, ThirtyTwoExchangesInFlightRefuseAThirtyThird) {
  SilentListener listener;
  ManualClock clock;
  http::Options transport;
  // Keeps a proxy set in the environment from taking the connections meant for the listener.
  transport.use_environment_proxy = false;
  // No handshake ever completes here; a root of the test's own spares each
  // of the 33 connections a load of the system's whole CA bundle, which
  // under the sanitizers' allocator cost seconds, and at load minutes.
  const test::TestCA ca;
  transport.root_ca_pem = ca.cert_pem();
  auto client = newDeviceAPIClient("https://127.0.0.1:" + std::to_string(listener.port()), "0.1.0", "Windows",
                                   transport, clock);
  ASSERT_TRUE(client);
  const crypto::SecretBytes key = crypto::Ed25519PrivateKey::Generate()->SeedAndPublic();
  // A separate epoch per index gives each caller its own cache entry; equal ones would share a
  // single exchange.
  auto idOf = [](int i) { return DeviceIdentity{.DeviceID = kDeviceID, .CredentialEpoch = std::uint64_t(i + 1)}; };

  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 32; ++i) {
      callers.emplace_back([&, i] {
        if (!(*client)->AuthenticateDevice(Context(), key.view(), idOf(i))) failed.fetch_add(1);
      });
    }
    // Each caller holds its cache slot before it connects.
    EXPECT_TRUE(listener.WaitAccepted(32));
    auto refused = (*client)->AuthenticateDevice(Context(), key.view(), idOf(32));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().Message(), "device authentication concurrency limit reached");
    }
    // Must happen before the scope ends, because the thread destructors wait for the callers, and
    // those wait for their connections.
    listener.CloseAccepted();
  }
  EXPECT_EQ(failed.load(), 32);
}

TEST(DeviceRetryDelay, TheSharedRule) {
  // Carries both a typed http::Failure and the time-out sentinel, and is wrapped again in the
  // table, so the rule has to look through the chain.
  const Error timeout = Error::Typed("curl: timed out", http::Failure{.timeout = true}, http::ErrTimeout);
  auto status = [](int code, Duration hint = {}) {
    return Wrap(deviceAPIResponseError{.statusCode = code, .retryAfter = hint}.Err(), "fetch snapshot: %w");
  };
  struct Case {
    Error err;
    Duration floor;
    Duration delay;
    bool retryable;
  };
  // Columns are error, floor, expected delay and expected retryable. A 429 takes the larger of
  // hint and floor: 90 s beats 60 s, but 5 s is raised to 60 s. The floor does not apply to 408 or
  // 5xx, and a 400 ignores even its 20 s hint.
  const Case cases[] = {
      {Error(), 60s, 0s, false},
      {Wrap(ErrCanceled, "send device API request: %w"), 60s, 0s, false},
      {Wrap(ErrDeadlineExceeded, "send device API request: %w"), 60s, 1s, true},
      {Wrap(timeout, "send device API request: %w"), 60s, 1s, true},
      {status(429, 90s), 60s, 90s, true},
      {status(429, 5s), 60s, 60s, true},
      {status(429), 30s, 30s, true},
      {status(408), 60s, 1s, true},
      {status(500), 60s, 1s, true},
      {status(503, 20s), 60s, 20s, true},
      {status(400, 20s), 60s, 0s, false},
      {status(401), 60s, 0s, false},
      {Error::New("device API response exceeds size limit"), 60s, 1s, false},
  };
  for (const Case& c : cases) {
    deviceRetryDecision d = deviceRetryDelay(c.err, c.floor);
    EXPECT_EQ(d.delay, c.delay) << c.err.Message();
    EXPECT_EQ(d.retryable, c.retryable) << c.err.Message();
  }
}

TEST(DeviceRetryWait, WaitsTheDelayOrTheContext) {
  // Runs on the real clock, so a negative delay must return at once and without an error.
  EXPECT_FALSE(waitDeviceRetry(Context(), -5s, SystemClockInstance()));
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(waitDeviceRetry(cancelled, 10s, SystemClockInstance()), ErrCanceled);

  ManualClock clock;
  // Starts as an error, so the final check passes only if the waiter overwrote it with success.
  Error waited = Error::New("not returned");
  {
    std::jthread waiter([&] { waited = waitDeviceRetry(Context(), 5s, clock); });
    // The timer must exist before the clock moves. If Advance ran first, the wait would start at
    // the later time and nothing would end it.
    ASSERT_TRUE(clock.BlockUntilTimers(1));
    clock.Advance(5s);
  }
  EXPECT_FALSE(waited);
}

}  // namespace
}  // namespace qb::desktop::service
