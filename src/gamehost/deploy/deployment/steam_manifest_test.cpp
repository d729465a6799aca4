/*
 * Feeds small manifests to parseAppManifest and checks what is read, when an install counts as
 * complete and which message each refusal carries. Most inputs are built by wrapping a body in an
 * AppState root and then adding to or altering it. The last test sits exactly on the document
 * limits, and one key past the key limit.
 */
#include "gamehost/deploy/deployment/steam_manifest.h"

#include <gtest/gtest.h>

#include "gamehost/deploy/deployment/results.h"

namespace qb::gamehost::deployment {
namespace {

std::string manifest(std::string root_body) { return "\"AppState\"\n{\n" + root_body + "}\n"; }

// Meets every condition for fullyInstalled, so the verdict cases below can break one field at a
// time.
const std::string kComplete = R"(
  "appid" "2394010"
  "buildid" "1234567"
  "StateFlags" "4"
  "UpdateResult" "0"
  "TargetBuildID" "1234567"
  "BytesToDownload" "100"
  "BytesDownloaded" "100"
  "BytesToStage" "0"
  "BytesStaged" "0"
  "InstalledDepots"
  {
    "2394011" { "manifest" "998877665544" "size" "42" }
  }
)";

TEST(SteamAppManifest, ReadsACompleteInstall) {
  // Line comments are allowed both before and after the root table.
  auto m = parseAppManifest("// SteamCMD\n" + manifest(kComplete) + "// end\n");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->appID, "2394010");
  EXPECT_EQ(m->buildID, "1234567");
  EXPECT_TRUE(m->fullyInstalled);
  EXPECT_EQ(m->depots, (std::map<std::string, std::string>{{"2394011", "998877665544"}}));

  // The flat depot form, with no state fields at all: the parse succeeds, the build id keeps its
  // leading zeros, and only the verdict turns false.
  auto mounted = parseAppManifest(manifest(R"("appid" "7" "buildid" "0009" "MountedDepots" { "8" "12" })"));
  ASSERT_TRUE(mounted) << mounted.error().Message();
  EXPECT_EQ(mounted->buildID, "0009");
  EXPECT_EQ(mounted->depots.at("8"), "12");
  EXPECT_FALSE(mounted->fullyInstalled);
}

TEST(SteamAppManifest, FullyInstalledVerdict) {
  struct Case {
    const char* from;
    const char* to;
  };
  // Each row spoils one condition: another flag value, a result of 00 that equals 0 only as a
  // number, a missing counter, a target with an extra leading zero, and 99 bytes downloaded out of
  // 100.
  const Case cases[] = {
      {"\"StateFlags\" \"4\"", "\"StateFlags\" \"6\""},
      {"\"UpdateResult\" \"0\"", "\"UpdateResult\" \"00\""},
      {"\"BytesStaged\" \"0\"", ""},
      {"\"TargetBuildID\" \"1234567\"", "\"TargetBuildID\" \"01234567\""},
      {"\"BytesDownloaded\" \"100\"", "\"BytesDownloaded\" \"99\""},
  };
  for (const auto& c : cases) {
    std::string body = kComplete;
    // The from text must occur in kComplete as spelled, spacing included; otherwise find returns
    // npos and replace throws std::out_of_range.
    body.replace(body.find(c.from), std::string_view(c.from).size(), c.to);
    auto m = parseAppManifest(manifest(body));
    // A manifest of an unfinished install must still parse; only the flag may change.
    ASSERT_TRUE(m) << c.to << ": " << m.error().Message();
    EXPECT_FALSE(m->fullyInstalled) << c.to;
  }
}

