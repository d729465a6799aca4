/*
 * Tests descriptor parsing, acceptance and URL matching with documents that are written out by
 * hand and signed through a command-line Ed25519 tool. Desc builds the canonical text, the signing
 * input and the wire itself, so expected values do not come from the code under test.
 * ModSourceTest gives a verifier over a journal-backed store; acceptManifest has to run before
 * accept can succeed. The refusal tests for acceptance also compare the stored State before and
 * after, to show that a refused descriptor changes nothing.
 */
#include "gamehost/nodestate/trust/mod_source.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/node/trust_store.h"
#include "gamehost/nodestate/trust/trust_test_util.h"
#include "gamehost/nodestate/trust/verifier.h"
#include "support/ed25519_cli.h"
#include "support/test_ca.h"

namespace qb::gamehost::trust {
namespace {

using namespace std::chrono_literals;
using fixtures::T0;
using testdocs::Doc;
using testdocs::b64;
using testdocs::keyText;
using testdocs::stamp;
using testdocs::testConfig;

// Does no escaping, so the text must hold no quote or backslash.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A descriptor written by hand: the signed body in canonical form (members
// sorted, no white space), signed by openssl, and the wire in another order.
struct Desc {
  // The defaults make a valid CurseForge descriptor; tests alter a field or two from here.
  std::string source_id = "curseforge_asa";
  std::string channel = "CURSEFORGE_ASA_V1";
  // Kept as text so that a test can write numbers that are malformed, such as 03 or a quoted "3".
  std::string revision = "3";
  Time signedAt = T0();
  std::string key_id = "mod-1";
  std::string endpoint = "https://api.curseforge.com";
  // Not in alphabetical order, and canonical() writes it as it stands: the canonical form sorts
  // object members, not array elements.
  std::vector<std::string> allow = {"forgecdn.net", "curseforge.com"};
  std::optional<std::pair<std::string, std::string>> credential =
      std::pair{b64(encoding::Bytes(32, 5)), b64(encoding::Bytes(17, 6))};
  // Has to begin with its own comma. It is not part of canonical(), so the signature does not
  // cover it.
  std::string extra;  // appended to the wire's members as written

  std::string allowJSON() const {
    std::string out;
    for (std::size_t i = 0; i < allow.size(); ++i) out += (i ? "," : "") + quoted(allow[i]);
    return "[" + out + "]";
  }
  // Dereferences credential, so callers test it first. The member ciphertext goes before enc, as
  // the canonical form sorts them.
  std::string credentialJSON() const {
    return R"({"ciphertext":")" + credential->second + R"(","enc":")" + credential->first + R"("})";
  }

  // The canonical form with the signature given, or without it when empty.
  std::string canonical(const std::string& signature) const {
    // The sorted order is spelled out by hand here, with sealed_credential before signature,
    // signed_at, signing_key_id and source_id. A new member must go in at its sorted place or the
    // comparison with the real canonical form fails.
    std::string out = R"({"api_endpoint":")" + endpoint + R"(","channel_type":")" + channel +
                      R"(","download_host_allowlist":)" + allowJSON() + R"(,"revision":)" + revision;
    if (credential) out += R"(,"sealed_credential":)" + credentialJSON();
    if (!signature.empty()) out += R"(,"signature":")" + signature + "\"";
    out += R"(,"signed_at":")" + stamp(signedAt) + R"(","signing_key_id":")" + key_id + R"(","source_id":")" +
           source_id + R"("})";
    return out;
  }

  std::string signingInput() const {
    // The tag is repeated as a literal, so a change to the constant in the implementation shows up
    // as a failing test.
    std::string input = "quillbrook/game-mod-source/v1";
    input.push_back('\0');
    return input + canonical("");
  }

  // The signer is independent of key_id, which lets a test name one key and sign with another.
  std::string signature(const test::CliEd25519Key& signer) const {
    return b64(signer.Sign(encoding::AsBytes(signingInput())));
  }

  std::string wire(const test::CliEd25519Key& signer) const {
    // Members are out of order and spaced out, so the parser's output matches canonical() only if
    // it really sorts and compacts. The signature is made afresh from the present field values, so
    // a changed field is still correctly signed.
    std::string out = R"({ "source_id": ")" + source_id + R"(", "signature": ")" + signature(signer) +
                      R"(", "revision": )" + revision + R"(, "channel_type": ")" + channel +
                      R"(", "api_endpoint": ")" + endpoint + R"(", "download_host_allowlist": )" + allowJSON() +
                      R"(, "signed_at": ")" + stamp(signedAt) + R"(", "signing_key_id": ")" + key_id + "\"";
    if (credential) out += R"(, "sealed_credential": )" + credentialJSON();
    return out + extra + " }";
  }
};

