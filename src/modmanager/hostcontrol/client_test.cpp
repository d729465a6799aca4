/*
 * Drives Lookup and PostEncoded against the fixture's HTTPS server and checks which error code
 * each kind of answer becomes. Most tests register a reply for a path with answer(), make the
 * call, and compare the code, sometimes also the requests the server recorded. authorityBody() is
 * the valid baseline: a refusal case changes one piece of it or of its headers, so the refusal can
 * be traced to that piece. ControlTarget and the dynamic artifact checks are tested directly,
 * without a server, and the deadline test moves a manual clock instead of waiting.
 */
#include "modmanager/hostcontrol/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "modmanager/hostcontrol/hostcontrol_test_fixture.h"
#include "support/release_gate.h"

namespace qb::modmanager::hostcontrol {
namespace {

// Writes [0,1,...,31], the JSON form of the 32-byte body_sha256. Each element equals its index, so
// a shifted or shortened decode shows up at once.
std::string digestArray() {
  std::string out = "[";
  for (int i = 0; i < 32; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + "]";
}

// An authority as the control server writes it, keys as listed for it.
std::string authorityBody() {
  // The grant's context repeats the instance and host of the binding below, because the authority
  // check demands that they agree.
  std::string context = std::string(R"({"instance_id":")") + std::string(kInstance) + R"(","host_id":")" +
                        std::string(kHost) +
                        R"(","game_id":"palworld","runtime_variant":"steam","os":"windows","arch":"amd64",)"
                        R"("build_identity":"build 1234","instance_revision":"3","config_revision":"2",)"
                        R"("mod_generation":"1","owner_mode":"NEW","process_state":"STOPPED",)"
                        R"("permissions":{"view":true,"manage":true}})";
  // The optional parts (managed_mod_files, plan, materials, dynamic_artifacts and the like) are
  // left out, so the same body is valid for a lookup with materials and for one without. Revisions
  // of type Decimal are quoted strings, while epochs and the desired revision are plain numbers.
  return std::string(R"({"binding":{"HostID":")") + std::string(kHost) + R"(","InstanceID":")" +
         std::string(kInstance) + R"(","CommandID":")" + std::string(kCommand) + R"(","OperationID":")" +
         std::string(kOperation) + R"(","Attempt":1,"CommandSequence":7},)" + R"("principal":{"AccountID":")" +
         std::string(kAccount) + R"(","SessionVersion":"4"},)" + R"("grant":{"Context":)" + context +
         R"(,"AuthorizationRevision":"9"},"ownership_revision":"2","takeover_confirmed":false,)"
         R"("credential_epoch":3,"permission_epoch":5,"desired_instance_revision":4,"kind":21,)"
         R"("body_sha256":)" +
         digestArray() +
         R"(,"minor":35,"features":{"Management":true,"WorkshopAcquisition":false,)"
         R"("WorkshopCheckProgress":false,"Families":[],"Drivers":[],"NativeApplication":false,)"
         R"("DirectoryExactFiles":false,"NativeFirstInstall":false},"scope":"TEST","trust_revision":"6"})";
}

TEST(ControlTargetTest, OnlyAPlainConnectURLGivesATarget) {
  // The port is carried over and the connect path is replaced by the requested one.
  EXPECT_EQ(ControlTarget("wss://control.example:8443/game-host-control/v1/connect", "/x"),
            "https://control.example:8443/x");
  EXPECT_EQ(ControlTarget("wss://[::1]:8443/game-host-control/v1/connect", "/x"), "https://[::1]:8443/x");
  EXPECT_EQ(ControlTarget("wss://control.example/game-host-control/v1/connect", "/x"), "https://control.example/x");
  // Each entry breaks the accepted form in one respect: scheme, trailing slash, an empty or filled
  // query, fragment, backslash, user information, escape, missing host, or a port that is empty or
  // not all digits. An empty "?" or "#" is refused as well, since the characters themselves are
  // barred.
  for (std::string_view bad : {
           "ws://control.example/game-host-control/v1/connect",
           "wss://control.example/game-host-control/v1/connect/",
           "wss://control.example/game-host-control/v1/connect?",
           "wss://control.example/game-host-control/v1/connect#",
           "wss://control.example/game-host-control/v1/connect?a=b",
           "wss://control.example\\/game-host-control/v1/connect",
           "wss://user@control.example/game-host-control/v1/connect",
           "wss://control.example/game-host-control/v1/%63onnect",
           "wss://:8443/game-host-control/v1/connect",
           "wss://control.example:/game-host-control/v1/connect",
           "wss://control.example:84x3/game-host-control/v1/connect",
           "https://control.example/game-host-control/v1/connect",
       }) {
    EXPECT_FALSE(ControlTarget(bad, "/x")) << bad;
  }
}

TEST_F(HostControlTest, LookupFetchesTheAuthorityOverMutualTLS) {
  // White space after the value is allowed by the strict decode; a second value is not, as a later
  // test shows.
  answer(lookupPath(true), json(authorityBody() + " \n"));
  Result<Authority> got = lookup(true);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Binding.CommandID.String(), kCommand);
  EXPECT_EQ(got->Principal.SessionVersion.String(), "4");
  // The last element proves that all 32 bytes arrived in order.
  EXPECT_EQ(got->BodySHA256[31], 31);
  EXPECT_EQ(got->Scope, "TEST");
  // takeover_confirmed is false and managed_mod_files is absent, which must read as false, so
  // neither ground for touching the files is given.
  EXPECT_FALSE(got->LocalModFilesAuthorized());
  std::vector<HttpRequest> requests = server_.Requests();
  // Exactly one request shows that a lookup is a single exchange without a probe or a retry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_TRUE(requests[0].body.empty());
  // The server saw a client certificate, so the node's identity really went along with the
  // request.
  EXPECT_FALSE(requests[0].client_cert_der.empty());
}

