/*
 * Checks which materials, native recovery and acquisition authorizations are accepted, and what
 * the native set digest depends on. The tests build a good record, sign its canonical text and
 * pass it with a matching expectation to a Verifier whose clock is fixed. The refusal tables then
 * disturb the record, the envelope, the expectation or the verifier and compare the exact error.
 * The builders share their defaults: the document and header use id 50 at revision 3, the tutorial
 * id 60 at revision 2, so overriding one argument breaks one link.
 */
#include "modmanager/signing/material.h"

#include <gtest/gtest.h>

#include "modmanager/signing/signing_test_util.h"
#include "modmanager/signing/verifier.h"

namespace qb::modmanager::signing {
namespace {

using std::chrono::seconds;
using testutil::At;
using testutil::CanonicalOf;
using testutil::Dec;
using testutil::Id;
using testutil::Key;
using testutil::Sign;
using testutil::TrustFor;
using testutil::acquisition;
using testutil::nativeRecovery;

const Time kIssued = At("2026-04-01T08:00:00Z");
// Thirty seconds after issue, 08:00:30, which lies inside the lifetimes of the good records.
const Time kNow = kIssued + seconds(30);

// A distinct error, so a test can tell the validator's own refusal from ErrInvalidValue, which
// ValidateMaterial also returns for its own checks.
inline const Error ErrSchema = Error::New("document schema refused");

// Stands in for the schema checks: any JSON object passes, unless it holds
// the member "schema_error".
class FakeDocuments final : public DocumentValidator {
 public:
  // The kind is only copied, and ids and revisions are not looked at, so a mismatch in them has to
  // be caught by ValidateMaterial. Bytes keeps the text as given, spacing included.
  Result<Document> Validate(std::string_view kind, std::string_view encoded) const override {
    Result<json::Value> v = json::Parse(encoded);
    if (!v || !v->is_object()) return Fail(domain::ErrInvalidValue);
    // The wrapping with %w keeps ErrSchema findable through Is() although the message gains a
    // prefix.
    if (v->Find("schema_error") != nullptr) return Fail(Errorf("mod %s schema: %w", kind, ErrSchema));
    return Document{std::string(kind), std::move(*v), std::string(encoded)};
  }
};

// The clock returns the captured time on each call, so expiry cases do not depend on when the test
// runs. A case moves the clock by passing another time.
Verifier verifier(Time now = kNow) {
  return NewVerifier(TrustFor(Key(), At("2026-01-01T00:00:00Z"), At("2027-01-01T00:00:00Z"), 1, 4),
                     [now] { return now; }, std::make_shared<FakeDocuments>());
}

// The spaces around the colons make this text differ from its canonical form on purpose of the
// builders that follow: a digest taken over it as it stands would not equal the one in
// reference(). With a tutorial the reference names id 60 at revision "2", otherwise it is null.
std::string integrationDoc(bool with_tutorial, std::string id = Id(50).String()) {
  std::string ref = with_tutorial ? R"({"id":")" + Id(60).String() + R"(","revision":"2"})" : "null";
  return R"({ "integration_id" : ")" + id + R"(", "revision" : "3", "tutorial_ref" : )" + ref + "}";
}

// The defaults are what integrationDoc(true) refers to; passing another id or revision gives a
// tutorial that is well formed but not the one named.
std::string tutorialDoc(std::string id = Id(60).String(), std::string revision = "2") {
  return R"({"revision":")" + revision + R"(","tutorial_id":")" + id + R"("})";
}

Material material(std::string document, std::vector<std::string> tutorials) {
  Material m;
  // The id and revision repeat those of integrationDoc. The lifetime is an hour: the 600 s limit
  // belongs to the authorizations, and ValidateMaterial has no such rule.
  m.Header = Header{Id(50), Dec(3), kIssued, kIssued + seconds(3600)};
  m.Document.text = std::move(document);
  for (std::string& t : tutorials) m.Tutorials.push_back(json::RawJSON{std::move(t)});
  return m;
}

// The digest covers the document alone, as VerifyMaterial computes it. The canonical result is
// read without a test, so the document text must be valid JSON. Passing another purpose changes
// only that member and leaves id, revision and digest matching.
MaterialReference reference(const Material& m, std::string_view purpose = PurposeIntegration) {
  return MaterialReference{ModSignaturePurpose(std::string(purpose)), m.Header.ID, m.Header.Revision,
                           digest(*CanonicalJSON(m.Document.text, kMaxMaterialDocument))};
}

TEST(VerifyMaterial, WithAndWithoutTutorial) {
  for (bool with_tutorial : {false, true}) {
    // The carried tutorials follow the document's tutorial_ref in both rounds: null with an empty
    // list, a reference with exactly one.
    Material m = material(integrationDoc(with_tutorial),
                          with_tutorial ? std::vector<std::string>{tutorialDoc()} : std::vector<std::string>{});
    Result<VerifiedMaterial> v =
        verifier().VerifyMaterial(Background(), Sign(PurposeIntegration, CanonicalOf(m)), reference(m), Dec(4));
    ASSERT_TRUE(v.has_value()) << with_tutorial;
    EXPECT_EQ(v->Document.Kind, "integration");
    EXPECT_EQ(v->Tutorials.size(), with_tutorial ? 1u : 0u);
    EXPECT_EQ(v->Evidence.Purpose, PurposeIntegration);
  }
}

TEST(ValidateMaterial, DocumentAndTutorialBinding) {
  FakeDocuments docs;
  struct Case {
    const char* name;
    Material m;
  };
  // Each row breaks one link. In the third, for example, the document asks for tutorial 60 at
  // revision 2 and gets revision 3. The last row fails on the count before a document is
  // validated.
  const Case refused[] = {
      {"names no tutorial but carries one", material(integrationDoc(false), {tutorialDoc()})},
      {"names a tutorial but carries none", material(integrationDoc(true), {})},
      {"tutorial revision differs", material(integrationDoc(true), {tutorialDoc(Id(60).String(), "3")})},
      {"tutorial id differs", material(integrationDoc(true), {tutorialDoc(Id(61).String())})},
      {"document id differs from header", material(integrationDoc(false, Id(51).String()), {})},
      {"two tutorials", material(integrationDoc(true), {tutorialDoc(), tutorialDoc()})},
  };
  for (const Case& c : refused) {
    auto r = ValidateMaterial(docs, PurposeIntegration, c.m);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), domain::ErrInvalidValue) << c.name;
  }
  // The document's own refusal comes back as it is.
  auto schema = ValidateMaterial(docs, PurposeIntegration, material(R"({"schema_error":1})", {}));
  ASSERT_FALSE(schema.has_value());
  // This document has no id or revision either, but the validator's refusal returns first, so
  // those checks are not reached.
  EXPECT_TRUE(Is(schema.error(), ErrSchema));
  // A source document is looked up under source_id.
  EXPECT_FALSE(ValidateMaterial(docs, PurposeSource, material(integrationDoc(false), {})).has_value());
  // A purpose that is neither integration nor source has no document kind and is refused before
  // the validator is asked.
  EXPECT_EQ(ValidateMaterial(docs, PurposePlan, material(integrationDoc(false), {})).error(),
            domain::ErrInvalidValue);
}