// The credential has to go, because a Steam Workshop descriptor that carries one is invalid.
Desc steam() {
  Desc d;
  d.source_id = "steam_workshop";
  d.channel = "STEAM_WORKSHOP_V1";
  d.endpoint = "https://api.steampowered.com/ISteamRemoteStorage/GetPublishedFileDetails/v1/";
  d.allow = {"steamusercontent.com"};
  d.credential.reset();
  return d;
}

// Keys and the CA are static and shared by the whole suite, while the store and verifier are made
// anew for each test.
class ModSourceTest : public gamehost::fixtures::JournalFixture {
 protected:
  static void SetUpTestSuite() {
    root_ = new test::CliEd25519Key();
    signer_ = new test::CliEd25519Key();
    second_ = new test::CliEd25519Key();
    retired_ = new test::CliEd25519Key();
    ca_ = new test::TestCA("Host CA");
  }
  static void TearDownTestSuite() {
    delete root_;
    delete signer_;
    delete second_;
    delete retired_;
    delete ca_;
  }

  void SetUp() override {
    // The base set-up goes first, since journal() is used right after it.
    JournalFixture::SetUp();
    store_ = std::make_shared<JournalTrustStore>(journal());
    // root-a is the key acceptManifest signs with; a manifest signed by another key would not
    // verify against this config.
    const PublicConfig c =
        testConfig({{"root-a", b64(root_->PublicKey())}}, {{"ca-1", b64(encoding::AsBytes(ca_->cert_der()))}});
    auto v = NewVerifier(Background(), *json::Marshal(c), store_, T0());
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    verifier_ = *v;
  }

  // Gives the verifier one manifest with four keys: mod-1 and mod-2 are usable at T0 plus one
  // hour, mod-old is retired though inside its window, and mod-later starts at T0 plus 48 hours.
  // The root key signs the manifest, and the listed keys sign descriptors.
  void acceptManifest() {
    Doc m;
    m.purpose = "mod_source";
    m.keys = {{"mod-1", b64(signer_->PublicKey())},
              {"mod-2", b64(second_->PublicKey())},
              {"mod-old", b64(retired_->PublicKey()), T0(), T0() + 720h, "RETIRED"},
              {"mod-later", keyText(0x51), T0() + 48h, T0() + 720h}};
    Error err = verifier_.AcceptManifest(Background(), m.wire(*root_), "mod_source", "mod_source", T0());
    ASSERT_FALSE(err) << err.Message();
  }

  // The default time lies inside the windows of mod-1 and mod-2 and 47 hours before that of
  // mod-later.
  Result<ModSource> accept(const std::string& wire, std::string_view id = "curseforge_asa", Time now = T0() + 1h) {
    return verifier_.AcceptModSource(Background(), wire, id, now);
  }

  // A failed read comes back as an empty State, so it shows up as a missing entry or an unequal
  // State.
  State stored() { return TrustState(journal(), Background()).value_or(State{}); }

  static test::CliEd25519Key* root_;
  static test::CliEd25519Key* signer_;
  static test::CliEd25519Key* second_;
  static test::CliEd25519Key* retired_;
  static test::TestCA* ca_;
  std::shared_ptr<AtomicStore> store_;
  Verifier verifier_;
};

test::CliEd25519Key* ModSourceTest::root_ = nullptr;
test::CliEd25519Key* ModSourceTest::signer_ = nullptr;
test::CliEd25519Key* ModSourceTest::second_ = nullptr;
test::CliEd25519Key* ModSourceTest::retired_ = nullptr;
test::TestCA* ModSourceTest::ca_ = nullptr;

