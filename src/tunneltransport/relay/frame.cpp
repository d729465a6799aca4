/*
 * Encodes and decodes relay frames and carries out both sides of the key proof that opens a
 * connection. NewServerChallenge makes a fresh ephemeral key and nonce, AnswerChallenge turns them
 * into a hello, and VerifyHello recomputes the proof from the state the server kept. Both sides go
 * through proofOf, so they hash the same bytes in the same order. DecodeFrame is the gate for
 * incoming data: it checks sizes by type, and SplitPacketPayload depends on that.
 */
#include "tunneltransport/relay/frame.h"

#include <algorithm>
#include <cstring>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/crypto/x25519.h"

namespace qb::tunneltransport::relay {
namespace {

constexpr std::size_t kChallengeSize = 1 + 32 + 32;
constexpr std::size_t kHelloMinimum = 1 + 32 + 32;

// Whether a payload of that size is possible for the type.
bool sizeFits(std::uint8_t type, std::size_t n) {
  // The hello may be 65 to 129 bytes, as its name is optional and at most 64. Send and receive
  // need more than 32, so a key without a datagram is refused.
  switch (type) {
    case kFrameChallenge:
      return n == kChallengeSize;
    case kFrameHello:
      return n >= kHelloMinimum && n <= kHelloMinimum + kMaximumApplicationName;
    case kFrameAccept:
      return n == 0;
    case kFrameSend:
    case kFrameReceive:
      return n > 32 && n <= kMaximumPayload;
    case kFramePing:
    case kFramePong:
      return n == 8;
    default:
      return false;
  }
}

// The fields are joined without separators, which is unambiguous because the tag is constant and
// the other three are 32 bytes each. Changing the order on one side only would make every proof
// fail.
std::array<std::uint8_t, 32> proofOf(ByteView shared, const std::array<std::uint8_t, 32>& nonce, const Key& client,
                                     const Key& ephemeral) {
  Bytes data(kProofTag.begin(), kProofTag.end());
  data.insert(data.end(), nonce.begin(), nonce.end());
  data.insert(data.end(), client.begin(), client.end());
  data.insert(data.end(), ephemeral.begin(), ephemeral.end());
  return crypto::HmacSha256(shared, data);
}

}  // namespace

Result<std::optional<DecodedFrame>> DecodeFrame(ByteView buffer) {
  if (buffer.empty()) return std::optional<DecodedFrame>{};
  const std::uint8_t type = buffer[0];
  // The type is judged from the first byte, before the header is complete, so a stream that starts
  // wrongly fails at once instead of waiting for more.
  if (type < kFrameChallenge || type > kFramePong) return Fail(ErrMalformedFrame);
  if (buffer.size() < kFrameHeaderSize) return std::optional<DecodedFrame>{};
  // Each byte is widened before the shift, as a byte of 128 or more shifted by 24 would not fit a
  // signed int. Length bytes 0, 0, 1, 0 give 256.
  const std::uint32_t n = std::uint32_t(buffer[1]) << 24 | std::uint32_t(buffer[2]) << 16 |
                          std::uint32_t(buffer[3]) << 8 | std::uint32_t(buffer[4]);
  // The length alone refuses a frame that could never fit, before its
  // bytes arrive.
  if (n > kMaximumPayload || !sizeFits(type, n)) return Fail(ErrMalformedFrame);
  // The subtraction cannot wrap, since at least five bytes are known to be present. A ping needs
  // 13 in all: 5 of header and 8 of payload.
  if (buffer.size() - kFrameHeaderSize < n) return std::optional<DecodedFrame>{};
  return std::optional<DecodedFrame>{
      DecodedFrame{{type, buffer.subspan(kFrameHeaderSize, n)}, kFrameHeaderSize + std::size_t(n)}};
}

namespace {

// Neither the size nor the type is checked here; callers must keep to the limits that DecodeFrame
// enforces at the other end.
void appendHeader(Bytes& out, std::uint8_t type, std::size_t size) {
  const auto n = static_cast<std::uint32_t>(size);
  out.push_back(type);
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
}

}  // namespace

void AppendFrame(Bytes& out, std::uint8_t type, ByteView payload) {
  appendHeader(out, type, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes EncodeFrame(std::uint8_t type, ByteView payload) {
  Bytes out;
  out.reserve(kFrameHeaderSize + payload.size());
  AppendFrame(out, type, payload);
  return out;
}

Bytes EncodePacketFrame(std::uint8_t type, const Key& key, ByteView datagram) {
  Bytes out;
  const std::size_t n = key.size() + datagram.size();
  out.reserve(kFrameHeaderSize + n);
  // The header is written with the combined length, so key and datagram go straight into the frame
  // without being joined in a buffer first.
  appendHeader(out, type, n);
  out.insert(out.end(), key.begin(), key.end());
  out.insert(out.end(), datagram.begin(), datagram.end());
  return out;
}

PacketPayload SplitPacketPayload(ByteView payload) {
  PacketPayload p;
  // Reads 32 bytes unconditionally, so a shorter payload must never get here. The datagram remains
  // a view into the caller's buffer and is valid only as long as that is.
  std::copy_n(payload.begin(), 32, p.key.begin());
  p.datagram = payload.subspan(32);
  return p;
}

Result<ServerChallenge> NewServerChallenge() {
  auto eph = QB_TRY(crypto::X25519PrivateKey::Generate());
  ServerChallenge c;
  // The private half is kept because VerifyHello needs it to derive the same shared secret from
  // the client's public key.
  c.ephemeralPrivate = crypto::SecretBytes(eph.Bytes());
  c.ephemeralPublic = eph.PublicKey();
  QB_CHECK(crypto::SystemRandom().Fill(c.nonce));
  Bytes payload;
  payload.push_back(kProtocolVersion);
  payload.insert(payload.end(), c.ephemeralPublic.begin(), c.ephemeralPublic.end());
  payload.insert(payload.end(), c.nonce.begin(), c.nonce.end());
  c.frame = EncodeFrame(kFrameChallenge, payload);
  return c;
}

Result<Bytes> AnswerChallenge(ByteView challenge, ByteView nodePrivateKey, std::string_view applicationName) {
  // The exact size check makes the fixed offsets below valid: the key fills bytes 1 to 32 and the
  // nonce 33 to 64.
  if (challenge.size() != kChallengeSize || challenge[0] != kProtocolVersion) return Fail(ErrMalformedFrame);
  if (applicationName.size() > kMaximumApplicationName) {
    return Fail(Error::New("relay application name is longer than 64 bytes"));
  }
  Key ephemeral{};
  std::array<std::uint8_t, 32> nonce{};
  std::copy_n(challenge.begin() + 1, 32, ephemeral.begin());
  std::copy_n(challenge.begin() + 33, 32, nonce.begin());
  auto key = QB_TRY(crypto::X25519PrivateKey::FromBytes(nodePrivateKey));
  auto shared = QB_TRY(key.SharedSecret(ephemeral));
  const auto proof = proofOf(shared.view(), nonce, key.PublicKey(), ephemeral);
  Bytes payload;
  payload.push_back(kProtocolVersion);
  payload.insert(payload.end(), key.PublicKey().begin(), key.PublicKey().end());
  payload.insert(payload.end(), proof.begin(), proof.end());
  // The name carries no length of its own; the receiver takes whatever follows the first 65 bytes.
  payload.insert(payload.end(), applicationName.begin(), applicationName.end());
  return EncodeFrame(kFrameHello, payload);
}

Result<ClientHello> VerifyHello(const ServerChallenge& challenge, ByteView hello) {
  if (hello.size() < kHelloMinimum || hello.size() > kHelloMinimum + kMaximumApplicationName ||
      hello[0] != kProtocolVersion) {
    return Fail(ErrMalformedFrame);
  }
  ClientHello out;
  std::copy_n(hello.begin() + 1, 32, out.nodeKey.begin());
  auto eph = crypto::X25519PrivateKey::FromBytes(challenge.ephemeralPrivate.view());
  if (!eph) return Fail(eph.error());
  // A low-order client key gives an all-zero secret anyone can compute: it
  // proves nothing and is refused here.
  auto shared = eph->SharedSecret(out.nodeKey);
  if (!shared) return Fail(ErrProofRejected);
  const auto want = proofOf(shared->view(), challenge.nonce, out.nodeKey, challenge.ephemeralPublic);
  // Compared in constant time, so the duration does not reveal how much of a forged proof was
  // right.
  if (!crypto::ConstantTimeEqual(want, hello.subspan(33, 32))) return Fail(ErrProofRejected);
  // A 65-byte hello gives an empty name. The bytes are copied by length and not validated as text,
  // so they may include zeros.
  out.applicationName.assign(reinterpret_cast<const char*>(hello.data()) + kHelloMinimum,
                             hello.size() - kHelloMinimum);
  return out;
}

}  // namespace qb::tunneltransport::relay
