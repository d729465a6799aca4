/*
 * Exercises ruleset validation, reading, matching and selection against one sample document. The
 * helpers ruleset(), identity(), policy() and target() return fresh values that agree with each
 * other, so a test can change one of them and know what caused the verdict. The digest is part of
 * that agreement: an edit of the document gives it other canonical bytes, so an identity meant to
 * match the edited document needs the digest of the edited form.
 */
#include "modmanager/integration/ruleset.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/integration/integration_test_documents.h"

namespace qb::modmanager::integration {
namespace {

using testdocs::Edit;

// sha256 of the canonical bytes (keys sorted, no white space) of kRuleset,
// and of the same with "test_only" true, computed with Python's json and
// hashlib.
constexpr std::string_view kRulesetSHA256 = "f55ce325de22129e2bf65071cc4792120fb89393b07774c423336554924ee5c2";
constexpr std::string_view kTestOnlySHA256 = "c1d72c5b7cd255cb62f8221a37653bce5fc80ab827d561b516a431a29d7c9ac1";

// EXPECT is used since gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. On a failed validation the test is marked as failed and goes on with
// an empty Document. The error text is only read when the expectation fails.
Document ruleset(const std::string& text = testdocs::kRuleset) {
  Result<Document> d = Validate("ruleset", text);
  EXPECT_TRUE(d) << d.error().Message();
  return d ? *d : Document{};
}

// The ID and revision are the ones ReadsTheRecord finds in the sample document. Only the digest is
// a parameter, for the edited document and for a digest that matches nothing.
WorkshopRulesetIdentity identity(std::string_view sha = kRulesetSHA256) {
  return {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64", *domain::NewDecimal(2), std::string(sha)};
}

// The limits lie well above those of the sample ruleset (8589934592 bytes against 268435456,
// 100000 files against 500), so with this policy the ruleset's own limits are the narrower ones.
WorkshopCheckPolicy policy() {
  WorkshopCheckPolicy p;
  p.Catalog = {"palworld", "dedicated", "palworld-official-workshop", "1623730", "2394010"};
  p.Ruleset = identity();
  p.MaxExpandedBytes = 8589934592ULL;
  p.MaxFiles = 100000;
  p.MaxDownloadBytes = 8589934592ULL;
  return p;
}

// The build is the single one the sample ruleset lists, and the ruleset identity equals the one in
// policy().
WorkshopCheckTarget target() {
  WorkshopCheckTarget t;
  t.Target = {"palworld", "dedicated", "windows", "amd64", std::string("25247047")};
  t.HostMode = "LOCAL_SERVICE";
  t.Ownership = "NEW";
  t.Ruleset = identity();
  t.ItemID = "3012345678";
  return t;
}

TEST(WorkshopRuleset, MatchesTheIdentifiedRuleset) {
  const Document doc = ruleset();
  EXPECT_TRUE(MatchesWorkshopRuleset(doc, identity(), "25247047", false));
  // The last argument admits test-only rulesets. It does not demand one, so an ordinary ruleset
  // matches with either value.
  EXPECT_TRUE(MatchesWorkshopRuleset(doc, identity(), "25247047", true));
  // A target whose build is unknown never matches a ruleset that lists builds.
  EXPECT_FALSE(MatchesWorkshopRuleset(doc, identity(), std::nullopt, false));
  EXPECT_FALSE(MatchesWorkshopRuleset(doc, identity(), "25247048", false));
  WorkshopRulesetIdentity other = identity();
  other.Revision = *domain::NewDecimal(3);
  EXPECT_FALSE(MatchesWorkshopRuleset(doc, other, "25247047", false));
  EXPECT_FALSE(MatchesWorkshopRuleset(doc, identity(std::string(64, '0')), "25247047", false));

  // The edit changes the canonical bytes, so the identity must carry kTestOnlySHA256. With the
  // ordinary digest both calls would be refused for the digest and the flag would go untested.
  const Document test_only = ruleset(Edit(testdocs::kRuleset, R"("test_only": false)", R"("test_only": true)"));
  EXPECT_TRUE(MatchesWorkshopRuleset(test_only, identity(kTestOnlySHA256), "25247047", true));
  EXPECT_FALSE(MatchesWorkshopRuleset(test_only, identity(kTestOnlySHA256), "25247047", false));
}

TEST(WorkshopRuleset, LimitsAtValidation) {
  // The cases sit on both sides of each bound: output files pass at 3 and fail at 2 and at 501,
  // output bytes fail one above 268435456, and the optional mutable file count passes at 0 and 256
  // and fails at 257.
  const std::pair<std::string, bool> cases[] = {
      {Edit(testdocs::kRuleset, R"("max_output_files": "500")", R"("max_output_files": "2")"), false},
      {Edit(testdocs::kRuleset, R"("max_output_files": "500")", R"("max_output_files": "3")"), true},
      {Edit(testdocs::kRuleset, R"("max_output_files": "500")", R"("max_output_files": "501")"), false},
      {Edit(testdocs::kRuleset, R"("max_output_bytes": "268435456")", R"("max_output_bytes": "268435457")"), false},
      {Edit(testdocs::kRuleset, R"("max_mutable_bytes": "0")", R"("max_mutable_bytes": "0", "max_mutable_files": "0")"),
       true},
      {Edit(testdocs::kRuleset, R"("max_mutable_bytes": "0")",
            R"("max_mutable_bytes": "0", "max_mutable_files": "256")"),
       true},
      {Edit(testdocs::kRuleset, R"("max_mutable_bytes": "0")",
            R"("max_mutable_bytes": "0", "max_mutable_files": "257")"),
       false},
      // Acquisition only: no rule, so no game spec is needed.
      {Edit(Edit(testdocs::kRuleset, R"([{"type": "Paks"}, {"type": "Lua"}])", "[]"), R"("game_id": "palworld")",
            R"("game_id": "unknown")"),
       true},
  };
  for (const auto& [doc, ok] : cases) {
    // An empty text stands for an edit that did not apply. Without this check the cases that
    // expect a refusal would pass for the wrong reason.
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(static_cast<bool>(Validate("ruleset", doc)), ok) << doc;
  }
}

TEST(WorkshopRuleset, ReadsTheRecord) {
  Result<workshoprules::Ruleset> rs = WorkshopRuleset(ruleset());
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->ID, domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64"));
  EXPECT_EQ(rs->Revision, *domain::NewDecimal(2));
  EXPECT_EQ(rs->SHA256, domain::Digest(std::string(kRulesetSHA256)));
  EXPECT_EQ(rs->EcosystemID, "palworld-official-workshop");
  EXPECT_FALSE(rs->TestOnly);
  EXPECT_EQ(rs->Builds, std::vector<std::string>{"25247047"});
  EXPECT_EQ(rs->EvidenceSHA256, domain::Digest(std::string(64, '4')));
  EXPECT_EQ(rs->MaxOutputBytes, 268435456u);
  EXPECT_EQ(rs->MaxOutputFiles, 500u);
  // A limit of zero and an absent limit are kept apart: the document states zero mutable bytes,
  // which reads as 0, but has no mutable file count, which reads as nullopt.
  EXPECT_EQ(rs->MaxMutableBytes, std::optional<std::uint64_t>(0));
  EXPECT_EQ(rs->MaxMutableFiles, std::nullopt);
  EXPECT_EQ(rs->AllowedRules, (std::vector<std::string>{"Paks", "Lua"}));
  EXPECT_TRUE(Is(WorkshopRuleset(Document{}).error(), domain::ErrInvalidValue));
}

TEST(WorkshopRuleset, SelectionNarrowsToThePolicy) {
  const Document doc = ruleset();
  Result<SelectedRuleset> s = SelectWorkshopRuleset(policy(), doc, target());
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->Spec.GameID, "palworld");
  EXPECT_EQ(s->Ruleset.MaxOutputBytes, 268435456u);
  EXPECT_EQ(s->Ruleset.MaxOutputFiles, 500u);
  EXPECT_EQ(s->Ruleset.MaxMutableBytes, std::optional<std::uint64_t>(0));

  // Both limits are now below the ruleset's, 104857600 under 268435456 and 100 under 500, so the
  // selected copy must carry the policy's numbers.
  WorkshopCheckPolicy small = policy();
  small.MaxExpandedBytes = 104857600;
  small.MaxFiles = 100;
  s = SelectWorkshopRuleset(small, doc, target());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Ruleset.MaxOutputBytes, 104857600u);
  EXPECT_EQ(s->Ruleset.MaxOutputFiles, 100u);