TEST_F(ModSourceTest, CanonicalFormsAreTheSortedObjectWithAndWithoutSignature) {
  const Desc d;
  auto c = CanonicalModSource(d.wire(*signer_));
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_EQ(c->Canonical, d.canonical(d.signature(*signer_)));
  EXPECT_EQ(c->SigningInput, d.signingInput());
  auto sig = encoding::StdEncoding.Decode(c->Source.Signature);
  // Checks the signature over the produced signing input with the outside tool, independently of
  // the verifier's own Ed25519 code.
  EXPECT_TRUE(test::CliEd25519Verify(signer_->PublicKey(), encoding::AsBytes(c->SigningInput), *sig));
  EXPECT_EQ(c->Source.Revision, 3);
  ASSERT_TRUE(c->Source.SealedCredential.has_value());
  EXPECT_EQ(c->Source.SealedCredential->Enc, b64(encoding::Bytes(32, 5)));
  // Shows that a descriptor of eight members, without a credential, is complete.
  EXPECT_TRUE(CanonicalModSource(steam().wire(*signer_)).has_value());
}

TEST_F(ModSourceTest, MalformedDescriptorsAreInvalid) {
  // Takes the Desc by value, so base is unchanged from case to case. Signing happens after the
  // edit, which leaves the edit as the one defect.
  auto with = [](auto f, Desc d) {
    f(d);
    return d.wire(*signer_);
  };
  const Desc base;
  // The 65 names are distinct and valid, so the allowlist is refused for its length, one above the
  // limit of 64.
  std::vector<std::string> many;
  for (int i = 0; i < 65; ++i) many.push_back("h" + std::to_string(i) + ".example.com");
  struct Case {
    const char* name;
    std::string wire;
  };
  const Case cases[] = {
      {"a tenth member", with([](Desc& d) { d.extra = R"(, "note": "x")"; }, base)},
      {"a ninth member that is not the credential", with([](Desc& d) {
         // Dropping the credential keeps the count at nine, so the case gets past the count test
         // and reaches the name test.
         d.credential.reset();
         d.extra = R"(, "note": "x")";
       }, base)},
      {"a member that is null", with([](Desc& d) { d.extra = R"(, "sealed_credential": null)"; }, steam())},
      {"a credential beside the Steam Workshop",
       with([](Desc& d) { d.credential = std::pair{b64(encoding::Bytes(32, 5)), b64(encoding::Bytes(17, 6))}; },
            steam())},
      {"a Steam endpoint without its trailing slash",
       with([](Desc& d) { d.endpoint.pop_back(); }, steam())},
      {"a CurseForge endpoint ending in a slash", with([](Desc& d) { d.endpoint += "/"; }, base)},
      {"a CurseForge endpoint for the Steam channel", with([](Desc& d) { d.endpoint = "https://api.curseforge.com"; },
                                                            steam())},
      {"an unknown channel", with([](Desc& d) { d.channel = "GITHUB_V1"; }, base)},
      {"revision 0", with([](Desc& d) { d.revision = "0"; }, base)},
      {"a revision with a leading zero", with([](Desc& d) { d.revision = "03"; }, base)},
      {"a revision as text", with([](Desc& d) { d.revision = "\"3\""; }, base)},
      {"a 31-byte enc", with([](Desc& d) { d.credential->first = b64(encoding::Bytes(31, 5)); }, base)},
      {"a 16-byte ciphertext", with([](Desc& d) { d.credential->second = b64(encoding::Bytes(16, 5)); }, base)},
      {"65 allowlist entries", with([&](Desc& d) { d.allow = many; }, base)},
      {"no allowlist entry", with([](Desc& d) { d.allow = {}; }, base)},
      {"an upper-case entry", with([](Desc& d) { d.allow = {"ForgeCDN.net"}; }, base)},
      {"an IPv4 entry", with([](Desc& d) { d.allow = {"192.0.2.10"}; }, base)},
      {"a single-label entry", with([](Desc& d) { d.allow = {"localhost"}; }, base)},
      {"an entry twice", with([](Desc& d) { d.allow = {"forgecdn.net", "forgecdn.net"}; }, base)},
      {"a source id with a dot", with([](Desc& d) { d.source_id = "curse.forge"; }, base)},
      {"a signing key id with a slash", with([](Desc& d) { d.key_id = "mod/1"; }, base)},
      {"an empty wire", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = CanonicalModSource(k.wire);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrInvalid)) << r.error().Message();
  }
  // A missing member, and a signature that is not 64 bytes.
  std::string missing = Desc{}.wire(*signer_);
  // The quoted name is 16 characters long and its replacement as well. The member count stays the
  // same, so what fails is the missing required name.
  missing.replace(missing.find(R"("signing_key_id")"), 16, R"("signing_key_xx")");
  EXPECT_TRUE(Is(CanonicalModSource(missing).error(), ErrInvalid));
  std::string short_sig = Desc{}.wire(*signer_);
  // The searched text is 14 characters long, so the cut begins at the first character of the
  // signature. Removing four base64 characters takes out three bytes, leaving valid base64 of 61
  // bytes instead of 64.
  short_sig.replace(short_sig.find(R"("signature": ")") + 14, 4, "");
  EXPECT_TRUE(Is(CanonicalModSource(short_sig).error(), ErrInvalid));
  // A 17-byte ciphertext is the smallest allowed.
  EXPECT_TRUE(CanonicalModSource(Desc{}.wire(*signer_)).has_value());
}

