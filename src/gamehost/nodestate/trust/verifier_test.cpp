/*
 * Drives NewVerifier and ValidateEndpoint through accepted and refused inputs and compares what
 * they return with what the journal then holds. The fixture puts one trust store over a per-test
 * journal, so repeated opens within a test act as restarts of one host, with the clock passed in
 * as a plain time. Expected states are read from the journal itself, past the verifier, and
 * damaged or older states are written there the same way. The endpoint test needs no store and
 * checks the URL rules alone.
 */
#include "gamehost/nodestate/trust/verifier.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/crypto/x509.h"
#include "base/encoding/base64.h"
#include "base/time/format.h"
#include "gamehost/nodestate/node/trust_store.h"
#include "gamehost/nodestate/trust/trust_internal.h"
#include "support/gamehost/journal_fixture.h"
#include "support/test_ca.h"

namespace qb::gamehost::trust {
namespace {

using namespace std::chrono_literals;
using gamehost::fixtures::T0;

// Standard base64 of 32 equal bytes, the length of an Ed25519 public key. Different fills stand
// for different keys; no test here signs with them, so they need no private half.
std::string keyText(std::uint8_t fill) {
  encoding::Bytes b(32, fill);
  return encoding::StdEncoding.Encode(b);
}

std::string certText(const test::TestCA& ca) { return encoding::StdEncoding.Encode(encoding::ToBytes(ca.cert_der())); }

// The CAs are shared by the whole suite and the store belongs to one test. A test that needs a
// fresh first start midway must empty the state itself with change.
class VerifierTest : public gamehost::fixtures::JournalFixture {
 protected:
  // The CAs are made once and must not be altered by a test. ca2_ is P-256, so a host CA of
  // another key type is bound in the ordinary cases too; ca3_ keeps the default type, and two
  // tests take an Ed25519 key out of it.
  static void SetUpTestSuite() {
    ca1_ = new test::TestCA("Host CA One");
    ca2_ = new test::TestCA("Host CA Two", test::KeyType::EcdsaP256);
    ca3_ = new test::TestCA("Host CA Three");
  }
  static void TearDownTestSuite() {
    delete ca1_;
    delete ca2_;
    delete ca3_;
  }

  // The base fixture must be set up first, because the store is built over its journal.
  void SetUp() override {
    JournalFixture::SetUp();
    store_ = std::make_shared<JournalTrustStore>(journal());
  }

  // A configuration that passes validation, from which tests copy and alter the part they are
  // about. It reads ca1_ and ca2_, so it can be called only once the suite's CAs exist.
  static PublicConfig baseConfig() {
    PublicConfig c;
    c.Version = 1;
    c.Revision = 1;
    c.ManifestRoots = {{"root-a", keyText(1)}, {"root-b", keyText(2)}};
    c.HostCARoots = {{"ca-1", certText(*ca1_)}, {"ca-2", certText(*ca2_)}};
    c.ControlEndpoint = {"wss://control.example.com", "/game-host-control/v1/connect"};
    c.TransferEndpoint = {"wss://transfer.example.com:8443", "/game-host-transfer/v1"};
    return c;
  }

  // Invalid configurations go through the same marshalling, so their refusal comes from
  // NewVerifier and not from the way the text was made.
  static std::string wire(const PublicConfig& c) { return *json::Marshal(c); }

  // Each call acts as another start of the host on the same store: the first binds the
  // configuration, later ones are judged against the state left by it.
  Result<Verifier> open(const PublicConfig& c, Time now) { return NewVerifier(Background(), wire(c), store_, now); }

  // Reads the state directly from the journal. A failed read marks the test as failed and yields
  // an empty State, so the caller goes on to its own comparisons.
  State stored() {
    auto s = TrustState(journal(), Background());
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : State{};
  }

  // Edits the stored state without the verifier's checks, which is how tests make states that
  // NewVerifier would not write. It takes a plain function pointer, so the lambdas passed in
  // cannot capture. A failed assertion leaves this helper but not the calling test.
  void change(void (*f)(State&)) {
    ASSERT_FALSE(Update(journal(), Background(), [&](State& s) -> Error {
      f(s);
      return {};
    }));
  }

