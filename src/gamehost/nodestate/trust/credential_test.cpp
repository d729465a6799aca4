#include "gamehost/nodestate/trust/credential.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/nodestate/node/trust_store.h"
#include "gamehost/nodestate/trust/trust_test_util.h"
#include "gamehost/nodestate/trust/verifier.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::gamehost::trust {
namespace {

using namespace std::chrono_literals;
using testdocs::b64;
using testdocs::keyText;
using testdocs::stamp;
using testdocs::testConfig;

constexpr std::string_view kControlURL = "wss://control.example.com/game-host-control/v1/connect";
constexpr std::string_view kTransferURL = "wss://transfer.example.com:8443/game-host-transfer/v1";

Claims sampleClaims(std::string purpose = std::string(PurposeLocalControl)) {
  Claims c;
  c.Version = 1;
  c.OwnerAccountID = "0190f5a2-4c1d-7b3e-8a9f-0123456789ab";
  c.InstallationIdentityDigest = std::string(62, 'a') + "0f";
  c.HostID = "0190f5a2-4c1d-7b3e-8a9f-fedcba987654";
  c.NodeID = c.HostID;
  c.CredentialEpoch = 1;
  c.Purpose = std::move(purpose);
  return c;
}

std::string derText(const crypto::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string chainEntry(const std::string& der) { return b64(encoding::AsBytes(der)); }

class CredentialTest : public gamehost::fixtures::JournalFixture {
 protected:
  static void SetUpTestSuite() {
    ca_ = new test::TestCA("Host CA");
    intermediate_ = new test::TestCA(ca_->IssueIntermediate("Host Issuing CA"));
    stranger_ = new test::TestCA("Stranger CA");
  }
  static void TearDownTestSuite() {
    delete intermediate_;
    delete ca_;
    delete stranger_;
  }

  void SetUp() override {
    JournalFixture::SetUp();
    store_ = std::make_shared<JournalTrustStore>(journal());
    const PublicConfig c = testConfig({{"root-a", keyText(1)}}, {{"ca-1", chainEntry(ca_->cert_der())}});
    // The CAs were made a moment ago on the wall clock; every time of the
    // test is taken from the root's own validity so that none depends on it.
    const Time root_from = crypto::Certificate::ParseDER(encoding::AsBytes(ca_->cert_der()))->NotBefore();
    from_ = std::chrono::time_point_cast<std::chrono::seconds>(root_from + 2h);
    until_ = from_ + 240h;
    now_ = from_ + 1h;
    auto v = NewVerifier(Background(), *json::Marshal(c), store_, now_);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    verifier_ = *v;
  }

  struct Leaf {
    Claims claims = sampleClaims();
    std::string eku = "clientAuth,1.3.6.1.4.1.57264.7.1";
    std::string key_usage = "critical,digitalSignature";
    std::vector<test::CertExtension> extra;  // after the claims extension
    bool claims_critical = false;
    bool no_claims = false;
    const test::TestCA* issuer = nullptr;  // the intermediate by default
    std::optional<Time> from, until;
    std::array<std::uint8_t, 32> seed = nodeSeed();
  };

  static std::array<std::uint8_t, 32> nodeSeed() {
    std::array<std::uint8_t, 32> s{};
    s.fill(7);
    return s;
  }

  static crypto::Bytes nodeKey() {
    auto k = crypto::Ed25519PublicKeyFromSeed(nodeSeed());
    return crypto::Bytes(k->begin(), k->end());
  }

  std::vector<std::string> issue(const Leaf& l) const {
    test::CertOptions o;
    o.common_name = "node";
    o.dns_names = {};
    o.ip_addresses = {};
    o.ed25519_seed = l.seed;
    o.key_usage = l.key_usage;
    o.extended_key_usage = l.eku;
    if (!l.no_claims) {
      auto der = EncodeClaims(l.claims);
      EXPECT_TRUE(der.has_value()) << der.error().Message();
      o.extensions.push_back({std::string(ClaimsOID()), derText(*der), l.claims_critical});
    }
    o.extensions.insert(o.extensions.end(), l.extra.begin(), l.extra.end());
    o.not_before = l.from.value_or(from_);
    o.not_after = l.until.value_or(until_);
    test::IssuedCert cert = (l.issuer ? *l.issuer : *intermediate_).Issue(o);
    std::vector<std::string> chain;
    for (const std::string& der : cert.chain_der) chain.push_back(chainEntry(der));
    return chain;
  }

  static Leaf transferLeaf() {
    Leaf l;
    l.claims.Purpose = std::string(PurposeTransfer);
    l.eku = "clientAuth,1.3.6.1.4.1.57264.7.2";
    return l;
  }

  CertificateOptions options(Claims expected = sampleClaims()) const { return {expected, nodeKey(), now_}; }

  static std::string list(const std::vector<std::string>& chain) {
    std::string out;
    for (std::size_t i = 0; i < chain.size(); ++i) out += (i ? ",\"" : "\"") + chain[i] + "\"";
    return "[" + out + "]";
  }

  std::string bundle(const std::vector<std::string>& control, const std::vector<std::string>& transfer,
                     std::string expires = "", std::string control_url = std::string(kControlURL)) const {
    if (expires.empty()) expires = stamp(until_);
    const Claims c = sampleClaims();
    return R"({"credential_bundle_version":2,"host_id":")" + c.HostID + R"(","node_id":")" + c.NodeID +
           R"(","certificate_chain":)" + list(control) + R"(,"transfer_certificate_chain":)" + list(transfer) +
           R"(,"credential_epoch":1,"expires_at":")" + expires + R"(","control_endpoint":")" + control_url +
           R"(","transfer_endpoint":")" + std::string(kTransferURL) + R"("})";
  }

  static test::TestCA* ca_;
  static test::TestCA* intermediate_;
  static test::TestCA* stranger_;
  std::shared_ptr<AtomicStore> store_;
  Verifier verifier_;
  Time from_{}, until_{}, now_{};
};

