// The publisher's signature of a distribution artifact, as a mirror sends it
// in its response header and as the staged ".pubsig" gives it back from a
// folder the instance's account can write: only the strict base64 of 64
// bytes decodes (its encoding is the text again), and a decoded signature is
// checked against the signed message of an artifact without fault.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/encoding/base64.h"
#include "base/encoding/utf8.h"
#include "gamehost/running/primitive/fetch.h"
#include "support/fuzz_fault.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const qb::crypto::Ed25519PublicKey key = [] {
    const std::array<std::uint8_t, 32> seed{7};
    return *qb::crypto::Ed25519PublicKeyFromSeed(seed);
  }();
  static const std::string message = qb::gamehost::PublisherSignedMessage("official-source", "release-1", {});
  // The header's value as sent, and the file's text less its white space.
  for (std::string_view form : {text, qb::encoding::TrimSpace(text)}) {
    auto sig = qb::gamehost::DecodePublisherSignature(form);
    if (!sig) continue;
    if (qb::encoding::StdEncoding.Encode(*sig) != form) qb::test::FuzzFault("a signature decoded from another text");
    (void)qb::crypto::Ed25519Verify(key, qb::encoding::AsBytes(message), *sig);
  }
  return 0;
}
