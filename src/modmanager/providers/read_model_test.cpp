#include "modmanager/providers/read_model.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/planner/test_plans.h"

namespace qb::modmanager::providers {
namespace {

using planner::testing::VersionJSON;

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(ReadModel, PackageVersionsAreClosedObjects) {
  Result<Model> ok = NewModel("ModPackageVersion", VersionJSON());
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Kind(), "ModPackageVersion");
  EXPECT_EQ(ok->JSON().front(), '{');
  EXPECT_LT(ok->JSON().find("\"compatibility\""), ok->JSON().find("\"identity\"")) << "canonical: keys sorted";

  const std::string v = VersionJSON();
  const std::string refused[] = {
      "{}",
      replaced(v, R"("release_channel":"STABLE")", R"("release_channel":"NIGHTLY")"),
      replaced(v, R"("version_id":"1.0.0")", R"("version_id":"latest")"),
      replaced(v, R"("size_bytes":"10")", R"("size_bytes":10)"),
      replaced(v, R"("size_bytes":"10")", R"("size_bytes":"10","extra":1)"),
      replaced(v, R"("published_at":"2026-01-02T03:04:05Z")", R"("published_at":"yesterday")"),
      replaced(v, R"("download_identity":null)",
               R"("download_identity":{"source_revision":"1","version_id":"2.0","artifact_id":"a","content_revision":"r","sha256":null,"pinning":"IMMUTABLE"})"),
  };
  for (const std::string& r : refused) {
    Result<Model> got = NewModel("ModPackageVersion", r);
    ASSERT_FALSE(got) << r;
    EXPECT_TRUE(Is(got.error(), domain::ErrInvalidValue));
  }
  EXPECT_TRUE(NewModel("ModPackageVersion",
                       replaced(v, R"("download_identity":null)",
                                R"("download_identity":{"source_revision":"1","version_id":"1.0.0","artifact_id":"a","content_revision":"r","sha256":null,"pinning":"IMMUTABLE"})")));
}

TEST(ReadModel, KindsItDoesNotHoldAreUnavailable) {
  Result<Model> got = NewModel("ModCatalogPage", "{}");
  ASSERT_FALSE(got);
  EXPECT_TRUE(domain::HasCode(got.error(), domain::CodeSourceUnavailable));
}

TEST(ReadModel, ModelsAreWrittenAsTheirBytesAndNeverRead) {
  Model m = *NewModel("ModPackageVersion", VersionJSON());
  EXPECT_EQ(*json::Marshal(std::optional<Model>(m)), m.JSON());
  EXPECT_FALSE(json::Marshal(Model()));
  EXPECT_FALSE(json::Unmarshal<Model>(m.JSON()));
}

}  // namespace
}  // namespace qb::modmanager::providers
