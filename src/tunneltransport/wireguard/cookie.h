// MAC1, MAC2 and cookie replies: the handshake's defence against floods.
// Every handshake message carries MAC1, keyed by the receiver's public key,
// so a sender must know whom it addresses. Under load a responder answers
// initiations without a valid MAC2 with a cookie reply instead of doing the
// expensive Diffie-Hellman work; the cookie binds the sender's address, so
// only a sender that can receive at its address gets through.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/crypto/random.h"
#include "base/time/time.h"
#include "tunneltransport/wireguard/messages.h"
#include "tunneltransport/wireguard/noise.h"

namespace qb::tunneltransport::wireguard {

// How long a cookie secret (and a cookie made from it) lasts.
inline constexpr Duration kCookieRefreshTime = std::chrono::seconds(120);

// Offsets of MAC1 and MAC2: each covers every byte before it.
inline constexpr std::size_t kMacsSize = 32;

// The receiving side: checks MACs of messages addressed to this device and
// makes cookie replies. Not safe for concurrent use.
class CookieChecker {
 public:
  explicit CookieChecker(const Identity& self) : mac1_key_(self.mac1_key), cookie_key_(self.cookie_key) {}

  // msg is a whole initiation or response.
  bool CheckMac1(ByteView msg) const;
  // source is the sender's address as bytes the checker binds its cookie to.
  bool CheckMac2(ByteView msg, ByteView source, Time now) const;
  // The cookie reply to msg (sent by `receiver` on the other side).
  Result<CookieReply> CreateReply(ByteView msg, std::uint32_t receiver, ByteView source, Time now,
                                  crypto::RandomSource& rng);

 private:
  Error refresh(Time now, crypto::RandomSource& rng);
  Mac cookieFor(ByteView source) const;
  Key mac1_key_;
  Key cookie_key_;
  SecretKey secret_;
  std::optional<Time> secret_made_;
};

// The sending side, one per peer: adds MACs to outgoing handshake messages
// and takes in the peer's cookie replies. Not safe for concurrent use.
class CookieGenerator {
 public:
  explicit CookieGenerator(const PeerKeys& peer) : mac1_key_(peer.mac1_key), cookie_key_(peer.cookie_key) {}

  // Fills the last 32 bytes of msg (an encoded initiation or response).
  void AddMacs(std::span<std::uint8_t> msg, Time now);
  // True when the reply opens against the MAC1 this generator last sent.
  bool ConsumeReply(const CookieReply& reply, Time now);
  bool HasCookie(Time now) const { return cookie_set_ && now - *cookie_set_ < kCookieRefreshTime; }

 private:
  Key mac1_key_;
  Key cookie_key_;
  Mac last_mac1_{};
  bool last_mac1_valid_ = false;
  Mac cookie_{};
  std::optional<Time> cookie_set_;
};

}  // namespace qb::tunneltransport::wireguard
