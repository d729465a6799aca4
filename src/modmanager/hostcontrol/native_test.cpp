/*
 * Runs the native application calls against the fixture's HTTP server and checks what they send
 * and how they judge the answers. A test registers an answer for a path, makes the call, then
 * looks at the error code, the decoded value and the requests the server recorded. Event tests
 * start from one canonical START_INTENT text: its digest seals the typed event, and the
 * acknowledgement repeats that digest. The package result checks at the end compare plain values
 * and need no server.
 */
#include "modmanager/hostcontrol/native.h"

#include <gtest/gtest.h>

#include <string>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/hostcontrol/native_test_values.h"
#include "modmanager/hostcontrol/hostcontrol_test_fixture.h"
#include "modmanager/providers/read_model.h"

namespace qb::modmanager::hostcontrol {
namespace {

using nativetest::beginAnswer;
using nativetest::id;
using nativetest::kApplication;
using nativetest::kJob;
using nativetest::kPolicy;
using nativetest::kSet;
using nativetest::kStart;
using nativetest::recoveryBody;

// These values agree with the binding in beginAnswer: generation 4, kSet, kPolicy and kStart.
// Change one side alone and the echo check fails. LastInventorySHA256 is left unset, which is why
// the expected body ends in null.
NativeBeginRequest beginRequest() {
  return {.StartCommandID = id(kStart),
          .InstanceID = id(kInstance),
          .PreparedGeneration = domain::NewDecimal(4).value(),
          .SetSHA256 = kSet,
          .PolicySHA256 = kPolicy,
          .LastAppliedGeneration = domain::NewDecimal(3).value()};
}

using NativeTest = HostControlTest;

TEST_F(NativeTest, BeginSendsTheRequestAndChecksTheEcho) {
  const std::string path(kNativeBeginPath);
  answer(path, json(beginAnswer()));
  NativeBeginResponse response;
  ASSERT_FALSE(BeginNative(Background(), SystemClockInstance(), &client_, endpoint(), beginRequest(), response));
  EXPECT_EQ(response.ApplicationID.String(), kApplication);
  std::vector<HttpRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  // Comparing the whole text fixes the key order, the decimals written as strings ("4", "3") and
  // the absent inventory digest written as null rather than left out.
  EXPECT_EQ(requests[0].body, R"({"start_command_id":")" + id(kStart) + R"(","instance_id":")" + id(kInstance) +
                                  R"(","prepared_generation":"4","set_sha256":")" + kSet +
                                  R"(","policy_sha256":")" + kPolicy +
                                  R"(","last_applied_generation":"3","last_inventory_sha256":null})");

  // The answer is well formed but names kJob as the start command, while the request carried
  // kStart. That is a conflict between two starts, so it gets a different code from the malformed
  // answers below.
  answer(path, json(beginAnswer(kJob)));
  EXPECT_EQ(domain::CodeOf(BeginNative(Background(), SystemClockInstance(), &client_, endpoint(), beginRequest(), response)),
            domain::CodeOperationConflict);
  // The response is filled in even though the call failed, so the caller can see which start holds
  // the application. A filled response is therefore no sign of success; the error has to be looked
  // at first.
  EXPECT_EQ(response.Binding.StartCommandID.String(), kJob);

  struct Case {
    std::string name;
    HttpResponse res;
  };
  // Each case starts from the good answer and changes one thing, so the refusal can only come from
  // that change. The oversized case adds 2048 spaces, which JSON permits after a value, leaving
  // the length as the only reason to refuse.
  for (const Case& c : std::vector<Case>{
           {"oversized", json(beginAnswer() + std::string(2048, ' '))},
           {"event seq not zero", json(replace(beginAnswer(), R"("event_seq":"0")", R"("event_seq":"1")"))},
           {"unknown key", json(replace(beginAnswer(), R"("revision")", R"("x":1,"revision")"))},
           {"revision zero", json(replace(beginAnswer(), R"("revision":"1")", R"("revision":"0")"))},
           {"repeated key", json(replace(beginAnswer(), R"("revision":"1")", R"("revision":"1","revision":"1")"))},
           {"leading zero", json(replace(beginAnswer(), R"("revision":"1")", R"("revision":"01")"))},
       }) {
    answer(path, c.res);
    EXPECT_EQ(domain::CodeOf(BeginNative(Background(), SystemClockInstance(), &client_, endpoint(), beginRequest(), response)),
              domain::CodeNodeUnavailable)
        << c.name;
  }
}

