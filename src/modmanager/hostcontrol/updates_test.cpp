/*
 * Checks the proof fetch and the load report against the fixture's server. Helpers build a valid
 * request, proof and observation; the tests send these, compare the recorded body as text, then
 * change one detail at a time and expect a particular error code. Request counts show which inputs
 * are refused before anything is sent.
 */
#include "modmanager/hostcontrol/updates.h"

#include <gtest/gtest.h>

#include <string>

#include "base/time/format.h"
#include "modmanager/hostcontrol/hostcontrol_test_fixture.h"

namespace qb::modmanager::hostcontrol {
namespace {

// Different letters for the set and the run, so swapping the two digests would show in the body
// comparison.
const std::string kSet(64, 'a');
const std::string kRun(64, 'b');

// proofBody repeats these five values as the echoed request, so a change here needs the same
// change there.
GameUpdateProofRequest proofRequest() {
  return {.CommandID = std::string(kCommand),
          .InstanceID = std::string(kInstance),
          .ReleaseID = std::string(kOperation),
          .Generation = domain::NewDecimal(3).value(),
          .SetSHA256 = kSet};
}

// Only the shape of a material matters in these tests: the fetch decodes and counts materials but
// does not verify them.
std::string material() {
  return R"({"reference":{"purpose":"MOD_INTEGRATION_V1","id":")" + std::string(kAccount) +
         R"(","revision":"1","sha256":")" + std::string(64, 'c') +
         R"("},"envelope":{"purpose":"MOD_INTEGRATION_V1","key_id":"k","body":"e30=","signature":"AA==",)"
         R"("body_sha256":[)" +
         [] {
           std::string s;
           for (int i = 0; i < 32; ++i) s += (i ? ",0" : "0");
           return s;
         }() +
         "]}}";
}

// With the defaults the proof echoes proofRequest; another set breaks only the echo. The epochs
// are JSON numbers, while generation and trust_revision are decimals written as strings.
std::string proofBody(int materials, std::string_view set = kSet) {
  std::string list;
  for (int i = 0; i < materials; ++i) list += (i ? "," : "") + material();
  return R"({"request":{"command_id":")" + std::string(kCommand) + R"(","instance_id":")" + std::string(kInstance) +
         R"(","release_id":")" + std::string(kOperation) + R"(","generation":"3","set_sha256":")" +
         std::string(set) + R"("},"host_id":")" + std::string(kHost) +
         R"(","credential_epoch":2,"permission_epoch":3,"build_identity":"build 42","scope":"PRODUCTION",)"
         R"("trust_revision":"5","materials":[)" +
         list + "]}";
}

using UpdatesTest = HostControlTest;

TEST_F(UpdatesTest, GameUpdateProofIsFetchedAndChecked) {
  const std::string path(kGameUpdateProofPath);
  answer(path, json(proofBody(2)));
  Result<GameUpdateProof> got = FetchGameUpdateProof(Background(), SystemClockInstance(), &client_, endpoint(), proofRequest());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->BuildIdentity, "build 42");
  EXPECT_EQ(got->Materials.size(), 2u);
  std::vector<HttpRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"command_id":")" + std::string(kCommand) + R"(","instance_id":")" +
                                  std::string(kInstance) + R"(","release_id":")" + std::string(kOperation) +
                                  R"(","generation":"3","set_sha256":")" + kSet + R"("})");
  // Nine is the upper limit and two, used above, the lower; the cases with one and ten materials
  // lie just outside.
  answer(path, json(proofBody(9)));
  EXPECT_TRUE(FetchGameUpdateProof(Background(), SystemClockInstance(), &client_, endpoint(), proofRequest()));

  struct Case {
    std::string name;
    HttpResponse res;
    domain::ErrorCode want;
  };
  // The media type is the right one, yet it is refused because the header is compared as text.
  HttpResponse charset = json(proofBody(2));
  charset.SetHeader("Content-Type", "application/json; charset=utf-8");
  // The padding alone is as long as the limit, so the body exceeds it by the length of the proof.
  // The head is good and spaces are valid JSON, so the size decides, and the code is
  // CodeNodeUnavailable instead of stale.
  HttpResponse large = json(proofBody(2) + std::string(kGameUpdateProofLimit, ' '));
  for (const Case& c : std::vector<Case>{
           {"charset parameter", charset, domain::CodePlanStale},
           {"one material", json(proofBody(1)), domain::CodePlanStale},
           {"ten materials", json(proofBody(10)), domain::CodePlanStale},
           {"other set echoed", json(proofBody(2, std::string(64, 'd'))), domain::CodePlanStale},
           {"unknown key", json(replace(proofBody(2), R"("scope")", R"("x":1,"scope")")), domain::CodePlanStale},
           {"status 201", json(proofBody(2), 201), domain::CodePlanStale},
           {"oversized", large, domain::CodeNodeUnavailable},
       }) {
    answer(path, c.res);
    Result<GameUpdateProof> refused = FetchGameUpdateProof(Background(), SystemClockInstance(), &client_, endpoint(), proofRequest());
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(domain::CodeOf(refused.error()), c.want) << c.name << ": " << refused.error().Message();
  }
  // A request that fails its own validation gets CodeCapabilityUnavailable, and the unchanged
  // count shows that the server was not asked.
  GameUpdateProofRequest bad = proofRequest();
  bad.SetSHA256 = "x";
  std::size_t before = server_.RequestCount();
  EXPECT_EQ(domain::CodeOf(FetchGameUpdateProof(Background(), SystemClockInstance(), &client_, endpoint(), bad).error()),
            domain::CodeCapabilityUnavailable);
  EXPECT_EQ(server_.RequestCount(), before);
}