TEST_F(HostControlTest, LookupMapsStatusesAndConflictHeaders) {
  struct Case {
    std::string name;
    int status;
    std::string header;
    domain::ErrorCode want;
  };
  for (const Case& c : std::vector<Case>{
           {"unauthorized", 401, "", domain::CodeNotFound},
           {"not found", 404, "", domain::CodeNotFound},
           {"source conflict", 409, "  MOD_SOURCE_UNAVAILABLE ", domain::CodeSourceUnavailable},
           {"operation conflict", 409, "MOD_OPERATION_CONFLICT", domain::CodeOperationConflict},
           {"lower-case code", 409, "mod_source_unavailable", domain::CodePlanStale},
           {"no header", 409, "", domain::CodePlanStale},
           {"unprocessable", 422, "", domain::CodeCapabilityUnavailable},
           {"redirect", 302, "", domain::CodeNodeUnavailable},
           {"server error", 500, "", domain::CodeNodeUnavailable},
       }) {
    // The body is a valid authority under every status, so a refusal can only come from the status
    // and the header.
    HttpResponse res = json(authorityBody(), c.status);
    if (!c.header.empty()) res.SetHeader(std::string(kModErrorHeader), c.header);
    // Makes the 302 a complete redirect with somewhere to go; the expected result is still that of
    // an unlisted status.
    if (c.status == 302) res.SetHeader("Location", "https://127.0.0.1:1/elsewhere");
    answer(lookupPath(), res);
    Result<Authority> got = lookup();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(domain::CodeOf(got.error()), c.want) << c.name << ": " << got.error().Message();
  }
}

