/*
 * Pins the segment plan, the manifest's exact JSON, its strict loading and the hashing of file
 * ranges. The fixture writes 1000 known bytes to a part file and derives the plan and identity
 * from them. A test then puts a manifest beside that file, through the persisting function or as
 * raw text, and loads it back against the same plan and identity. Because loading compares the
 * manifest with the part file, the bytes on disk are as much an input as the JSON.
 */
#include "gamehost/deploy/download/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/dialer/errors.h"
#include "base/encoding/hex.h"
#include "support/temp_dir.h"

namespace qb::gamehost::download {
namespace {

std::string sha(std::string_view data) {
  auto d = crypto::Sha256Sum(data);
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// The stream closes when the function returns, so the bytes are in the file before the caller
// loads it. Truncation lets the table test reuse one path without leftovers from a longer case.
void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HTTPArtifactPlanTest, EqualEightLayout) {
  using Ranges = std::vector<std::pair<int64_t, int64_t>>;
  auto ranges = [](int64_t size) {
    Ranges out;
    for (const auto& s : HTTPArtifactPlan(size)) out.emplace_back(s.Start, s.End);
    return out;
  };
  EXPECT_EQ(ranges(1), (Ranges{{0, 0}}));
  EXPECT_EQ(ranges(3), (Ranges{{0, 0}, {1, 1}, {2, 2}}));
  // 10 mod 8 is 2, so the first two segments hold two bytes and the other six hold one.
  EXPECT_EQ(ranges(10), (Ranges{{0, 1}, {2, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 7}, {8, 8}, {9, 9}}));
  EXPECT_EQ(ranges(16), (Ranges{{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}, {12, 13}, {14, 15}}));
  auto big = HTTPArtifactPlan(9007199254740991);
  ASSERT_EQ(big.size(), 8u);
  // End is inclusive, so the last segment stops at size - 1. The size is 7 mod 8, which makes
  // seven segments one byte longer.
  EXPECT_EQ(big.back().End, 9007199254740990);
}

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = std::string(1000, '\0');
    // The pattern repeats after 256 bytes and the segments are 125 bytes long, so the eight
    // segments start at different points of it and a hash taken from the wrong segment does not
    // match.
    for (size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7);
    identity_ = {.OperationID = "op-1", .ReleaseID = "rel-1", .SourceID = "src-1", .SourceRevision = 3,
                 .ArtifactID = "server", .SizeBytes = 1000, .SHA256 = sha(content_), .URLIdentity = sha("https://x/a")};
    plan_ = HTTPArtifactPlan(1000);
    part_path_ = dir_.File("a.bin.part");
    manifest_path_ = dir_.File("a.bin.manifest");
    writeFile(part_path_, content_);
    auto part = PartFile::Open(part_path_);
    ASSERT_TRUE(part);
    part_ = std::move(*part);
  }

  // Builds a manifest whose hashes match the part file. The order and any repeats of indexes are
  // kept, which the tests for completion order and repeated segments rely on.
  HTTPArtifactManifest withCompleted(std::vector<size_t> indexes) {
    HTTPArtifactManifest m;
    m.Identity = identity_;
    for (size_t i : indexes) {
      // A copy, so that plan_ stays without hashes.
      auto seg = plan_[i];
      seg.SHA256 = sha(std::string_view(content_).substr(seg.Start, seg.Length()));
      m.Completed.push_back(seg);
    }
    return m;
  }

  HTTPArtifactManifest load() { return LoadHTTPArtifactManifest(Background(), manifest_path_, part_, plan_, identity_); }

  test::TempDir dir_;
  std::string content_;
  HTTPArtifactIdentity identity_;
  std::vector<HTTPArtifactSegment> plan_;
  std::string part_path_;
  std::string manifest_path_;
  PartFile part_;
};

