/*
 * Exercises the canonical form of a value document, the exact bytes behind the config-apply
 * digest, and the acceptance or refusal of a whole snapshot. The snapshot tests start from one
 * valid payload built by the fixture, change it, and usually recompute its digest, so that a
 * refusal comes from the rule under test and not from a stale hash. Real envelopes sealed with a
 * fresh host key let the host and instance binding be checked without opening anything.
 */
#include "gamehost/nodestate/config/payload.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/config/config_test_util.h"

namespace qb::gamehost {
namespace {

using fixtures::NewHostKey;
using fixtures::SealSecret;

// Lets the table hold plain text; the length travels with the view, so the rows with raw, invalid
// UTF-8 bytes arrive unaltered.
bool canonical(std::string_view text) { return canonicalConfigObject(encoding::AsBytes(text)); }

TEST(CanonicalConfigObject, Table) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"{ }", false},
      {"", false},
      {R"({"a":1,})", false},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":1})", false},
      {R"({"a":null})", false},
      {R"({"a":1e3})", false},
      {R"({"a":1E3})", false},
      {R"({"a":-0})", false},
      {R"({"a":-0.0})", true},
      {R"({"a":1.50})", true},
      {R"({"a":[1]})", false},
      {R"({"a":{"b":1}})", false},
      {R"({"a":true,"b":false})", true},
      {R"({"a":"\u003c"})", true},
      {R"({"a":"<"})", false},
      {R"({"a":"\u0026\u003e"})", true},
      {R"({"a":"é"})", true},
      {R"({"a":"\u00e9"})", false},
      {"{\"a\":\"e\xcc\x81\"}", false},  // decomposed: e and a combining acute
      {R"({"a":"\/"})", false},
      {R"({"a":"/"})", true},
      {R"({"a":"\"\\"})", true},
      {R"({"a":"\n"})", false},
      {"{\"a\":\"\xc2\x85\"}", false},  // C1 control
      {"{\"a\":\"\xe2\x80\xa8\"}", false},
      {R"({"a":"\u2028"})", true},
      {R"({"a b":1})", false},
      {R"({"":1})", false},
      {R"({"a":1} )", false},
      {R"({"a":1}{})", false},
      {"[]", false},
      {"\"a\"", false},
      {"{\"a\":\"\xff\"}", false},
      {"{\"a\":\"" + std::string(65536, 'x') + "\"}", true},
      {"{\"a\":\"" + std::string(65537, 'x') + "\"}", false},
  };
  // The text is cut to 80 characters in the failure message because two rows are longer than
  // 65,000 bytes.
  for (const Case& c : cases) EXPECT_EQ(canonical(c.text), c.ok) << c.text.substr(0, 80);
  // The framing takes 8 bytes, so the document has 262,148 and exceeds the 262,144-byte limit; its
  // one value is also longer than the 65,536 bytes accepted above.
  EXPECT_FALSE(canonical("{\"a\":\"" + std::string(262140, 'x') + "\"}"));
}

// Builds the hashed bytes by hand instead of calling configLP32, so a change to the order, the
// prefixes or the tag shows up as a different digest.
TEST(ConfigApplyDigest, CoversTagFieldsAndMarkers) {
  ApplyConfigPayload p;
  p.AdapterSchemaRevision = std::string(64, 'a');
  p.CanonicalKnownValuesJSON = encoding::ToBytes(R"({"a":1})");
  p.CanonicalAdvancedValuesJSON = encoding::ToBytes("{}");
  // The tag has 35 characters and the zero byte makes 36; without the explicit length the string
  // would end before that zero.
  std::string want("quillbrook/gamehost/config-apply/v1\0", 36);
  // Hex 40 is 64, the length of the schema revision; the next two prefixes are 7 for {"a":1} and 2
  // for {}.
  want += std::string("\0\0\0\x40", 4) + std::string(64, 'a');
  want += std::string("\0\0\0\x07", 4) + R"({"a":1})";
  want += std::string("\0\0\0\x02", 4) + "{}";
  // A payload without markers still contributes its count, four zero bytes.
  want += std::string("\0\0\0\0", 4);
  EXPECT_EQ(ConfigApplyDigest(p), crypto::Sha256Sum(want));

  p.SecretMarkers = {{"b", true}, {"c", false}};
  // Drops the zero count at the end, so that the unchanged prefix can be continued with a count of
  // two.
  want.resize(want.size() - 4);
  want += std::string("\0\0\0\x02", 4);
  // A marker is its prefixed field ID and one flag byte: 1 for set here, 0 for unset on the next
  // line.
  want += std::string("\0\0\0\x01", 4) + "b\x01";
  // The zero flag is added as a string of length one, since a zero inside a plain literal would be
  // taken as its end.
  want += std::string("\0\0\0\x01", 4) + "c" + std::string(1, '\0');
  EXPECT_EQ(ConfigApplyDigest(p), crypto::Sha256Sum(want));
}

