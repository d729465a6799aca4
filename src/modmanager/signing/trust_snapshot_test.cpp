/*
 * Checks the trust snapshot from document text to verified signature. Rec and document() write the
 * JSON by hand, so a case can hold text that a typed encoder would not produce, and NewHostTrust
 * must accept or refuse it. The lookup tests then query accepted snapshots for exact, wildcard,
 * revoked and canceled answers. The last test opens a snapshot through a fake floor store and
 * gives it to a real Verifier with an openssl-signed plan.
 */
#include "modmanager/signing/trust_snapshot.h"

#include <gtest/gtest.h>

#include "base/encoding/base64.h"
#include "modmanager/signing/signing_test_util.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::signing {
namespace {

using testutil::At;
using testutil::CanonicalOf;
using testutil::Dec;
using testutil::Id;
using testutil::Key;
using testutil::OtherKey;
using testutil::Sign;
using testutil::authorization;
using testutil::kKeyID;
using testutil::kPlanNow;

// Standard base64 with fill: 32 key bytes become 44 characters, the last one '='. The case that
// keeps 43 of them drops just that fill.
std::string keyText(const qb::test::CliEd25519Key& key) { return encoding::StdEncoding.Encode(encoding::ByteView(key.PublicKey())); }

// The defaults form a valid wildcard plan record, so a case states only what it changes. Revisions
// and times are text to allow malformed values. Designated initializers need this to stay an
// aggregate, with cases naming fields in declaration order.
struct Rec {
  std::string purpose = std::string(PurposePlan);
  std::string key_id = "k1";
  std::string object_id;
  std::string public_key = keyText(Key());
  std::string not_before = "2026-01-01T00:00:00Z";
  std::string not_after = "2027-01-01T00:00:00Z";
  bool key_revoked = false;
  bool object_revoked = false;
  std::string minimum_revision = "1";
  std::string trust_revision = "5";