TEST_F(ManifestTest, WritesCompactJSONInKeyOrder) {
  HTTPArtifactManifest fresh;
  fresh.Identity = identity_;
  EXPECT_EQ(EncodeHTTPArtifactManifest(fresh),
            "{\"format_version\":2,\"layout\":\"EQUAL_EIGHT_V1\",\"identity\":{\"operation_id\":\"op-1\","
            "\"release_id\":\"rel-1\",\"source_id\":\"src-1\",\"source_revision\":3,\"artifact_id\":\"server\","
            "\"size_bytes\":1000,\"sha256\":\"" + identity_.SHA256 + "\",\"url_identity\":\"" + identity_.URLIdentity +
                "\"},\"mode\":\"PARALLEL\",\"completed_segments\":null}");
  auto m = withCompleted({2});
  // An Error is true when it holds a failure, so ASSERT_FALSE means success here, while a Result
  // is true on success.
  ASSERT_FALSE(PersistHTTPArtifactManifest(manifest_path_, m));
  // 1000 bytes in eight segments gives 125 each, so index 2 covers 250 to 374.
  EXPECT_NE(readFile(manifest_path_).find("\"completed_segments\":[{\"index\":2,\"start\":250,\"end\":374,\"sha256\":\""),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(manifest_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(manifest_path_ + ".tmp"));
  EXPECT_EQ(load(), m);

  ASSERT_FALSE(RemoveHTTPArtifactManifest(manifest_path_));
  EXPECT_FALSE(std::filesystem::exists(manifest_path_));
  EXPECT_FALSE(RemoveHTTPArtifactManifest(manifest_path_));  // missing is fine
}

TEST_F(ManifestTest, KeepsAVerifiedManifestWithItsMode) {
  auto m = withCompleted({5, 0, 3});
  // Differs from the PARALLEL of a fresh manifest, so the mode seen below must come from the file.
  m.Mode = kModeSingle;
  ASSERT_FALSE(PersistHTTPArtifactManifest(manifest_path_, m));
  auto got = load();
  EXPECT_EQ(got.Mode, kModeSingle);
  ASSERT_EQ(got.Completed.size(), 3u);
  // Index 5 was completed first and stays first: loading does not sort the segments.
  EXPECT_EQ(got.Completed[0].Index, 5);
}

TEST_F(ManifestTest, AnythingUnusableGivesAFreshManifest) {
  // One completed segment makes acceptance visible: a fresh manifest has none.
  const std::string good = EncodeHTTPArtifactManifest(withCompleted({1}));
  auto replace = [&](std::string from, std::string to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  auto other_url = withCompleted({1});
  other_url.Identity.URLIdentity = sha("https://x/b");
  // Both entries are correct taken alone; the repetition is what must be refused.
  auto dup = withCompleted({1, 1});
  auto moved = withCompleted({1});
  // Segment 1 covers 125 to 249, so its end becomes 250 and no longer matches the plan.
  moved.Completed[0].End += 1;
  auto wrong_hash = withCompleted({1});
  // A well-formed hash of other data: the mismatch shows only when the segment's bytes are read
  // from the part file.
  wrong_hash.Completed[0].SHA256 = sha("other");
  // The first case pads a good manifest with spaces to 65537 bytes, one above the limit. Trailing
  // white space is accepted further down, so size is the reason for that refusal.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"too large", good + std::string(65537 - good.size(), ' ')},
      {"trailing data", good + "{}"},
      {"unknown key", replace("\"mode\"", "\"extra\":1,\"mode\"")},
      {"version 1", replace("\"format_version\":2", "\"format_version\":1")},
      {"other layout", replace("EQUAL_EIGHT_V1", "EQUAL_FOUR_V1")},
      {"other mode", replace("PARALLEL", "SERIAL")},
      {"wrong type", replace("\"source_revision\":3", "\"source_revision\":\"3\"")},
      {"changed url", EncodeHTTPArtifactManifest(other_url)},
      {"repeated segment", EncodeHTTPArtifactManifest(dup)},
      {"moved segment", EncodeHTTPArtifactManifest(moved)},
      {"bytes changed on disk", EncodeHTTPArtifactManifest(wrong_hash)},
      {"not json", "garbage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(manifest_path_, c.text);
    auto got = load();
    EXPECT_TRUE(got.Completed.empty());
    EXPECT_EQ(got.Mode, kModeParallel);
    EXPECT_EQ(got.Identity, identity_);
  }
  // Trailing white space is fine.
  writeFile(manifest_path_, good + " \n");
  EXPECT_EQ(load().Completed.size(), 1u);
  // A part file of another length invalidates a good manifest.
  ASSERT_FALSE(part_.Reset(999, false));
  // The manifest on disk is still the good one and segment 1 ends far below 999. What disqualifies
  // it is the part file's length, which differs from the identity's 1000 bytes.
  EXPECT_TRUE(load().Completed.empty());
}

TEST_F(ManifestTest, RangeHashReadsTheFile) {
  // Bytes 100 to 299 touch segments 0, 1 and 2, so the hash is not bound to segment borders.
  auto h = HashHTTPArtifactRange(Background(), part_, 100, 200);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, sha(std::string_view(content_).substr(100, 200)));
  // The range would end at byte 1099, beyond the 1000 in the file.
  auto short_read = HashHTTPArtifactRange(Background(), part_, 900, 200);
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(Is(short_read.error(), dialer::ErrHTTPDigestMismatch));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The range itself is valid, which leaves the cancelled context as the cause of the failure.
  auto canceled = HashHTTPArtifactRange(ctx, part_, 0, 1000);
  ASSERT_FALSE(canceled);
  EXPECT_TRUE(Is(canceled.error(), ErrCanceled));
}

}  // namespace
}  // namespace qb::gamehost::download
