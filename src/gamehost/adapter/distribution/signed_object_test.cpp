/*
 * Runs a small Sample record through closed decoding, canonical forms and signature checks, the
 * same path a catalog object takes. The fixture writes the expected signing input by hand and
 * signs it outside the code under test, so a wrong canonical form shows up as a failed
 * verification. The first two tests vary the signature, time, keyring and content of a good wire;
 * the last one feeds decodeClosedJSON alone with wires on both sides of its limits.
 */
#include "gamehost/adapter/distribution/signed_object.h"

#include <gtest/gtest.h>

#include <map>

#include "base/encoding/base64.h"
#include "base/time/format.h"
#include "gamehost/adapter/distribution/distribution_test_util.h"
#include "support/ed25519_cli.h"

namespace qb::gamehost::distribution {
namespace {

using testobjects::MapKeyring;
using testobjects::T0;
using testobjects::b64;
using namespace std::chrono_literals;

struct Inner {
  std::string name;
  std::vector<std::int64_t> sizes;
};
QB_JSON_FIELDS(Inner, field("name", &Inner::name), field("sizes", &Inner::sizes));

// A record of the shape catalog objects have.
struct Sample {
  std::string ID;
  std::int64_t Count = 0;
  std::optional<std::int64_t> Major;
  std::optional<Inner> Nested;
  // Holds arbitrary JSON, so the nesting and null cases fail in the scan and not because a field
  // has the wrong kind.
  std::vector<json::Value> Deep;
  std::string IssuedAt;
  std::string SigningKeyID;
  std::string Signature;
};
QB_JSON_FIELDS(Sample, field("id", &Sample::ID), field("count", &Sample::Count), field("major", &Sample::Major),
               field("nested", &Sample::Nested), field("deep", &Sample::Deep), field("issued_at", &Sample::IssuedAt),
               field("signing_key_id", &Sample::SigningKeyID), field("signature", &Sample::Signature));

constexpr std::string_view kTag = "quillbrook/test-object/v1";

// Has no rules step between decoding and signing forms, so omitted members and an unreadable
// issued_at get through here.
Result<SignedRecord<Sample>> decodeSample(std::string_view wire) {
  SignedRecord<Sample> out;
  QB_CHECK(decodeClosedJSON(wire, 4096, out.Record));
  out.Signed = QB_TRY(signedObject(wire, kTag));
  return out;
}

Result<SignedRecord<Sample>> verifySample(std::string_view wire, const Keyring* keyring, Time now) {
  return verifyDecoded(decodeSample(wire), &Sample::IssuedAt, keyring, now);
}

class SignedObjectTest : public ::testing::Test {
 protected:
  // One key pair serves the whole suite, while SetUp enters its key in a new keyring for each
  // test.
  static void SetUpTestSuite() { key_ = new test::CliEd25519Key(); }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override { keyring_.Add("dist-1", *key_); }

  // The body written canonically by hand and signed by openssl; the wire
  // puts the members in another order with white space.
  static std::string wire(Time issued) {
    // Member names are in sorted order and the accented letter is raw UTF-8. The wire below spells
    // that letter as an escape, so both must reduce to the same bytes for the signature to hold.
    const std::string body = R"({"count":12,"id":"a)" "\xc3\xa9" R"(","issued_at":")" + FormatRFC3339Nano(issued) +
                             R"(","nested":{"name":"n","sizes":[1,2]},"signing_key_id":"dist-1"})";
    std::string input(kTag);
    input.push_back('\0');
    input += body;
    const std::string sig = b64(key_->Sign(encoding::AsBytes(input)));
    return R"({ "signature": ")" + sig + R"(", "signing_key_id": "dist-1", "nested": {"sizes": [1, 2], "name": "n"},)" +
           R"( "issued_at": ")" + FormatRFC3339Nano(issued) + R"(", "id": "a\u00e9", "count": 12 })" "\n";
  }

  static test::CliEd25519Key* key_;
  MapKeyring keyring_;
};

test::CliEd25519Key* SignedObjectTest::key_ = nullptr;