// Both requests are refused on the client side with CodeInvalidInput, unlike a bad answer, which
// is CodeNodeUnavailable.
TEST_F(NativeTest, AnOversizedOrInvalidBeginIsNeverSent) {
  NativeBeginRequest large = beginRequest();
  // 3000 characters in one field make the request far larger than usual; the other digests here
  // have 64.
  large.LastInventorySHA256 = domain::Digest(std::string(3000, 'a'));
  NativeBeginRequest invalid = beginRequest();
  invalid.SetSHA256 = "A";
  NativeBeginResponse response;
  for (const NativeBeginRequest& r : {large, invalid}) {
    EXPECT_EQ(domain::CodeOf(BeginNative(Background(), SystemClockInstance(), &client_, endpoint(), r, response)),
              domain::CodeInvalidInput);
  }
  // The server counts what reaches it, so zero shows that the refusal came before any exchange and
  // not from an unanswered path.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// A START_INTENT event in canonical form (keys sorted), without its digest.
std::string startIntentCanonical() {
  // The digest covers these exact bytes, so a new field must go in at its sorted place, without
  // spaces. The nested binding is sorted too (account_id, application_id, authorization_revision),
  // unlike bindingJSON, which keeps the server's order.
  return R"({"application_id":")" + id(kApplication) + R"(","binding":{"account_id":")" + id(kAccount) +
         R"(","application_id":")" + id(kApplication) + R"(","authorization_revision":"7","credential_epoch":"2",)"
         R"("host_id":")" +
         id(kHost) + R"(","instance_id":")" + id(kInstance) + R"(","policy_sha256":")" + kPolicy +
         R"(","prepared_generation":"4","set_sha256":")" + kSet + R"(","start_command_id":")" + id(kStart) +
         R"("},"byte_count":"0","error":null,"event_seq":"1","file_count":"0","inventory_sha256":null,)"
         R"("journal_sha256":null,"kind":"START_INTENT","observed_at":"2026-05-01T10:20:30Z","packages":[],)"
         R"("recovery_revision":"0","run_generation":null,"snapshot_sha256":null,"state":"APPLYING"})";
}

// The digest is taken from the text and not from ComputeSHA256, which gives the tests an
// independent value to hold that method against. Unset fields in the text are null, so parsing it
// must succeed for value() to return.
NativeApplicationEvent startIntent() {
  NativeApplicationEvent e = json::Unmarshal<NativeApplicationEvent>(startIntentCanonical()).value();
  e.EventSHA256 = encoding::HexEncode(crypto::Sha256Sum(startIntentCanonical()));
  return e;
}

// Acknowledges the event from startIntent: sequence 1 and the same digest, at revision 2, one
// above the begin answer. Passing another state breaks the agreement with the event's APPLYING and
// leaves the rest fitting.
std::string ackBody(std::string_view state = "APPLYING") {
  return R"({"application_id":")" + id(kApplication) + R"(","accepted_event_seq":"1","event_sha256":")" +
         startIntent().EventSHA256.String() + R"(","revision":"2","state":")" + std::string(state) + R"("})";
}