TEST(VerifyMaterial, Refusals) {
  const Material m = material(integrationDoc(false), {});
  const std::string canonical = CanonicalOf(m);
  const Envelope e = Sign(PurposeIntegration, canonical);
  MaterialReference over_body = reference(m);
  // Hashes the whole body, header and tutorials included. The value is a well-formed digest, so
  // the refusal comes from the comparison with the document's own digest.
  over_body.SHA256 = digest(canonical);
  MaterialReference source_ref = reference(m, PurposeSource);
  MaterialReference other_revision = reference(m);
  other_revision.Revision = Dec(4);
  std::string null_tutorials = canonical;
  // The 14 characters are the length of "tutorials":[] with its quotes, so the list becomes null
  // and the rest of the body stays as it was. The canonical text must contain exactly that
  // spelling; otherwise find returns npos and replace throws.
  null_tutorials.replace(null_tutorials.find("\"tutorials\":[]"), 14, "\"tutorials\":null");

  // Every row brings its own verifier because two of them vary it: one is built without a document
  // validator, and one has its clock exactly at ExpiresAt, which fixes the end of the lifetime as
  // exclusive.
  const struct {
    const char* name;
    Envelope envelope;
    MaterialReference expected;
    Verifier v;
  } refused[] = {
      {"digest over the envelope body", e, over_body, verifier()},
      {"source envelope for an integration reference", Sign(PurposeSource, canonical), reference(m), verifier()},
      {"integration envelope for a source reference", e, source_ref, verifier()},
      {"revision differs", e, other_revision, verifier()},
      {"tutorials null", Sign(PurposeIntegration, null_tutorials), reference(m), verifier()},
      {"no document checks", e, reference(m),
       NewVerifier(TrustFor(Key(), At("2026-01-01T00:00:00Z"), At("2027-01-01T00:00:00Z")), [] { return kNow; })},
      {"expired", e, reference(m), verifier(kIssued + seconds(3600))},
  };
  for (const auto& c : refused) {
    Result<VerifiedMaterial> r = c.v.VerifyMaterial(Background(), c.envelope, c.expected, Dec(4));
    ASSERT_FALSE(r.has_value()) << c.name;
    // The caller sees the same error for each cause, even where ValidateMaterial or the digest
    // comparison was what failed.
    EXPECT_EQ(r.error(), ErrUntrusted) << c.name;
  }
}

