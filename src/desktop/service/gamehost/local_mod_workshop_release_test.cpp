/*
 * Checks how a release profile is merged into a node's runtime settings. The function under test
 * takes the held folder, the current settings text and the profile text, and returns the settings
 * to use. When it changes them it also writes runtime.json, so the tests look at both the returned
 * text and the file. Settings that do not qualify come back unchanged, and a conflict or a bad
 * profile is an error; in these cases no file may appear.
 */
#include "desktop/service/localmods/local_mod_workshop_release.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "desktop/service/gamehost/local_mods_test_fixture.h"
#include "modmanager/domain/errors.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

using modmanager::domain::CodeFileConflict;
using modmanager::domain::HasCode;

const std::string kTool = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a30";
const std::string kOldTrust = R"({"schema_version":1,"records":[]})";
// Differs from the old trust by its note member, which lets a test see that the profile's trust
// replaced the tree's.
const std::string kNewTrust = R"({"records": [], "schema_version": 1, "note": "profile"})";

std::string sha(std::string_view text) {
  const crypto::Sha256Digest d = crypto::Sha256Sum(text);
  return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
}

std::string settings(const std::string& scope, const std::string& trust, const std::string& tools = "",
                     const std::string& indent = "") {
  return testModRuntimeSettings(scope, trust, tools, indent);
}

// The runtime goes in as raw JSON, not as a quoted string, and the digests a and b become ["a",
// "b"]. The extra unknown member is in every profile built here, so the accepted ones also show
// that it is tolerated.
std::string profile(const std::string& runtime, const std::vector<std::string>& prior) {
  std::string list;
  for (const auto& p : prior) list += (list.empty() ? "\"" : ", \"") + p + "\"";
  return R"({"prior_trust_digests": [)" + list + R"(], "runtime": )" + runtime + R"(, "unknown": true})";
}

// A missing file gives nullopt, while an empty one would give an empty string. Binary mode keeps
// the bytes exact for the comparisons.
std::optional<std::string> runtimeFile(const test::TempDir& dir) {
  std::ifstream in(dir.path() / "runtime.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The folder held as the opening holds the mod state folder.
fs::Dir held(const test::TempDir& dir) {
  auto opened = fs::Dir::Open(dir.path().string());
  EXPECT_TRUE(opened) << opened.error().Message();
  return opened ? std::move(*opened) : fs::Dir();
}

class WorkshopReleaseTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so a runtime.json found here was written by that
  // same test.
  test::TempDir dir;
  const std::string stock = settings("PRODUCTION", kNewTrust, "{\"" + kTool + "\": \"" + std::string(64, 'b') + "\"}",
                                     "\n  ");
  // The canonical form of the old trust: members sorted, no white space.
  const std::string priorDigest = sha(R"({"records":[],"schema_version":1})");
};

TEST_F(WorkshopReleaseTest, WithoutAProfileTheSettingsPassThrough) {
  for (const std::string& current : {std::string(), settings("TEST", kOldTrust)}) {
    auto out = workshopReleaseConfig(Background(), held(dir), current, "");
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, current);
  }
  EXPECT_FALSE(runtimeFile(dir));
  EXPECT_TRUE(workshopReleaseProfile.empty());
}

TEST_F(WorkshopReleaseTest, AFreshTreeGetsTheProfilesRuntimeByteForByte) {
  auto out = workshopReleaseConfig(Background(), held(dir), "", profile(stock, {priorDigest}));
  ASSERT_TRUE(out) << out.error().Message();
  // The stock text is built with a newline indent, so equality shows it was not rewritten in
  // compact form as a merged result is.
  EXPECT_EQ(*out, stock);
  EXPECT_EQ(runtimeFile(dir), stock);
}

TEST_F(WorkshopReleaseTest, OnlyAProductionTreeWithAListedTrustIsMerged) {
  const std::string test = settings("TEST", kOldTrust);
  // The added x member changes the trust's digest, so this tree fails on the trust alone, and the
  // one before it on the scope alone. Both conditions are therefore needed.
  const std::string unlisted = settings("PRODUCTION", R"({"schema_version":1,"records":[],"x":1})");
  for (const auto& current : {test, unlisted}) {
    auto out = workshopReleaseConfig(Background(), held(dir), current, profile(stock, {priorDigest}));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, current);
  }
  // Has to stand before the merge below, which does write the file.
  EXPECT_FALSE(runtimeFile(dir));

  const std::string own = "{\"" + std::string("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a31") + "\": \"" +
                          std::string(64, 'c') + "\"}";
  // Spacing and member order differ from the old trust constant, yet the canonical form is the
  // same, so the digest is still the listed one.
  const std::string current = settings("PRODUCTION", "{\"records\": [], \"schema_version\": 1}", own);
  // The matching digest is second in the list, so looking only at the first entry would leave the
  // tree unmerged.
  auto out = workshopReleaseConfig(Background(), held(dir), current,
                                   profile(stock, {std::string(64, '0'), priorDigest}));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(runtimeFile(dir), *out);
  // Compact, the profile's trust in place, both tools pinned.
  EXPECT_EQ(out->find('\n'), std::string::npos);
  EXPECT_NE(out->find(R"("trust":{"records":[],"schema_version":1,"note":"profile"})"), std::string::npos) << *out;
  EXPECT_NE(out->find(kTool), std::string::npos);
  EXPECT_NE(out->find("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a31"), std::string::npos);
  // An independent reader agrees the result is JSON with the profile's scope.
  auto [status, printed] = test::RunCommand(
      "python3 -c \"import json,sys; d=json.load(open(sys.argv[1])); print(d['scope'], len(d['workshop_tools']))\" " +
      (dir.path() / "runtime.json").string());
  EXPECT_EQ(status, 0);
  // Two tools are counted: the tree's own, ending in 31, and the profile's, ending in 30.
  EXPECT_EQ(printed, "PRODUCTION 2\n");

  // The same pin again merges without conflict.
  auto again = workshopReleaseConfig(Background(), held(dir),
                                     settings("PRODUCTION", kOldTrust, "{\"" + kTool + "\": \"" + std::string(64, 'b') + "\"}"),
                                     profile(stock, {priorDigest}));
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(WorkshopReleaseTest, AToolPinnedElsewhereIsAConflictAndKeepsTheFile) {
  // Scope and trust qualify for the merge, so the pin alone decides: the tree has the tool at 64
  // d's and the profile at 64 b's.
  const std::string current = settings("PRODUCTION", kOldTrust, "{\"" + kTool + "\": \"" + std::string(64, 'd') + "\"}");
  auto out = workshopReleaseConfig(Background(), held(dir), current, profile(stock, {priorDigest}));
  ASSERT_FALSE(out);
  EXPECT_TRUE(HasCode(out.error(), CodeFileConflict));
  EXPECT_FALSE(runtimeFile(dir));
}

TEST_F(WorkshopReleaseTest, AProfileThatIsNotAProductionSettingsDocumentIsRefused) {
  // Well-formed JSON, refused for its TEST scope with the invalid value error. For the text that
  // is not JSON only the failure is required, not a particular error.
  auto test = workshopReleaseConfig(Background(), held(dir), "", profile(settings("TEST", kOldTrust), {}));
  ASSERT_FALSE(test);
  EXPECT_TRUE(Is(test.error(), modmanager::domain::ErrInvalidValue)) << test.error().Message();
  EXPECT_FALSE(workshopReleaseConfig(Background(), held(dir), "", "not json"));
  EXPECT_FALSE(runtimeFile(dir));
}

}  // namespace
}  // namespace qb::desktop::service