// Gives each test its own host key and a payload that passes, bound to host-1 and inst-1.
class ControlSnapshotTest : public ::testing::Test {
 protected:
  ApplyConfigPayload valid() {
    ApplyConfigPayload p;
    p.ConfigRevision = "7";
    p.AdapterSchemaRevision = std::string(64, 'f');
    p.CanonicalKnownValuesJSON = encoding::ToBytes(R"({"name":"A","port":7777})");
    p.CanonicalAdvancedValuesJSON = encoding::ToBytes("{}");
    // The envelope's source revision is 7, equal to ConfigRevision; the refusal table lowers the
    // latter to 6 to show that a source may not be newer than the snapshot.
    p.TypedSecretEnvelopes = {SealSecret(key_, "host-1", "inst-1", "rcon", "pw", 1, 7)};
    // The markers are in ascending order, and only rcon is set because only rcon has an envelope.
    p.SecretMarkers = {{"motd", false}, {"rcon", true}};
    // Must come last: the digest covers the schema revision, both documents and the markers
    // assigned above.
    p.ContentSHA256 = ConfigApplyDigest(p);
    return p;
  }
  Error check(const ApplyConfigPayload& p) { return ValidateControlSnapshot("host-1", "inst-1", p); }

  crypto::X25519PrivateKey key_ = NewHostKey();
};

TEST_F(ControlSnapshotTest, AcceptsAWellFormedSnapshot) {
  EXPECT_FALSE(check(valid()));
  // Only the revision's text changes, and the digest does not cover it, so no recomputation is
  // needed for "007" to pass.
  ApplyConfigPayload leading_zeros = valid();
  leading_zeros.ConfigRevision = "007";
  EXPECT_FALSE(check(leading_zeros));
  // A snapshot without secrets is valid: no envelopes, no markers and two empty objects.
  ApplyConfigPayload bare;
  bare.ConfigRevision = "1";
  bare.AdapterSchemaRevision = std::string(64, '0');
  bare.CanonicalKnownValuesJSON = encoding::ToBytes("{}");
  bare.CanonicalAdvancedValuesJSON = encoding::ToBytes("{}");
  bare.ContentSHA256 = ConfigApplyDigest(bare);
  EXPECT_FALSE(check(bare));
}

