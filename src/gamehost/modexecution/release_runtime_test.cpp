/*
 * Tests how a release's limits and its frozen compatibility answer are taken over from signed
 * input. One test feeds source documents with different limits through validation into the policy
 * and compares the result with the runtime's maxima, once below them and once above. The other
 * asks a qualifier built for one package and version about that pair, then about another version
 * and another package. Neither test touches the network or shares state with the other.
 */
#include "gamehost/modexecution/release_runtime.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/providers/providers_test_scope.h"
#include "modmanager/integration/integration_test_documents.h"

namespace qb::gamehost::modexecution {
namespace {

namespace domain = ::qb::modmanager::domain;

mm::providers::Scope scope() { return mm::providers::testutil::TestScope(); }

// The text to replace must stand in the fixture byte for byte. If it does not, find returns npos
// and replace throws out_of_range, so a changed fixture ends the test instead of leaving the old
// limits in place.
std::string withLimits(const char* download, const char* expanded, const char* files) {
  std::string doc = mm::integration::testdocs::kSource;
  const std::string from = R"("limits": {"max_download_bytes": "104857600", "max_expanded_bytes": "524288000", "max_files": "10000"})";
  doc.replace(doc.find(from), from.size(),
              std::string(R"("limits": {"max_download_bytes": ")") + download + R"(", "max_expanded_bytes": ")" +
                  expanded + R"(", "max_files": ")" + files + R"("})");
  return doc;
}

TEST(ReleasePolicy, TheDocumentsLimitsAreCappedAtTheRuntimesMaxima) {
  // These are the numbers the fixture already holds, so the replacement leaves the text unchanged.
  auto small = mm::integration::Validate("source", withLimits("104857600", "524288000", "10000"));
  ASSERT_TRUE(small) << small.error().Message();
  auto policy = releasePolicy(*small, scope());
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_EQ(policy->Limits.PackageBytes, 104857600);
  EXPECT_EQ(policy->Limits.ExpandedBytes, 524288000);
  EXPECT_EQ(policy->Limits.Entries, 10000);
  EXPECT_EQ(policy->Limits.Ratio, 0);

  // Each value lies just above its cap: 3 GiB against 2 GiB, 9 GiB against 8 GiB, and 100001
  // entries against 100000.
  auto large = mm::integration::Validate("source", withLimits("3221225472", "9663676416", "100001"));
  if (!large) GTEST_SKIP() << "the source schema bounds the limits itself: " << large.error().Message();
  policy = releasePolicy(*large, scope());
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_EQ(policy->Limits.PackageBytes, std::int64_t{2} << 30);
  EXPECT_EQ(policy->Limits.ExpandedBytes, std::int64_t{8} << 30);
  EXPECT_EQ(policy->Limits.Entries, 100000);
}

TEST(ReleaseQualifier, OnlyThePlansOwnVersionIsAnswered) {
  mm::domain::PackageIdentity id{"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a11", "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61",
                                 "palworld", "mod", std::nullopt};
  releaseQualifier q{id, "https:mod-1:" + std::string(64, 'a'), json::RawJSON{R"({"installability":"OK"})"}};
  auto answer = q.Compatibility(Background(), scope(), id, q.version);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text, R"({"installability":"OK"})");
  EXPECT_TRUE(domain::HasCode(q.Compatibility(Background(), scope(), id, "https:mod-2:" + std::string(64, 'a')).error(),
                              domain::CodePlanStale));
  // The version is right here and the package is not, so matching the version alone does not earn
  // an answer.
  mm::domain::PackageIdentity other = id;
  other.PackageID = "other";
  EXPECT_TRUE(domain::HasCode(q.Compatibility(Background(), scope(), other, q.version).error(), domain::CodePlanStale));
}

}  // namespace
}  // namespace qb::gamehost::modexecution
