// Test helpers of the trust package: trust manifests written and signed
// apart from the code under test (the canonical text by hand, the signature
// by the openssl tool), for the tests of manifests, mod sources and the
// verifier.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "base/encoding/bytes.h"
#include "base/time/format.h"
#include "gamehost/nodestate/trust/state.h"
#include "support/ed25519_cli.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::trust::testdocs {

using namespace std::chrono_literals;
using gamehost::fixtures::T0;

inline std::string b64(std::span<const std::uint8_t> b) { return encoding::StdEncoding.Encode(b); }

inline std::string keyText(std::uint8_t fill) { return b64(encoding::Bytes(32, fill)); }

inline std::string stamp(Time t) { return FormatRFC3339Nano(t); }

struct Key {
  std::string id;
  std::string key;
  Time from = T0();
  Time until = T0() + 720h;
  std::string status = "ACTIVE";
};

inline std::string keyJSON(const Key& k) {
  return R"({"active_from":")" + stamp(k.from) + R"(","active_until":")" + stamp(k.until) + R"(","key_id":")" + k.id +
         R"(","public_key_ed25519":")" + k.key + R"(","status":")" + k.status + R"("})";
}

// A configuration of revision 1 with these roots and two public endpoints.
inline PublicConfig testConfig(std::vector<ManifestRoot> roots, std::vector<CARoot> cas) {
  PublicConfig c;
  c.Version = 1;
  c.Revision = 1;
  c.ManifestRoots = std::move(roots);
  c.HostCARoots = std::move(cas);
  c.ControlEndpoint = {"wss://control.example.com", "/game-host-control/v1/connect"};
  c.TransferEndpoint = {"wss://transfer.example.com:8443", "/game-host-transfer/v1"};
  return c;
}

// A trust manifest; wire() writes it signed by signer, its keys listed on
// the wire in the order given and the members in no canonical order.
struct Doc {
  std::string purpose = "adapter";
  std::int64_t revision = 1;
  std::vector<Key> keys;
  Time signedAt = T0();

  std::string wire(const test::CliEd25519Key& signer) const {
    std::vector<Key> sorted = keys;
    std::sort(sorted.begin(), sorted.end(), [](const Key& a, const Key& b) { return a.id < b.id; });
    std::string canonical = R"({"keys":[)";
    for (std::size_t i = 0; i < sorted.size(); ++i) canonical += (i ? "," : "") + keyJSON(sorted[i]);
    canonical += R"(],"purpose":")" + purpose + R"(","revision":)" + std::to_string(revision) + R"(,"signed_at":")" +
                 stamp(signedAt) + R"("})";
    std::string input = "quillbrook/game-host-trust-manifest/v1";
    input.push_back('\0');
    input += canonical;
    const auto sig = signer.Sign(encoding::AsBytes(input));
    std::string listed;
    for (std::size_t i = 0; i < keys.size(); ++i) listed += (i ? "," : "") + keyJSON(keys[i]);
    return R"({ "root_signature": ")" + b64(sig) + R"(", "signed_at": ")" + stamp(signedAt) + R"(", "revision": )" +
           std::to_string(revision) + R"(, "purpose": ")" + purpose + R"(", "keys": [)" + listed + "] }";
  }
};

}  // namespace qb::gamehost::trust::testdocs
