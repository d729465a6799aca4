// The signed desired-state snapshot (kind 4) past its signature: the bytes
// are the signed body (fields 1 to 7 and 10, in rank order), which the
// target digests and signs with a key its verifier trusts, as the control
// server does, so every decoder of the body and the rules the snapshot is
// held to after the check are reached. The first byte chooses the
// session's minor. A snapshot decoded carries the digest of its body, and
// the signature over any other body (one byte changed) is refused.
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/wire/wire.h"
#include "gamehost/protocol/control/desired_snapshot.h"
#include "support/fuzz_fault.h"

namespace {

using namespace qb;
using namespace qb::gamehost;

constexpr std::array<std::uint32_t, 6> kMinors = {35, 28, 18, 17, 3, 2};

const crypto::Ed25519PrivateKey& controlKey() {
  static const crypto::Ed25519PrivateKey key = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0xc0 ^ i);
    return *crypto::Ed25519PrivateKey::FromSeed(crypto::ByteView(seed));
  }();
  return key;
}

// The body followed by its digest (field 8) and signature (field 9).
ControlBytes signedPayload(ByteView body) {
  const crypto::Sha256Digest digest = crypto::Sha256Sum(body);
  const crypto::Ed25519Signature signature = *controlKey().Sign(body);
  ControlBytes out(body.begin(), body.end());
  wire::AppendBytesField(out, 8, ByteView(digest));
  wire::AppendBytesField(out, 9, ByteView(signature));
  return out;
}

ControlEnvelope envelope(std::uint32_t minor, ControlBytes payload) {
  ControlEnvelope e;
  e.ProtocolMajor = 1;
  e.ProtocolMinor = minor;
  e.Kind = ControlFrameDesiredStateSnapshot;
  e.HostID = "018f3a4e-7b1c-7d2e-9f00-000000000001";
  e.NodeID = "node-1";
  e.ConnectionID = "conn-1";
  e.Sequence = 2;
  e.CredentialEpoch = 1;
  e.Payload = std::move(payload);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t minor = kMinors[data[0] % kMinors.size()];
  const ByteView body(data + 1, size - 1);
  const ByteView key(controlKey().PublicKey());
  auto snapshot = UnmarshalDesiredStateSnapshot(1, key, envelope(minor, signedPayload(body)));
  if (!snapshot) return 0;
  const crypto::Sha256Digest digest = crypto::Sha256Sum(body);
  if (snapshot->CanonicalSHA256 != digest) qb::test::FuzzFault("the snapshot's digest is not its body's");
  if (snapshot->Snapshot.HostID != "018f3a4e-7b1c-7d2e-9f00-000000000001" || snapshot->Snapshot.PermissionEpoch != 1) {
    qb::test::FuzzFault("the snapshot is not bound to the host and permission epoch");
  }
  // The same digest and signature after another body: refused.
  ControlBytes forged = signedPayload(body);
  forged[body.size() / 2] ^= 0x01;
  if (UnmarshalDesiredStateSnapshot(1, key, envelope(minor, forged))) {
    qb::test::FuzzFault("a snapshot whose body changed after signing was accepted");
  }
  return 0;
}
