// The preflight submission's steps up to the control server: each failure
// named by its step, and the delivery of acquisition-only contents to a
// consumer inside the service.
#include <gtest/gtest.h>

#include "desktop/service/workshop/workshop_journal.h"
#include "desktop/service/workshop/workshop_preflight_submit.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "support/temp_dir.h"

#include "base/json/bind.h"
#include "modmanager/integration/integration_test_documents.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace jt = mm::journal::testutil;

// Builds a submitter over a real journal and content store in a temporary directory, with fakes
// for the command, authority, inputs and client. The authority matches the content from the start,
// so a test changes a single piece to reach a single failure.
class WorkshopPreflightSubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = mm::journal::Journal::Open(ctx, *qb::fs::Dir::Open(tmp.path().string()));
    ASSERT_TRUE(opened) << opened.error().Message();
    journal = std::move(*opened);
    // Journal, stores and contents are each built on the one before; the members are declared in
    // the same order, so they are destroyed in reverse.
    stores = std::make_unique<workshopJournalStores>(journal);
    auto store = newWorkshopContentsWithStorage(
        ctx, *fs::Dir::Open(tmp.path().string()), stores.get(),
        [](const Context&, const domain::ID&, std::uint64_t) -> Result<workshopRelease> {
          return workshopRelease([] {});
        },
        {});
    ASSERT_TRUE(store) << store.error().Message();
    contents = std::move(*store);
    // A borrowed pointer: the fixture's contents member keeps the store alive. Without it the
    // preflight would stop at "inputs".
    acquisition.contents = contents.get();
    acquisition.clock = &SystemClockInstance();
    content = jt::TestContent(1);
    // Binding, principal and target are copied from the content because deliver compares exactly
    // these; one difference makes the content stale.
    authority.Binding = content.Binding;
    authority.Principal = {content.AccountID, content.SessionRevision};
    authority.Acquisition = mm::hostcontrol::WorkshopAuthority{};
    authority.Acquisition->Expected.Target = content.Target;
    policy.Catalog.GameID = "palworld";
    authority.Acquisition->AttemptID = jt::TestID(40);
    authority.WorkshopContext = mm::hostcontrol::WorkshopContext{};
    authority.WorkshopContext->Ruleset = json::RawJSON{mm::integration::testdocs::kRuleset};
    auto ruleset = mm::integration::Validate("ruleset", mm::integration::testdocs::kRuleset);
    ASSERT_TRUE(ruleset) << ruleset.error().Message();
    // The ruleset digest is taken over the JSON that validation returns, not over the raw test
    // document.
    policy.Ruleset = {jt::TestID(41), *domain::NewDecimal(1), workshopDigest(ruleset->JSON())};

    submitter.acquisition = &acquisition;
    submitter.clock = &SystemClockInstance();
    submitter.record = [](const Context&, const std::string& id) -> Result<gamehost::Command> {
      gamehost::Command c;
      c.ID = id;
      return c;
    };
    // Returns the member as it is at the time of the call, so a test can edit authority between
    // two preflights without replacing the function; inputs does the same with policy.
    submitter.materials = [this](const Context&, const gamehost::Command&) -> Result<workshopAuthority> {
      return authority;
    };
    submitter.inputs = [this](const Context&, const workshopAuthority&)
        -> Result<std::pair<WorkshopPreflightInput, mm::integration::WorkshopCheckPolicy>> {
      return std::pair{WorkshopPreflightInput{}, policy};
    };
    // Counts the attempts and fails, so a count of zero proves that a preflight ended before it
    // asked for a client.
    submitter.client = [this](const Context&, const std::string&, std::uint64_t)
        -> Result<gamehost::modexecution::AcquiredClient> {
      ++clients;
      return Fail(domain::CodeNodeUnavailable.AsError());
    };
  }

  static std::pair<std::string, Error> stepOf(const Error& err) { return unwrapWorkshopPreflightStep(err); }

  test::TempDir tmp;
  Context ctx = Background();
  mm::journal::Journal journal;
  std::unique_ptr<workshopJournalStores> stores;
  std::unique_ptr<localWorkshopContents> contents;
  localWorkshopAcquisition acquisition;
  WorkshopContent content;
  workshopAuthority authority;
  mm::integration::WorkshopCheckPolicy policy;
  workshopPreflightSubmitter submitter;
  int clients = 0;
};

