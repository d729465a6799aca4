/*
 * Builds and checks the fixed 128-byte probe packet. Packet writes the check ID, the port, a
 * SHA-256 of the purpose key and the challenge, then fills bytes 94 to 125 with an HMAC over a
 * direction tag and the rest. Authenticate takes only the challenge from the received bytes,
 * rebuilds the packet from its own data and compares the two whole, so no other field needs
 * parsing.
 */
#include "gamehost/running/portpreflight/probe.h"

#include <algorithm>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/uuid/uuid.h"

namespace qb::gamehost::portpreflight {

namespace {

constexpr std::string_view kMagic = "QBPUBPF1";
// The domain tags, each hashed with its zero byte.
constexpr std::string_view kRequestTag{"quillbrook/public-port-preflight/request/v1\0", 44};
constexpr std::string_view kResponseTag{"quillbrook/public-port-preflight/response/v1\0", 45};

}  // namespace

Result<encoding::Bytes> Packet(const Begin& begin, const Port& port, const Challenge& challenge, bool response) {
  // An ID, key or port that breaks these rules yields no packet, so Authenticate fails for it as
  // well.
  if (!uuid::ValidCanonicalV7AnyVariant(begin.CheckID) || begin.Key.size() != 32 || ValidatePorts({port})) return Fail(ErrWire);
  auto id = uuid::Parse(begin.CheckID);
  if (!id) return Fail(ErrWire);
  encoding::Bytes p(packetSize, 0);
  std::copy(kMagic.begin(), kMagic.end(), p.begin());
  p[8] = 1;
  p[9] = response ? 2 : 1;
  p[10] = port.Protocol == "UDP" ? 2 : 1;
  std::copy(id->Bytes().begin(), id->Bytes().end(), p.begin() + 12);
  p[28] = static_cast<std::uint8_t>(port.ListenPort >> 8);
  p[29] = static_cast<std::uint8_t>(port.ListenPort & 0xFF);
  // Hashed so that a key of any length fills the same 32 bytes, 30 to 61.
  const crypto::Sha256Digest purpose = crypto::Sha256Sum(encoding::AsBytes(port.PurposeKey));
  std::copy(purpose.begin(), purpose.end(), p.begin() + 30);
  std::copy(challenge.begin(), challenge.end(), p.begin() + 62);
  // The separate tags keep a request's MAC from ever serving as that of a response.
  const std::string_view tag = response ? kResponseTag : kRequestTag;
  encoding::Bytes input(tag.begin(), tag.end());
  input.insert(input.end(), p.begin(), p.begin() + 94);
  input.insert(input.end(), p.begin() + 126, p.end());
  const crypto::Sha256Digest mac = crypto::HmacSha256(begin.Key, input);
  std::copy(mac.begin(), mac.end(), p.begin() + 94);
  return p;
}

std::pair<Challenge, bool> Authenticate(encoding::ByteView received, const Begin& begin, const Port& port,
                                        bool response) {
  Challenge challenge{};
  if (received.size() != packetSize) return {challenge, false};
  std::copy(received.begin() + 62, received.begin() + 94, challenge.begin());
  Result<encoding::Bytes> expected = Packet(begin, port, challenge, response);
  if (!expected) return {challenge, false};
  return {challenge, crypto::ConstantTimeEqual(received, *expected)};
}

}  // namespace qb::gamehost::portpreflight