TEST(VerifyNativeRecovery, BindingAndHeader) {
  const NativeRecoveryAuthorization good = nativeRecovery(kIssued);
  EXPECT_FALSE(good.Binding().Validate());  // prepared generation 0 is allowed
  Result<Verified<NativeRecoveryAuthorization>> ok = verifier().VerifyNativeRecovery(
      Background(), Sign(PurposeNativeRecovery, CanonicalOf(good)), good.Binding(), Dec(4));
  ASSERT_TRUE(ok.has_value());

  // Checked directly on the binding, because through the verifier the reason would appear only as
  // ErrUntrusted.
  NativeRecoveryBinding attempt0 = good.Binding();
  attempt0.Attempt = Dec(0);
  EXPECT_EQ(attempt0.Validate(), domain::ErrInvalidValue);

  struct Case {
    const char* name;
    // body changes the record that is signed, expected changes what the caller asks for. A row
    // sets one and leaves the other null.
    void (*body)(NativeRecoveryAuthorization&) = nullptr;
    void (*expected)(NativeRecoveryBinding&) = nullptr;
  };
  // One extra second is enough in the lifetime row because the good record already lives for the
  // full 600 s.
  const Case refused[] = {
      {"header is not the application", [](NativeRecoveryAuthorization& a) { a.Header.ID = Id(99); }},
      {"header revision is not the recovery revision", [](NativeRecoveryAuthorization& a) { a.Header.Revision = Dec(3); }},
      {"lives over 600 s", [](NativeRecoveryAuthorization& a) { a.Header.ExpiresAt += seconds(1); }},
      {"attempt 0", [](NativeRecoveryAuthorization& a) { a.Attempt = Dec(0); }},
      {"expected set differs", nullptr, [](NativeRecoveryBinding& b) { b.SetSHA256 = digest("other"); }},
      {"expected epoch differs", nullptr, [](NativeRecoveryBinding& b) { b.CredentialEpoch = Dec(4); }},
  };
  for (const Case& c : refused) {
    NativeRecoveryAuthorization a = good;
    NativeRecoveryBinding x = good.Binding();
    if (c.body) c.body(a);
    if (c.expected) c.expected(x);
    // The record is signed after the change, so its signature matches its content and the refusal
    // has to come from the header and binding rules, not from a broken signature.
    auto r = verifier().VerifyNativeRecovery(Background(), Sign(PurposeNativeRecovery, CanonicalOf(a)), x, Dec(4));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrUntrusted) << c.name;
  }
}

