// Documents from the control server, read closed before any signature is
// checked: a trust manifest (the whole document through the closed reading
// and every member's check, then its root signature under a root whose key
// this target holds, so that its seeds, signed by that key, reach past the
// signature) and, through the same closed reading, a mod source descriptor.
// No crash; every refusal of the reading is ErrInvalid; what reads has one
// canonical form, read again from it unchanged; and a manifest is verified
// exactly when its root signed its signing input, for its own purpose, no
// more than five minutes ahead of the time it is verified at.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/bytes.h"
#include "base/time/format.h"
#include "gamehost/nodestate/trust/errors.h"
#include "gamehost/nodestate/trust/manifest.h"
#include "gamehost/nodestate/trust/mod_source.h"
#include "support/fuzz_fault.h"

namespace {

using namespace qb;
using namespace qb::gamehost::trust;
using namespace std::chrono_literals;

[[noreturn]] void fault(const char* what, const Error& err = {}) { test::FuzzFault(what, err); }

// The root the seeds are signed by: the key of 32 bytes of 0x5a as its seed.
const crypto::Ed25519PublicKey& rootKey() {
  static const crypto::Ed25519PublicKey key = [] {
    auto k = crypto::Ed25519PublicKeyFromSeed(encoding::Bytes(32, 0x5a));
    if (!k) fault("the root key", k.error());
    return *k;
  }();
  return key;
}

const std::vector<ManifestRoot>& roots() {
  static const std::vector<ManifestRoot> r = {
      {"root-other", encoding::StdEncoding.Encode(encoding::Bytes(32, 1))},
      {"root-seeds", encoding::StdEncoding.Encode(rootKey())},
  };
  return r;
}

// The seeds are signed at 2024-01-01T00:00:00Z; an hour later they are due.
const Time kNow = Time(std::chrono::seconds(1704067200)) + 1h;

void manifest(std::string_view wire) {
  Result<CanonicalManifestResult> c = CanonicalManifest(wire);
  if (!c) {
    if (!Is(c.error(), ErrInvalid)) fault("a manifest refusal that is not ErrInvalid", c.error());
    if (verifyManifest(wire, roots(), "adapter", "adapter", kNow)) fault("a manifest that does not read was verified");
    return;
  }
  const Manifest& m = c->Manifest;
  for (std::size_t i = 1; i < m.Keys.size(); ++i) {
    if (!(m.Keys[i - 1].KeyID < m.Keys[i].KeyID)) fault("the keys are not in order, each once");
  }
  std::string input("quillbrook/game-host-trust-manifest/v1");
  input.push_back('\0');
  if (c->SigningInput != input + c->Canonical) fault("the signing input is not the canonical form's");

  // The canonical form with its signature reads as the same manifest.
  const std::string again = "{\"root_signature\":\"" + m.RootSignature + "\"," + c->Canonical.substr(1);
  Result<CanonicalManifestResult> reread = CanonicalManifest(again);
  if (!reread) fault("the canonical form does not read again", reread.error());
  if (reread->Canonical != c->Canonical || reread->Manifest != m) fault("the canonical form reads as another manifest");

  // Verified exactly when the root signed it, for its purpose, in time.
  Result<Time> signed_at = ParseRFC3339(m.SignedAt);
  Result<encoding::Bytes> sig = encoding::StdEncoding.Decode(m.RootSignature);
  if (!signed_at || !sig) fault("a read manifest's time or signature does not decode");
  const bool signed_by_root = crypto::Ed25519Verify(rootKey(), encoding::AsBytes(c->SigningInput), *sig);
  const bool due = *signed_at <= kNow + 5min;
  Result<VerifiedManifest> v = verifyManifest(wire, roots(), m.Purpose, m.Purpose, kNow);
  if (v.has_value() != (signed_by_root && due)) fault("verified against its signature and time", v ? Error{} : v.error());
  if (v && (v->Manifest != m || v->Digest != crypto::Sha256Sum(c->Canonical))) fault("verified as another manifest");
  if (!v && !Is(v.error(), ErrUntrusted)) fault("a verification refusal that is not ErrUntrusted", v.error());
  const std::string_view other = m.Purpose == "adapter" ? "distribution" : "adapter";
  if (verifyManifest(wire, roots(), other, other, kNow) || verifyManifest(wire, roots(), m.Purpose, other, kNow)) {
    fault("verified for another purpose");
  }
  if (verifyManifest(wire, {}, m.Purpose, m.Purpose, kNow)) fault("verified without a root");
}

void modSource(std::string_view wire) {
  Result<CanonicalModSourceResult> c = CanonicalModSource(wire);
  if (!c) {
    if (!Is(c.error(), ErrInvalid)) fault("a mod source refusal that is not ErrInvalid", c.error());
    return;
  }
  std::string input("quillbrook/game-mod-source/v1");
  input.push_back('\0');
  if (!c->SigningInput.starts_with(input)) fault("the mod source's signing input lacks its context");
  Result<CanonicalModSourceResult> reread = CanonicalModSource(c->Canonical);
  if (!reread) fault("the mod source's canonical form does not read again", reread.error());
  if (reread->Canonical != c->Canonical || reread->SigningInput != c->SigningInput || reread->Source != c->Source) {
    fault("the mod source's canonical form reads as another descriptor");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  manifest(wire);
  modSource(wire);
  return 0;
}