  static test::TestCA* ca1_;
  static test::TestCA* ca2_;
  static test::TestCA* ca3_;
  std::shared_ptr<AtomicStore> store_;
};

test::TestCA* VerifierTest::ca1_ = nullptr;
test::TestCA* VerifierTest::ca2_ = nullptr;
test::TestCA* VerifierTest::ca3_ = nullptr;

TEST_F(VerifierTest, FirstStartBindsEveryRoot) {
  const PublicConfig c = baseConfig();
  auto v = open(c, T0());
  ASSERT_TRUE(v.has_value()) << v.error().Message();

  // The digest covers the canonical JSON: sorted keys, no white space.
  const std::string canonical =
      R"({"control_endpoint":{"origin":"wss://control.example.com","path":"/game-host-control/v1/connect"},)"
      R"("host_ca_roots":[{"ca_id":"ca-1","certificate_der":")" + certText(*ca1_) +
      R"("},{"ca_id":"ca-2","certificate_der":")" + certText(*ca2_) +
      R"("}],"manifest_roots":[{"public_key_ed25519":")" + keyText(1) +
      R"(","root_id":"root-a"},{"public_key_ed25519":")" + keyText(2) +
      R"(","root_id":"root-b"}],"revision":1,)"
      R"("transfer_endpoint":{"origin":"wss://transfer.example.com:8443","path":"/game-host-transfer/v1"},"version":1})";
  // The expected text is written out by hand instead of marshalled, so a change in member names,
  // order or spacing shows up here as another digest.
  EXPECT_EQ(v->ConfigDigest(), crypto::Sha256Sum(canonical));

  State s = stored();
  EXPECT_EQ(s.Config, c);
  EXPECT_EQ(s.ConfigDigest, v->ConfigDigest());
  EXPECT_EQ(s.ConfigChangedAt, T0());
  EXPECT_EQ(*s.ManifestRootBindings, (std::map<std::string, std::string>{{"root-a", keyText(1)}, {"root-b", keyText(2)}}));
  EXPECT_EQ(*s.CARootBindings,
            (std::map<std::string, std::string>{{"ca-1", certText(*ca1_)}, {"ca-2", certText(*ca2_)}}));
  // The retired maps must be present though empty: a missing map counts as a damaged state on the
  // next open, as the damage test shows for KeyBindings.
  EXPECT_TRUE(s.RetiredManifestRoots->empty());
  EXPECT_TRUE(s.RetiredCARoots->empty());
  EXPECT_TRUE(s.Manifests && s.KeyBindings && s.KeyPurposes);
  // Unlike the other maps, this one is absent after a first start.
  EXPECT_FALSE(s.ModSources.has_value());

  auto cfg = v->CurrentConfig(Background());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
  EXPECT_EQ(*cfg, c);

  // Opening again with the same configuration changes nothing.
  ASSERT_TRUE(open(c, T0() + 1h).has_value());
  // The change time also stays at T0, although this open ran an hour later. A restart therefore
  // does not begin the 24-hour wait for dropping a root anew.
  EXPECT_EQ(stored(), s);
}