// Each row breaks one valid payload and expects the same error, so the row's name in the failure
// message is the only sign of which rule let it through.
TEST_F(ControlSnapshotTest, RefusalTable) {
  using Mutate = std::function<void(ApplyConfigPayload&)>;
  // Captures the text by value because the returned mutation runs later, after the parameter is
  // gone.
  auto revision = [](std::string r) { return Mutate([r](ApplyConfigPayload& p) { p.ConfigRevision = r; }); };
  struct Case {
    std::string name;
    Mutate mutate;
    bool rehash = true;  // recompute the digest after the change
  } cases[] = {
      {"revision 0", revision("0")},
      {"revision -1", revision("-1")},
      {"revision +5", revision("+5")},
      {"revision 2^63", revision("9223372036854775808")},
      {"empty revision", revision("")},
      {"revision below the envelope's source", revision("6")},
      {"upper-case schema", [](auto& p) { p.AdapterSchemaRevision = std::string(64, 'F'); }},
      {"short schema", [](auto& p) { p.AdapterSchemaRevision = std::string(63, 'f'); }},
      {"legacy envelopes", [](auto& p) { p.SecretEnvelopes = {encoding::Bytes{1}}; }},
      {"non-canonical known values", [](auto& p) { p.CanonicalKnownValuesJSON = encoding::ToBytes("{ }"); }},
      {"empty advanced values", [](auto& p) { p.CanonicalAdvancedValuesJSON.clear(); }},
      {"markers out of order", [](auto& p) { std::swap(p.SecretMarkers[0], p.SecretMarkers[1]); }},
      {"marker twice", [](auto& p) { p.SecretMarkers.push_back({"rcon", true}); }},
      {"same unset marker twice", [](auto& p) { p.SecretMarkers.insert(p.SecretMarkers.begin(), {"motd", false}); }},
      {"set marker without an envelope", [](auto& p) { p.SecretMarkers[0].IsSet = true; }},
      {"unset marker for an envelope", [](auto& p) { p.SecretMarkers[1].IsSet = false; }},
      {"envelope without a marker", [](auto& p) { p.SecretMarkers.pop_back(); }},
      {"invalid marker field", [](auto& p) { p.SecretMarkers[0].FieldID = "a b"; }},
      {"duplicate envelope", [](auto& p) { p.TypedSecretEnvelopes.push_back(p.TypedSecretEnvelopes[0]); }},
      {"envelope source 0", [](auto& p) { p.TypedSecretEnvelopes[0].SourceConfigRevision = 0; }},
      {"envelope key version 2^63", [](auto& p) { p.TypedSecretEnvelopes[0].HostKeyVersion = 1ULL << 63; }},
      {"envelope enc of 33 bytes", [](auto& p) { p.TypedSecretEnvelopes[0].Enc.push_back(0); }},
      {"envelope ciphertext of 16 bytes", [](auto& p) { p.TypedSecretEnvelopes[0].Ciphertext.resize(16); }},
      {"envelope for another host", [this](auto& p) { p.TypedSecretEnvelopes[0] = SealSecret(key_, "host-2", "inst-1", "rcon", "pw", 1, 7); }},
      {"envelope for another instance", [this](auto& p) { p.TypedSecretEnvelopes[0] = SealSecret(key_, "host-1", "inst-2", "rcon", "pw", 1, 7); }},
      {"sixty-five unset markers", [](auto& p) {
         // The valid envelope has to go as well, or it would be refused for lacking a marker
         // before the number of markers mattered.
         p.TypedSecretEnvelopes.clear();
         p.SecretMarkers.clear();
         // Starting at 100 keeps three digits, m100 to m164, so the byte order stays ascending and
         // only the count of 65 is wrong.
         for (int i = 0; i < 65; ++i) p.SecretMarkers.push_back({"m" + std::to_string(100 + i), false});
       }},
      {"stale digest", [](auto& p) { p.CanonicalKnownValuesJSON = encoding::ToBytes(R"({"name":"B","port":7777})"); }, false},
      {"zero digest", [](auto& p) { p.ContentSHA256 = {}; }, false},
  };
  for (const Case& c : cases) {
    ApplyConfigPayload p = valid();
    c.mutate(p);
    // The last two rows skip this step, since a digest that does not match the content is what
    // they test.
    if (c.rehash) p.ContentSHA256 = ConfigApplyDigest(p);
    EXPECT_EQ(check(p), ErrInvalidControlFrame) << c.name;
  }
}

TEST_F(ControlSnapshotTest, BoundsTheEnvelopesCiphertextTotal) {
  // Twelve envelopes of 16,384 bytes are exactly the 196,608-byte budget; a
  // thirteenth byte over it is refused.
  ApplyConfigPayload p = valid();
  p.TypedSecretEnvelopes.clear();
  p.SecretMarkers.clear();
  // Sealing adds a 16-byte Poly1305 tag, so each ciphertext has exactly 16,384 bytes, the largest
  // a single envelope may have.
  std::string value(16384 - 16, 'v');
  for (int i = 0; i < 12; ++i) {
    // Gives s10 to s21, already in the ascending order that the markers need.
    std::string field = "s" + std::to_string(10 + i);
    p.TypedSecretEnvelopes.push_back(SealSecret(key_, "host-1", "inst-1", field, value, 1, 7));
    p.SecretMarkers.push_back({field, true});
  }
  p.ContentSHA256 = ConfigApplyDigest(p);
  EXPECT_FALSE(check(p));
  // One byte of plaintext becomes 17 of ciphertext, for a total of 196,625; s99 sorts after s21,
  // so the order still holds.
  p.TypedSecretEnvelopes.push_back(SealSecret(key_, "host-1", "inst-1", "s99", "x", 1, 7));
  p.SecretMarkers.push_back({"s99", true});
  // The new marker changes the digest, and a stale one would give the same error for another
  // reason.
  p.ContentSHA256 = ConfigApplyDigest(p);
  EXPECT_EQ(check(p), ErrInvalidControlFrame);
}

}  // namespace
}  // namespace qb::gamehost
