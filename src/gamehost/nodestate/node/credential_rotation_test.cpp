#include "gamehost/nodestate/node/credential_rotation.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/node/credential_test_util.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using namespace std::chrono_literals;
using fixtures::JournalFixture;
using fixtures::T0;

constexpr std::uint64_t kMaxEpoch = 9223372036854775807ULL;

Fingerprint fp(std::uint8_t b) { return fixtures::FilledFingerprint(b); }

// The pair of epoch with a bundle and fingerprints of its own, valid for 30
// days.
InstalledCredentialPair pairAt(std::uint64_t epoch, std::string auth, Time installed) {
  InstalledCredentialPair p = fixtures::LocalCredentialPair(epoch, std::move(auth));
  p.BundleJSON = {'{', '"', 'e', '"', ':', static_cast<std::uint8_t>('0' + epoch % 10), '}'};
  p.ControlFingerprint = fp(static_cast<std::uint8_t>(2 * epoch));
  p.TransferFingerprint = fp(static_cast<std::uint8_t>(2 * epoch + 1));
  p.ExpiresAt = T0() + 30 * 24h;
  p.InstalledAt = installed;
  return p;
}

PendingCredentialRotation intent(std::uint64_t requested = 1, std::string new_ref = "auth-ref-2",
                                 std::vector<std::uint8_t> csr = {0x30, 0x82, 0x01}) {
  PendingCredentialRotation r{.Kind = "LOCAL",
                              .HostID = "host-1",
                              .NodeID = "host-1",
                              .OwnerAccountID = "acct-1",
                              .OwnerProfileID = "prof-1",
                              .RequestedEpoch = requested,
                              .CSR = std::move(csr),
                              .NewAuthenticationSecretRef = std::move(new_ref),
                              .CreatedAt = T0() + 2h + 700us};
  r.CSRSHA256 = crypto::Sha256Sum(r.CSR);
  return r;
}

class CredentialRotationTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    auto id = EnsureNodeIdentity(journal(), Background(),
                                 NodeIdentity{.InstallationID = "install-1",
                                              .NodeID = "node-1",
                                              .AuthenticationSecretRef = "auth-ref-1",
                                              .SigningSecretRef = "sign-ref",
                                              .AgreementSecretRef = "agree-ref",
                                              .CreatedAt = T0()});
    ASSERT_TRUE(id.has_value()) << id.error().Message();
  }

  NodeIdentity bind() {
    auto bound = InstallLocalCredentialPair(journal(), Background(), pairAt(1, "auth-ref-1", T0() + 1h));
    EXPECT_TRUE(bound.has_value()) << bound.error().Message();
    return bound.value_or(NodeIdentity{});
  }

  void begin(const PendingCredentialRotation& r = intent()) {
    auto got = BeginCredentialRotation(journal(), Background(), r);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
  }

  // The pair the server issues for the default intent.
  static InstalledCredentialPair issued() { return pairAt(2, "auth-ref-2", T0() + 3h); }
};

TEST_F(CredentialRotationTest, IntentRules) {
  const std::string invalid = "game host command is invalid: credential rotation intent is invalid";
  struct Case {
    const char* name;
    void (*mutate)(PendingCredentialRotation&);
  };
  const Case cases[] = {
      {"request of 12,289 bytes",
       [](PendingCredentialRotation& r) {
         r.CSR.assign(12289, 0x30);
         r.CSRSHA256 = crypto::Sha256Sum(r.CSR);
       }},
      {"empty request",
       [](PendingCredentialRotation& r) {
         r.CSR.clear();
         r.CSRSHA256 = crypto::Sha256Sum(r.CSR);
       }},
      {"digest not of the request", [](PendingCredentialRotation& r) { r.CSRSHA256[0] ^= 1; }},
      {"requested epoch at the largest integer", [](PendingCredentialRotation& r) { r.RequestedEpoch = kMaxEpoch; }},
      {"requested epoch 0", [](PendingCredentialRotation& r) { r.RequestedEpoch = 0; }},
      {"node id differs", [](PendingCredentialRotation& r) { r.NodeID = "host-2"; }},
      {"remote with profile", [](PendingCredentialRotation& r) { r.Kind = "REMOTE"; }},
      {"bad new key reference", [](PendingCredentialRotation& r) { r.NewAuthenticationSecretRef = " x"; }},
      {"zero creation time", [](PendingCredentialRotation& r) { r.CreatedAt = Time{}; }},
  };
  for (const auto& c : cases) {
    auto r = intent();
    c.mutate(r);
    auto got = BeginCredentialRotation(journal(), Background(), r);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), invalid) << c.name;
  }

  // Valid intents reach the identity check: an unclaimed identity refuses.
  const std::string mismatch =
      "game host credential epoch is stale: rotation does not match the bound installation identity";
  EXPECT_EQ(BeginCredentialRotation(journal(), Background(), intent()).error().Message(), mismatch);

  // At the limits: a request of 12,288 bytes and a requested epoch one below
  // the largest integer.
  ASSERT_TRUE(InstallLocalCredentialPair(journal(), Background(), pairAt(1, "auth-ref-1", T0() + 1h)).has_value());
  ASSERT_TRUE(InstallLocalCredentialPair(journal(), Background(), pairAt(kMaxEpoch - 1, "auth-max", T0() + 2h))
                  .has_value());
  auto big = intent(kMaxEpoch - 1, "auth-ref-2", std::vector<std::uint8_t>(12288, 0x30));
  auto got = BeginCredentialRotation(journal(), Background(), big);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->CSR.size(), 12288u);
  // One below the current epoch is refused.
  Tamper("DELETE FROM pending_credential_rotation");
  EXPECT_EQ(BeginCredentialRotation(journal(), Background(), intent(kMaxEpoch - 2)).error().Message(), mismatch);
}