TEST(VerifyAcquisition, BindingRules) {
  const AcquisitionAuthorization good = acquisition(kIssued);
  Result<Verified<AcquisitionAuthorization>> ok = verifier().VerifyAcquisition(
      Background(), Sign(PurposeWorkshopAcquisition, CanonicalOf(good)), good.Binding, Dec(4));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->Record.Binding, good.Binding);

  // These changes are run through validate() alone, without signing. The good binding holds both
  // actions, so adding one makes three and fails on the count before order is looked at. The
  // audience is compared exactly, which is why lower case fails.
  const struct {
    const char* name;
    void (*change)(AcquisitionBinding&) = nullptr;
  } invalid[] = {
      {"actions reversed", [](AcquisitionBinding& b) { b.Actions = {"USER_HANDOFF", "ANONYMOUS_DOWNLOAD"}; }},
      {"action twice", [](AcquisitionBinding& b) { b.Actions = {"USER_HANDOFF", "USER_HANDOFF"}; }},
      {"no action", [](AcquisitionBinding& b) { b.Actions.clear(); }},
      {"three actions", [](AcquisitionBinding& b) { b.Actions.push_back("USER_HANDOFF"); }},
      {"unknown action", [](AcquisitionBinding& b) { b.Actions = {"DOWNLOAD"}; }},
      {"audience in lower case", [](AcquisitionBinding& b) { b.Audience = "windows_service"; }},
      {"session revision 0", [](AcquisitionBinding& b) { b.SessionRevision = Dec(0); }},
      {"no files allowed", [](AcquisitionBinding& b) { b.MaximumFiles = Dec(0); }},
      {"app id with leading zero", [](AcquisitionBinding& b) { b.Target.AppID = "01623730"; }},
      {"manifest not a steam id", [](AcquisitionBinding& b) { b.Target.Manifest = "0"; }},
  };
  for (const auto& c : invalid) {
    AcquisitionBinding b = good.Binding;
    c.change(b);
    EXPECT_EQ(b.validate(), domain::ErrInvalidValue) << c.name;
  }
  // With one action the order check is skipped, so either known action may stand alone.
  AcquisitionBinding single = good.Binding;
  single.Actions = {"USER_HANDOFF"};
  EXPECT_FALSE(single.validate());

  // As with native recovery, a row disturbs either the signed record or the expectation. Expecting
  // only ANONYMOUS_DOWNLOAD is a valid binding by itself, so that row shows that equality is
  // required and a subset is not enough.
  const struct {
    const char* name;
    void (*body)(AcquisitionAuthorization&) = nullptr;
    void (*expected)(AcquisitionBinding&) = nullptr;
  } refused[] = {
      {"header revision is not the attempt", [](AcquisitionAuthorization& a) { a.Header.Revision = Dec(1); }},
      {"header is not the operation", [](AcquisitionAuthorization& a) { a.Header.ID = Id(30); }},
      {"expected actions differ", nullptr, [](AcquisitionBinding& b) { b.Actions = {"ANONYMOUS_DOWNLOAD"}; }},
      {"expected target differs", nullptr, [](AcquisitionBinding& b) { b.Target.ObservationVersion = Dec(8); }},
  };
  for (const auto& c : refused) {
    AcquisitionAuthorization a = good;
    AcquisitionBinding x = good.Binding;
    if (c.body) c.body(a);
    if (c.expected) c.expected(x);
    auto r =
        verifier().VerifyAcquisition(Background(), Sign(PurposeWorkshopAcquisition, CanonicalOf(a)), x, Dec(4));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), ErrUntrusted) << c.name;
  }
}

TEST(NativeSetDigest, IgnoresObservationTimeOnly) {
  // Both texts describe the same set; they differ in key order, spacing and observed_at, and must
  // give one digest.
  const std::string a =
      R"({"instance_id":"i","generation":"3","items":[],"files":[{"p":"x"}],"consistency":null,"observed_at":"2026-01-01T00:00:00Z"})";
  const std::string b =
      "{ \"observed_at\" : \"2026-02-02T00:00:00Z\", \"consistency\":null, \"files\":[{\"p\":\"x\"}],"
      " \"items\":[], \"generation\":\"3\", \"instance_id\":\"i\" }";
  Result<domain::Digest> da = NativeSetDigest(a);
  ASSERT_TRUE(da.has_value());
  EXPECT_EQ(*da, *NativeSetDigest(b));
  // Pins the exact text that is hashed: keys sorted, no spaces, observed_at gone, and the null
  // consistency kept.
  EXPECT_EQ(*da, digest(R"({"consistency":null,"files":[{"p":"x"}],"generation":"3","instance_id":"i","items":[]})"));
  // Cuts off the closing brace to append a further member. The digest must change, since
  // observed_at is the sole member left out.
  const std::string extra = a.substr(0, a.size() - 1) + R"(,"note":"n"})";
  EXPECT_NE(*da, *NativeSetDigest(extra));

  // Lacks only observed_at, which shows that the member is required even though its value does not
  // reach the digest.
  const std::string without_time = R"({"instance_id":"i","generation":"3","items":[],"files":[],"consistency":null})";
  for (const std::string& bad : {without_time, std::string("[1]"), std::string("{\"a\":1.5}")}) {
    Result<domain::Digest> r = NativeSetDigest(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error(), domain::ErrInvalidValue);
  }
}

}  // namespace
}  // namespace qb::modmanager::signing
