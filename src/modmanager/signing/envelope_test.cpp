/*
 * Tests the envelope in three layers: detail::body with its checks of form, the time rule and
 * signed text, and Verifier::verify against a fake trust source. The refusal tables start from
 * something that passes and change it case by case, renewing digests or moving the clock where a
 * change would otherwise trip an earlier check. Causes are therefore told apart by how a case is
 * built, since the error is ErrUntrusted for all of them. An ended context is the exception and
 * keeps its own error.
 */
#include "modmanager/signing/envelope.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "modmanager/signing/signing_test_util.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::signing {
namespace {

// One set of trust types and purposes: the ports'.
static_assert(std::is_same_v<ModTrust, ports::ModTrust>);
static_assert(std::is_same_v<ModTrustRecord, ports::ModTrustRecord>);
// Compares addresses, not text: two constants with equal wording would compile elsewhere but fail
// here.
static_assert(&PurposePlan == &ports::PurposePlan && &modwire::PurposePlan == &ports::PurposePlan);

using testutil::At;
using testutil::Dec;
using testutil::FakeTrust;
using testutil::Key;
using testutil::OtherKey;
using testutil::Sign;
using testutil::SignAs;
using testutil::TrustFor;
using testutil::kKeyID;

// The object id in each test header, and so the object that verify asks the trust source about.
constexpr std::string_view kObject = "01890a5d-ac96-774b-bcce-b302099a8057";

Header header(std::uint64_t revision, Time issued, Time expires) {
  return Header{domain::ID(std::string(kObject)), Dec(revision), issued, expires};
}

TEST(Envelope, BodyChecks) {
  const std::string canonical = R"({"a":1,"b":"x"})";
  // The body is sent with blanks and its keys reversed, while the signature covers the canonical
  // text. Only this way do the tests notice if the digest of one is taken for that of the other.
  const Envelope good = SignAs(Key(), PurposePlan, kKeyID, " { \"b\" : \"x\", \"a\" : 1 } ", canonical);
  Result<std::string> got = detail::body(good, PurposePlan, 64);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, canonical);

  // change is a std::function because one case captures canonical, which a plain function pointer
  // cannot hold. A case that names no purpose or limit gets the ones good passes with.
  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
    std::string_view expected = PurposePlan;
    std::int64_t maximum = 64;
  };
  // Some cases repair what would refuse them too early. The unknown purpose is set on both sides
  // so that they match and only Known() can object. The empty body gets the digest of no bytes.
  // The body is 24 bytes long, so the limit one below it is 23.
  const Case refused[] = {
      {"other valid purpose expected", [](Envelope&) {}, PurposeRecovery},
      {"unknown expected purpose", [](Envelope& e) { e.Purpose = "MOD_OTHER_V1"; }, "MOD_OTHER_V1"},
      {"signature of 63 bytes", [](Envelope& e) { e.Signature.pop_back(); }},
      {"signature of 65 bytes", [](Envelope& e) { e.Signature.push_back(0); }},
      {"empty body", [](Envelope& e) { e.Body.clear(); e.BodySHA256 = crypto::Sha256Sum(std::string_view()); }},
      {"body one over the limit", [](Envelope&) {}, PurposePlan, static_cast<std::int64_t>(good.Body.size()) - 1},
      {"tampered body", [](Envelope& e) { e.Body[3] = 'c'; }},
      {"digest of the canonical body", [&](Envelope& e) { e.BodySHA256 = crypto::Sha256Sum(canonical); }},
      {"not canonical json", [](Envelope& e) {
         // The digest is renewed with the body, so the check gets as far as the JSON, where 1.5 is
         // refused.
         e.Body = encoding::ToBytes("{\"a\":1.5}");
         e.BodySHA256 = crypto::Sha256Sum(std::string_view("{\"a\":1.5}"));
       }},
      {"key id of 129", [](Envelope& e) { e.KeyID = std::string(129, 'k'); }},
      {"key id starting with a dot", [](Envelope& e) { e.KeyID = ".key"; }},
      {"key id starting with a hyphen", [](Envelope& e) { e.KeyID = "-key"; }},
      {"key id with a slash", [](Envelope& e) { e.KeyID = "a/b"; }},
  };
  for (const Case& c : refused) {
    Envelope e = good;
    c.change(e);
    Result<std::string> r = detail::body(e, c.expected, c.maximum);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrUntrusted) << c.name;
  }
  // The limit is inclusive: a body of exactly that size passes.
  EXPECT_TRUE(detail::body(good, PurposePlan, static_cast<std::int64_t>(good.Body.size())).has_value());
}