  // Nothing is escaped, so field values must not contain quotes or backslashes.
  std::string json() const {
    return "{\"purpose\":\"" + purpose + "\",\"key_id\":\"" + key_id + "\",\"object_id\":\"" + object_id +
           "\",\"public_key\":\"" + public_key + "\",\"not_before\":\"" + not_before + "\",\"not_after\":\"" +
           not_after + "\",\"key_revoked\":" + (key_revoked ? "true" : "false") +
           ",\"object_revoked\":" + (object_revoked ? "true" : "false") + ",\"minimum_revision\":\"" +
           minimum_revision + "\",\"trust_revision\":\"" + trust_revision + "\"}";
  }
};

// Deliberately not canonical: spaces, line breaks and records ahead of schema_version must all be
// accepted. schema is inserted without quotes, and the opening brace must stay first because the
// unknown-member case cuts it off and puts its own in front.
std::string document(const std::vector<Rec>& records, std::string schema = "1") {
  std::string out = "{ \"records\" : [";
  for (std::size_t i = 0; i < records.size(); ++i) out += (i ? ",\n" : "\n") + records[i].json();
  return out + "], \"schema_version\" : " + schema + " }";
}

// Works on its own copy, so a record such as source can be used both with and without an object.
Rec withObject(Rec r, int object) {
  r.object_id = Id(object).String();
  return r;
}

TEST(HostTrust, DocumentRules) {
  // Not valid as it stands, since a source key must name its object; cases add one through
  // withObject when they need an acceptable record.
  Rec source{.purpose = std::string(PurposeSource)};
  Rec integration = withObject(Rec{.purpose = std::string(PurposeIntegration)}, 2);
  // floor and ok default to 0 and false, so a case that gives only a document expects a refusal
  // that the floor did not cause. The inverted-window case has equal ends, the narrowest window
  // that must fail.
  const struct {
    const char* name;
    std::string doc;
    std::uint64_t floor = 0;
    bool ok = false;
  } cases[] = {
      {"one wildcard plan key", document({Rec{}}), 0, true},
      {"revision equal to the floor", document({Rec{}}), 5, true},
      {"revision below the floor", document({Rec{}}), 6},
      {"two trust revisions", document({Rec{.trust_revision = "7"}, withObject(Rec{.trust_revision = "8"}, 1)})},
      {"source key for any object", document({source})},
      {"revoked wildcard plan object", document({Rec{.object_revoked = true}})},
      {"one key for source and integration", document({withObject(source, 1), integration}), 0, true},
      {"one key for plan and source", document({Rec{}, withObject(source, 1)})},
      {"one key for both recoveries",
       document({Rec{.purpose = std::string(PurposeRecovery)}, Rec{.purpose = std::string(PurposeNativeRecovery)}}),
       0, true},
      {"one key revoked in one record only", document({Rec{}, withObject(Rec{.key_revoked = true}, 1)})},
      {"one key id, two keys", document({Rec{}, withObject(Rec{.public_key = keyText(OtherKey())}, 1)})},
      {"same triple twice", document({Rec{}, Rec{}})},
      {"zero fraction in a time", document({Rec{.not_before = "2026-01-01T00:00:00.000Z"}})},
      {"key without its fill", document({Rec{.public_key = keyText(Key()).substr(0, 43)}})},
      {"nine fraction digits", document({Rec{.not_before = "2026-01-01T00:00:00.123456789Z"}}), 0, true},
      {"window inverted", document({Rec{.not_after = "2026-01-01T00:00:00Z"}})},
      {"key id starting with a hyphen", document({Rec{.key_id = "-k"}})},
      {"object id not an identifier", document({Rec{.object_id = "x"}})},
      {"schema version 2", document({Rec{}}, "2")},
      {"no records", document({})},
      {"unknown member", "{\"extra\":1," + document({Rec{}}).substr(1)},
      {"revision as a number", document({Rec{}}).replace(document({Rec{}}).find("\"5\""), 3, "5")},
  };
  for (const auto& c : cases) {
    auto t = NewHostTrust(c.doc, Dec(c.floor));
    EXPECT_EQ(t.has_value(), c.ok) << c.name;
    // Tests t as well as ok, because error() may be read only when there is no value; a wrongly
    // accepted document is already reported above.
    if (!c.ok && !t) {
      EXPECT_EQ(t.error(), domain::ErrInvalidValue) << c.name;
    }
  }
  // A default Decimal is no usable floor and must not pass as zero.
  EXPECT_EQ(NewHostTrust(document({Rec{}}), domain::Decimal()).error(), domain::ErrInvalidValue);
  std::vector<Rec> too_many;
  // The records share one key and key id but name objects 100 to 1124, so no triple repeats and
  // the count of 1025 is the one rule broken.
  for (int i = 0; i < 1025; ++i) too_many.push_back(withObject(Rec{}, 100 + i));
  EXPECT_FALSE(NewHostTrust(document(too_many), Dec(0)).has_value());
  // Dropping one record leaves 1024, the largest list accepted, which shows that the refusal above
  // came from the count.
  too_many.pop_back();
  EXPECT_TRUE(NewHostTrust(document(too_many), Dec(0)).has_value());
}

ModTrustQuery query(std::string_view purpose, std::string key_id, std::string object) {
  return ModTrustQuery{ModSignaturePurpose(std::string(purpose)), std::move(key_id), std::move(object)};
}

TEST(HostTrust, Lookup) {
  // k1 signs any plan; k2 signs plan 7 only and states a higher minimum.
  Rec wildcard{.minimum_revision = "2"};
  Rec own = withObject(Rec{.key_id = "k2", .public_key = keyText(OtherKey()), .minimum_revision = "9"}, 7);
  auto trust = NewHostTrust(document({wildcard, own}), Dec(0));
  ASSERT_TRUE(trust.has_value());
  // The first star unwraps the Result, the second the shared pointer; trust must outlive this
  // reference.
  const ModTrust& t = **trust;

  Result<ModTrustRecord> r = t.LookupModTrust(Background(), query(PurposePlan, "k1", Id(7).String()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Query, query(PurposePlan, "k1", Id(7).String()));
  EXPECT_EQ(r->PublicKey, encoding::Bytes(Key().PublicKey().begin(), Key().PublicKey().end()));
  EXPECT_EQ(r->MinimumRevision, Dec(9));  // raised by the object's own record
  EXPECT_EQ(r->TrustRevision, Dec(5));
  EXPECT_EQ(r->NotBefore, At("2026-01-01T00:00:00Z"));

  // No record names plan 8, so the wildcard's own minimum of 2 stands.
  r = t.LookupModTrust(Background(), query(PurposePlan, "k1", Id(8).String()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->MinimumRevision, Dec(2));
  r = t.LookupModTrust(Background(), query(PurposePlan, "k2", Id(7).String()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->MinimumRevision, Dec(9));
  // An empty object id finds the wildcard record as its exact match.
  EXPECT_TRUE(t.LookupModTrust(Background(), query(PurposePlan, "k1", "")).has_value());

  // Each query misses by one part. The malformed object id uses k1, whose wildcard would otherwise
  // answer, so it fails on the identifier check alone.
  const struct {
    const char* name;
    ModTrustQuery q;
  } untrusted[] = {
      {"object id not an identifier", query(PurposePlan, "k1", "not-an-id")},
      {"key for another object", query(PurposePlan, "k2", Id(8).String())},
      {"unknown key", query(PurposePlan, "k3", Id(7).String())},
      {"other purpose", query(PurposeRecovery, "k1", Id(7).String())},
  };
  for (const auto& c : untrusted) {
    Result<ModTrustRecord> u = t.LookupModTrust(Background(), c.q);
    ASSERT_FALSE(u.has_value()) << c.name;
    EXPECT_EQ(u.error(), ErrUntrusted) << c.name;
  }

  // The same query succeeded above, so cancellation is the sole cause here, and it must come back
  // as itself rather than as ErrUntrusted.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(t.LookupModTrust(ctx, query(PurposePlan, "k1", Id(7).String())).error(), ErrCanceled);
}

TEST(HostTrust, RevokedObjectForEveryKey) {
  // The revoked record belongs to k2 and is listed second, while the query uses k1, whose own
  // record comes first and is fine. A scan that stopped at its first match would miss the
  // revocation.
  Rec revoked = withObject(Rec{.key_id = "k2", .public_key = keyText(OtherKey()), .object_revoked = true}, 7);
  Rec fine = withObject(Rec{}, 7);
  auto trust = NewHostTrust(document({fine, revoked}), Dec(0));
  ASSERT_TRUE(trust.has_value());
  EXPECT_EQ((*trust)->LookupModTrust(Background(), query(PurposePlan, "k1", Id(7).String())).error(), ErrUntrusted);
}

// The snapshot as the verifier's trust: a plan signed by openssl verifies,
// and the floor read from the watermarks decides whether it opens.
class Floors final : public TrustFloors {
 public:
  std::uint64_t floor = 0;
  // Keeps the scope received, so the test can see that OpenHostTrust passes it on unchanged.
  std::string asked;
  Result<domain::Decimal> TrustFloor(std::string_view scope) override {
    asked = std::string(scope);
    return Dec(floor);
  }
  Error RememberTrust(std::string_view, const Evidence&) override { return {}; }
};

TEST(HostTrust, OpensUnderTheFloorAndVerifies) {
  // The key id must be kKeyID, because Sign writes that id into the envelope and the lookup goes
  // by it.
  const std::string doc = document({Rec{.key_id = std::string(kKeyID)}});
  Floors floors;
  // One above the record's trust revision of 5, so opening fails; at 5 the same document opens.
  floors.floor = 6;
  EXPECT_EQ(OpenHostTrust(doc, "PRODUCTION", floors).error(), domain::ErrInvalidValue);
  EXPECT_EQ(floors.asked, "PRODUCTION");
  floors.floor = 5;
  auto trust = OpenHostTrust(doc, "PRODUCTION", floors);
  ASSERT_TRUE(trust.has_value());

  const PlanAuthorization a = authorization();
  // Built from the authorization itself, so the expectation matches and a refusal below can come
  // only from trust.
  const PlanExpectation x{a.Scope, a.Plan.ID, a.Plan.Revision, a.Plan.Canonical()->second, a.Plan.Grant};
  // A fixed clock keeps the result independent of the day the test runs; kPlanNow has to lie
  // within the record's window, the year 2026.
  const Verifier v = NewVerifier(*trust, [] { return kPlanNow; });
  const Envelope e = Sign(PurposePlan, CanonicalOf(a));
  Result<Verified<PlanAuthorization>> ok = v.VerifyPlan(Background(), e, x, Dec(5));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Evidence.TrustRevision, Dec(5));
  // The minimum given with the call is checked apart from the opening floor: a snapshot opened at
  // 5 still refuses a caller that asks for 6.
  EXPECT_EQ(v.VerifyPlan(Background(), e, x, Dec(6)).error(), ErrUntrusted);
}

}  // namespace
}  // namespace qb::modmanager::signing
