/*
 * Trades possession of an Ed25519 key for a session token in two posts, fetching a challenge and
 * returning its signature, and caches the outcome per credential. AuthenticateDevice decides under
 * sessionMutex_ whether to reuse a token, wait, repeat a failure or run authenticateDevice, which
 * does the network work unlocked. deviceRetryDelay classifies the resulting error and so sets how
 * long a failure is repeated. invalidateDeviceSession drops a token from the same map.
 */
#include "desktop/service/device/device_session.h"

#include <algorithm>
#include <utility>

#include "base/chan/chan.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/json/bind.h"

namespace qb::desktop::service {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChallengeSize = 32;

struct challengeRequest {
  std::string device_id;
  std::uint64_t credential_epoch = 0;
};
QB_JSON_FIELDS(challengeRequest, field("device_id", &challengeRequest::device_id),
               field("credential_epoch", &challengeRequest::credential_epoch));

// A field absent from the body keeps its default, so a missing expires_at fails the later expiry
// check.
struct challengeResponse {
  std::string challenge;
  Time expires_at{};
};
QB_JSON_FIELDS(challengeResponse, field("challenge", &challengeResponse::challenge),
               field("expires_at", &challengeResponse::expires_at));

// Carries the challenge text as received, while the signature covers the decoded bytes.
struct sessionRequest {
  std::string challenge;
  json::Bytes signature;
};
QB_JSON_FIELDS(sessionRequest, field("challenge", &sessionRequest::challenge),
               field("signature", &sessionRequest::signature));

struct sessionResponse {
  std::string access_token;
  Time expires_at{};
};
QB_JSON_FIELDS(sessionResponse, field("access_token", &sessionResponse::access_token),
               field("expires_at", &sessionResponse::expires_at));

// Every failure of the HTTPS client to complete a request.
bool isNetworkError(const Error& err) {
  return As<http::Failure>(err) != nullptr || Is(err, ErrDeadlineExceeded) || Is(err, http::ErrTimeout) ||
         Is(err, http::ErrResolve) || Is(err, http::ErrConnect) || Is(err, http::ErrTLS) ||
         Is(err, http::ErrTransport) || Is(err, http::ErrAddressRefused);
}

}  // namespace

deviceRetryDecision deviceRetryDelay(const Error& err, Duration rate_limit_floor) {
  // Tested before the network errors, so a chain holding both a cancellation and an http::Failure
  // is final. Success yields a zero, non-retryable decision, which AuthenticateDevice relies on.
  if (!err || Is(err, ErrCanceled)) return {};
  if (const auto* failure = As<deviceAPIResponseError>(err)) {
    if (failure->statusCode == 429) return {std::max(failure->retryAfter, rate_limit_floor), true};
    if (failure->statusCode == 408 || failure->statusCode >= 500) {
      return {std::max<Duration>(failure->retryAfter, 1s), true};
    }
    return {};
  }
  if (isNetworkError(err)) return {1s, true};
  // Callers must read retryable, not infer it from the non-zero delay.
  return {1s, false};
}

Error waitDeviceRetry(const Context& ctx, Duration delay, const Clock& clock) {
  return clock.Sleep(ctx, std::max(delay, Duration::zero()));
}

Result<DeviceSessionToken> DeviceAPIClient::authenticateDevice(const Context& ctx, encoding::ByteView private_key,
                                                               const DeviceIdentity& identity) {
  challengeResponse challenge;
  QB_CHECK(postJSON(ctx, kDeviceAuthChallengesPath,
                    challengeRequest{.device_id = identity.DeviceID, .credential_epoch = identity.CredentialEpoch},
                    "", &challenge));
  auto challenge_bytes = encoding::RawURLEncoding.Decode(challenge.challenge);
  // An expiry equal to the current time is already too late. The exact size keeps the key from
  // signing anything but a 32-byte value.
  if (!challenge_bytes || challenge_bytes->size() != kChallengeSize || !(challenge.expires_at > clock_.Now())) {
    return Fail(Error::New("device challenge response is invalid"));
  }

  auto key = crypto::Ed25519PrivateKey::FromSeedAndPublic(private_key);
  if (!key) return Fail(Wrap(key.error(), "load device authentication key: %w"));
  auto signature = key->Sign(*challenge_bytes);
  if (!signature) return Fail(Wrap(signature.error(), "sign device challenge: %w"));

  sessionResponse session;
  QB_CHECK(postJSON(ctx, kDeviceAuthSessionsPath,
                    sessionRequest{.challenge = challenge.challenge,
                                   .signature = json::Bytes(signature->begin(), signature->end())},
                    "", &session));
  // The decoded text moves into the token's one owner and is wiped here.
  auto token = std::make_shared<const crypto::UniqueSecretText>(crypto::UniqueSecretText::Adopt(session.access_token));
  if (!token->has_value() || !(session.expires_at > clock_.Now())) {
    return Fail(Error::New("device session response is invalid"));
  }
  return DeviceSessionToken{.Token = std::move(token), .ExpiresAt = session.expires_at};
}