test::TestCA* CredentialTest::ca_ = nullptr;
test::TestCA* CredentialTest::intermediate_ = nullptr;
test::TestCA* CredentialTest::stranger_ = nullptr;

TEST(ClaimsTest, EncodingIsTheFixedDERSequence) {
  const Claims c = sampleClaims();
  auto der = EncodeClaims(c);
  ASSERT_TRUE(der.has_value()) << der.error().Message();
  // Read back by openssl, apart from our reader.
  test::TempDir dir;
  const auto path = dir.path() / "claims.der";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(der->data()), der->size());
  auto [rc, out] = test::RunCommand("openssl asn1parse -inform DER -in " + path.string());
  ASSERT_EQ(rc, 0) << out;
  const char* want[] = {"SEQUENCE", "INTEGER           :01", "[HEX DUMP]:0190F5A24C1D7B3E8A9F0123456789AB",
                        "[HEX DUMP]:0190F5A24C1D7B3E8A9FFEDCBA987654", "ENUMERATED        :03"};
  for (const char* w : want) EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
  EXPECT_EQ(der->size(), 2u + 3 + 18 + 34 + 18 + 18 + 3 + 3);

  auto back = DecodeClaims(*der);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(PurposeEKU("CONTROL"), "1.3.6.1.4.1.57264.7.1");
  EXPECT_EQ(PurposeEKU("LOCAL_CONTROL"), "1.3.6.1.4.1.57264.7.1");
  EXPECT_EQ(PurposeEKU("TRANSFER"), "1.3.6.1.4.1.57264.7.2");
  EXPECT_EQ(PurposeEKU("control"), "");

  // A large epoch takes a leading zero byte to stay positive.
  Claims big = c;
  big.CredentialEpoch = 0x80;
  auto big_der = EncodeClaims(big);
  ASSERT_TRUE(big_der.has_value());
  EXPECT_EQ(DecodeClaims(*big_der)->CredentialEpoch, 0x80);
}

