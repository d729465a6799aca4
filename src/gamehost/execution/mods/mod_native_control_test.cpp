// Native mod applications with a real HTTPS control server on loopback that
// requires the test CA's client certificate: answers bound to another host
// or credential epoch are refused, and every client is given back.
#include "gamehost/execution/mods/mod_native_control.h"

#include <gtest/gtest.h>

#include "modmanager/hostcontrol/native_test_values.h"
#include "modmanager/hostcontrol/hostcontrol_test_fixture.h"

namespace qb::gamehost::execution::mods {
namespace {

namespace mdomain = modmanager::domain;
namespace hc = modmanager::hostcontrol;
using hc::nativetest::id;
using hc::nativetest::kStart;
using modmanager::hostcontrol::nativetest::beginAnswer;
using modmanager::hostcontrol::nativetest::kApplication;
using modmanager::hostcontrol::nativetest::kJob;
using modmanager::hostcontrol::nativetest::kPolicy;
using modmanager::hostcontrol::nativetest::kSet;
using modmanager::hostcontrol::nativetest::recoveryBody;

// Controls made here count each release in the fixture, so a test can compare the number of
// releases with the number of calls that took a client.
class ModNativeControlTest : public hc::HostControlTest {
 protected:
  // The node's pair: the fixture's host at credential epoch epoch.
  ModNativeControl control(std::uint64_t epoch = 2) {
    // The factory captures the fixture, so a control must not outlive the test. Each call gets its
    // own copy of client_.
    return ModNativeControl{[this, epoch](const Context&) -> Result<AuthenticatedClient> {
      AuthenticatedClient out;
      out.Pair.HostID = std::string(hc::kHost);
      out.Pair.CredentialEpoch = epoch;
      out.Pair.ControlEndpoint = endpoint();
      out.Client = std::make_shared<http::Client>(client_);
      out.Release = [this] { ++released; };
      return out;
    },
                            &SystemClockInstance()};
  }
  hc::NativeBeginRequest request() {
    return {.StartCommandID = id(kStart),
            .InstanceID = id(hc::kInstance),
            .PreparedGeneration = *mdomain::NewDecimal(4),
            .SetSHA256 = kSet,
            .PolicySHA256 = kPolicy,
            .LastAppliedGeneration = *mdomain::NewDecimal(3)};
  }
  int released = 0;
};

TEST_F(ModNativeControlTest, AnswersOfAnotherCredentialEpochAreRefused) {
  // The answer is bound to the fixture's host at epoch 2, the default of control(), so the first
  // lookup is accepted.
  answer(std::string(hc::kModCommandsPath) + id(hc::kCommand) + "/native-recovery", json(recoveryBody()));
  auto recovery = control().Recovery(Background(), id(hc::kCommand));
  ASSERT_TRUE(recovery) << recovery.error().Message();
  EXPECT_EQ(recovery->Binding.RecoveryJobID.String(), kJob);
  // The same answer read by a node at epoch 3: the hosts agree, 2 and 3 do not, and samePair
  // fails.
  auto stale = control(3).Recovery(Background(), id(hc::kCommand));
  ASSERT_FALSE(stale);
  EXPECT_EQ(mdomain::CodeOf(stale.error()), mdomain::CodePlanStale);

  answer(std::string(hc::kNativeBeginPath), json(beginAnswer()));
  hc::NativeBeginResponse response;
  EXPECT_FALSE(control().Begin(Background(), request(), response));
  // Again only the epoch differs, but Begin reports a conflict where Recovery reports a stale
  // plan.
  EXPECT_EQ(mdomain::CodeOf(control(3).Begin(Background(), request(), response)), mdomain::CodeOperationConflict);
  EXPECT_EQ(response.ApplicationID.String(), kApplication) << "the answer is kept";
  // Two Recovery and two Begin calls, one of each refused: a refusal gives its client back just as
  // a success does.
  EXPECT_EQ(released, 4);
}

TEST_F(ModNativeControlTest, AnEventOfAnotherHostIsNeverSent) {
  hc::NativeApplicationEvent event;
  // An instance's ID stands in the host's place: well formed, but not the host of the pair.
  event.Binding.HostID = id(hc::kInstance);
  hc::NativeEventAck ack;
  // A leftover revision, so that the empty one expected below proves Publish cleared ack and did
  // not merely leave it alone.
  ack.Revision = *mdomain::NewDecimal(9);
  EXPECT_EQ(mdomain::CodeOf(control().Publish(Background(), event, ack)), mdomain::CodeNotFound);
  EXPECT_EQ(server_.RequestCount(), 0u);
  EXPECT_TRUE(ack.Revision.String().empty());
  // The client had to be taken to learn the pair's host, so it is released although nothing was
  // sent.
  EXPECT_EQ(released, 1);

  // Without a clock, a factory, or a client that can be given back,
  // nothing is asked.
  ModNativeControl unclocked = control();
  unclocked.Clock = nullptr;
  EXPECT_EQ(unclocked.Publish(Background(), event, ack).Message(), "mod native control clock is required");
  EXPECT_EQ(released, 1) << "no client is taken without a clock";
  // A null factory is refused before it could be called, which for an empty std::function would
  // throw.
  EXPECT_EQ(mdomain::CodeOf(ModNativeControl{nullptr, &SystemClockInstance()}.Publish(Background(), event, ack)),
            mdomain::CodeCapabilityUnavailable);
  // Release stays unset, so openClient refuses the client after the factory made it and before
  // BeginNative is reached.
  ModNativeControl unreleasable{[this](const Context&) -> Result<AuthenticatedClient> {
                                  AuthenticatedClient out;
                                  out.Client = std::make_shared<http::Client>(client_);
                                  return out;
                                },
                                &SystemClockInstance()};
  hc::NativeBeginResponse response;
  EXPECT_EQ(mdomain::CodeOf(unreleasable.Begin(Background(), request(), response)), mdomain::CodeCapabilityUnavailable);
  // Still zero after all the refusals above, so none of them reached the server.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace qb::gamehost::execution::mods