// Follows one source through first acceptance at revision 3, a repeat, two refusals and a step up
// to revision 4.
TEST_F(ModSourceTest, AcceptedDescriptorsMoveOnlyForward) {
  acceptManifest();
  const Desc d;
  auto first = accept(d.wire(*signer_));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->SourceID, "curseforge_asa");
  const std::string canonical = d.canonical(d.signature(*signer_));
  // Copied, because stored() returns a temporary that is gone after this statement.
  const Watermark w = stored().ModSources->at("curseforge_asa");
  EXPECT_EQ(w.Revision, 3);
  EXPECT_EQ(encoding::AsText(w.Wire), canonical);  // the canonical bytes, not the text received
  EXPECT_EQ(w.Digest, crypto::Sha256Sum(canonical));

  // Accepted again as it is.
  ASSERT_TRUE(accept(d.wire(*signer_), "curseforge_asa", T0() + 2h).has_value());
  const State before = stored();

  // Still revision 3, but the key id and signature differ, so the digest differs and the
  // descriptor counts as a rollback.
  Desc by_second = d;
  by_second.key_id = "mod-2";
  Desc older = d;
  older.revision = "2";
  struct Case {
    const char* name;
    std::string wire;
    Error want;
  };
  const Case cases[] = {
      {"the same revision signed by another key", by_second.wire(*second_), ErrRollback},
      {"a lower revision", older.wire(*signer_), ErrRollback},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = accept(k.wire);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), k.want)) << r.error().Message();
    // A refusal must leave the whole State as it was, not just this source's watermark.
    EXPECT_EQ(stored(), before);
  }

  // The content refused at revision 3 is accepted at 4: changing the signing key is fine once the
  // revision rises.
  Desc newer = by_second;
  newer.revision = "4";
  ASSERT_TRUE(accept(newer.wire(*second_)).has_value());
  EXPECT_EQ(stored().ModSources->at("curseforge_asa").Revision, 4);
  // Sources keep watermarks of their own.
  auto other = accept(steam().wire(*signer_), "steam_workshop");
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  EXPECT_EQ(stored().ModSources->size(), 2u);
}