TEST(Envelope, TimeRuleAndHeader) {
  EXPECT_TRUE(validTime(At("2026-01-01T00:00:00.123456Z")));
  // Seven decimals leave 700 nanoseconds over a whole microsecond.
  EXPECT_FALSE(validTime(At("2026-01-01T00:00:00.1234567Z")));
  EXPECT_FALSE(validTime(Time{}));
  const Time t = At("2026-01-01T00:00:00Z");
  // An empty error is false, so this line expects a valid header.
  EXPECT_FALSE(header(1, t, t + std::chrono::seconds(1)).validate());
  // The end is exclusive, so equal times would leave a window with no moment in it.
  EXPECT_EQ(header(1, t, t).validate(), domain::ErrInvalidValue);
  // 1500 nanoseconds is one and a half microseconds: later than the start, but not a time a
  // document may carry.
  EXPECT_EQ(header(1, t, t + std::chrono::nanoseconds(1500)).validate(), domain::ErrInvalidValue);
  Header no_revision = header(1, t, t + std::chrono::seconds(1));
  no_revision.Revision = {};
  EXPECT_EQ(no_revision.validate(), domain::ErrInvalidValue);
}

// The signed text is checked by openssl too, so both sides agree on it.
TEST(Envelope, PreimageMatchesOpenSSL) {
  const std::string canonical = R"({"x":1})";
  const Envelope e = Sign(PurposeSource, canonical);
  const std::string text = preimage(e.Purpose, e.KeyID, canonical);
  // Written out in full and not built from the constants, so a change of tag, purpose text or
  // separator shows up here.
  EXPECT_EQ(text, std::string("QuillBrook.ModSignature.V1\nMOD_SOURCE_V1\nmod-signing-1\n") + canonical);
  EXPECT_TRUE(qb::test::CliEd25519Verify(Key().PublicKey(), encoding::AsBytes(text), e.Signature));
}

// A set of inputs that verify accepts. The windows are nested: the key runs from 1 January to 1
// February, the document for ten minutes on 10 January, and the clock stands five minutes in. The
// revisions sit on their limits, 3 against a minimum of 3 and trust 7 against a floor of 7, so one
// step the wrong way refuses. Later members read earlier ones, so their order matters.
struct VerifyFixture {
  Time key_from = At("2026-01-01T00:00:00Z");
  Time key_until = At("2026-02-01T00:00:00Z");
  Time issued = At("2026-01-10T00:00:00Z");
  Time expires = At("2026-01-10T00:10:00Z");
  Time now = At("2026-01-10T00:05:00Z");
  std::string canonical = R"({"doc":1})";
  std::shared_ptr<FakeTrust> trust = TrustFor(Key(), key_from, key_until, 3, 7);
  Envelope envelope = signedOnce(canonical);

  // openssl runs once for the whole table.
  static Envelope signedOnce(const std::string& canonical) {
    // The first call decides what is signed; later ones ignore the argument. That holds because
    // each fixture starts with the same canonical text. The copy returned can be changed freely by
    // a case.
    static const Envelope e = Sign(PurposePlan, canonical);
    return e;
  }
  Header h = header(3, issued, expires);
  domain::Decimal floor = Dec(7);

  // The verifier is built at the time of the call and its clock reads now through this, so changes
  // made to the fixture beforehand take effect.
  Result<Evidence> run(const Context& ctx = Background()) {
    Verifier v = NewVerifier(trust, [this] { return now; });
    return v.verify(ctx, envelope, canonical, h, floor);
  }
};

TEST(Verify, AcceptsAndReportsEvidence) {
  VerifyFixture f;
  Result<Evidence> ev = f.run();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Purpose, PurposePlan);
  EXPECT_EQ(ev->KeyID, kKeyID);
  EXPECT_EQ(ev->Header, f.h);
  EXPECT_EQ(ev->CanonicalSHA256, digest(f.canonical));
  EXPECT_EQ(ev->TrustRevision, Dec(7));
  // The query is made of the envelope's purpose and key id and the header's object id.
  EXPECT_EQ(f.trust->last, (ModTrustQuery{ModSignaturePurpose(std::string(PurposePlan)), std::string(kKeyID),
                                          std::string(kObject)}));
  EXPECT_EQ(f.trust->calls, 1);
}