TEST(ClaimsTest, RefusesEveryOtherEncodingAndBadClaims) {
  const crypto::Bytes good = *EncodeClaims(sampleClaims());
  auto edit = [&](auto f) {
    crypto::Bytes b = good;
    f(b);
    return b;
  };
  struct Case {
    const char* name;
    crypto::Bytes der;
  };
  const Case cases[] = {
      {"empty", {}},
      {"a trailing byte", edit([](crypto::Bytes& b) { b.push_back(0); })},
      {"the version as a two-byte integer", edit([](crypto::Bytes& b) {
         b[1] += 1;
         b[3] = 2;
         b.insert(b.begin() + 4, 0);
       })},
      {"purpose 4", edit([](crypto::Bytes& b) { b.back() = 4; })},
      {"version 2", edit([](crypto::Bytes& b) { b[4] = 2; })},
      {"a nil owner", edit([](crypto::Bytes& b) { std::fill(b.begin() + 7, b.begin() + 23, 0); })},
      {"node differs from host", edit([](crypto::Bytes& b) { b[b.size() - 7] ^= 1; })},
      {"a long-form length", edit([](crypto::Bytes& b) {
         b.insert(b.begin() + 1, 0x81);
       })},
      {"over 256 bytes", crypto::Bytes(257, 0x30)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = DecodeClaims(k.der);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInvalid)) << r.error().Message();
  }

  auto bad = [](auto f) {
    Claims c = sampleClaims();
    f(c);
    return c;
  };
  const Claims refused[] = {
      bad([](Claims& c) { c.OwnerAccountID = "0190F5A2-4C1D-7B3E-8A9F-0123456789AB"; }),
      bad([](Claims& c) { c.OwnerAccountID = "{0190f5a2-4c1d-7b3e-8a9f-0123456789ab}"; }),
      bad([](Claims& c) { c.HostID = "00000000-0000-0000-0000-000000000000"; c.NodeID = c.HostID; }),
      bad([](Claims& c) { c.NodeID = "0190f5a2-4c1d-7b3e-8a9f-0123456789ab"; }),
      bad([](Claims& c) { c.InstallationIdentityDigest = std::string(62, 'A') + "0f"; }),
      bad([](Claims& c) { c.InstallationIdentityDigest = std::string(62, 'a'); }),
      bad([](Claims& c) { c.CredentialEpoch = 0; }),
      bad([](Claims& c) { c.Version = 2; }),
      bad([](Claims& c) { c.Purpose = "ADMIN"; }),
  };
  for (const Claims& c : refused) {
    auto r = EncodeClaims(c);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInvalid)) << r.error().Message();
  }
}

TEST_F(CredentialTest, BundleWithAMatchingPairVerifies) {
  Leaf control;
  control.issuer = ca_;  // one chain straight from the root, one through the intermediate
  const auto control_chain = issue(control);
  const auto transfer_chain = issue(transferLeaf());
  ASSERT_EQ(control_chain.size(), 1u);
  ASSERT_EQ(transfer_chain.size(), 2u);
  auto v = verifier_.VerifyBundle(Background(), bundle(control_chain, transfer_chain), options());
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->Bundle.ControlEndpoint, kControlURL);
  EXPECT_EQ(v->Control.Claims, sampleClaims());
  EXPECT_EQ(v->Transfer.Claims.Purpose, "TRANSFER");
  auto leaf_der = encoding::StdEncoding.Decode(control_chain[0]);
  EXPECT_EQ(v->Control.Fingerprint, crypto::Sha256Sum(*leaf_der));

  // The chain's own claims, read and verified.
  auto claims = verifier_.InspectLeafClaims(Background(), transfer_chain, nodeKey(), now_);
  ASSERT_TRUE(claims.has_value()) << claims.error().Message();
  EXPECT_EQ(claims->Purpose, "TRANSFER");
}

TEST_F(CredentialTest, LeafMustHoldExactlyTheNodeKeyUsagesAndClaims) {
  auto with = [](auto f) {
    Leaf l;
    f(l);
    return l;
  };
  test::CertExtension second_claims{std::string(ClaimsOID()), derText(*EncodeClaims(sampleClaims()))};
  struct Case {
    const char* name;
    Leaf leaf;
  };
  const Case cases[] = {
      {"the transfer usage on a control leaf", with([](Leaf& l) { l.eku = "clientAuth,1.3.6.1.4.1.57264.7.2"; })},
      {"server authentication as well",
       with([](Leaf& l) { l.eku = "clientAuth,serverAuth,1.3.6.1.4.1.57264.7.1"; })},
      {"no client authentication", with([](Leaf& l) { l.eku = "serverAuth,1.3.6.1.4.1.57264.7.1"; })},
      {"a key usage beyond digital signature",
       with([](Leaf& l) { l.key_usage = "critical,digitalSignature,nonRepudiation"; })},
      {"two claims extensions", with([&](Leaf& l) { l.extra = {second_claims}; })},
      {"a critical claims extension", with([](Leaf& l) { l.claims_critical = true; })},
      {"no claims extension", with([](Leaf& l) { l.no_claims = true; })},
      {"claims of another epoch", with([](Leaf& l) { l.claims.CredentialEpoch = 2; })},
      {"another key", with([](Leaf& l) { l.seed.fill(9); })},
      {"a CA that is not a root", with([](Leaf& l) { l.issuer = stranger_; })},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = verifier_.VerifyCertificate(Background(), issue(k.leaf), options());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrUntrusted)) << r.error().Message();
  }

  // A chain whose entries are not in signing order is refused before the path is built.
  auto chain = issue(Leaf{});
  std::swap(chain[0], chain[1]);
  EXPECT_TRUE(Is(verifier_.VerifyCertificate(Background(), chain, options()).error(), ErrUntrusted));

  struct Bad {
    const char* name;
    std::vector<std::string> chain;
    CertificateOptions opts;
  };
  CertificateOptions upper = options();
  upper.Expected.OwnerAccountID = "0190F5A2-4C1D-7B3E-8A9F-0123456789AB";
  CertificateOptions short_key = options();
  short_key.NodePublicKey.pop_back();
  CertificateOptions no_time = options();
  no_time.Now = Time{};
  const auto good = issue(Leaf{});
  const Bad bad[] = {
      {"an expected owner in upper case", {"not even a certificate"}, upper},
      {"a 31-byte node key", good, short_key},
      {"no time", good, no_time},
      {"no chain", {}, options()},
      {"five entries", {good[0], good[0], good[0], good[0], good[0]}, options()},
      {"an entry of three characters", {"AAA"}, options()},
      {"an entry that is not canonical base64", {good[0] + "\n"}, options()},
  };
  for (const auto& k : bad) {
    SCOPED_TRACE(k.name);
    auto r = verifier_.VerifyCertificate(Background(), k.chain, k.opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInvalid)) << r.error().Message();
  }
}

