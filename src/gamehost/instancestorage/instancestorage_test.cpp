#include "gamehost/instancestorage/instancestorage.h"

#include <gtest/gtest.h>

namespace qb::gamehost::instancestorage {
namespace {

TEST(ValidID, VersionSevenInCanonicalTextOnly) {
  EXPECT_TRUE(ValidID("0190f5b2-7c3d-7a4e-8f00-0123456789ab"));
  // The variant bits are not examined.
  EXPECT_TRUE(ValidID("0190f5b2-7c3d-7a4e-0f00-0123456789ab"));
  EXPECT_TRUE(ValidID("0190f5b2-7c3d-7a4e-ff00-0123456789ab"));
  for (const char* bad : {"0190f5b2-7c3d-4a4e-8f00-0123456789ab", "0190F5B2-7C3D-7A4E-8F00-0123456789AB",
                          "{0190f5b2-7c3d-7a4e-8f00-0123456789ab}", "urn:uuid:0190f5b2-7c3d-7a4e-8f00-0123456789ab",
                          "0190f5b27c3d7a4e8f000123456789ab", ""}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
}

TEST(Reference, JSONKeysInOrder) {
  Reference r{"a", "b", 3};
  EXPECT_EQ(json::Marshal(r), R"({"instance_id":"a","candidate_id":"b","candidate_revision":3})");
}

}  // namespace
}  // namespace qb::gamehost::instancestorage
