/*
 * Runs VerifyMaterials against a real journal in a temporary directory, with a verifier whose
 * clock stands still. The fixture signs three integration materials, numbers 50 to 52, and puts
 * them in an authority of scope TEST; the references a plan would name are copied from that same
 * authority, so they agree until a test alters them. The tests then change the references or the
 * minimum and read the journal's trust floor back, which shows what was recorded even when the
 * call failed.
 */
#include "gamehost/modexecution/release_materials.h"

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/temp_dir.h"

namespace qb::gamehost::modexecution {
namespace {

namespace signing = ::qb::modmanager::signing;
namespace domain = ::qb::modmanager::domain;
using modmanager::signing::testutil::CanonicalOf;
using signing::testutil::At;
using signing::testutil::Dec;
using signing::testutil::Id;
using signing::testutil::Key;
using signing::testutil::Sign;
using signing::testutil::TrustFor;
using std::chrono::seconds;

// Each header carries this instant and one 3600 seconds later. The verifier's clock stands 30
// seconds after it, between the two and within the trust's year 2026, so time is no reason for a
// refusal here.
const Time kIssued = At("2026-04-01T08:00:00Z");

// Any JSON object passes as the document of its kind.
class anyDocuments final : public signing::DocumentValidator {
 public:
  Result<signing::Document> Validate(std::string_view kind, std::string_view encoded) const override {
    // Parsing is the sole check, so the small documents below need not meet the real integration
    // schema.
    json::Value v = QB_TRY(json::Parse(encoded));
    return signing::Document{std::string(kind), std::move(v), std::string(encoded)};
  }
};

// An integration material n of revision 3, signed, with its reference.
modmanager::hostcontrol::Material material(int n) {
  signing::Material m;
  m.Header = signing::Header{Id(n), Dec(3), kIssued, kIssued + seconds(3600)};
  // ID and revision repeat the header's values, with the revision as a JSON string.
  m.Document.text = R"({"integration_id":")" + Id(n).String() + R"(","revision":"3","tutorial_ref":null})";
  modmanager::hostcontrol::Material out;
  // The digest is taken over the document's canonical JSON, not over the literal as typed above.
  out.Reference = {modmanager::ports::ModSignaturePurpose(std::string(modmanager::ports::PurposeIntegration)), m.Header.ID,
                   m.Header.Revision,
                   signing::digest(*signing::CanonicalJSON(m.Document.text, signing::kMaxMaterialDocument))};
  out.Envelope = Sign(modmanager::ports::PurposeIntegration, CanonicalOf(m));
  return out;
}

class VerifyMaterialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = modmanager::journal::Journal::Open(Background(), *qb::fs::Dir::Open(dir_.path().string()));
    ASSERT_TRUE(opened) << opened.error().Message();
    // Moved to the heap because the opened result ends with SetUp.
    journal_ = std::make_unique<modmanager::journal::Journal>(std::move(*opened));
    authority_.Scope = "TEST";
    for (int n : {50, 51, 52}) authority_.Materials.push_back(material(n));
  }
  void TearDown() override { (void)journal_->Close(); }

  // Built in the authority's order, which VerifyMaterials requires; tests alter the returned copy
  // and leave the authority as it is.
  std::vector<signing::MaterialReference> references() const {
    std::vector<signing::MaterialReference> out;
    for (const auto& m : authority_.Materials) out.push_back(m.Reference);
    return out;
  }

  // Declared before the journal, so it is destroyed after it and the directory outlives the
  // journal's files.
  qb::test::TempDir dir_;
  std::unique_ptr<modmanager::journal::Journal> journal_;
  signing::Verifier verifier_ = signing::NewVerifier(
      TrustFor(Key(), At("2026-01-01T00:00:00Z"), At("2027-01-01T00:00:00Z"), 1, 6), [] { return kIssued + seconds(30); },
      std::make_shared<anyDocuments>());
  modmanager::hostcontrol::Authority authority_;
};

TEST_F(VerifyMaterialsTest, EveryMaterialIsVerifiedInOrderAndRaisesTheFloor) {
  auto verified = VerifyMaterials(Background(), verifier_, *journal_, authority_, references(), Dec(4));
  ASSERT_TRUE(verified) << verified.error().Message();
  ASSERT_EQ(verified->size(), 3u);
  EXPECT_EQ((*verified)[1].Document.ID(), Id(51).String());
  // The floor is 6, the trust's revision, and not the 4 passed as minimum: it comes from the
  // verified evidence.
  EXPECT_EQ(modmanager::journal::TrustFloor(*journal_, Background(), "TEST").value(), Dec(6));
  EXPECT_EQ(modmanager::journal::TrustFloor(*journal_, Background(), "PRODUCTION").value(), Dec(0)) << "only the authority's scope";
}

TEST_F(VerifyMaterialsTest, AMaterialUnlikeItsReferenceIsStaleAfterTheEarlierOnesWereRecorded) {
  std::vector<signing::MaterialReference> refs = references();
  // The material at this place has revision 3. Reference 0 still matches, so it is verified and
  // recorded before this one is refused.
  refs[1].Revision = Dec(4);
  auto verified = VerifyMaterials(Background(), verifier_, *journal_, authority_, refs, Dec(4));
  ASSERT_FALSE(verified);
  EXPECT_TRUE(domain::HasCode(verified.error(), domain::CodePlanStale));
  EXPECT_EQ(modmanager::journal::TrustFloor(*journal_, Background(), "TEST").value(), Dec(6)) << "the first material's evidence stays";

  EXPECT_TRUE(domain::HasCode(VerifyMaterials(Background(), verifier_, *journal_, authority_, {}, Dec(4)).error(),
                              domain::CodePlanStale));
  refs = references();
  // Two references against three materials: the count alone makes the plan stale, although both
  // remaining references match.
  refs.pop_back();
  EXPECT_TRUE(domain::HasCode(VerifyMaterials(Background(), verifier_, *journal_, authority_, refs, Dec(4)).error(),
                              domain::CodePlanStale));
  // A floor above the key's trust revision: the signature is not trusted.
  auto above = VerifyMaterials(Background(), verifier_, *journal_, authority_, references(), Dec(7));
  ASSERT_FALSE(above);
  // The verifier's own error comes through, not a stale plan, since the references themselves are
  // right.
  EXPECT_TRUE(Is(above.error(), signing::ErrUntrusted));
}

}  // namespace
}  // namespace qb::gamehost::modexecution