TEST_F(HostControlTest, LookupRefusesAnswersThatDoNotFit) {
  // The untouched body is also sent at the end with an acceptable media type, so the refusals
  // above it are not due to the baseline.
  const std::string body = authorityBody();
  struct Case {
    std::string name;
    std::string body;
    std::string media = "application/json";
  };
  // lookup() asks without materials, and under such a request an authority that carries any grant
  // is refused.
  std::string dynamic_grant = replace(body, R"("scope":"TEST")",
                                      R"("scope":"TEST","dynamic_artifacts":[{"package_ref":"x"}])");
  // The cases follow the stages of an answer: first the media type, then the strict decode (a
  // second value, an unknown key, a digest of the wrong shape), then the authority's own checks.
  // All end in the same code because Lookup does not tell its caller which stage refused.
  for (const Case& c : std::vector<Case>{
           {"text media type", body, "text/plain"},
           {"no media type", body, ""},
           {"malformed parameter", body, "application/json; charset"},
           {"two media types", body, "application/json, text/plain"},
           {"second value", body + " {}"},
           {"unknown key deep inside", replace(body, R"("SessionVersion":"4")", R"("SessionVersion":"4","x":1)")},
           {"digest as hex", replace(body, digestArray(), "\"" + std::string(64, 'a') + "\"")},
           {"revision zero", replace(body, R"("desired_instance_revision":4)", R"("desired_instance_revision":0)")},
           {"other host in grant", replace(body, R"("host_id":")" + std::string(kHost),
                                           R"("host_id":")" + std::string(kOperation))},
           {"other command", replace(body, R"("CommandID":")" + std::string(kCommand),
                                     R"("CommandID":")" + std::string(kOperation))},
           {"no management", replace(body, R"({"Management":true)", R"({"Management":false)")},
           {"bad scope", replace(body, R"("scope":"TEST")", R"("scope":"test")")},
           {"grants without materials", dynamic_grant},
           {"null", "null"},
       }) {
    HttpResponse res = json(c.body);
    // Removes the Content-Type that json() set, so the case with an empty media really sends none.
    res.headers.clear();
    if (!c.media.empty()) res.SetHeader("Content-Type", c.media);
    answer(lookupPath(), res);
    Result<Authority> got = lookup();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(domain::CodeOf(got.error()), domain::CodeNodeUnavailable) << c.name;
  }
  HttpResponse charset = json(body);
  // The media type is compared without regard to letter case, and a well-formed parameter does not
  // matter.
  charset.SetHeader("Content-Type", "Application/JSON; charset=utf-8");
  answer(lookupPath(), charset);
  EXPECT_TRUE(lookup());
}

TEST_F(HostControlTest, LookupBoundsTheBodyAtEightMiB) {
  // Pad the authority with white space after the value up to the limit.
  std::string body = authorityBody();
  // Exactly 8,388,608 bytes. The limit is inclusive, so this body must still be read and decoded.
  body.resize(kLookupResponseLimit, ' ');
  answer(lookupPath(), json(body));
  EXPECT_TRUE(lookup());
  // One byte more, 8,388,609, crosses the limit although the authority inside is unchanged.
  body.push_back(' ');
  answer(lookupPath(), json(body));
  EXPECT_EQ(domain::CodeOf(lookup().error()), domain::CodeNodeUnavailable);
  // A chunked answer declares no Content-Length, so here the cap on the bytes actually read has to
  // refuse it, not the check of the declared length.
  HttpResponse chunked = json(body);
  chunked.chunked = true;
  answer(lookupPath(), chunked);
  EXPECT_EQ(domain::CodeOf(lookup().error()), domain::CodeNodeUnavailable);
}