Result<DeviceSessionToken> DeviceAPIClient::AuthenticateDevice(const Context& ctx, encoding::ByteView private_key,
                                                               const DeviceIdentity& identity) {
  // Must precede the subspan below, which needs at least the seed's length.
  if (private_key.size() != crypto::kEd25519PrivateKeySize) return Fail(ErrIdentityAuthorization);
  // The key bytes after the seed are the public half, so the map holds no private material, yet a
  // new key under the same device and epoch gets its own entry.
  const deviceSessionKey key{
      .deviceID = identity.DeviceID,
      .credentialEpoch = identity.CredentialEpoch,
      .publicKeyHash = crypto::Sha256Sum(private_key.subspan(crypto::kEd25519SeedSize)),
  };

  // Each pass rereads the clock and the entry, because a wait may have changed both.
  for (;;) {
    if (Error err = ctx.Err(); err) return Fail(err);
    const Time now = clock_.Now();
    sync::Signal done;
    {
      sync::UniqueLock lock(sessionMutex_);
      auto it = sessions_.find(key);
      if (it != sessions_.end()) {
        deviceSessionEntry& entry = it->second;
        if (entry.done) {
          // Another caller's exchange for this credential is in flight:
          // wait for its outcome, then look again.
          sync::Signal in_flight = *entry.done;
          // The signal is copied first and the lock released, since the exchanging caller needs
          // the mutex to record its result.
          lock.Unlock();
          bool ended = false;
          chan::Select(sync::SignalCase(in_flight), DoneCase(ctx, [&] { ended = true; }));
          if (ended) return Fail(ctx.Err());
          continue;
        }
        // With the 30 s margin, a token expiring in 31 s is reused and one expiring in exactly 30
        // s is replaced.
        if (entry.token && entry.expiresAt > now + kDeviceSessionRefreshMargin) {
          return DeviceSessionToken{.Token = entry.token, .ExpiresAt = entry.expiresAt};
        }
        if (now < entry.retryAt) return Fail(entry.err);
      } else {
        // At 32 entries one idle entry is evicted, along with any failure it remembers. If all 32
        // are in flight the size stays 32 and the call is refused.
        if (sessions_.size() >= kDeviceSessionCacheLimit) {
          auto idle = std::find_if(sessions_.begin(), sessions_.end(), [](const auto& e) { return !e.second.done; });
          if (idle != sessions_.end()) sessions_.erase(idle);
        }
        if (sessions_.size() >= kDeviceSessionCacheLimit) {
          return Fail(Error::New("device authentication concurrency limit reached"));
        }
        it = sessions_.emplace(key, deviceSessionEntry{}).first;
      }
      // Set under the same lock as the lookup, so two callers cannot both start an exchange for
      // one key.
      it->second.done = done;
    }

    auto result = authenticateDevice(ctx, private_key, identity);

    {
      sync::MutexLock lock(sessionMutex_);
      // The entry stays in the map while in flight: eviction skips it.
      deviceSessionEntry& entry = sessions_.at(key);
      entry.token = result ? result->Token : nullptr;
      entry.expiresAt = result ? result->ExpiresAt : Time{};
      entry.err = result ? Error() : result.error();
      entry.retryAt = Time{};
      const deviceRetryDecision retry = deviceRetryDelay(entry.err, kDeviceRateLimitFloor);
      // If this caller's own context ended, no retry time is stored, and a waiting caller may try
      // at once with its own context.
      if (retry.retryable && !ctx.Err()) entry.retryAt = clock_.Now() + retry.delay;
      entry.done.reset();
    }
    // Closed after done is reset under the lock; woken earlier, waiters would find the finished
    // signal still in the entry and loop on it.
    done.Close();
    return result;
  }
}

void DeviceAPIClient::invalidateDeviceSession(std::string_view token) {
  if (token.empty()) return;
  sync::MutexLock lock(sessionMutex_);
  for (auto& [key, entry] : sessions_) {
    if (entry.token && entry.token->Equals(token)) {
      // The entry itself stays, because an exchange in flight will look it up with at(). Callers
      // already holding the token keep their share.
      entry.token.reset();
      entry.expiresAt = Time{};
    }
  }
}

}  // namespace qb::desktop::service