TEST_F(SignedObjectTest, VerifiesOverTheCanonicalBodyWithoutSignature) {
  const std::string w = wire(T0());
  auto v = verifySample(w, &keyring_, T0());
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->Record.ID, "a\xc3\xa9");
  EXPECT_EQ(v->Record.Count, 12);
  EXPECT_FALSE(v->Record.Major.has_value());  // omitted, left to the object's rules
  const SignedObject& s = v->Signed;
  EXPECT_TRUE(s.SigningInput.starts_with(std::string(kTag) + '\0' + R"({"count":12,"id":")"));
  EXPECT_TRUE(s.Canonical.find(R"("signature":")") != std::string::npos);
  EXPECT_EQ(s.Digest, crypto::Sha256Sum(s.Canonical));
  auto sig = SignatureBytes(v->Record.Signature);
  ASSERT_TRUE(sig.has_value());
  // The signature was made over the handwritten body, so success here shows that SigningInput
  // equals it byte for byte.
  EXPECT_TRUE(test::CliEd25519Verify(key_->PublicKey(), encoding::AsBytes(s.SigningInput), *sig));

  // Another signature changes the digest but not the signing input.
  std::string other = w;
  const std::size_t at = other.find(v->Record.Signature);
  // A real signature over other content: it has the right form, so decoding accepts it and only
  // verification can refuse it. Both texts encode 64 bytes and have equal length, so the
  // replacement fits exactly.
  std::string resigned = b64(key_->Sign(encoding::AsBytes(std::string("x"))));
  other.replace(at, resigned.size(), resigned);
  auto o = decodeSample(other);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_NE(o->Signed.Digest, s.Digest);
  EXPECT_EQ(o->Signed.SigningInput, s.SigningInput);
  EXPECT_TRUE(Is(verifySample(other, &keyring_, T0()).error(), ErrUntrusted));
}

TEST_F(SignedObjectTest, SignatureTimeAndKeyFailuresAreUntrusted) {
  // Exactly 300 s ahead is still accepted; the first case below goes one second further.
  EXPECT_TRUE(verifySample(wire(T0() + 300s), &keyring_, T0()).has_value());
  EXPECT_TRUE(verifySample(wire(T0() - 72h), &keyring_, T0()).has_value());  // the past is never refused
  MapKeyring empty;
  std::string altered = wire(T0());
  // The replaced text is 11 characters long. Changing 12 to 13 keeps the wire well formed, so the
  // refusal must come from the signature.
  altered.replace(altered.find(R"("count": 12)"), 11, R"("count": 13)");
  struct Case {
    const char* name;
    std::string wire;
    const Keyring* keyring;
    Time now;
  };
  const Case cases[] = {
      {"signed 301 s ahead", wire(T0() + 301s), &keyring_, T0()},
      {"no keyring", wire(T0()), nullptr, T0()},
      {"an unknown key", wire(T0()), &empty, T0()},
      {"no time", wire(T0()), &keyring_, Time{}},
      {"altered content", altered, &keyring_, T0()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = verifySample(k.wire, k.keyring, k.now);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrUntrusted);  // no detail
  }
  // A signing time that does not parse is a decoding failure.
  std::string bad_time = wire(T0());
  // Swaps only the final Z, keeping the length at 20. The member is a plain string to the decoder,
  // so the failure arises in verifyDecoded when it parses the time, before the signature is looked
  // at.
  bad_time.replace(bad_time.find("2024-01-01T00:00:00Z"), 20, "2024-01-01T00:00:00+");
  EXPECT_TRUE(Is(verifySample(bad_time, &keyring_, T0()).error(), ErrInvalid));
}

TEST_F(SignedObjectTest, ClosedDecodingRefusals) {
  struct Case {
    const char* name;
    std::string wire;
  };
  // The object is at depth 0 and the deep list at 1, so with 22 levels the innermost list is at 23
  // and the number at 24.
  auto nest = [](int levels) {
    std::string inner = "0";
    for (int i = 0; i < levels; ++i) inner = "[" + inner + "]";
    return R"({"deep":[)" + inner + "]}";
  };
  const Case cases[] = {
      {"an empty wire", ""},
      {"a second value", R"({"id":"x"} {})"},
      {"null as a member", R"({"id":null})"},
      {"null for an optional member", R"({"major":null})"},
      {"null in a list", R"({"deep":[null]})"},
      {"a repeated member", R"({"id":"x","id":"x"})"},
      {"a repeated member spelled with an escape", R"({"id":"x","\u0069d":"x"})"},
      {"an undeclared member", R"({"idx":"x"})"},
      {"an undeclared nested member", R"({"nested":{"name":"n","other":1}})"},
      {"a value of the wrong kind", R"({"count":"12"})"},
      {"a fraction for an integer", R"({"count":1.5})"},
      {"an integer beyond 64 bits", R"({"count":9223372036854775808})"},
      {"invalid UTF-8", "{\"id\":\"\xff\"}"},
      {"a value 25 levels below the top", nest(23)},
      {"over the limit", R"({"id":")" + std::string(4096, 'x') + "\"}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each case gets a new record, so no result depends on the case before it.
    Sample s;
    EXPECT_EQ(decodeClosedJSON(k.wire, 4096, s), ErrInvalid);
  }
  Sample s;
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means the wire was
  // accepted.
  EXPECT_FALSE(decodeClosedJSON(nest(22), 4096, s));  // 24 levels below the top
  EXPECT_FALSE(decodeClosedJSON(R"({"ID":"x"})", 4096, s));  // names match ignoring case after an exact miss
  EXPECT_EQ(s.ID, "x");
  // The braces, quotes, name and colon take 9 characters, so 4087 letters bring the wire to
  // exactly the 4096-byte limit, which is included.
  std::string exact = R"({"id":")" + std::string(4096 - 9, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 4096u);
  EXPECT_FALSE(decodeClosedJSON(exact, 4096, s));
  EXPECT_FALSE(decodeClosedJSON(R"({"id":"x"}  )" "\n", 4096, s));
}

}  // namespace
}  // namespace qb::gamehost::distribution