TEST_F(VerifierTest, RootsOnlyMoveForward) {
  const PublicConfig c = baseConfig();
  ASSERT_TRUE(open(c, T0()).has_value());
  const State bound = stored();

  // Drops root-b and adds root-c while root-a carries the continuity. The same configuration is
  // refused one second before the 24 hours are over and accepted at exactly 24 hours, which leaves
  // the time as the sole difference.
  PublicConfig keep_one = c;
  keep_one.Revision = 2;
  keep_one.ManifestRoots[1] = {"root-c", keyText(3)};

  struct Case {
    const char* name;
    PublicConfig config;
    Time now;
  };
  // One letter's case differs while the revision stays 1: a revision, once bound, stands for one
  // exact configuration.
  PublicConfig same_revision = c;
  same_revision.ControlEndpoint.Path = "/game-host-control/v1/connecT";
  PublicConfig older = c;
  older.Revision = 0;  // refused by validation; see the invalid table
  PublicConfig both_replaced = c;
  both_replaced.Revision = 2;
  both_replaced.ManifestRoots = {{"root-c", keyText(3)}, {"root-d", keyText(4)}};
  PublicConfig cas_replaced = c;
  cas_replaced.Revision = 2;
  cas_replaced.HostCARoots = {{"ca-3", certText(*ca3_)}};
  // root-b keeps its id but gets another key; the next two cases do the reverse and move a known
  // key to a new id. Bindings hold in both directions.
  PublicConfig rekeyed = c;
  rekeyed.Revision = 2;
  rekeyed.ManifestRoots[1].PublicKeyEd25519 = keyText(9);
  PublicConfig key_moved = c;
  key_moved.Revision = 2;
  key_moved.ManifestRoots[1].RootID = "root-z";
  PublicConfig ca_moved = c;
  ca_moved.Revision = 2;
  ca_moved.HostCARoots[1].CAID = "ca-9";
  // Times of T0 + 48h lie well past the 24-hour wait, so those refusals must come from the roots
  // or the revision and not from the clock.
  const Case cases[] = {
      {"same revision, one byte of a path changed", same_revision, T0() + 48h},
      {"both manifest roots replaced", both_replaced, T0() + 48h},
      {"every host CA replaced", cas_replaced, T0() + 48h},
      {"a root dropped within 24 hours", keep_one, T0() + 24h - 1s},
      {"a root id given another key", rekeyed, T0() + 48h},
      {"a root key under another id", key_moved, T0() + 48h},
      {"a CA key under another id", ca_moved, T0() + 48h},
  };
  // All cases start from the same bound state. The comparison at the end proves that a refusal
  // stored nothing, without which later cases would be judged against something else.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto v = open(k.config, k.now);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(Is(v.error(), ErrRollback)) << v.error().Message();
    EXPECT_EQ(stored(), bound);
  }

  // Exactly 24 hours later, one root may be replaced; the dropped one retires.
  auto moved = open(keep_one, T0() + 24h);
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  State s = stored();
  EXPECT_EQ(s.ConfigChangedAt, T0() + 24h);
  EXPECT_EQ(*s.RetiredManifestRoots, (std::map<std::string, bool>{{"root-b", true}}));
  // root-a, root-b and root-c: a retired root keeps its binding, so its id and key stay tied
  // together after it is dropped.
  EXPECT_EQ(s.ManifestRootBindings->size(), 3u);
  EXPECT_EQ(s.ManifestRootBindings->at("root-b"), keyText(2));

  // The older configuration is now a step back, and its verifier stops answering.
  EXPECT_TRUE(Is(open(c, T0() + 72h).error(), ErrRollback));
  // A retired id never comes back, even with the key it had.
  PublicConfig back = keep_one;
  // This keeps root-a and comes 48 hours after the change at T0 + 24h, so continuity, revision and
  // waiting time are all in order. What remains to refuse it is the retired id.
  back.Revision = 3;
  back.ManifestRoots[1] = {"root-b", keyText(2)};
  EXPECT_TRUE(Is(open(back, T0() + 72h).error(), ErrRollback));
  EXPECT_EQ(stored(), s);
}