TEST_F(NativeTest, EventsCarryTheirDigestAndTheRulesOfTheirKind) {
  NativeApplicationEvent e = startIntent();
  // An Error converts to true when something failed, so EXPECT_FALSE here means the event is
  // valid.
  EXPECT_FALSE(e.Validate());
  // The typed event's digest is the digest of its canonical text, and the
  // read-model check of a published event accepts it.
  NativeApplicationEvent counted = e;
  // Changing the file count from 0 to 3 changes the canonical text, so the digest must be computed
  // again before the event is valid.
  counted.FileCount = domain::NewDecimal(3).value();
  counted.EventSHA256 = counted.ComputeSHA256().value();
  EXPECT_NE(counted.EventSHA256, e.EventSHA256);
  for (const NativeApplicationEvent& ok : {e, counted}) {
    EXPECT_EQ(ok.ComputeSHA256().value(), ok.EventSHA256);
    Result<providers::Model> model = providers::NewModel("ModNativeApplicationEvent", json::Marshal(ok).value());
    EXPECT_TRUE(model) << model.error().Message();
  }
  // This event keeps its false digest and stays out of the resealing loop below, because the
  // digest itself is the fault under test.
  NativeApplicationEvent wrong_digest = e;
  wrong_digest.EventSHA256 = std::string(64, '0');
  // A START_INTENT is accepted at sequence 1 and refused at 2.
  NativeApplicationEvent second = e;
  second.EventSeq = domain::NewDecimal(2).value();
  NativeApplicationEvent with_error = e;
  with_error.Error = domain::NewModError("MOD_WRITE_FAILED", id(kJob)).value();
  // 12:20:30+02:00 is the same instant as 10:20:30Z, so it is the written form that is refused,
  // not the time.
  NativeApplicationEvent local_time = e;
  local_time.ObservedAt = "2026-05-01T12:20:30+02:00";
  NativeApplicationEvent unknown_kind = e;
  unknown_kind.Kind = "STARTED";
  // Without a fresh digest these four would fail on the digest alone, and the test would pass even
  // if the rules for sequence, error, time and kind were gone.
  for (NativeApplicationEvent* bad : {&second, &with_error, &local_time, &unknown_kind}) {
    bad->EventSHA256 = bad->ComputeSHA256().value();
  }
  for (const NativeApplicationEvent& bad : {wrong_digest, second, with_error, local_time, unknown_kind}) {
    EXPECT_TRUE(Is(bad.Validate(), domain::ErrInvalidValue)) << bad.Kind << " " << bad.EventSeq.String();
  }
}

TEST_F(NativeTest, PublishNeedsAMatchingAcknowledgement) {
  const std::string path(kNativeEventsPath);
  answer(path, json(ackBody()));
  NativeEventAck ack;
  ASSERT_FALSE(PublishNative(Background(), SystemClockInstance(), &client_, endpoint(), startIntent(), ack));
  EXPECT_EQ(ack.Revision.String(), "2");
  // Sequence and digest still match the event; only the state differs, APPLIED against APPLYING,
  // and that is enough for a conflict.
  answer(path, json(ackBody("APPLIED")));
  EXPECT_EQ(domain::CodeOf(PublishNative(Background(), SystemClockInstance(), &client_, endpoint(), startIntent(), ack)),
            domain::CodeOperationConflict);
  // A 409 with a full error body: the code stated in it reaches the caller as CodeRecoveryRequired
  // instead of a general failure.
  const std::string recovery =
      R"({"code":"MOD_RECOVERY_REQUIRED","message_key":"mod_management.errors.MOD_RECOVERY_REQUIRED",)"
      R"("retryable":false,"correlation_id":")" +
      id(kJob) + R"(","details":{"resource_version":null,"plan_ref":null,"native_reason_code":null}})";
  answer(path, json(recovery, 409));
  Error stated = PublishNative(Background(), SystemClockInstance(), &client_, endpoint(), startIntent(), ack);
  EXPECT_EQ(domain::CodeOf(stated), domain::CodeRecoveryRequired);
  NativeApplicationEvent invalid = startIntent();
  invalid.EventSHA256 = std::string(64, '0');
  // Earlier calls in this test have already reached the server, so the check compares with the
  // count taken here and not with zero.
  std::size_t before = server_.RequestCount();
  EXPECT_EQ(domain::CodeOf(PublishNative(Background(), SystemClockInstance(), &client_, endpoint(), invalid, ack)), domain::CodeInvalidInput);
  EXPECT_EQ(server_.RequestCount(), before);
}

TEST_F(NativeTest, RecoveryLookup) {
  // The command ID is part of the path, and the lookup is a GET, so the answer's binding has to
  // show that it belongs to the command asked for.
  const std::string path = std::string(kModCommandsPath) + id(kCommand) + "/native-recovery";
  auto lookup = [&] { return LookupNativeRecovery(Background(), SystemClockInstance(), &client_, endpoint(), id(kCommand)); };
  answer(path, json(recoveryBody()));
  Result<NativeRecoveryAuthority> got = lookup();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Binding.RecoveryJobID.String(), kJob);
  EXPECT_EQ(server_.Requests().back().method, "GET");

  struct Case {
    std::string name;
    HttpResponse res;
    domain::ErrorCode want;
  };
  // This 409 has an empty body and names its code in a header, the other way for the server to
  // state an error.
  HttpResponse conflict = json("", 409);
  conflict.SetHeader(std::string(kModErrorHeader), "MOD_OPERATION_CONFLICT");
  // Codes separate a stated refusal (404, or the conflict header) from an answer that cannot be
  // used. A 422 without a code, minor 31 where 32 is accepted, a binding for kJob and a padded
  // body end as CodeNodeUnavailable.
  for (const Case& c : std::vector<Case>{
           {"not found", json("", 404), domain::CodeNotFound},
           {"conflict", conflict, domain::CodeOperationConflict},
           {"unprocessable", json("", 422), domain::CodeNodeUnavailable},
           {"minor 31", json(recoveryBody(kCommand, 31)), domain::CodeNodeUnavailable},
           {"other command", json(recoveryBody(kJob)), domain::CodeNodeUnavailable},
           {"over 8192 bytes", json(recoveryBody() + std::string(8192, ' ')), domain::CodeNodeUnavailable},
       }) {
    answer(path, c.res);
    Result<NativeRecoveryAuthority> refused = lookup();
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(domain::CodeOf(refused.error()), c.want) << c.name;
  }
}

