// The game host service API's documents, as the control server (or what
// stands in its place) serves them, through the decoders that read them
// before anything trusts them, chosen by the first byte:
//   0  a distribution source descriptor: read closed and canonical, then
//      verified against a keyring of one key;
//   1  adapter evidence: closed, canonical, complete;
//   2  an adapter bundle's manifest payload: decoded as a download reads it,
//      and checked under the revision its bytes would have as they are (so
//      a canonical input reaches the manifest).
// No crash, every refusal the decoder's own, and what is accepted is
// canonical: reading it again gives it back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/adapter/bundle_client.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/evidence.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/source_descriptor.h"
#include "support/fuzz_fault.h"

namespace {

using namespace qb;
namespace answers = gamehost::adapter;

struct keyring final : answers::DistributionKeyring {
  std::optional<crypto::Ed25519PublicKey> LookupDistributionKey(std::string_view keyID) const override {
    if (keyID != "distribution-key-1") return std::nullopt;
    crypto::Ed25519PublicKey key{};
    key.fill(0x11);
    return key;
  }
};

[[noreturn]] void fault(const char* what, const Error& err = {}) { test::FuzzFault(what, err); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto canonical = answers::CanonicalSourceDescriptor(wire);
      if (!canonical) {
        if (!Is(canonical.error(), answers::ErrSourceDescriptorInvalid)) fault("descriptor refusal", canonical.error());
      } else {
        auto again = answers::CanonicalSourceDescriptor(canonical->Document);
        if (!again || again->Document != canonical->Document || again->SigningInput != canonical->SigningInput) {
          fault("the canonical descriptor does not read back as itself");
        }
      }
      static const keyring keys;
      // 2025-01-01T00:00:00Z.
      auto verified = answers::VerifySourceDescriptor(wire, &keys, Time(std::chrono::seconds(1735689600)));
      if (!verified && !Is(verified.error(), answers::ErrSourceDescriptorInvalid) &&
          !Is(verified.error(), answers::ErrSourceDescriptorUntrusted)) {
        fault("verification refusal", verified.error());
      }
      break;
    }
    case 1: {
      auto evidence = answers::decodeEvidenceWire(wire);
      if (evidence) {
        if (evidence->first != wire) fault("accepted evidence that is not its own canonical form");
        auto again = answers::decodeEvidenceWire(evidence->first);
        if (!again) fault("canonical evidence does not read back", again.error());
        (void)evidence->second.Registries();
      }
      break;
    }
    default: {
      // The bundle's payload as a download reads it, before its signature
      // and content address are known: the size, the strict reading, the
      // form and the content digest. What it accepts is the manifest its
      // canonical bytes name.
      if (auto decoded = answers::DecodeManifest(wire)) {
        if (decoded->Canonical.Bytes.empty()) fault("a decoded manifest without its canonical form");
      }
      const std::string revision = encoding::HexEncode(crypto::Sha256Sum(wire));
      if (Error err = answers::validateCachedRevision(revision, wire);
          err && !Is(err, answers::ErrManifestIntegrity)) {
        fault("bundle refusal", err);
      }
      break;
    }
  }
  return 0;
}