// The first start's stamp says only what the clock read then: a clock a day
// ahead at install and set right since opens, and the stamp takes the
// clock's time. A clock behind a configuration change's time was moved back
// after the change: refused, naming both times and the wait, nothing stored.
TEST_F(VerifierTest, AClockBehindTheFirstStampIsSetRightButOneBehindAChangeIsRefused) {
  const PublicConfig c = baseConfig();
  auto first = open(c, T0() + 24h);  // a clock a day ahead at the first start
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_FALSE(first->AheadStamp());
  // Zero marks the stamp as the first start's, with no earlier revision replaced. This is what
  // later allows the stamp to be moved back.
  EXPECT_EQ(stored().ConfigChangedFrom, 0);

  auto corrected = open(c, T0());
  ASSERT_TRUE(corrected.has_value()) << corrected.error().Message();
  // The verifier reports the old stamp, T0 + 24h, while the state already holds the corrected T0.
  EXPECT_EQ(corrected->AheadStamp(), T0() + 24h);
  EXPECT_EQ(stored().ConfigChangedAt, T0());
  auto again = open(c, T0() + 1s);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->AheadStamp());
  // The clock is now one second past the stamp, so nothing needs correcting and the stamp stays at
  // T0 instead of following the clock.
  EXPECT_EQ(stored().ConfigChangedAt, T0());

  // A newer configuration (nothing dropped) is a change: its time is evidence.
  PublicConfig next = c;
  next.Revision = 2;
  next.TransferEndpoint.Path = "/game-host-transfer/v2";
  ASSERT_TRUE(open(next, T0() + 2h).has_value());
  const State changed = stored();
  EXPECT_EQ(changed.ConfigChangedAt, T0() + 2h);
  // The revision that was replaced. Being nonzero, it marks the time as that of a real change,
  // which a clock behind it cannot reset.
  EXPECT_EQ(changed.ConfigChangedFrom, 1);
  // T0 + 2h less 1h30m1s is T0 + 29m59s, the clock reading in the message, and the 1h30m1s is the
  // wait it names. The odd second shows that the wait is not rounded.
  auto back = open(next, T0() + 2h - 90min - 1s);
  ASSERT_FALSE(back.has_value());
  EXPECT_TRUE(Is(back.error(), ErrRollback)) << back.error().Message();
  EXPECT_EQ(back.error().Message(),
            "game host trust rollback rejected: clock is behind the last configuration change: the trust "
            "configuration changed at " +
                FormatRFC3339Nano(T0() + 2h) + " and the clock reads " + FormatRFC3339Nano(T0() + 30min - 1s) +
                " (that time may come from a clock that was ahead when the change was made); set the clock right, "
                "or, if it is right, wait 1h30m1s until it passes that time");
  EXPECT_EQ(stored(), changed);

  // A state a build before the change record wrote, at any revision: that
  // build never recorded a change, and a stamp of its ahead of the clock is
  // taken as the first start's, set to the clock and recorded as such.
  change([](State& s) { s.ConfigChangedFrom.reset(); });
  // The clock is an hour behind the stamp of T0 + 2h, much as in the refusal above, but with the
  // change record gone the stamp is moved to T0 + 1h, even at revision 2.
  auto earlier = open(next, T0() + 1h);
  ASSERT_TRUE(earlier.has_value()) << earlier.error().Message();
  EXPECT_EQ(earlier->AheadStamp(), T0() + 2h);
  EXPECT_EQ(stored().ConfigChangedAt, T0() + 1h);
  EXPECT_EQ(stored().ConfigChangedFrom, 0);
}

TEST_F(VerifierTest, AClockBehindAStampOfABuildBeforeTheChangeRecordCountsItsRevision) {
  const PublicConfig c = baseConfig();
  ASSERT_TRUE(open(c, T0() + 24h).has_value());
  // Removes the record while the configuration is still at revision 1, the counterpart of the
  // revision 2 case in the test before.
  change([](State& s) { s.ConfigChangedFrom.reset(); });
  auto corrected = open(c, T0());
  ASSERT_TRUE(corrected.has_value()) << corrected.error().Message();
  EXPECT_EQ(corrected->AheadStamp(), T0() + 24h);
  EXPECT_EQ(stored().ConfigChangedFrom, 0);
}

// Dropping a root within 24 hours of the last change names the time it may.
TEST_F(VerifierTest, ARootDroppedTooSoonNamesWhenItMayBe) {
  const PublicConfig c = baseConfig();
  ASSERT_TRUE(open(c, T0()).has_value());
  PublicConfig keep_one = c;
  keep_one.Revision = 2;
  keep_one.ManifestRoots[1] = {"root-c", keyText(3)};
  // At T0 + 23h one hour of the wait is left, hence the 1h0m0s in the text. The test looks for
  // this part of the message and leaves its beginning open.
  auto soon = open(keep_one, T0() + 23h);
  ASSERT_FALSE(soon.has_value());
  EXPECT_NE(soon.error().Message().find("the clock reads " + FormatRFC3339Nano(T0() + 23h) +
                                        "; the service starts once the clock passes " +
                                        FormatRFC3339Nano(T0() + 24h) +
                                        " (in 1h0m0s; that time may come from a clock that was ahead when the "
                                        "change was made)"),
            std::string::npos)
      << soon.error().Message();
}