TEST_F(CredentialTest, ValidityPeriodIsInclusiveOfNotBeforeOnly) {
  const auto chain = issue(Leaf{});
  CertificateOptions at = options();
  at.Now = from_;
  EXPECT_TRUE(verifier_.VerifyCertificate(Background(), chain, at).has_value());

  at.Now = until_;
  auto expired = verifier_.VerifyCertificate(Background(), chain, at);
  ASSERT_FALSE(expired.has_value());
  EXPECT_TRUE(Is(expired.error(), ErrUntrusted));
  EXPECT_TRUE(Is(expired.error(), ErrCertificateExpired));

  at.Now = from_ - 1s;
  auto early = verifier_.VerifyCertificate(Background(), chain, at);
  ASSERT_FALSE(early.has_value());
  EXPECT_TRUE(Is(early.error(), ErrUntrusted));
  EXPECT_TRUE(Is(early.error(), ErrCertificateNotYetValid));
}

TEST_F(CredentialTest, BundleRefusals) {
  const auto control = issue(Leaf{});
  const auto transfer = issue(transferLeaf());
  Leaf later = transferLeaf();
  later.from = from_ + 1s;
  const auto transfer_later = issue(later);

  struct Case {
    const char* name;
    std::string wire;
    Error want;
  };
  std::string other_host = bundle(control, transfer);
  other_host.replace(other_host.find("fedcba987654"), 12, "fedcba987655");
  std::string version3 = bundle(control, transfer);
  version3.replace(version3.find("\"credential_bundle_version\":2"), 29, "\"credential_bundle_version\":3");
  std::string extra = bundle(control, transfer);
  extra.insert(extra.size() - 1, R"(,"note":"x")");
  const Case cases[] = {
      {"a transfer chain with the control usage", bundle(control, control), ErrUntrusted},
      {"a control chain with the transfer usage", bundle(transfer, transfer), ErrUntrusted},
      {"expires_at a second before NotAfter", bundle(control, transfer, stamp(until_ - 1s)), ErrUntrusted},
      {"leaves with different NotBefore", bundle(control, transfer_later), ErrUntrusted},
      {"a control endpoint with a trailing slash",
       bundle(control, transfer, "", std::string(kControlURL) + "/"), ErrEndpointMismatch},
      {"a bundle for another host", other_host, ErrUntrusted},
      {"version 3", version3, ErrUntrusted},
      {"an extra member", extra, ErrInvalid},
      {"expires_at with a fraction", bundle(control, transfer, "2024-01-01T00:00:00.5Z"), ErrInvalid},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = verifier_.VerifyBundle(Background(), k.wire, options());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), k.want)) << r.error().Message();
  }
  auto slash = verifier_.VerifyBundle(Background(), bundle(control, transfer, "", std::string(kControlURL) + "/"),
                                      options());
  EXPECT_TRUE(Is(slash.error(), ErrUntrusted)) << slash.error().Message();

  auto as_transfer = verifier_.VerifyBundle(Background(), bundle(control, transfer), options(sampleClaims("TRANSFER")));
  ASSERT_FALSE(as_transfer.has_value());
  EXPECT_TRUE(Is(as_transfer.error(), ErrInvalid));
  EXPECT_TRUE(Is(Verifier().VerifyBundle(Background(), bundle(control, transfer), options()).error(), ErrInvalid));
}

}  // namespace
}  // namespace qb::gamehost::trust