TEST_F(CredentialRotationTest, BeginReplaysTheSameIntentAndRefusesAnother) {
  bind();
  begin();
  auto stored = LoadPendingCredentialRotation(journal(), Background());
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(stored->CreatedAt, T0() + 2h);
  EXPECT_FALSE(stored->Pair.has_value());

  auto later = intent();
  later.CreatedAt = T0() + 9h;
  auto replay = BeginCredentialRotation(journal(), Background(), later);
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(*replay, *stored);

  const std::string other = "game host credential epoch is stale: a different credential rotation is already pending";
  EXPECT_EQ(BeginCredentialRotation(journal(), Background(), intent(1, "auth-ref-3")).error().Message(), other);
  EXPECT_EQ(BeginCredentialRotation(journal(), Background(), intent(1, "auth-ref-2", {0x30, 0x82, 0x02}))
                .error()
                .Message(),
            other);
}

TEST_F(CredentialRotationTest, PendingPairRules) {
  bind();
  EXPECT_EQ(InstallPendingCredentialPair(journal(), Background(), issued()).error().Message(),
            "game host credential epoch is stale: credential rotation intent is missing");
  EXPECT_EQ(InstallPendingCredentialPair(journal(), Background(), pairAt(1, "auth-ref-2", T0() + 3h))
                .error()
                .Message(),
            "game host command is invalid: pending credential pair is invalid");
  begin();
  EXPECT_EQ(InstallPendingCredentialPair(journal(), Background(), pairAt(2, "auth-ref-1", T0() + 3h))
                .error()
                .Message(),
            "game host credential epoch is stale: pending pair does not match the rotation key");
  EXPECT_EQ(InstallPendingCredentialPair(journal(), Background(), pairAt(3, "auth-ref-2", T0() + 3h))
                .error()
                .Message(),
            "game host credential epoch is stale: rotation does not match the bound installation identity");

  auto stored = InstallPendingCredentialPair(journal(), Background(), issued());
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  ASSERT_TRUE(stored->Pair.has_value());
  EXPECT_EQ(*stored->Pair, issued());
  EXPECT_EQ(*LoadPendingCredentialRotation(journal(), Background()), *stored);

  auto replay = InstallPendingCredentialPair(journal(), Background(), issued());
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(*replay, *stored);
  auto other = issued();
  other.TransferEndpoint = "wss://transfer.example.com/v2";
  EXPECT_EQ(InstallPendingCredentialPair(journal(), Background(), other).error().Message(),
            "game host credential epoch is stale: a different credential pair is already pending");
  // Beginning the same rotation again returns it with its pending pair.
  EXPECT_EQ(BeginCredentialRotation(journal(), Background(), intent())->Pair, stored->Pair);
}