TEST(SteamAppManifest, Refusals) {
  const std::string ids = R"("appid" "1" "buildid" "2")";
  std::string nested33;
  // The root table is a level of its own: 32 tables inside it make 33 and are refused, while the
  // 31 of nested32 make 32 and pass.
  for (int i = 0; i < 32; ++i) nested33 += "\"k\" {";
  nested33 += std::string(32, '}');
  std::string nested32;
  for (int i = 0; i < 31; ++i) nested32 += "\"k\" {";
  nested32 += std::string(31, '}');
  struct Case {
    std::string input;
    const char* message;  // nullptr: accepted
  };
  // Rows with nullptr mark the accepted side of a bound. The string limit counts decoded bytes:
  // 8190 letters plus an escaped quote and an escaped backslash make 8192 and pass, though they
  // take 8194 bytes in the file. Duplicate keys are refused within one table, yet "a" may appear
  // in both "t" and "u".
  const Case cases[] = {
      {"", "appmanifest size is out of range"},
      {std::string(kMaxAppManifestBytes + 1, ' '), "appmanifest size is out of range"},
      {"\xEF\xBB\xBF" + manifest(ids), "appmanifest string expected"},
      {"\"appstate\" {" + ids + "}", "appmanifest root is invalid"},
      {"\"AppState\" \"x\"", "appmanifest table expected"},
      {manifest(ids) + "x", "appmanifest has trailing content"},
      {manifest(ids) + "/", "appmanifest has trailing content"},
      {manifest(ids + R"("a" "1" "a" "2")"), "appmanifest field \"a\" is duplicated"},
      {manifest(ids + R"("a" {} "a" {})"), "appmanifest table \"a\" is duplicated"},
      {manifest(ids + R"("a" "1" "a" {})"), "appmanifest key \"a\" has conflicting types"},
      {manifest(ids + R"("a" {} "a" "1")"), "appmanifest key \"a\" has conflicting types"},
      {manifest(ids + R"("t" { "a" "1" } "u" { "a" "1" })"), nullptr},
      {manifest(ids + nested32), nullptr},
      {manifest(ids + nested33), "appmanifest nesting exceeds its bound"},
      {manifest(ids + "\"s\" \"" + std::string(8190, 'x') + "\\\"\\\\\""), nullptr},
      {manifest(ids + "\"s\" \"" + std::string(8193, 'x') + "\""), "appmanifest string exceeds its bound"},
      {manifest(ids + R"("s" "\u0041")"), "appmanifest escape is unknown"},
      {manifest(ids + R"("s" "\0")"), "appmanifest escape is unknown"},
      {"\"AppState\" { \"s\" \"abc", "appmanifest string is unterminated"},
      {"\"AppState\" { \"s\" \"abc\\", "appmanifest escape is unterminated"},
      {"\"AppState\" { \"s\"", "appmanifest value is missing"},
      {"\"AppState\" { \"s\" \"v\"", "appmanifest table is unterminated"},
      {manifest(R"("appid" "0" "buildid" "2")"), "appmanifest field \"appid\" is missing or invalid"},
      {manifest(R"("appid" "4294967296" "buildid" "2")"), "appmanifest field \"appid\" is missing or invalid"},
      {manifest(R"("appid" "+1" "buildid" "2")"), "appmanifest field \"appid\" is missing or invalid"},
      {manifest(R"("appid" "4294967295" "buildid" "2")"), nullptr},
      {manifest(R"("appid" "1" "buildid" "0")"), "appmanifest field \"buildid\" is missing or invalid"},
      {manifest(ids + R"("InstalledDepots" {} "MountedDepots" {})"),
       "appmanifest carries both InstalledDepots and MountedDepots"},
      {manifest(ids + R"("InstalledDepots" { "x" "1" })"), "installed depots contain unexpected leaf entries"},
      {manifest(ids + R"("InstalledDepots" { "5" { "size" "1" } })"), "installed depot reference is invalid"},
      {manifest(ids + R"("MountedDepots" { "5" "0" })"), "mounted depot reference is invalid"},
      {manifest(ids + R"("MountedDepots" { "5" {} })"), "mounted depots contain unexpected tables"},
  };
  for (const auto& c : cases) {
    auto m = parseAppManifest(c.input);
    // Keeps failure messages short, as one input is over 8 MiB.
    const std::string shown = c.input.substr(0, 60);
    if (c.message == nullptr) {
      EXPECT_TRUE(m) << shown << ": " << m.error().Message();
    } else {
      // An assertion rather than an expectation, because the lines below read the error, which
      // exists only on refusal.
      ASSERT_FALSE(m) << shown;
      EXPECT_TRUE(Is(m.error(), ErrSteamVerifyFailed)) << shown;
      // Matches a part of the message, since the text of ErrSteamVerifyFailed comes before it.
      EXPECT_NE(m.error().Message().find(c.message), std::string::npos) << shown << ": " << m.error().Message();
    }
  }
}

TEST(SteamAppManifest, DocumentLimits) {
  // 65536 keys in all (appid and buildid included) pass; one more fails.
  auto document = [](int extra) {
    std::string body = R"("appid" "1" "buildid" "2")";
    // Short keys with empty values keep the document far below the size limit, so the key count is
    // the bound that trips.
    for (int i = 0; i < extra; ++i) body += "\"k" + std::to_string(i) + "\" \"\"";
    return manifest(body);
  };
  EXPECT_TRUE(parseAppManifest(document(65534)));
  auto over = parseAppManifest(document(65535));
  ASSERT_FALSE(over);
  EXPECT_NE(over.error().Message().find("appmanifest node count exceeds its bound"), std::string::npos);

  std::string at_limit = manifest(R"("appid" "1" "buildid" "2")");
  // Pads with newlines to exactly 8388608 bytes. Whitespace after the root is not trailing
  // content, so the size check is the only one at stake.
  at_limit += std::string(kMaxAppManifestBytes - at_limit.size(), '\n');
  EXPECT_TRUE(parseAppManifest(at_limit));
}

}  // namespace
}  // namespace qb::gamehost::deployment