  // An empty item ID is accepted here, whereas SelectionRefusals shows that "0" and "012" are not.
  WorkshopCheckTarget anonymous = target();
  anonymous.ItemID.clear();
  anonymous.Manifest.clear();
  EXPECT_TRUE(SelectWorkshopRuleset(policy(), doc, anonymous));
}

TEST(WorkshopRuleset, SelectionRefusals) {
  const Document doc = ruleset();
  using Edit3 = void (*)(WorkshopCheckPolicy&, WorkshopCheckTarget&);
  // Each entry spoils one fact of an otherwise accepted selection. The second sets the same wrong
  // digest in policy and target, so that those two still agree and only the document differs. The
  // manifest value is 2^64, one more than an unsigned 64-bit integer holds.
  const Edit3 edits[] = {
      [](WorkshopCheckPolicy&, WorkshopCheckTarget& t) { t.Ruleset.Revision = *domain::NewDecimal(3); },
      [](WorkshopCheckPolicy& p, WorkshopCheckTarget& t) { p.Ruleset.SHA256 = t.Ruleset.SHA256 = std::string(64, '0'); },
      [](WorkshopCheckPolicy&, WorkshopCheckTarget& t) { t.Target.BuildIdentity.reset(); },
      [](WorkshopCheckPolicy&, WorkshopCheckTarget& t) { t.Target.BuildIdentity = "1"; },
      [](WorkshopCheckPolicy& p, WorkshopCheckTarget&) { p.Catalog.EcosystemID = "palworld-workshop"; },
      [](WorkshopCheckPolicy& p, WorkshopCheckTarget&) { p.Catalog.RuntimeVariant = "client"; },
      [](WorkshopCheckPolicy&, WorkshopCheckTarget& t) { t.ItemID = "0"; },
      [](WorkshopCheckPolicy&, WorkshopCheckTarget& t) { t.ItemID = "012"; },
      [](WorkshopCheckPolicy&, WorkshopCheckTarget& t) { t.Manifest = "18446744073709551616"; },
      [](WorkshopCheckPolicy&, WorkshopCheckTarget& t) { t.Target.OS = "linux"; },
  };
  for (std::size_t i = 0; i < std::size(edits); ++i) {
    WorkshopCheckPolicy p = policy();
    WorkshopCheckTarget t = target();
    edits[i](p, t);
    Result<SelectedRuleset> s = SelectWorkshopRuleset(p, doc, t);
    ASSERT_FALSE(s) << i;
    EXPECT_TRUE(domain::HasCode(s.error(), domain::CodeCapabilityUnavailable)) << i;
  }
  // A registry that lacks the game, or an acquisition-only ruleset of a game
  // no spec describes.
  const workshoprules::Registry empty;
  EXPECT_FALSE(SelectWorkshopRuleset(policy(), doc, target(), &empty));
  const Document unknown = ruleset(Edit(Edit(testdocs::kRuleset, R"([{"type": "Paks"}, {"type": "Lua"}])", "[]"),
                                        R"("game_id": "palworld")", R"("game_id": "unknown")"));
  WorkshopCheckPolicy p = policy();
  p.Catalog.GameID = "unknown";
  // The digest is read back from the edited document, so identity and build still match, as the
  // MatchesWorkshopRuleset call below confirms. The refusal after it must then come from the
  // unknown game.
  p.Ruleset = WorkshopRulesetIdentity{identity().ID, identity().Revision, WorkshopRuleset(unknown)->SHA256};
  WorkshopCheckTarget t = target();
  t.Ruleset = p.Ruleset;
  EXPECT_TRUE(MatchesWorkshopRuleset(unknown, p.Ruleset, "25247047", false));
  EXPECT_FALSE(SelectWorkshopRuleset(p, unknown, t));
}

}  // namespace
}  // namespace qb::modmanager::integration
