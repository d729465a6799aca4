// The public endpoint observation challenge, which the game host service API
// answers a node with over HTTPS: the JSON body as it arrives, then, when it
// decodes, the signing of the observation against a desired instance whose
// port leases match the challenge's ports (so the checks of the signing step
// are reached too). An observation signed is the challenge's, with its
// listen ports filled in, expiring five minutes after it was observed;
// signing it twice gives two accepted payloads. Its instants may be of any
// year a Time holds, and so may the clock: no span of them overflows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "gamehost/protocol/control/public_observation.h"
#include "support/fuzz_fault.h"

namespace {

using namespace qb;
using namespace qb::gamehost;
using namespace std::chrono_literals;

// A fixed host key: the 32-byte seed, then its public key.
const crypto::Ed25519PrivateKey& hostKey() {
  static const crypto::Ed25519PrivateKey key = [] {
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 1);
    return *crypto::Ed25519PrivateKey::FromSeed(crypto::ByteView(seed));
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto challenge = decodePublicChallenge(body);
  if (!challenge) return 0;
  const publicendpoint::Observation& o = challenge->Observation;
  DesiredInstance instance;
  instance.InstanceID = o.InstanceID;
  instance.AccessMode = "PUBLIC_DIRECT";
  std::uint16_t listen = 20000;
  for (const publicendpoint::Port& p : o.Ports) {
    instance.PortLeases.push_back(DesiredControlPortLease{p.PurposeKey, p.Protocol, listen++, p.Port});
  }
  const crypto::SecretBytes stored = hostKey().SeedAndPublic();
  // The clock at either end of what a Time holds: the challenge's instants
  // from any year meet it without overflow, and it has expired at the last.
  if (signPublicChallenge(*challenge, instance, stored.view(), Time::max())) {
    qb::test::FuzzFault("a challenge signed at the end of time");
  }
  (void)signPublicChallenge(*challenge, instance, stored.view(), Time::min());
  const Time now = o.ObservedAt < Time::max() - 1s ? o.ObservedAt + 1s : o.ObservedAt;
  auto signedObservation = signPublicChallenge(*challenge, instance, stored.view(), now);
  if (!signedObservation) return 0;
  // Signed only for a challenge that lives five minutes from its observation.
  if (SaturatingSub(challenge->ExpiresAt, o.ObservedAt) != Duration(300s)) {
    qb::test::FuzzFault("a challenge signed whose expiry is not five minutes after its observation");
  }
  // A second signing of the same challenge is refused for nothing: the
  // signature is over the observation alone.
  auto again = signPublicChallenge(*challenge, instance, stored.view(), now);
  if (!again) qb::test::FuzzFault("a challenge signed once is refused the second time", again.error());
  if (signedObservation->empty()) qb::test::FuzzFault("an empty signed observation");
  return 0;
}
