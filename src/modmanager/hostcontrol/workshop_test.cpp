/*
 * Tests the preflight submission against a local test server, from the checks made before sending
 * to the matching of the answer. One builder yields a valid submission and another the snapshot
 * that answers it; both draw on the same identifiers, so they agree until a test changes one side.
 * Refused submissions must leave the server without a request, while mismatched answers must end
 * in a conflict.
 */
#include "modmanager/hostcontrol/workshop.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/hostcontrol/hostcontrol_test_fixture.h"
#include "modmanager/integration/integration_test_documents.h"

namespace qb::modmanager::hostcontrol {
namespace {

constexpr std::string_view kAttempt = "018f3a4e-7b1c-7d2e-9f00-000000000020";
constexpr std::string_view kSource = "018f3a4e-7b1c-7d2e-9f00-000000000021";
constexpr std::string_view kRulesetID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64";

std::string id(std::string_view v) { return std::string(v); }

// Hashes the ruleset's key-sorted JSON, which has to equal what Validate() hashes; a digest of the
// raw document text would be a different input.
std::string rulesetDigest() {
  json::Value v = json::Parse(integration::testdocs::kRuleset).value();
  return encoding::HexEncode(crypto::Sha256Sum(json::WriteSorted(v).value()));
}

// Several values here depend on each other and must change together: ItemID "3001" and
// SourceDirectory 3001, FileCount 2 and the two files, TotalBytes 30 and the sizes 10 + 20. The
// paths are in ascending order, and the manifest "77" is the content revision that snapshotBody()
// answers with by default.
WorkshopPreflightSubmission passed() {
  WorkshopPreflightSubmission s;
  s.Principal = {.AccountID = id(kAccount), .SessionRevision = domain::NewDecimal(2).value()};
  WorkshopPlanEvidence& e = s.Evidence;
  e.Target = {.SourceID = id(kSource), .SourceRevision = domain::NewDecimal(1).value(), .AppID = "1623730",
              .ItemID = "3001", .ObservationVersion = domain::NewDecimal(1).value(), .Manifest = "77"};
  e.Binding = {.HostID = id(kHost), .InstanceID = id(kInstance), .CommandID = id(kCommand),
               .OperationID = id(kOperation), .Attempt = 1, .CommandSequence = 3};
  e.AttemptID = id(kAttempt);
  e.Manifest = "77";
  e.SealedRef = std::string(64, 'a');
  e.TreeSHA256 = std::string(64, 'b');
  e.BaselineSHA256 = std::string(64, 'c');
  e.FileCount = 2;
  e.TotalBytes = 30;
  e.Ruleset = {.ID = id(kRulesetID), .Revision = domain::NewDecimal(2).value(), .SHA256 = rulesetDigest()};
  s.Content.Files = {{.Path = "Paks/a.pak", .Size = 10, .SHA256 = std::string(64, 'd')},
                     {.Path = "Paks/b.pak", .Size = 20, .SHA256 = std::string(64, 'e')}};
  s.SourceDirectory = 3001;
  s.Ruleset.text = integration::testdocs::kRuleset;
  return s;
}

// content_revision is inserted as raw JSON, so a string needs its own quotes, while null without
// quotes gives a JSON null.
std::string snapshotBody(std::string content_revision = "\"77\"") {
  return R"({"kind":"WORKSHOP","feature":"ACQUISITION","operation_id":")" + id(kOperation) +
         R"(","instance_id":")" + id(kInstance) +
         R"(","target":{"source_ref":{"id":")" + id(kSource) +
         R"(","revision":"1"},"consumer_app_id":"1623730","item_id":"3001","observation_version":"1"},"content_revision":)" +
         content_revision + R"(,"attempt_id":")" + id(kAttempt) +
         R"(","resource_version":"4","event_seq":"5","observed_at":"2026-05-01T10:20:30Z","state":"CHECKING",)"
         R"("stage":"PREFLIGHT","checking_progress":null,"reason":"","allowed_actions":[],"plan_ref":null,)"
         R"("installation_ref":null,"install_result":null,"native_application":null})";
}

using WorkshopPreflightTest = HostControlTest;

