/*
 * Computes and checks the two keyed BLAKE2s tags that end a handshake message, and seals and opens
 * the cookie that keys the second. CookieChecker stores no cookies: it derives each one from its
 * current secret and the sender's address bytes, so CheckMac2 can recompute what CreateReply
 * sealed. On the other side, AddMacs must run before ConsumeReply, which needs the MAC1 it saved.
 */
#include "tunneltransport/wireguard/cookie.h"

#include <cstring>

#include "base/crypto/blake2s.h"
#include "base/crypto/chacha20poly1305.h"

namespace qb::tunneltransport::wireguard {
namespace {

Mac mac(ByteView key, ByteView data) {
  Mac out;
  crypto::Blake2sKeyed(key, data, out);
  return out;
}

}  // namespace

bool CookieChecker::CheckMac1(ByteView msg) const {
  if (msg.size() < kMacsSize) return false;
  std::size_t off = msg.size() - kMacsSize;
  Mac want = mac(mac1_key_, msg.first(off));
  return crypto::ConstantTimeEqual(want, msg.subspan(off, 16));
}

Error CookieChecker::refresh(Time now, crypto::RandomSource& rng) {
  // A clock that stepped back also forces a new secret. Replacing the secret ends every cookie
  // made from the old one: a cookie issued at 119 s fails CheckMac2 one second later.
  if (secret_made_ && now - *secret_made_ < kCookieRefreshTime && now >= *secret_made_) return {};
  QB_CHECK(rng.Fill(secret_.bytes));
  // Set only after the fill succeeds, so a failed draw is tried again on the next call.
  secret_made_ = now;
  return {};
}

Mac CookieChecker::cookieFor(ByteView source) const { return mac(secret_.bytes, source); }

bool CookieChecker::CheckMac2(ByteView msg, ByteView source, Time now) const {
  if (msg.size() < kMacsSize) return false;
  // No cookie was handed out from a secret past its age (or from none).
  if (!secret_made_ || now < *secret_made_ || now - *secret_made_ >= kCookieRefreshTime) return false;
  Mac cookie = cookieFor(source);
  std::size_t off = msg.size() - 16;
  Mac want = mac(cookie, msg.first(off));
  return crypto::ConstantTimeEqual(want, msg.subspan(off, 16));
}

Result<CookieReply> CookieChecker::CreateReply(ByteView msg, std::uint32_t receiver, ByteView source, Time now,
                                               crypto::RandomSource& rng) {
  if (msg.size() < kMacsSize) return Fail(ErrHandshakeRefused);
  QB_CHECK(refresh(now, rng));
  CookieReply reply;
  reply.receiver = receiver;
  QB_CHECK(rng.Fill(reply.nonce));
  Mac cookie = cookieFor(source);
  ByteView mac1 = msg.subspan(msg.size() - kMacsSize, 16);
  // The message's MAC1 is the associated data, tying the reply to that one message.
  auto sealed = QB_TRY(crypto::XChaCha20Poly1305Seal(cookie_key_, reply.nonce, cookie, mac1));
  if (sealed.size() != reply.encrypted_cookie.size()) return Fail(ErrHandshakeRefused);
  std::memcpy(reply.encrypted_cookie.data(), sealed.data(), sealed.size());
  return reply;
}

// msg must hold at least kMacsSize bytes. For 148 bytes, MAC1 goes at 116 and MAC2 at 132.
void CookieGenerator::AddMacs(std::span<std::uint8_t> msg, Time now) {
  std::size_t off1 = msg.size() - kMacsSize;
  std::size_t off2 = msg.size() - 16;
  last_mac1_ = mac(mac1_key_, ByteView(msg).first(off1));
  last_mac1_valid_ = true;
  // Must precede MAC2, which covers these bytes too.
  std::memcpy(msg.data() + off1, last_mac1_.data(), 16);
  if (HasCookie(now)) {
    Mac mac2 = mac(cookie_, ByteView(msg).first(off2));
    std::memcpy(msg.data() + off2, mac2.data(), 16);
  } else {
    std::memset(msg.data() + off2, 0, 16);
  }
}

bool CookieGenerator::ConsumeReply(const CookieReply& reply, Time now) {
  if (!last_mac1_valid_) return false;
  // A later AddMacs replaces last_mac1_, so a reply to an earlier message no longer opens.
  auto cookie = crypto::XChaCha20Poly1305Open(cookie_key_, reply.nonce, reply.encrypted_cookie, last_mac1_);
  if (!cookie || cookie->size() != cookie_.size()) return false;
  std::memcpy(cookie_.data(), cookie->data(), cookie_.size());
  cookie_set_ = now;
  return true;
}

}  // namespace qb::tunneltransport::wireguard