TEST(Verify, Refusals) {
  struct Case {
    const char* name;
    void (*change)(VerifyFixture&) = nullptr;
  };
  // A change usually breaks one rule and leaves the others satisfied. At expiry the clock is
  // already too late, as ExpiresAt is exclusive, while one microsecond before issue is too early.
  const Case refused[] = {
      {"clock before issue", [](VerifyFixture& f) { f.now = f.issued - std::chrono::microseconds(1); }},
      {"clock at expiry", [](VerifyFixture& f) { f.now = f.expires; }},
      {"clock not whole microseconds", [](VerifyFixture& f) { f.now += std::chrono::nanoseconds(1); }},
      {"window starts before the key", [](VerifyFixture& f) {
         // The clock moves along to the new issue time. Left where it was it would pass as well,
         // but now the start of the key window is the one edge in play.
         f.h.IssuedAt = f.key_from - std::chrono::seconds(1);
         f.now = f.h.IssuedAt;
       }},
      {"window ends after the key", [](VerifyFixture& f) { f.h.ExpiresAt = f.key_until + std::chrono::seconds(1); }},
      {"revision below the minimum", [](VerifyFixture& f) { f.h.Revision = Dec(2); }},
      {"below the trust floor", [](VerifyFixture& f) { f.floor = Dec(8); }},
      {"floor absent", [](VerifyFixture& f) { f.floor = {}; }},
      {"key revoked", [](VerifyFixture& f) { f.trust->record.KeyRevoked = true; }},
      {"object revoked", [](VerifyFixture& f) { f.trust->record.ObjectRevoked = true; }},
      {"record for another object", [](VerifyFixture& f) {
         // Purpose and key id are those asked for; the object id ends in 8 where the header's ends
         // in 7, so only the comparison with the query can refuse the record.
         f.trust->keep_query = true;
         f.trust->record.Query = {ModSignaturePurpose(std::string(PurposePlan)), std::string(kKeyID),
                                  "01890a5d-ac96-774b-bcce-b302099a8058"};
       }},
      {"key of 31 bytes", [](VerifyFixture& f) { f.trust->record.PublicKey.pop_back(); }},
      {"key window inverted", [](VerifyFixture& f) { f.trust->record.NotAfter = f.trust->record.NotBefore; }},
      {"record without trust revision", [](VerifyFixture& f) { f.trust->record.TrustRevision = {}; }},
      {"lookup fails", [](VerifyFixture& f) { f.trust->fail = true; }},
      {"another key signed", [](VerifyFixture& f) {
         // A sound signature by a key other than the one in the trust record, under the same key
         // id.
         f.envelope = SignAs(OtherKey(), PurposePlan, kKeyID, f.canonical, f.canonical);
       }},
      {"signed under another key id", [](VerifyFixture& f) { f.envelope.KeyID = "mod-signing-2"; }},
      {"canonical body tampered", [](VerifyFixture& f) { f.canonical = R"({"doc":2})"; }},
      {"header invalid", [](VerifyFixture& f) { f.h.ExpiresAt = f.h.IssuedAt; }},
  };
  for (const Case& c : refused) {
    VerifyFixture f;
    c.change(f);
    Result<Evidence> ev = f.run();
    ASSERT_FALSE(ev.has_value()) << c.name;
    EXPECT_EQ(ev.error(), ErrUntrusted) << c.name;
  }
  // The edges that pass: the clock exactly at issue, equal revisions and floor.
  VerifyFixture f;
  f.now = f.issued;
  f.floor = Dec(7);
  f.h.Revision = Dec(3);
  EXPECT_TRUE(f.run().has_value());
}

TEST(Verify, ContextErrorsPassThrough) {
  {
    VerifyFixture f;
    auto [ctx, cancel] = WithCancel(Background());
    cancel();
    Result<Evidence> ev = f.run(ctx);
    ASSERT_FALSE(ev.has_value());
    EXPECT_EQ(ev.error(), ErrCanceled);
    // A context that has ended beforehand is noticed before the trust source is asked.
    EXPECT_EQ(f.trust->calls, 0);
  }
  {
    // Cancelled while the lookup runs: a failed lookup and a good one both
    // report the cancellation.
    for (bool fail : {true, false}) {
      VerifyFixture f;
      auto [ctx, cancel] = WithCancel(Background());
      f.trust->fail = fail;
      // Cancels from inside the lookup, so the first context test has passed. With fail set, the
      // test in the failure branch reports it; without, the one right after the lookup does.
      f.trust->on_lookup = [cancel = cancel] { cancel(); };
      Result<Evidence> ev = f.run(ctx);
      ASSERT_FALSE(ev.has_value());
      EXPECT_EQ(ev.error(), ErrCanceled);
    }
  }
}

TEST(Verify, NeedsTrustAndClock) {
  VerifyFixture f;
  // A default Verifier has neither trust source nor clock and refuses, where calling through
  // either would crash. The next check leaves out the clock alone.
  EXPECT_EQ(Verifier().verify(Background(), f.envelope, f.canonical, f.h, f.floor).error(), ErrUntrusted);
  EXPECT_EQ(NewVerifier(f.trust, nullptr).verify(Background(), f.envelope, f.canonical, f.h, f.floor).error(),
            ErrUntrusted);
}

}  // namespace
}  // namespace qb::modmanager::signing