TEST_F(WorkshopPreflightSubmitTest, AcquisitionOnlyContentGoesToItsConsumerAndNeverToTheServer) {
  policy.AcquisitionOnly = true;
  EXPECT_FALSE(submitter.preflight(ctx, content)) << "no consumer for the game: nothing to do";
  EXPECT_EQ(clients, 0);

  int delivered = 0;
  std::function<Error(const mm::executor::WorkshopVisitor&)> kept;
  submitter.consumers["palworld"] = [&](const Context&, const WorkshopDownload& d) -> Error {
    ++delivered;
    EXPECT_EQ(d.Binding, content.Binding);
    EXPECT_EQ(d.Target, content.Target);
    EXPECT_EQ(d.Manifest, content.Seal.Manifest);
    EXPECT_EQ(d.TreeSHA256, content.Seal.SHA256);
    // Called while the delivery is still running, so the refusal comes from the absent callback
    // and not from an ended context.
    EXPECT_TRUE(domain::HasCode(d.Visit(nullptr), domain::CodeInvalidInput));
    // Keeps the callback beyond the consumer's return, to be called once the delivery is over.
    kept = d.Visit;
    return {};
  };
  EXPECT_FALSE(submitter.preflight(ctx, content));
  EXPECT_EQ(delivered, 1);
  ASSERT_TRUE(kept);
  // The visitor is valid this time, so the call gets past the callback check and stops at the
  // cancelled context, before the store is read.
  EXPECT_TRUE(Is(kept([](const std::string&, std::int64_t, mm::ports::Reader&) { return Error(); }), ErrCanceled))
      << "the delivery ended with the consumer";

  const Error refused = Error::New("consumer refused");
  submitter.consumers["palworld"] = [&](const Context&, const WorkshopDownload&) { return refused; };
  // The consumer's own error must survive the wrapping, so that a caller can still recognise it
  // behind the step name.
  auto [step, cause] = stepOf(submitter.preflight(ctx, content));
  EXPECT_EQ(step, "consumer");
  EXPECT_TRUE(Is(cause, refused));

  // The content still names item 3000, so only the target differs. The refusing consumer stays
  // registered: without one the preflight would return success before comparing, and had it been
  // called the step would be "consumer".
  authority.Acquisition->Expected.Target.ItemID = "3001";
  std::tie(step, cause) = stepOf(submitter.preflight(ctx, content));
  EXPECT_EQ(step, "consumer_binding");
  EXPECT_TRUE(domain::HasCode(cause, domain::CodePlanStale));
  EXPECT_EQ(clients, 0);
}

TEST_F(WorkshopPreflightSubmitTest, EachEarlyFailureNamesItsStep) {
  const Error journalDown = Error::New("journal down");
  // Each replaced function is put back after its case, since the steps run in order and an earlier
  // failure would hide the next one.
  auto record = submitter.record;
  submitter.record = [&](const Context&, const std::string&) -> Result<gamehost::Command> { return Fail(journalDown); };
  auto [step, cause] = stepOf(submitter.preflight(ctx, content));
  EXPECT_EQ(step, "record");
  EXPECT_TRUE(Is(cause, journalDown));
  submitter.record = record;

  auto materials = submitter.materials;
  submitter.materials = [&](const Context&, const gamehost::Command&) -> Result<workshopAuthority> {
    return Fail(domain::CodeUnauthenticated.AsError());
  };
  EXPECT_EQ(stepOf(submitter.preflight(ctx, content)).first, "materials");
  submitter.materials = materials;

  WorkshopContent abc = content;
  // Not a number, so parsing fails. The fixture sets no check either, and getting
  // "source_directory" shows that the item is parsed first.
  abc.Target.ItemID = "abc";
  std::tie(step, cause) = stepOf(submitter.preflight(ctx, abc));
  EXPECT_EQ(step, "source_directory");
  EXPECT_TRUE(domain::HasCode(cause, domain::CodePlanStale));

  // The unchanged content has a numeric item and gets one step further, to the check that is not
  // set.
  std::tie(step, cause) = stepOf(submitter.preflight(ctx, content));
  EXPECT_EQ(step, "preflight_unavailable");
  EXPECT_TRUE(domain::HasCode(cause, domain::CodeCapabilityUnavailable));

  // An incomplete checker fails the check itself, and nothing is submitted.
  localWorkshopPreflight checker;
  // The checker is held by reference and lives until the end of this test, which covers the call
  // below.
  submitter.check = workshopPreflightSubmitter::checkOf(checker);
  std::tie(step, cause) = stepOf(submitter.preflight(ctx, content));
  EXPECT_EQ(step, "check");
  // This code is not a file conflict, so the error is returned as it is and does not become a
  // blocked submission.
  EXPECT_TRUE(domain::HasCode(cause, domain::CodeCapabilityUnavailable));
  EXPECT_EQ(clients, 0);
}