// version('a') gives ID "va" and 64 times 'a' as digest, so two calls with the same letter are
// equal and different letters differ in both fields.
domain::InstalledVersion version(char c) {
  return {.VersionID = std::string("v") + c, .ContentSHA256 = std::string(64, c)};
}

domain::CommittedPackage target(std::string_view ref, std::optional<domain::InstalledVersion> v, bool enabled) {
  domain::CommittedPackage p;
  p.Identity.PackageRef = id(ref);
  p.InstalledVersion = std::move(v);
  p.Enabled = enabled;
  return p;
}

TEST(VerifyNativePackageResultsTest, EveryPackageHasExactlyOneFittingResult) {
  const std::string a = id(kJob), b = id(kStart), gone = id(kApplication);
  // Three situations in one set: a is enabled and new, b is disabled and was applied before at the
  // same version, and gone was applied before but is no longer a target.
  std::vector<domain::CommittedPackage> targets = {target(a, version('a'), true), target(b, version('b'), false)};
  std::map<std::string, domain::InstalledVersion> previous = {{b, version('b')}, {gone, version('c')}};
  NativePackageResult ra{.PackageRef = a, .PreparedVersion = version('a'), .AppliedVersion = version('a'),
                         .DesiredEnabled = true, .DeploymentResult = "VERIFIED", .LoadState = "NOT_CHECKED"};
  // Since b has a previous version, its disabled state must be reported as preserved, with the
  // applied version still given.
  NativePackageResult rb{.PackageRef = b, .PreparedVersion = version('b'), .AppliedVersion = version('b'),
                         .DeploymentResult = "PRESERVED_DISABLED", .LoadState = "UNKNOWN"};
  // A removed package has no target to take versions from, so both stay empty and PendingRemoval
  // marks the result.
  NativePackageResult rgone{.PackageRef = gone, .PendingRemoval = true, .DeploymentResult = "REMOVED",
                            .LoadState = "UNKNOWN"};
  EXPECT_FALSE(VerifyNativePackageResults(targets, previous, {ra, rb, rgone}));

  NativePackageResult unverified = ra;
  unverified.DeploymentResult = "UNKNOWN";
  // This result is wrong here only because b appears in previous; the last check passes the same
  // value with an empty map and it is accepted.
  NativePackageResult never_deployed = rb;
  never_deployed.DeploymentResult = "NOT_DEPLOYED_DISABLED";
  never_deployed.AppliedVersion.reset();
  NativePackageResult kept = rgone;
  kept.PendingRemoval = false;
  // The first two lists break the count of results, one missing and one repeated. The other three
  // keep one result per package and spoil a single result.
  for (const std::vector<NativePackageResult>& bad : std::vector<std::vector<NativePackageResult>>{
           {ra, rb},                   // the removed package has no result
           {ra, rb, rgone, ra},        // a package twice
           {unverified, rb, rgone},    // an enabled package not verified
           {ra, never_deployed, rgone},// a previously applied package not preserved
           {ra, rb, kept},             // a removed package not pending removal
       }) {
    EXPECT_TRUE(domain::HasCode(VerifyNativePackageResults(targets, previous, bad), domain::CodeOperationConflict));
  }
  // Without a previous version, a disabled package is simply not deployed.
  EXPECT_FALSE(VerifyNativePackageResults({target(b, version('b'), false)}, {}, {never_deployed}));
}

}  // namespace
}  // namespace qb::modmanager::hostcontrol