TEST_F(HostControlTest, NothingIsSentForABadEndpointOrCommand) {
  // A good answer is waiting, so a request sent by mistake would succeed and be counted.
  answer(lookupPath(), json(authorityBody()));
  EXPECT_EQ(domain::CodeOf(Lookup(Background(), SystemClockInstance(), &client_, "ws://127.0.0.1/game-host-control/v1/connect",
                                  domain::ID(std::string(kCommand)), false)
                               .error()),
            domain::CodeCapabilityUnavailable);
  EXPECT_EQ(domain::CodeOf(Lookup(Background(), SystemClockInstance(), nullptr, endpoint(), domain::ID(std::string(kCommand)), false).error()),
            domain::CodeCapabilityUnavailable);
  // The id stays hexadecimal and keeps its dashes; two characters become upper-case letters,
  // giving "A18f3a4e-Bb1c-...". That alone must make the command invalid.
  std::string upper = std::string(kCommand);
  upper[9] = 'B';
  upper[0] = 'A';
  EXPECT_EQ(domain::CodeOf(Lookup(Background(), SystemClockInstance(), &client_, endpoint(), domain::ID(upper), false).error()),
            domain::CodeCapabilityUnavailable);
  // All three refusals happened before any connection carried a request.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HostControlTest, AWrongPeerIsRefused) {
  // A server whose certificate does not chain to the client's roots.
  TestCA other;
  HttpsServer stranger(other.IssueServer());
  stranger.Handle(lookupPath(), [](const HttpRequest&, HttpResponse& res) { res = json(authorityBody()); });
  // The endpoint is well formed, so ControlTarget accepts it and the refusal has to come from the
  // TLS handshake.
  std::string wrong = "wss://127.0.0.1:" + std::to_string(stranger.port()) + std::string(kControlConnectPath);
  Result<Authority> got = Lookup(Background(), SystemClockInstance(), &client_, wrong, domain::ID(std::string(kCommand)), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(domain::CodeOf(got.error()), domain::CodeNodeUnavailable);
  // The handshake fails before the request is written, so the stranger does not learn which
  // command was asked for.
  EXPECT_EQ(stranger.RequestCount(), 0u);
}

TEST_F(HostControlTest, ACancelledCallerGetsItsOwnError) {
  answer(lookupPath(), json(authorityBody()));
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, so the outcome does not depend on how fast the server answers.
  cancel();
  Result<Authority> got = Lookup(ctx, SystemClockInstance(), &client_, endpoint(), domain::ID(std::string(kCommand)), false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ctx.Err()));
  // The caller's own end must not be dressed up as an unavailable node, or a caller could take its
  // own cancellation for a server failure.
  EXPECT_FALSE(domain::HasCode(got.error(), domain::CodeNodeUnavailable));
}

// The lookup's deadline runs on the clock it is handed: a server that does
// not answer is given up when that clock reaches the deadline.
TEST_F(HostControlTest, TheLookupDeadlineRunsOnTheHandedClock) {
  // Shared with the handler: on a loaded machine the server may take the
  // request only after the lookup gave up and this test's body returned.
  // Bounded, so that a test that failed before its release never hangs the
  // server.
  auto released = std::make_shared<::qb::test::ReleaseGate>();
  server_.Handle(lookupPath(), [released](const HttpRequest&, HttpResponse& res) {
    (void)released->WaitFor(std::chrono::minutes(1));
    res = json(authorityBody());
  });
  ManualClock clock;
  // Written by the calling thread and read here only after join(), so it needs no lock.
  std::optional<Result<Authority>> got;
  std::thread call([&] {
    got.emplace(Lookup(Background(), clock, &client_, endpoint(), domain::ID(std::string(kCommand)), false));
  });
  // Waits until Lookup has set its deadline timer. Advancing earlier would move the start of the
  // deadline along with the clock, and the lookup would not run out.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  clock.Advance(kLookupDeadline);
  // Joined before the gate opens, so the lookup must have given up while the server was still
  // holding its answer.
  call.join();
  released->Open();
  ASSERT_TRUE(got && !*got);
  // The two errors are joined: callers that look for the mod code and callers that look for the
  // passed deadline both find theirs.
  EXPECT_TRUE(domain::HasCode(got->error(), domain::CodeNodeUnavailable)) << got->error().Message();
  EXPECT_TRUE(Is(got->error(), ErrDeadlineExceeded)) << got->error().Message();
  // The failure names the limit that ran out and the command it was for.
  EXPECT_NE(got->error().Message().find("no answer within 10s"), std::string::npos) << got->error().Message();
  EXPECT_NE(got->error().Message().find(std::string(kCommand)), std::string::npos) << got->error().Message();
}