LoadObservation observation() {
  // The half second must survive the round trip: the body below expects "30.5Z", neither cut to
  // whole seconds nor padded with zeros.
  LoadObservation o{.InstanceID = std::string(kInstance),
                    .Generation = domain::NewDecimal(3).value(),
                    .SetSHA256 = kSet,
                    .RunGeneration = kRun,
                    .ObservedAt = ParseRFC3339("2026-05-01T10:20:30.5Z").value()};
  o.States[std::string(kAccount)] = "LOADED";
  return o;
}

TEST_F(UpdatesTest, LoadObservationNeedsNoContent) {
  const std::string path(kLoadObservationPath);
  HttpResponse none;
  none.status = 204;
  answer(path, none);
  ASSERT_FALSE(SendLoadObservation(Background(), SystemClockInstance(), &client_, endpoint(), observation()));
  std::vector<HttpRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"instance_id":")" + std::string(kInstance) +
                                  R"(","generation":"3","set_sha256":")" + kSet + R"(","run_generation":")" + kRun +
                                  R"(","observed_at":"2026-05-01T10:20:30.5Z","states":{")" + std::string(kAccount) +
                                  R"(":"LOADED"}})");
  // A 200 with a JSON body would be success for many endpoints, but here it is refused, since the
  // report accepts only 204.
  answer(path, json("{}", 200));
  EXPECT_EQ(domain::CodeOf(SendLoadObservation(Background(), SystemClockInstance(), &client_, endpoint(), observation())),
            domain::CodePlanStale);
}

TEST_F(UpdatesTest, LoadObservationIsCheckedBeforeSending) {
  // Three ways to break the states: an empty map, a state in lower case, and too many entries.
  LoadObservation none = observation();
  none.States.clear();
  LoadObservation lower = observation();
  lower.States.begin()->second = "loaded";
  LoadObservation many = observation();
  // The numbers run from 100 to 1099, giving 1,000 distinct keys. Together with the entry from
  // observation() that makes 1,001, one over the limit.
  for (int i = 0; i < 1000; ++i) {
    char id[40];
    // The prefix has 24 characters and the number is padded to 12, so an ID takes 36 plus the
    // terminator and fits in 40.
    std::snprintf(id, sizeof id, "018f3a4e-7b1c-7d2e-9f00-%012d", 100 + i);
    many.States[id] = "UNKNOWN";
  }
  // The third report is refused for its entry count with CodeCapabilityUnavailable; the byte
  // limit, which returns a different error, is not reached.
  for (const LoadObservation& o : {none, lower, many}) {
    EXPECT_EQ(domain::CodeOf(SendLoadObservation(Background(), SystemClockInstance(), &client_, endpoint(), o)),
              domain::CodeCapabilityUnavailable);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace qb::modmanager::hostcontrol
