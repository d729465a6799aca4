/*
 * Checks the identifier rule, the JSON text of the reference, and the encoding and digest of the
 * storage volume facts. The volume tests start from one accepted Volume and apply one edit per
 * case, so a refusal points at that edit. Expected encodings are written out in full, so a renamed
 * key or a renumbered field fails here.
 */
#include "gamehost/instancestorage/instancestorage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gamehost/instancestorage/volume.h"
#include "support/protoc_raw.h"

namespace qb::gamehost::instancestorage {
namespace {

TEST(ValidID, VersionSevenInCanonicalTextOnly) {
  // The version is the first digit of the third group, the 7 of 7a4e. The variant sits in the
  // first digit of the fourth group, which is 8, 0 and f across these three.
  EXPECT_TRUE(ValidID("0190f5b2-7c3d-7a4e-8f00-0123456789ab"));
  // The variant bits are not examined.
  EXPECT_TRUE(ValidID("0190f5b2-7c3d-7a4e-0f00-0123456789ab"));
  EXPECT_TRUE(ValidID("0190f5b2-7c3d-7a4e-ff00-0123456789ab"));
  // In turn: version 4, upper case, braces, a URN prefix, no hyphens and empty text. The middle
  // four spell the same UUID as the accepted one, so it is the spelling that is refused.
  for (const char* bad : {"0190f5b2-7c3d-4a4e-8f00-0123456789ab", "0190F5B2-7C3D-7A4E-8F00-0123456789AB",
                          "{0190f5b2-7c3d-7a4e-8f00-0123456789ab}", "urn:uuid:0190f5b2-7c3d-7a4e-8f00-0123456789ab",
                          "0190f5b27c3d7a4e8f000123456789ab", ""}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
}

TEST(Reference, JSONKeysInOrder) {
  Reference r{"a", "b", 3};
  // The whole text is compared, so the keys must keep the order of the field list; sorted keys
  // would put candidate_id first.
  EXPECT_EQ(json::Marshal(r), R"({"instance_id":"a","candidate_id":"b","candidate_revision":3})");
}

}  // namespace
}  // namespace qb::gamehost::instancestorage

namespace qb::gamehost::instancestorage {
namespace {

TEST(StorageVolume, EncodesEveryFieldAndRefusesFactsOutOfRange) {
  // Sits on the edges of the accepted ranges, with nothing available and a reserve equal to the
  // total, so 1001 in either field below is one step too far.
  const Volume good{.Digest = std::string(64, 'a'),
                    .TotalBytes = 1000,
                    .AvailableBytes = 0,
                    .ReserveBytes = 1000,
                    .ObservedAt = FromUnixMilli(1714557600000),
                    .Legacy = false};
  auto encoded = MarshalVolume(good);
  ASSERT_TRUE(encoded) << encoded.error().Message();
  // The zero AvailableBytes and the false Legacy must still be written, as 3: 0 and 6: 0, although
  // proto3 writers commonly leave out such values.
  EXPECT_EQ(test::ProtocDecodeRaw(*encoded), "1: \"" + std::string(64, 'a') +
                                                 "\"\n2: 1000\n3: 0\n4: 1000\n5: 1714557600000\n6: 0\n");
  struct tc {
    std::string name;
    void (*edit)(Volume&);
  };
  const std::vector<tc> refused = {
      {"upper-case digest", [](Volume& v) { v.Digest = std::string(64, 'A'); }},
      {"short digest", [](Volume& v) { v.Digest = std::string(63, 'a'); }},
      {"zero total", [](Volume& v) { v.TotalBytes = 0, v.ReserveBytes = 0; }},
      {"total 2^53", [](Volume& v) { v.TotalBytes = std::uint64_t{1} << 53; }},
      {"more available than total", [](Volume& v) { v.AvailableBytes = 1001; }},
      {"zero reserve", [](Volume& v) { v.ReserveBytes = 0; }},
      {"reserve above total", [](Volume& v) { v.ReserveBytes = 1001; }},
      {"no time", [](Volume& v) { v.ObservedAt = Time{}; }},
  };
  for (const auto& c : refused) {
    // A fresh copy per case keeps one edit from reaching the next.
    Volume v = good;
    c.edit(v);
    auto got = MarshalVolume(v);
    ASSERT_FALSE(got) << c.name;
    // The message is the same for each refused fact, so only the case name tells them apart.
    EXPECT_EQ(got.error().Message(), "INSTANCE_STORAGE_UNAVAILABLE") << c.name;
  }
}

// The expected hash is taken over vol-1 while the call passes VOL-1, so it fails if the name is
// not lower-cased. The NUL between the two parts keeps pairs such as ab, c and a, bc from hashing
// the same bytes.
TEST(StorageVolume, TheDigestBindsHostAndLowerCasedVolumeName) {
  // printf 'host-a\0vol-1' | sha256sum
  EXPECT_EQ(VolumeDigest("host-a", "VOL-1"), "2bb0c87ecb5000f6e127fa20f49774031f84e059b95554bdb803ed8cb42bc154");
  EXPECT_NE(VolumeDigest("host-a", "vol-1"), VolumeDigest("host-b", "vol-1"));
  EXPECT_TRUE(ValidDigest(VolumeDigest("host-a", "vol-1")));
}

}  // namespace
}  // namespace qb::gamehost::instancestorage