TEST_F(WorkshopPreflightTest, SubmissionIsCheckedBeforeSending) {
  EXPECT_FALSE(passed().Validate());
  WorkshopPreflightSubmission blocked = passed();
  blocked.Blocked = true;
  blocked.Content.Files.clear();  // a blocked preflight's file list is not checked
  // An empty ruleset would fail a passed preflight, but the blocked branch returns before it is
  // parsed.
  blocked.Ruleset = {};
  EXPECT_FALSE(blocked.Validate());
  blocked.LocalBlockCode = "LOCAL_FILE_CONFLICT";
  EXPECT_FALSE(blocked.Validate());

  std::vector<std::pair<std::string, WorkshopPreflightSubmission>> bad;
  // Each case edits a fresh valid submission, so the named edit alone accounts for the refusal.
  auto add = [&](std::string name, auto edit) {
    WorkshopPreflightSubmission s = passed();
    edit(s);
    bad.emplace_back(std::move(name), std::move(s));
  };
  // Blocked is set as well, since a code without a block is refused for another reason, which the
  // next case covers.
  add("unknown block code", [](auto& s) { s.Blocked = true; s.LocalBlockCode = "LOCAL_OTHER"; });
  add("code without block", [](auto& s) { s.LocalBlockCode = "LOCAL_FILE_CONFLICT"; });
  // Only the paths are swapped. The sizes still add up to 30, so the order is the one rule broken.
  add("paths out of order", [](auto& s) { std::swap(s.Content.Files[0].Path, s.Content.Files[1].Path); });
  add("path repeated", [](auto& s) { s.Content.Files[1].Path = s.Content.Files[0].Path; });
  // After the first file 20 bytes are left: 19 leaves 1 over at the end, and 21 in the next case
  // is more than what is left.
  add("sizes short", [](auto& s) { s.Content.Files[1].Size = 19; });
  add("sizes over", [](auto& s) { s.Content.Files[1].Size = 21; });
  add("other directory", [](auto& s) { s.SourceDirectory = 3002; });
  // Target.Manifest keeps "77"; only the evidence's own manifest is malformed.
  add("manifest with leading zero", [](auto& s) { s.Evidence.Manifest = "077"; });
  // A well-formed digest gets past the format check and fails at the last step, the comparison
  // with the ruleset's hash.
  add("ruleset digest differs", [](auto& s) { s.Evidence.Ruleset.SHA256 = std::string(64, 'f'); });
  add("no files counted", [](auto& s) { s.Evidence.FileCount = 0; });
  for (const auto& [name, s] : bad) {
    EXPECT_TRUE(domain::HasCode(s.Validate(), domain::CodeInvalidInput)) << name;
    EXPECT_EQ(domain::CodeOf(SubmitWorkshopPreflight(Background(), SystemClockInstance(), &client_, endpoint(), s).error()),
              domain::CodeInvalidInput)
        << name;
  }
  // Shows that the refusals above came from the local checks and not from the server.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(WorkshopPreflightTest, TheSnapshotMustBelongToTheSubmission) {
  const std::string path(kWorkshopPreflightPath);
  answer(path, json(snapshotBody()));
  Result<ports::WorkshopSnapshot> got = SubmitWorkshopPreflight(Background(), SystemClockInstance(), &client_, endpoint(), passed());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->State, "CHECKING");
  HttpRequest sent = server_.Requests().back();
  json::Value body = json::Parse(sent.body).value();
  EXPECT_EQ(body.Find("source_directory")->number_text(), "3001");
  // An empty block code is left out of the body, whereas the unset activation digest below is
  // written as null.
  EXPECT_EQ(body.Find("local_block_code"), nullptr);
  EXPECT_TRUE(body.Find("activation_sha256")->is_null());
  EXPECT_EQ(body.Find("evidence")->Find("binding")->Find("OperationID")->string_value(), kOperation);

  // Both bodies decode as snapshots and differ from the submitted manifest "77" only in the
  // revision. A null revision therefore counts as a conflict too, not as an undecodable answer.
  for (std::string revision : {std::string("null"), std::string("\"78\"")}) {
    answer(path, json(snapshotBody(revision)));
    EXPECT_EQ(domain::CodeOf(SubmitWorkshopPreflight(Background(), SystemClockInstance(), &client_, endpoint(), passed()).error()),
              domain::CodeOperationConflict)
        << revision;
  }
}

}  // namespace
}  // namespace qb::modmanager::hostcontrol
