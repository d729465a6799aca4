/*
 * Takes two adapter keys through the trust path and checks which manifests then load. A root key
 * signs a trust manifest listing one ACTIVE and one RETIRED key, the verifier accepts it into the
 * in-memory store, and a TrustKeyring over that verifier answers Load. Acceptance has to come
 * before the loads, or there are no keys to hand out. Times are offsets from T0, which keeps the
 * window arithmetic fixed.
 */
#include "base/sync/mutex.h"
#include "gamehost/adapter/trust_keyring.h"

#include <gtest/gtest.h>

#include "base/time/format.h"
#include "gamehost/adapter/manifest_test_util.h"
#include "gamehost/nodestate/trust/store.h"
#include "support/test_ca.h"

namespace qb::gamehost::adapter {
namespace {

using namespace std::chrono_literals;

Time T0() { return Time(std::chrono::seconds(1704067200)); }

std::string b64(std::span<const std::uint8_t> b) { return encoding::StdEncoding.Encode(b); }

// The trust state in memory, one update at a time.
class MemoryStore : public trust::AtomicStore {
 public:
  Error Update(const Context&, const trust::StateChange& change) override {
    sync::MutexLock lock(mu_);
    // The change runs on a copy, and state_ is replaced only once it has succeeded, so a failed
    // update leaves the earlier state whole.
    trust::State next = state_;
    QB_CHECK(change(next));
    state_ = std::move(next);
    return {};
  }
  Error Read(const Context&, const trust::StateRead& read) override {
    sync::MutexLock lock(mu_);
    return read(state_);
  }

 private:
  sync::Mutex mu_;
  trust::State state_ GUARDED_BY(mu_);
};

struct TrustKey {
  std::string id, key, status;
};

// An adapter trust manifest signed by root, its canonical text written by
// hand (keys sorted by id) and signed by openssl.
std::string trustManifest(const test::CliEd25519Key& root, std::vector<TrustKey> keys) {
  std::sort(keys.begin(), keys.end(), [](const TrustKey& a, const TrustKey& b) { return a.id < b.id; });
  std::string list;
  for (const TrustKey& k : keys) {
    if (!list.empty()) list += ",";
    // Values go in without JSON escaping, so ids, keys and statuses must hold no quotes or
    // backslashes. Every key gets the same window, T0 to T0 + 720h, which is 30 days.
    list += R"({"active_from":")" + FormatRFC3339Nano(T0()) + R"(","active_until":")" +
            FormatRFC3339Nano(T0() + 720h) + R"(","key_id":")" + k.id + R"(","public_key_ed25519":")" + k.key +
            R"(","status":")" + k.status + R"("})";
  }
  std::string canonical = R"({"keys":[)" + list + R"(],"purpose":"adapter","revision":1,"signed_at":")" +
                          FormatRFC3339Nano(T0()) + R"("})";
  std::string input = "quillbrook/game-host-trust-manifest/v1";
  // Appended separately because a string built from a literal stops at the first zero byte; it
  // divides the label from the JSON in the signed input.
  input.push_back('\0');
  input += canonical;
  std::string sig = b64(root.Sign(encoding::AsBytes(input)));
  // The signature covers the text without root_signature, so the field is spliced in afterwards:
  // the closing brace is dropped, the field added and the brace put back.
  return canonical.substr(0, canonical.size() - 1) + R"(,"root_signature":")" + sig + R"("})";
}

TEST(TrustKeyring, LoadsWithAdapterKeysTheVerifierHandsOut) {
  test::CliEd25519Key root, adapterKey, retiredKey;
  test::TestCA ca("Host CA One");
  trust::PublicConfig config;
  config.Version = 1;
  config.Revision = 1;
  config.ManifestRoots = {{"root-a", b64(root.PublicKey())}};
  config.HostCARoots = {{"ca-1", b64(encoding::ToBytes(ca.cert_der()))}};
  config.ControlEndpoint = {"wss://control.example.com", "/game-host-control/v1/connect"};
  config.TransferEndpoint = {"wss://transfer.example.com:8443", "/game-host-transfer/v1"};
  auto verifier = trust::NewVerifier(Background(), json::Marshal(config).value(), std::make_shared<MemoryStore>(), T0());
  ASSERT_TRUE(verifier) << verifier.error().Message();
  Error accepted = verifier->AcceptManifest(
      Background(),
      trustManifest(root, {{std::string(testutil::kSigningKeyID), b64(adapterKey.PublicKey()), "ACTIVE"},
                           {"adapter-key-0", b64(retiredKey.PublicKey()), "RETIRED"}}),
      "adapter", "adapter", T0() + 1h);
  ASSERT_FALSE(accepted) << accepted.Message();

  json::Value body = testutil::Parse(testutil::kManifestBody);
  // No capability declarations, so no capability evidence is needed.
  testutil::Set(body, "capabilities", json::Value::ArrayOf());
  testutil::Set(body, "capability_declarations", json::Value::ArrayOf());
  testutil::Remove(body, "player_count_profiles");
  testutil::SignedManifest active = testutil::Sign(body, adapterKey);
  // Changed only after the first Sign, so the active manifest keeps the id the body came with and
  // this one names the retired key.
  testutil::Set(body, "signing_key_id", json::Value::String("adapter-key-0"));
  testutil::SignedManifest retired = testutil::Sign(body, retiredKey);

  testutil::FakeEvidence evidence;
  evidence.entries[std::string(testutil::kEvidenceID)] = {"valheim", {"windows-amd64", "ubuntu-amd64"}};
  auto load = [&](const testutil::SignedManifest& s, Time now) {
    // The keyring fixes its moment when built, so each call makes its own. It has to outlive Load,
    // which reaches it through a raw pointer.
    TrustKeyring keys(*verifier, Background(), now);
    LoadOptions o;
    o.Purpose = PurposeInspect;
    o.Keyring = &keys;
    o.Evidence = &evidence;
    Result<Loaded> r = Load(s.payload, o);
    return r ? std::string() : r.error().Message();
  };
  const std::string unavailable = "game adapter manifest integrity check failed: signing key is unavailable";
  EXPECT_EQ(load(active, T0() + 1h), "");
  EXPECT_EQ(load(active, T0() + 721h), unavailable);  // past the key's window
  // After one hour the window is still open, so it is the status that rules this key out; the
  // message matches the one above because the lookup drops the reason.
  EXPECT_EQ(load(retired, T0() + 1h), unavailable);
}

}  // namespace
}  // namespace qb::gamehost::adapter