TEST_F(WorkshopPreflightSubmitTest, AVerdictIsSubmittedAndTheAnswerDecides) {
  WorkshopPreflightResult checked;
  checked.SourceContent.Info = json::Bytes{'{', '}'};
  checked.SourceContent.Files = {{.Path = "a.pak", .Size = 5, .SHA256 = workshopDigest("bytes")}};
  checked.SourceDirectory = 3000;
  checked.BaselineSHA256 = workshopDigest("baseline");
  Error checkFailure;
  // Captures checked and checkFailure by reference; the cases below edit these two to change the
  // next verdict. An empty checkFailure means that the check succeeded.
  submitter.check = [&](const Context&, const gamehost::Command&, const WorkshopPreflightInput& input) {
    EXPECT_EQ(input.SourceDirectory, 3000u) << "the item names the source directory";
    EXPECT_EQ(input.OwnerSID, content.OwnerSID);
    if (checkFailure) return std::pair{WorkshopPreflightResult{}, checkFailure};
    return std::pair{checked, Error()};
  };
  std::vector<bool> released;
  submitter.client = [&](const Context&, const std::string& host, std::uint64_t)
      -> Result<gamehost::modexecution::AcquiredClient> {
    EXPECT_EQ(host, content.Binding.HostID.String());
    gamehost::modexecution::AcquiredClient c;
    c.Pair.ControlEndpoint = "https://control.test";
    // Records the retire flag of every release, so the list shows both how often a client was
    // given back and how.
    c.Done = [&](bool retire) { released.push_back(retire); };
    return c;
  };
  std::vector<mm::hostcontrol::WorkshopPreflightSubmission> sent;
  Result<mm::ports::WorkshopSnapshot> answer = mm::ports::WorkshopSnapshot{.State = "FAILED"};
  // Stands in for the control server: it keeps each submission for inspection and returns whatever
  // answer holds at that moment.
  submitter.submit = [&](const Context&, const Clock&, const http::Client*, std::string_view endpoint,
                         const mm::hostcontrol::WorkshopPreflightSubmission& s) {
    EXPECT_EQ(endpoint, "https://control.test");
    sent.push_back(s);
    return answer;
  };

  // A clean verdict: not blocked, the tree included; "FAILED" is an answer.
  { const Error e = submitter.preflight(ctx, content); ASSERT_FALSE(e) << e.Message(); }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].Blocked);
  EXPECT_TRUE(sent[0].LocalBlockCode.empty());
  EXPECT_EQ(sent[0].Content, checked.SourceContent);
  EXPECT_EQ(sent[0].Evidence.BaselineSHA256, checked.BaselineSHA256);
  EXPECT_EQ(sent[0].Evidence.SealedRef, content.Seal.Reference);
  EXPECT_EQ(sent[0].SourceDirectory, 3000u);
  // The check set no activation digest, and the field must still appear in the JSON, as null.
  auto encoded = json::Marshal(sent[0]);
  ASSERT_TRUE(encoded);
  EXPECT_NE(encoded->find("\"activation_sha256\":null"), std::string::npos) << "always written";
  // Exactly one release, without retiring: a "FAILED" answer says nothing against the client.
  EXPECT_EQ(released, std::vector<bool>{false});

  // A blocked verdict goes without its content.
  checked.Blocked = true;
  // The issue's code is mapped to the local block code expected below: WORKSHOP_OUTPUT_CONFLICT
  // becomes LOCAL_OUTPUT_CONFLICT.
  checked.Issues = {{.Code = "WORKSHOP_OUTPUT_CONFLICT", .Object = "game/x"}};
  ASSERT_FALSE(submitter.preflight(ctx, content));
  EXPECT_TRUE(sent.back().Blocked);
  EXPECT_EQ(sent.back().LocalBlockCode, "LOCAL_OUTPUT_CONFLICT");
  // The checked result still lists a.pak, so the empty content shows that the submission left it
  // out.
  EXPECT_TRUE(sent.back().Content.Files.empty() && sent.back().Content.Info.empty());

  // An answer without a plan that has not failed is no answer.
  answer = mm::ports::WorkshopSnapshot{.State = "CHECKING"};
  auto [step, cause] = stepOf(submitter.preflight(ctx, content));
  EXPECT_EQ(step, "response");
  EXPECT_TRUE(domain::HasCode(cause, domain::CodeNodeUnavailable));

  // An unreachable server retires the client; a refusal does not.
  released.clear();
  // The list was cleared just before, so it holds only the releases of the two failing submissions
  // that follow.
  answer = Fail(domain::CodeNodeUnavailable.AsError());
  EXPECT_EQ(stepOf(submitter.preflight(ctx, content)).first, "submit");
  answer = Fail(domain::CodeFileConflict.AsError());
  EXPECT_EQ(stepOf(submitter.preflight(ctx, content)).first, "submit");
  // In call order: the unavailable node gives true, the file conflict gives false.
  EXPECT_EQ(released, (std::vector<bool>{true, false}));

  // A stale check is the check's failure; nothing is sent.
  const std::size_t before = sent.size();
  // A file conflict alone would lead to a blocked submission; joined with a stale plan it must
  // stop at the check.
  checkFailure = Join(domain::CodeFileConflict.AsError(), domain::CodePlanStale.AsError());
  EXPECT_EQ(stepOf(submitter.preflight(ctx, content)).first, "check");
  EXPECT_EQ(sent.size(), before);
}

}  // namespace
}  // namespace qb::desktop::service