// Covers the refusals that end in ErrUntrusted, where the descriptor is well formed but the key,
// time, signature or source id does not fit.
TEST_F(ModSourceTest, DescriptorNeedsAnActiveManifestKeyAndItsOwnSourceID) {
  // Before any mod_source manifest, nothing is trusted.
  EXPECT_TRUE(Is(accept(Desc{}.wire(*signer_)).error(), ErrUntrusted));
  acceptManifest();
  // Taken after the manifest is stored, so it holds the manifest and no mod source.
  const State before = stored();

  // Returns the Desc rather than its wire, so each case picks its own signer.
  auto with = [](auto f) {
    Desc d;
    f(d);
    return d;
  };
  struct Case {
    const char* name;
    std::string wire;
    std::string id;
    Time now;
  };
  const Desc good;
  // The retired key signs its own case, so the signature is right and the status alone refuses it.
  // For mod-later the window is tested before the signature, so signing with another key does not
  // matter. Six minutes ahead is 360 seconds, over the 300 allowed.
  const Case cases[] = {
      {"signed 6 minutes ahead", with([](Desc& d) { d.signedAt = T0() + 1h + 6min; }).wire(*signer_),
       "curseforge_asa", T0() + 1h},
      {"another source id than asked", good.wire(*signer_), "steam_workshop", T0() + 1h},
      {"a key the manifest does not list", with([](Desc& d) { d.key_id = "mod-9"; }).wire(*signer_),
       "curseforge_asa", T0() + 1h},
      {"a retired key", with([](Desc& d) { d.key_id = "mod-old"; }).wire(*retired_), "curseforge_asa", T0() + 1h},
      {"a key before its window", with([](Desc& d) { d.key_id = "mod-later"; }).wire(*signer_), "curseforge_asa",
       T0() + 1h},
      {"a signature by another key", good.wire(*second_), "curseforge_asa", T0() + 1h},
      {"no time", good.wire(*signer_), "curseforge_asa", Time{}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = accept(k.wire, k.id, k.now);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrUntrusted)) << r.error().Message();
    EXPECT_EQ(stored(), before);
  }
  // Four minutes ahead is within the skew.
  EXPECT_TRUE(accept(with([](Desc& d) { d.signedAt = T0() + 1h + 4min; }).wire(*signer_)).has_value());
}

TEST_F(ModSourceTest, DamagedWatermarkIsInvalid) {
  acceptManifest();
  ASSERT_TRUE(accept(Desc{}.wire(*signer_)).has_value());
  // Edits the journal directly, past the verifier. The stored wire still says revision 3 while the
  // watermark now says 2.
  ASSERT_FALSE(Update(journal(), Background(), [](State& s) -> Error {
    s.ModSources->at("curseforge_asa").Revision = 2;
    return {};
  }));
  // This same descriptor would be accepted as a repeat if the watermark were intact, so the error
  // comes from the stored entry.
  auto r = accept(Desc{}.wire(*signer_));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrInvalid)) << r.error().Message();
}

TEST(ModSourceURLTest, AllowsOnlyHTTPSOnAllowlistedHosts) {
  ModSource s;
  // Filled in directly, which lets in "Bad.Entry", an entry CanonicalModSource would refuse. It
  // must match nothing, not even "bad.entry", and must not stop the entries around it from
  // matching.
  s.DownloadHostAllowlist = {"forgecdn.net", "Bad.Entry", "cdn.example.org"};
  struct Case {
    const char* url;
    bool allowed;
  };
  // An entry admits itself and its sub-domains but not its parent: "cdn.example.org" does not let
  // in "example.org". The look-alikes fail on either side of the suffix, by a missing dot before
  // it or by more labels after it.
  const Case cases[] = {
      {"https://forgecdn.net/files/1/2/mod.zip", true},
      {"https://edge.forgecdn.net/files/1/2/mod.zip?x=1", true},
      {"https://a.b.cdn.example.org", true},
      {"https://evilforgecdn.net/mod.zip", false},
      {"https://forgecdn.net.evil.com/mod.zip", false},
      {"https://example.org/mod.zip", false},
      {"https://forgecdn.net:443/mod.zip", false},
      {"http://forgecdn.net/mod.zip", false},
      {"https://user@forgecdn.net/mod.zip", false},
      {"https://forgecdn.net/mod.zip#part", false},
      {"https://bad.entry/mod.zip", false},
      {"https://Edge.ForgeCDN.net/mod.zip", false},
      {"https://[::1]/mod.zip", false},
      {"https://192.0.2.1/mod.zip", false},
      {"https:forgecdn.net/mod.zip", false},
      {"https://forgecdn.net\\@evil.com/", false},
      {"https://forgecdn.net/mod\r\n.zip", false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(s.AllowsDownloadURL(k.url), k.allowed) << k.url;
  }
}

}  // namespace
}  // namespace qb::gamehost::trust