TEST_F(VerifierTest, OlderVerifierStopsAnsweringAfterRebinding) {
  const PublicConfig c = baseConfig();
  auto first = open(c, T0());
  ASSERT_TRUE(first.has_value());
  PublicConfig next = c;
  // Revisions may skip numbers: going from 1 to 5 is a step forward like any other.
  next.Revision = 5;
  next.TransferEndpoint.Path = "/game-host-transfer/v2";
  auto second = open(next, T0() + 1s);  // nothing dropped: no wait needed
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(stored().ConfigChangedAt, T0() + 1s);
  // The first verifier still carries the digest of revision 1, which no longer matches the stored
  // one, so it refuses instead of answering with the newer configuration.
  EXPECT_TRUE(Is(first->CurrentConfig(Background()).error(), ErrRollback));
  EXPECT_EQ(second->CurrentConfig(Background())->Revision, 5);
  EXPECT_TRUE(Is(Verifier().CurrentConfig(Background()).error(), ErrInvalid));
}

TEST_F(VerifierTest, RootKeysStayApartFromSigningAndCAKeys) {
  // A manifest root key that is already a manifest signing key.
  change([](State& s) { s.KeyPurposes = std::map<std::string, std::string>{{keyText(2), "adapter"}}; });
  auto signing = open(baseConfig(), T0());
  ASSERT_FALSE(signing.has_value());
  EXPECT_TRUE(Is(signing.error(), ErrUntrusted)) << signing.error().Message();
  // Empties the state so that the second half begins with a first start again.
  change([](State& s) { s = State{}; });

  // A host CA whose Ed25519 key is a manifest root key bound earlier.
  auto ed = crypto::Certificate::ParseDER(encoding::ToBytes(ca3_->cert_der()))->Ed25519Public();
  ASSERT_TRUE(ed.has_value());
  PublicConfig c = baseConfig();
  // Binds ca3_'s key as a manifest root while ca3_ is not yet a host CA, which is allowed.
  c.ManifestRoots[1] = {"root-ca3", encoding::StdEncoding.Encode(encoding::ByteView(ed->data(), ed->size()))};
  ASSERT_TRUE(open(c, T0()).has_value());
  PublicConfig next = baseConfig();
  next.Revision = 2;
  // Leaves root-a as the one manifest root, so the new configuration holds no clash within itself.
  // The clash is with the stored binding of root-ca3, which outlives the root; that gives
  // ErrUntrusted, where a clash inside one configuration gives ErrInvalid.
  next.ManifestRoots.pop_back();
  next.HostCARoots[1] = {"ca-3", certText(*ca3_)};
  // An hour past the 24-hour wait, and root-a and ca-1 are kept, so ErrRollback has no ground and
  // the key clash decides.
  auto v = open(next, T0() + 25h);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(Is(v.error(), ErrUntrusted)) << v.error().Message();
}