TEST_F(HostControlTest, PostEncodedPassesStatedFailuresOnly) {
  const std::string path = "/game-host-control/v1/mod-workshop/preflight";
  // A complete ModError record, so that in the first three exchanges only the status or the media
  // type decides whether its code is believed.
  const std::string conflict =
      R"({"code":"MOD_OPERATION_CONFLICT","message_key":"mod_management.errors.MOD_OPERATION_CONFLICT","retryable":false,)"
      R"("correlation_id":"018f3a4e-7b1c-7d2e-9f00-0000000000aa",)"
      R"("details":{"resource_version":null,"plan_ref":null,"native_reason_code":null}})";
  std::string seen;
  auto decode = [&](std::string_view body) -> Error {
    seen = std::string(body);
    return {};
  };
  answer(path, json(conflict, 409));
  Error e = PostEncoded(Background(), SystemClockInstance(), &client_, endpoint(), path, "{}", 1024, decode);
  EXPECT_EQ(domain::CodeOf(e), domain::CodeOperationConflict) << e.Message();
  // The same body under 500 contradicts the status that belongs to its code, so the code is not
  // passed on.
  answer(path, json(conflict, 500));
  EXPECT_EQ(domain::CodeOf(PostEncoded(Background(), SystemClockInstance(), &client_, endpoint(), path, "{}", 1024, decode)),
            domain::CodeNodeUnavailable);
  // Status and body agree again, but the media type is checked before the body is looked at.
  HttpResponse text = json(conflict, 409);
  text.headers.clear();
  text.SetHeader("Content-Type", "text/plain");
  answer(path, text);
  EXPECT_EQ(domain::CodeOf(PostEncoded(Background(), SystemClockInstance(), &client_, endpoint(), path, "{}", 1024, decode)),
            domain::CodeNodeUnavailable);
  answer(path, json(R"({"ok":true})"));
  // An Error that tests false is success; the decoder was handed the body unchanged, as the next
  // check shows.
  EXPECT_FALSE(PostEncoded(Background(), SystemClockInstance(), &client_, endpoint(), path, R"({"a":1})", 1024, decode));
  EXPECT_EQ(seen, R"({"ok":true})");
  // One byte over the maximum of 1024 given to the call, refused before the decoder could see it.
  answer(path, json(std::string(1025, ' ')));
  EXPECT_EQ(domain::CodeOf(PostEncoded(Background(), SystemClockInstance(), &client_, endpoint(), path, "{}", 1024, decode)),
            domain::CodeNodeUnavailable);
  std::vector<HttpRequest> requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  // Index 3 is the fourth exchange, the successful one, after the 409, the 500 and the text
  // answer. Its body differs from the "{}" of the others, which confirms the right one is
  // examined.
  EXPECT_EQ(requests[3].method, "POST");
  EXPECT_EQ(requests[3].body, R"({"a":1})");
  EXPECT_EQ(requests[3].Header("Content-Type"), "application/json");
}

TEST(AuthorityTest, DynamicArtifactChecks) {
  Authority a;
  // Far below the minor that grants need, yet accepted, since there are no grants to check.
  a.Minor = 1;
  EXPECT_FALSE(a.ValidateDynamicArtifacts({}));
  a.DynamicArtifacts.resize(1);
  a.Features.Management = true;
  a.Features.DynamicCOSMirror = true;
  // The mirror feature is on, so the minor alone, one short of 35, causes the refusal.
  a.Minor = 34;
  EXPECT_TRUE(Is(a.ValidateDynamicArtifacts({}), modwire::CapabilityUnavailable));
  a.Minor = 35;
  // With the minor now sufficient, 33 grants exceed the limit of 32 by one.
  a.DynamicArtifacts.resize(33);
  EXPECT_TRUE(Is(a.ValidateDynamicArtifacts({}), domain::ErrInvalidValue));
  a.DynamicArtifacts.resize(2);
  a.DynamicArtifacts[0].PackageRef = domain::ID(std::string(kHost));
  a.DynamicArtifacts[1].PackageRef = domain::ID(std::string(kHost));
  EXPECT_TRUE(Is(a.ValidateDynamicArtifacts({}), domain::ErrInvalidValue));
  // Either flag is enough by itself, so each is tried with the other off.
  a.ManagedModFiles = true;
  EXPECT_TRUE(a.LocalModFilesAuthorized());
  a.ManagedModFiles = false;
  a.TakeoverConfirmed = true;
  EXPECT_TRUE(a.LocalModFilesAuthorized());
}

}  // namespace
}  // namespace qb::modmanager::hostcontrol
