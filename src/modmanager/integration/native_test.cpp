// The native deployment rules of an integration, against a valid Palworld
// document and one change each.
#include <gtest/gtest.h>

#include "modmanager/integration/internal.h"
#include "modmanager/integration/server_pin.h"
#include "modmanager/integration/integration_test_documents.h"

namespace qb::modmanager::integration {
namespace {

using testdocs::Edit;

// Runs one document through the parser, the compiled schema and then the native rule, and returns
// only the native rule's answer. An empty Error means the document was accepted. The earlier
// stages use EXPECT because a fatal ASSERT can only stand in a function returning void.
Error check(const std::string& doc) {
  Result<json::Value> body = readJSON(doc);
  EXPECT_TRUE(body) << doc;
  Result<SchemaTable> table = compileSchemas(materialSchemaJSON());
  EXPECT_TRUE(table);
  // Each case keeps to the schema, so only the native rule can refuse it.
  EXPECT_FALSE(table->at("integration").Validate(*body)) << doc;
  // The server digest is handed in from the test documents, so the result does not depend on what
  // PalworldServerSHA256() gives in this process.
  return validateNative(*body, testdocs::kNativeServerSHA256);
}

TEST(NativeIntegration, AValidDeploymentPassesAndAnUnknownServerDigestRefusesIt) {
  EXPECT_FALSE(check(testdocs::kNative));
  // This build knows no verified server digest: the deployment is refused
  // as unchecked, never admitted.
  if (PalworldServerSHA256().empty()) {
    // Validate takes no digest argument, unlike check() above, so the same document that passed
    // there is refused here. ErrCheckUnavailable keeps "could not be checked" apart from the
    // ErrInvalidValue that a broken rule gives.
    Result<Document> d = Validate("integration", testdocs::kNative);
    ASSERT_FALSE(d);
    EXPECT_TRUE(Is(d.error(), ErrCheckUnavailable)) << d.error().Message();
  }
}

// The pin holds for the whole process, so each case runs in a child of its
// own and the other tests keep the build's digest.
TEST(NativeIntegration, ATestPinOfTheServerAdmitsDeploymentsOfThatServerOnly) {
  // The steps below start from an empty digest and expect it to stay empty until the first good
  // pin, so they cannot run in a build that already has one.
  if (!PalworldServerSHA256().empty()) GTEST_SKIP() << "this build pins its server";
  // In this style the child starts the test binary afresh and runs this test again up to the
  // EXPECT_EXIT statement, instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations inside the child would not reach the parent's report, so each step is
  // folded into one flag that becomes the exit code. Since every step is joined with &&, the first
  // failure skips the later ones. The order matters: malformed digests first, while nothing is
  // pinned, then the good pin, its repetition, and the conflicting one.
  EXPECT_EXIT(
      {
        const std::string other(64, '8');
        bool ok = true;
        // Malformed digests are refused and pin nothing.
        for (std::string_view bad : {"", "999", "9999999999999999999999999999999999999999999999999999999999999999a",
                                     "999999999999999999999999999999999999999999999999999999999999999A",
                                     "99999999999999999999999999999999999999999999999999999999999999 9"}) {
          // Two things are asked of each malformed digest: the specific error, and that the digest
          // still reads as empty afterwards.
          ok = ok && Is(PinTestPalworldServerSHA256(bad), ErrInvalidTestServerPin) && PalworldServerSHA256().empty();
        }
        ok = ok && !PinTestPalworldServerSHA256(testdocs::kNativeServerSHA256) &&
             PalworldServerSHA256() == testdocs::kNativeServerSHA256;
        // The same pin again is accepted; another one never replaces it.
        ok = ok && !PinTestPalworldServerSHA256(testdocs::kNativeServerSHA256);
        ok = ok && Is(PinTestPalworldServerSHA256(other), ErrInvalidTestServerPin) &&
             PalworldServerSHA256() == testdocs::kNativeServerSHA256;
        // The deployment of the pinned server validates; one of another
        // server does not.
        ok = ok && Validate("integration", testdocs::kNative).has_value();
        Result<Document> wrong = Validate("integration", Edit(testdocs::kNative, testdocs::kNativeServerSHA256, other));
        ok = ok && !wrong && !Is(wrong.error(), ErrCheckUnavailable);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Each case makes one edit to the valid document and expects the native rule to refuse it.
TEST(NativeIntegration, RefusesWhatTheDeploymentRulesForbid) {
  using testdocs::kNative;
  // Several cases sit right at an edge. A max_files of 100001 is one above the accepted 100000.
  // "Scriptsmain.lua" begins with the text of the "Scripts" prefix but is not inside that folder,
  // so comparing bare prefixes would let it through. "Scripts/MAIN.lua" meets the deployed
  // main.lua only when letter case is ignored.
  const std::string cases[] = {
      Edit(kNative, R"("provider_id": "GITHUB_RELEASES")", R"("provider_id": "THUNDERSTORE")"),
      Edit(kNative, R"("max_files": "100000")", R"("max_files": "100001")"),
      Edit(kNative, R"("identities": ["25247047"])", R"("identities": ["25247047", "25247048"])"),
      Edit(kNative, R"("game/Pal/Binaries/Win64/PalServer-Win64-Shipping-Cmd.exe")",
           R"("game/Pal/Binaries/Win64/palserver-win64-shipping-cmd.exe")"),
      Edit(kNative, R"("sha256": "9999999999999999999999999999999999999999999999999999999999999999")",
           R"("sha256": "9999999999999999999999999999999999999999999999999999999999999998")"),
      Edit(kNative, R"("UNINSTALL"])", R"("UNINSTALL", "REORDER"])"),
      Edit(kNative, R"("max_output_files": "3")", R"("max_output_files": "2")"),
      Edit(kNative, R"("max_output_bytes": "4096")", R"("max_output_bytes": "2047")"),
      Edit(kNative, R"("info_sha256": "7777)", R"("info_sha256": "7778)"),
      Edit(kNative, R"(["game/Mods/NativeMods/UE4SS/Mods/BetterChat/settings.json"])", R"(["game/Mods/NativeMods/UE4SS"])"),
      Edit(kNative, R"(["game/Mods/NativeMods/UE4SS/Mods/BetterChat/settings.json"])",
           R"(["game/Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts/MAIN.lua"])"),
      Edit(kNative, R"("required_server_types": ["Lua"])", R"("required_server_types": ["UE4SS", "Lua"])"),
      Edit(kNative, R"("destination_prefix": "game/Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts")",
           R"("destination_prefix": "game/Mods/NativeMods/UE4SS/Mods/Other/Scripts")"),
      Edit(kNative, R"("relative_path": "game/Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts/main.lua")",
           R"("relative_path": "game/Mods/NativeMods/UE4SS/Mods/BetterChat/Scriptsmain.lua")"),
      Edit(kNative, R"("ref": "betterchat-1", "package_name": "BetterChat")", R"("ref": "betterchat-1", "package_name": "Betterchat")"),
      Edit(kNative, R"("fixed_value": "1.0")", R"("fixed_value": "2.0")"),
      Edit(kNative, R"("relative": "game/Mods/Workshop/packages")", R"("relative": "game/Mods/Other")"),
      Edit(kNative, R"("dependency_bindings": [])",
           R"("dependency_bindings": [{"source_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a71", "package_ref": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a72",
               "version_id": "v1.2.0", "content_revision": "abc123",
               "content_sha256": "6666666666666666666666666666666666666666666666666666666666666666", "package_name": "BetterChat"}])"),
  };
  for (const std::string& doc : cases) {
    // An edit that finds nothing to replace yields an empty document. Stopping here names the
    // stale case plainly, where a later parse failure would hide the cause.
    ASSERT_FALSE(doc.empty()) << "a case's edit does not apply";
    const Error err = check(doc);
    // The error must be ErrInvalidValue; a refusal for some other reason fails the case too.
    EXPECT_TRUE(Is(err, domain::ErrInvalidValue)) << (err ? err.Message() : "accepted") << "\n" << doc;
  }
}

}  // namespace
}  // namespace qb::modmanager::integration