TEST_F(VerifierTest, RefusesInvalidConfigurationsAndArguments) {
  auto ed = crypto::Certificate::ParseDER(encoding::ToBytes(ca3_->cert_der()))->Ed25519Public();
  test::TestCA issuer("Issuer");
  // A server certificate issued by a CA: it parses as a certificate but is not a CA itself.
  const std::string leaf = encoding::StdEncoding.Encode(encoding::ToBytes(issuer.IssueServer().cert_der));

  struct Case {
    const char* name;
    std::function<void(PublicConfig&)> edit;
  };
  const Case cases[] = {
      {"three manifest roots", [](PublicConfig& c) { c.ManifestRoots.push_back({"root-c", keyText(3)}); }},
      {"no host CA root", [](PublicConfig& c) { c.HostCARoots.clear(); }},
      {"revision 0", [](PublicConfig& c) { c.Revision = 0; }},
      {"version 2", [](PublicConfig& c) { c.Version = 2; }},
      {"equal endpoints", [](PublicConfig& c) { c.TransferEndpoint = c.ControlEndpoint; }},
      {"key of 31 bytes", [](PublicConfig& c) { c.ManifestRoots[0].PublicKeyEd25519 = encoding::StdEncoding.Encode(encoding::Bytes(31, 1)); }},
      {"root id not stable", [](PublicConfig& c) { c.ManifestRoots[0].RootID = "root a"; }},
      {"repeated root id", [](PublicConfig& c) { c.ManifestRoots[1].RootID = "root-a"; }},
      {"repeated root key", [](PublicConfig& c) { c.ManifestRoots[1].PublicKeyEd25519 = keyText(1); }},
      {"repeated CA", [](PublicConfig& c) { c.HostCARoots[1] = {"ca-x", c.HostCARoots[0].CertificateDER}; }},
      {"CA that is a leaf", [&](PublicConfig& c) { c.HostCARoots[1].CertificateDER = leaf; }},
      {"CA text not base64", [](PublicConfig& c) { c.HostCARoots[1].CertificateDER = "not base64"; }},
      {"CA key is a manifest root key",
       [&](PublicConfig& c) {
         // Puts the same key on both sides of one configuration: as root-b's key and inside the
         // certificate of ca-3.
         c.ManifestRoots[1].PublicKeyEd25519 = encoding::StdEncoding.Encode(encoding::ByteView(ed->data(), ed->size()));
         c.HostCARoots[1] = {"ca-3", certText(*ca3_)};
       }},
      {"endpoint refused", [](PublicConfig& c) { c.ControlEndpoint.Origin = "wss://localhost"; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    PublicConfig c = baseConfig();
    k.edit(c);
    auto v = open(c, T0());
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(Is(v.error(), ErrInvalid)) << v.error().Message();
  }
  std::string extra = wire(baseConfig());
  // Inserted just before the closing brace, so the text remains well-formed JSON and is refused
  // for the unknown member.
  extra.insert(extra.size() - 1, R"(,"extra":"x")");
  EXPECT_TRUE(Is(NewVerifier(Background(), extra, store_, T0()).error(), ErrInvalid));
  EXPECT_TRUE(Is(NewVerifier(Background(), wire(baseConfig()), nullptr, T0()).error(), ErrInvalid));
  EXPECT_TRUE(Is(NewVerifier(Background(), wire(baseConfig()), store_, Time{}).error(), ErrInvalid));
  // Nothing was stored by any refusal.
  EXPECT_TRUE(Is(TrustState(journal(), Background()).error(), sqlite::ErrNoRows));
}

TEST_F(VerifierTest, DamagedStoredStateIsInvalid) {
  struct Case {
    const char* name;
    void (*damage)(State&) = nullptr;
  };
  const Case cases[] = {
      {"configuration no longer hashes to its digest", [](State& s) { s.Config.Revision = 2; }},
      {"digest altered", [](State& s) { s.ConfigDigest[0] ^= 1; }},
      {"no change time", [](State& s) { s.ConfigChangedAt = Time{}; }},
      {"map missing", [](State& s) { s.KeyBindings.reset(); }},
      {"stored configuration invalid", [](State& s) { s.Config.ManifestRoots.clear(); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case needs an undamaged first start, and an emptied state counts as one.
    change([](State& s) { s = State{}; });
    ASSERT_TRUE(open(baseConfig(), T0()).has_value());
    change(k.damage);
    const State damaged = stored();
    // The same configuration an hour later would open on a sound state, so the damage alone causes
    // the refusal.
    auto v = open(baseConfig(), T0() + 1h);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(Is(v.error(), ErrInvalid)) << v.error().Message();
    // The damaged state is left as found: opening neither repairs it nor binds over it.
    EXPECT_EQ(stored(), damaged);
  }
}

TEST(EndpointPolicy, AllowsOnePublicWssURL) {
  // Pairs of a policy and the URL it allows. The last one pins the escaping of paths: an opening
  // bracket, byte 0x28, becomes %28, while characters such as $ & + and ~ stay as they are.
  const std::pair<EndpointPolicy, std::string> allowed[] = {
      {{"wss://control.example.com", "/game-host-control/v1/connect"},
       "wss://control.example.com/game-host-control/v1/connect"},
      {{"wss://a-1.example.com:8443", "/"}, "wss://a-1.example.com:8443/"},
      {{"wss://8.8.8.8:65535", "/x"}, "wss://8.8.8.8:65535/x"},
      {{"wss://[2606:4700::1111]", "/x"}, "wss://[2606:4700::1111]/x"},
      {{"wss://[::ffff:8.8.8.8]:1", "/x"}, "wss://[::ffff:8.8.8.8]:1/x"},
      {{"wss://h.example", "/a(b)*'!\"<>[]^`{|}$&+,:;=@~"}, "wss://h.example/a%28b%29%2A%27%21%22%3C%3E%5B%5D%5E%60%7B%7C%7D$&+,:;=@~"},
  };
  for (const auto& [policy, url] : allowed) {
    auto got = endpointURL(policy);
    ASSERT_TRUE(got.has_value()) << policy.Origin << policy.Path << ": " << got.error().Message();
    EXPECT_EQ(*got, url);
    // The built URL must also be accepted by ValidateEndpoint, which ties the two functions to the
    // same spelling.
    EXPECT_FALSE(ValidateEndpoint(url, policy));
  }

  // Grouped by host, port, scheme, stray URL parts and path. Several sit just past a limit: port
  // 65536 is one above the highest, and a label of 64 letters is one above what DNS allows. Port
  // 443 is refused because it is the default for wss and would give one endpoint two spellings.
  const EndpointPolicy refused[] = {
      {"wss://Control.example.com", "/v1"},
      {"wss://control.example.com.", "/v1"},
      {"wss://localhost", "/v1"},
      {"wss://game.localhost", "/v1"},
      {"wss://10.1.2.3", "/v1"},
      {"wss://192.0.2.10", "/v1"},
      {"wss://[::ffff:192.168.1.1]", "/v1"},
      {"wss://[::1]", "/v1"},
      {"wss://[fd00::1]", "/v1"},
      {"wss://[fe80::1]", "/v1"},
      {"wss://[8.8.8.8]", "/v1"},
      {"wss://control.example.com:443", "/v1"},
      {"wss://control.example.com:0443", "/v1"},
      {"wss://control.example.com:", "/v1"},
      {"wss://control.example.com:65536", "/v1"},
      {"wss://control.example.com:+80", "/v1"},
      {"wss://control", "/v1"},
      {"wss://-a.example.com", "/v1"},
      {"wss://a_b.example.com", "/v1"},
      {"wss://" + std::string(64, 'a') + ".com", "/v1"},
      {"ws://control.example.com", "/v1"},
      {"https://control.example.com", "/v1"},
      {"wss:control.example.com", "/v1"},
      {"wss://", "/v1"},
      {"wss://user@control.example.com", "/v1"},
      {"wss://control.example.com/", "/v1"},
      {"wss://control.example.com?", "/v1"},
      {"wss://control.example.com#", "/v1"},
      {"wss://control%2eexample.com", "/v1"},
      {"wss://control.example.com", ""},
      {"wss://control.example.com", "v1"},
      {"wss://control.example.com", "/v1/"},
      {"wss://control.example.com", "/v1//x"},
      {"wss://control.example.com", "/v1/./x"},
      {"wss://control.example.com", "/v1/.."},
      {"wss://control.example.com", "/v1 x"},
      {"wss://control.example.com", "/v1%20"},
      {"wss://control.example.com", "/v1\\x"},
      {"wss://control.example.com", "/v1?x"},
      {"wss://control.example.com", "/caf\u00e9"},
  };
  for (const auto& policy : refused) {
    auto got = endpointURL(policy);
    EXPECT_FALSE(got.has_value()) << policy.Origin << " " << policy.Path << " gave " << got.value_or("");
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrInvalid)) << got.error().Message();
    }
    // A bad policy is reported before the endpoint is compared, so the answer is ErrInvalid and
    // not ErrUntrusted, whichever URL is given.
    EXPECT_TRUE(Is(ValidateEndpoint("wss://control.example.com/v1", policy), ErrInvalid));
  }

  const EndpointPolicy policy{"wss://control.example.com", "/v1"};
  // The explicit default port and the upper-case scheme below would reach the same place under URL
  // rules, yet they are refused: the comparison is by bytes and normalizes nothing.
  EXPECT_TRUE(Is(ValidateEndpoint("wss://control.example.com:443/v1", policy), ErrUntrusted));
  EXPECT_TRUE(Is(ValidateEndpoint("wss://control.example.com/v1/", policy), ErrUntrusted));
  EXPECT_TRUE(Is(ValidateEndpoint("WSS://control.example.com/v1", policy), ErrUntrusted));
}

}  // namespace
}  // namespace qb::gamehost::trust
