/*
 * Builds and parses the sealed ping and pong datagrams. Both directions run on one symmetric key
 * per pair of peers: the overloads taking a private key derive it through SharedKey, then hand
 * over to the overloads taking a ready key, which do the framing and encryption. Opening checks
 * the frame first, then authenticates, and only then reads body fields. Nothing is kept between
 * calls, so the layout offsets used when sealing and opening must change together.
 */
#include "tunneltransport/disco/disco.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/crypto/x25519.h"

namespace qb::tunneltransport::disco {
namespace {

constexpr std::string_view kInfo = "quillbrook disco v1";
constexpr std::size_t kBodyPing = 14;
constexpr std::size_t kBodyPong = 14 + 18;
constexpr std::size_t kTag = 16;

const Error errMalformed = Error::New("discovery message is malformed");

}  // namespace

Result<crypto::SecretBytes> SharedKey(encoding::ByteView ownPrivate, const Key& peerPublic) {
  auto own = QB_TRY(crypto::X25519PrivateKey::FromBytes(ownPrivate));
  auto secret = QB_TRY(own.SharedSecret(encoding::ByteView(peerPublic.data(), peerPublic.size())));
  // X25519 yields the same secret from either side, so both peers derive the same key; changing
  // kInfo on one side makes every open fail.
  return crypto::HkdfSha256(secret.view(), {}, encoding::AsBytes(kInfo), 32);
}

bool LooksLikeDisco(encoding::ByteView d) {
  // The smallest frame is 62 + 14 + 16 = 92 bytes. Checking length first keeps the magic
  // comparison and SenderOf's copy within the datagram.
  return d.size() >= kHeaderSize + kBodyPing + kTag && d.size() <= kMaximumMessage &&
         std::equal(kMagic.begin(), kMagic.end(), d.begin());
}

std::optional<Key> SenderOf(encoding::ByteView d) {
  // The returned key is only a claim until Open succeeds.
  if (!LooksLikeDisco(d)) return std::nullopt;
  Key k;
  std::memcpy(k.data(), d.data() + kMagic.size(), k.size());
  return k;
}

Result<encoding::Bytes> Seal(const Message& m, encoding::ByteView senderPrivate, const Key& receiverPublic) {
  const auto senderPublic = QB_TRY(crypto::X25519PublicKeyFromPrivate(senderPrivate));
  const auto key = QB_TRY(SharedKey(senderPrivate, receiverPublic));
  return Seal(m, senderPublic, key);
}

Result<encoding::Bytes> Seal(const Message& m, const Key& senderPublic, const crypto::SecretBytes& key) {
  if (m.Type != kPing && m.Type != kPong) return Fail(errMalformed);
  // The key stays the same across messages and directions, so each message needs a fresh nonce.
  const encoding::Bytes nonce = QB_TRY(crypto::RandomBytes(24));
  encoding::Bytes body{m.Type, 1};
  body.insert(body.end(), m.TransactionID.begin(), m.TransactionID.end());
  if (m.Type == kPong) {
    if (!m.Source.addr().IsValid()) return Fail(errMalformed);
    const netip::Addr a = m.Source.addr();
    std::array<std::uint8_t, 16> mapped{};
    if (a.Is4()) {
      mapped[10] = mapped[11] = 0xff;
      const auto v4 = a.As4();
      std::copy(v4.begin(), v4.end(), mapped.begin() + 12);
    } else {
      mapped = a.As16();
    }
    body.insert(body.end(), mapped.begin(), mapped.end());
    // High byte first: port 51820 (0xCA6C) becomes CA, 6C.
    body.push_back(static_cast<std::uint8_t>(m.Source.port() >> 8));
    body.push_back(static_cast<std::uint8_t>(m.Source.port()));
  }
  encoding::Bytes out(kMagic.begin(), kMagic.end());
  out.insert(out.end(), senderPublic.begin(), senderPublic.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  // Magic and sender key, 6 + 32 bytes, are authenticated but sent in the clear; Open must pass
  // the same 38 bytes.
  const encoding::Bytes aad(out.begin(), out.begin() + 38);
  auto sealed = QB_TRY(crypto::XChaCha20Poly1305Seal(key.view(), nonce, body, aad));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<Message> Open(encoding::ByteView d, encoding::ByteView receiverPrivate) {
  auto sender = SenderOf(d);
  if (!sender) return Fail(errMalformed);
  const auto key = QB_TRY(SharedKey(receiverPrivate, *sender));
  return Open(d, key);
}

Result<Message> Open(encoding::ByteView d, const crypto::SecretBytes& key) {
  if (!LooksLikeDisco(d)) return Fail(errMalformed);
  auto body = QB_TRY(crypto::XChaCha20Poly1305Open(key.view(), d.subspan(38, 24), d.subspan(kHeaderSize),
                                                   d.subspan(0, 38)));
  const encoding::ByteView b = body.view();
  if (b.size() < kBodyPing || b[1] != 1) return Fail(errMalformed);
  Message m;
  m.Type = b[0];
  std::memcpy(m.TransactionID.data(), b.data() + 2, m.TransactionID.size());
  if (m.Type == kPing) {
    // Sizes must match exactly, so trailing bytes are refused even when authenticated.
    if (b.size() != kBodyPing) return Fail(errMalformed);
    return m;
  }
  if (m.Type != kPong || b.size() != kBodyPong) return Fail(errMalformed);
  std::array<std::uint8_t, 16> raw{};
  std::memcpy(raw.data(), b.data() + kBodyPing, raw.size());
  const std::uint16_t port = static_cast<std::uint16_t>(b[kBodyPing + 16] << 8 | b[kBodyPing + 17]);
  // Unmap turns the mapped form Seal wrote back into plain IPv4.
  const netip::Addr addr = netip::Addr::From16(raw).Unmap();
  if (!addr.IsValid() || port == 0) return Fail(errMalformed);
  m.Source = netip::AddrPort(addr, port);
  return m;
}

}  // namespace qb::tunneltransport::disco