TEST_F(CredentialRotationTest, PromotionAdvancesTheEpochAndClearsTheRotation) {
  const auto bound = bind();
  auto before = CredentialCandidate(journal(), Background());
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  EXPECT_FALSE(before->Pending);
  EXPECT_EQ(before->Pair.CredentialEpoch, 1u);

  begin();
  // Without a pending pair promotion is a no-op that keeps the intent.
  auto noop = PromoteCredentialRotation(journal(), Background(), T0() + 4h);
  ASSERT_TRUE(noop.has_value()) << noop.error().Message();
  EXPECT_EQ(*noop, bound);
  EXPECT_TRUE(LoadPendingCredentialRotation(journal(), Background()).has_value());

  ASSERT_TRUE(InstallPendingCredentialPair(journal(), Background(), issued()).has_value());
  auto during = CredentialCandidate(journal(), Background());
  ASSERT_TRUE(during.has_value());
  EXPECT_TRUE(during->Pending);
  EXPECT_EQ(during->Pair, issued());
  EXPECT_EQ(LoadInstalledCredentialPair(journal(), Background())->CredentialEpoch, 1u);

  auto promoted = PromoteCredentialRotation(journal(), Background(), T0() + 5h + 400us);
  ASSERT_TRUE(promoted.has_value()) << promoted.error().Message();
  EXPECT_EQ(promoted->CredentialEpoch, 2u);
  EXPECT_EQ(promoted->AuthenticationSecretRef, "auth-ref-2");
  EXPECT_EQ(promoted->UpdatedAt, T0() + 5h);
  EXPECT_EQ(promoted->HostID, bound.HostID);
  EXPECT_EQ(promoted->SigningSecretRef, bound.SigningSecretRef);
  EXPECT_EQ(*LoadNodeIdentity(journal(), Background()), *promoted);
  EXPECT_EQ(LoadPendingCredentialRotation(journal(), Background()).error(), ErrRecordNotFound);

  auto installed = LoadInstalledCredentialPair(journal(), Background());
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();
  auto want = issued();
  want.InstalledAt = T0() + 5h;  // the promotion time, not the pending time
  EXPECT_EQ(*installed, want);

  auto after = CredentialCandidate(journal(), Background());
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->Pending);
  EXPECT_EQ(after->Pair, want);

  // The next rotation begins at the new epoch.
  begin(intent(2, "auth-ref-3"));
}

TEST_F(CredentialRotationTest, PromotionNeverMovesTheUpdateTimeBack) {
  bind();
  begin();
  ASSERT_TRUE(InstallPendingCredentialPair(journal(), Background(), issued()).has_value());
  auto promoted = PromoteCredentialRotation(journal(), Background(), T0() + 10min);
  ASSERT_TRUE(promoted.has_value()) << promoted.error().Message();
  EXPECT_EQ(promoted->UpdatedAt, T0() + 1h);
  EXPECT_EQ(LoadInstalledCredentialPair(journal(), Background())->InstalledAt, T0() + 1h);
  EXPECT_EQ(PromoteCredentialRotation(journal(), Background(), Time{}).error(), ErrJournalUnavailable);
}

TEST_F(CredentialRotationTest, ExpiredPendingPairIsNotPromoted) {
  bind();
  begin();
  auto short_lived = issued();
  short_lived.ExpiresAt = T0() + 6h;
  ASSERT_TRUE(InstallPendingCredentialPair(journal(), Background(), short_lived).has_value());

  // Expired by the promotion time, also within the expiry's own millisecond
  // (the promotion time is stored in whole milliseconds).
  for (Time now : {T0() + 7h, T0() + 6h, T0() + 6h + 200us}) {
    auto got = PromoteCredentialRotation(journal(), Background(), now);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrCredentialEpoch));
    EXPECT_EQ(got.error().Message(), "game host credential epoch is stale: pending credential pair has expired");
    // Nothing moved: the old pair is still installed and readable.
    auto installed = LoadInstalledCredentialPair(journal(), Background());
    ASSERT_TRUE(installed.has_value()) << installed.error().Message();
    EXPECT_EQ(installed->CredentialEpoch, 1u);
    EXPECT_EQ(LoadNodeIdentity(journal(), Background())->CredentialEpoch, 1u);
    EXPECT_TRUE(LoadPendingCredentialRotation(journal(), Background())->Pair.has_value());
  }

  // One millisecond before the expiry it still promotes, and reads back.
  auto promoted = PromoteCredentialRotation(journal(), Background(), T0() + 6h - 1ms + 900us);
  ASSERT_TRUE(promoted.has_value()) << promoted.error().Message();
  auto installed = LoadInstalledCredentialPair(journal(), Background());
  ASSERT_TRUE(installed.has_value()) << installed.error().Message();
  EXPECT_EQ(installed->InstalledAt, T0() + 6h - 1ms);
}

TEST_F(CredentialRotationTest, CandidateThatDisagreesWithTheIdentityIsCorrupt) {
  bind();
  Tamper("UPDATE node_identity SET authentication_secret_ref = 'auth-other'");
  EXPECT_EQ(CredentialCandidate(journal(), Background()).error(), ErrJournalCorrupt);
  Tamper("UPDATE node_identity SET authentication_secret_ref = 'auth-ref-1'");
  begin();
  ASSERT_TRUE(InstallPendingCredentialPair(journal(), Background(), issued()).has_value());
  Tamper("UPDATE node_identity SET credential_epoch = 2");
  EXPECT_EQ(CredentialCandidate(journal(), Background()).error(), ErrJournalCorrupt);
  Tamper("UPDATE pending_credential_rotation SET bundle_json = X'00'");
  EXPECT_EQ(LoadPendingCredentialRotation(journal(), Background()).error(), ErrJournalCorrupt);
}

}  // namespace
}  // namespace qb::gamehost
