/*
 * Checks that the supervisor runs one session at a time, keeps the error of a session that ended
 * by itself, and joins the session's thread when stopped. The first four tests use a fake runner
 * whose records, kept under its own mutex, show when each run began and ended and how many
 * overlapped. The last test puts the real control client in the runner's place and watches
 * connections from the server side and state reports from the client side. Activate returns before
 * its thread has entered the runner, so the tests wait for a start, while the effects of a
 * finished Deactivate or Drain can be read at once.
 */
#include "desktop/service/controlchannel/control_supervisor.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "base/crypto/ed25519.h"
#include "base/sync/mutex.h"
#include "desktop/service/controlframes/control_frame.h"
#include "support/device/device_api_server.h"
#include "support/websocket_server.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

// A runner that runs until cancelled, or returns its profile's scripted
// error at once; it records starts, ends and how many run at a time.
class FakeRunner final : public ControlRunner {
 public:
  Error Run(const Context& ctx, std::string_view profileID) override {
    Error scripted;
    {
      sync::MutexLock lock(mu);
      starts.emplace_back(profileID);
      ++running;
      // Two overlapping runs would leave 2 here for good, even if no test looked at that moment.
      maxRunning = std::max(maxRunning, running);
      // The error is copied under the lock, so a later change to endsWith affects only runs that
      // start after it.
      if (auto it = endsWith.find(std::string(profileID)); it != endsWith.end()) scripted = it->second;
    }
    cv.NotifyAll();
    if (!scripted) ctx.Done().Wait();
    {
      sync::MutexLock lock(mu);
      --running;
      // The end is recorded before Run returns, so a test can see it while the supervisor has not
      // yet marked the session as ended.
      ends.emplace_back(profileID);
    }
    cv.NotifyAll();
    return scripted ? scripted : Cause(ctx);
  }
  // pred runs holding mu.
  template <typename P>
  bool WaitFor(P pred) {
    sync::UniqueLock lock(mu);
    // The time limit turns an event that never comes into a failed assertion instead of a hang.
    return cv.WaitFor(lock, 20s, pred);
  }
  sync::Mutex mu;
  sync::CondVar cv;
  std::vector<std::string> starts GUARDED_BY(mu), ends GUARDED_BY(mu);
  int running GUARDED_BY(mu) = 0;
  int maxRunning GUARDED_BY(mu) = 0;
  std::map<std::string, Error> endsWith GUARDED_BY(mu);
};

TEST(ControlSupervisor, SwitchesOneSessionAtATime) {
  auto runner = std::make_shared<FakeRunner>();
  ControlSupervisor supervisor(runner);

  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(supervisor.Activate("p1"));
  ASSERT_FALSE(supervisor.Activate("p1"));  // idempotent while it runs
  ASSERT_TRUE(runner->WaitFor([&]() REQUIRES(runner->mu) { return runner->running == 1; }));

  EXPECT_EQ(supervisor.Activate("").Message(), "control profile ID is required");
  EXPECT_FALSE(supervisor.Deactivate("p2"));  // not the current one

  // Q replaces P only after P's thread has ended.
  ASSERT_FALSE(supervisor.Activate("p2"));
  ASSERT_TRUE(runner->WaitFor([&]() REQUIRES(runner->mu) { return runner->starts.size() == 2 && runner->running == 1; }));
  {
    sync::MutexLock lock(runner->mu);
    EXPECT_EQ(runner->starts, (std::vector<std::string>{"p1", "p2"}));
    // No wait is needed for this end: Activate joined the first thread before it started the
    // second.
    EXPECT_EQ(runner->ends, std::vector<std::string>{"p1"});
  }

  EXPECT_FALSE(supervisor.Deactivate("p2"));
  sync::MutexLock lock(runner->mu);
  EXPECT_EQ(runner->running, 0);
  EXPECT_EQ(runner->maxRunning, 1);
  EXPECT_EQ(runner->ends, (std::vector<std::string>{"p1", "p2"}));
}

TEST(ControlSupervisor, ASessionThatEndedOnItsOwnKeepsItsErrorAndIsRestartedByActivate) {
  auto runner = std::make_shared<FakeRunner>();
  {
    sync::MutexLock lock(runner->mu);
    runner->endsWith["p1"] = ErrIdentityRequiresRegistration;
  }
  ControlSupervisor supervisor(runner);
  ASSERT_FALSE(supervisor.Activate("p1"));
  ASSERT_TRUE(runner->WaitFor([&]() REQUIRES(runner->mu) { return runner->ends.size() == 1; }));
  // The thread stores its error just after the runner returns.
  for (int i = 0; i < 20000 && !supervisor.TerminalError(); ++i) std::this_thread::sleep_for(1ms);
  // The error and the ended mark are set in one critical section, so seeing the error also proves
  // the mark. Without that wait, the next Activate("p1") could take the old session for a running
  // one and start nothing.
  EXPECT_TRUE(Is(supervisor.TerminalError(), ErrIdentityRequiresRegistration));

  {
    sync::MutexLock lock(runner->mu);
    // With no scripted error left, the second run of p1 blocks until it is cancelled.
    runner->endsWith.clear();
  }
  ASSERT_FALSE(supervisor.Activate("p1"));
  ASSERT_TRUE(runner->WaitFor([&]() REQUIRES(runner->mu) { return runner->starts.size() == 2 && runner->running == 1; }));
  // Activate clears the earlier error before it starts the new thread.
  EXPECT_FALSE(supervisor.TerminalError());
  EXPECT_FALSE(supervisor.Drain(Background()));
  // A cancelled session leaves no terminal error.
  EXPECT_FALSE(supervisor.TerminalError());
  sync::MutexLock lock(runner->mu);
  EXPECT_EQ(runner->running, 0);
}

TEST(ControlSupervisor, DrainOfAnIdleSupervisorReturnsAtOnce) {
  auto runner = std::make_shared<FakeRunner>();
  ControlSupervisor supervisor(runner);
  EXPECT_FALSE(supervisor.Drain(Background()));
  EXPECT_FALSE(supervisor.Deactivate("p1"));
  sync::MutexLock lock(runner->mu);
  EXPECT_TRUE(runner->starts.empty());
}

TEST(ControlSupervisor, ConcurrentActivationsLeaveOneSessionRunning) {
  auto runner = std::make_shared<FakeRunner>();
  ControlSupervisor supervisor(runner);
  {
    // The vector's destructor joins the callers at the end of this block, so every Activate has
    // returned before the checks below.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&, i] {
        // Neighbouring callers are one profile apart: caller 0 asks for p0, p1, p2, p0 and caller
        // 1 for p1, p2, p0, p1. Calls thus both repeat the running profile and replace it.
        for (int n = 0; n < 20; ++n) (void)supervisor.Activate("p" + std::to_string((i + n) % 3));
      });
    }
  }
  ASSERT_TRUE(runner->WaitFor([&]() REQUIRES(runner->mu) { return runner->running == 1; }));
  EXPECT_FALSE(supervisor.Drain(Background()));
  sync::MutexLock lock(runner->mu);
  EXPECT_EQ(runner->running, 0);
  EXPECT_EQ(runner->maxRunning, 1);
  // The number of starts varies, since an Activate for the running profile starts nothing, but
  // each start must have its end after Drain.
  EXPECT_EQ(runner->starts.size(), runner->ends.size());
}

// The supervisor over the real control channel and a loopback websocket
// server: each profile's connection is opened and closed in turn.
class StateSink final : public ControlEventSink, public ControlConnectionStateSink {
 public:
  Result<std::string> HandleControlEvent(const Context&, const DeviceIdentity&, const ControlEvent&) override {
    return std::string();
  }
  Error Resynchronize(const Context&, const DeviceIdentity&) override { return {}; }
  Error RevokeIdentity(const Context&, const DeviceIdentity&, std::string_view) override { return {}; }
  // Stores each report as "profile:state" in order of arrival, so one list shows how the two
  // sessions' reports follow each other.
  void ControlConnectionStateChanged(std::string_view profileID, std::string_view state) override {
    {
      sync::MutexLock lock(mu);
      states.push_back(std::string(profileID) + ":" + std::string(state));
    }
    cv.NotifyAll();
  }
  sync::Mutex mu;
  sync::CondVar cv;
  std::vector<std::string> states GUARDED_BY(mu);
};

class TwoProfiles final : public ControlIdentities {
 public:
  // Both profiles share one key and account and differ in profile and device ID.
  DevicePrivateKey LoadAuthenticationPrivateKey(const Context&, std::string_view profileID) override {
    DeviceIdentity id{.ProfileID = std::string(profileID), .AccountID = "acct",
                      .DeviceID = profileID == "p1" ? "0b9f7c1e-2d3a-4c5b-8e6f-1a2b3c4d5e6f"
                                                    : "1c8e6d2f-3e4b-4d6c-9f70-2b3c4d5e6f70",
                      .CredentialEpoch = 1, .State = "ACTIVE"};
    return {.Key = key, .Identity = id, .Err = {}};
  }
  Error Revoke(const Context&, std::string_view) override { return {}; }
  crypto::SecretBytes key;
};

TEST(ControlSupervisor, SwitchesTheRealChannelPerProfileAndDrainsIt) {
  testutil::DeviceAPITestServer dev;
  dev.clock.Set(Time(std::chrono::system_clock::now()));
  dev.ServeSessions();
  dev.server.Handle(std::string(kDeviceHeartbeatsPath), [&](const test::HttpRequest&, test::HttpResponse& res) {
    const Time now = dev.clock.Now();
    res.SetHeader("Content-Type", "application/json");
    res.body = "{\"server_time\":" + testutil::jsonTime(now) + ",\"next_after\":" + testutil::jsonTime(now + 60s) + "}";
  });
  auto identities = std::make_shared<TwoProfiles>();
  identities->key = crypto::Ed25519PrivateKey::Generate()->SeedAndPublic();

  sync::Mutex mu;
  sync::CondVar cv;
  // open counts the connections held now and opened all those accepted so far. After a switch from
  // p1 to p2 the pair is 1 and 2, which open alone could not tell from the state before it.
  int open = 0, opened = 0;
  test::WebSocketServer ws(dev.ca.IssueServer(), dev.ca, [&](test::WebSocketSession& s) {
    if (!s.Accept(std::string(desktopControlSubprotocol))) return;
    {
      sync::MutexLock lock(mu);
      ++open;
      ++opened;
    }
    cv.NotifyAll();
    // Holds the connection until Read fails, so that open drops only once the server has seen the
    // end.
    while (s.Read()) {
    }
    {
      sync::MutexLock lock(mu);
      --open;
    }
    cv.NotifyAll();
  });
  auto sink = std::make_shared<StateSink>();
  ControlClientOptions options;
  options.rootCAPem = dev.ca.cert_pem();
  options.controlURL = ws.URL(desktopControlConnectPath);
  options.clock = &dev.clock;
  // The sinks are passed as raw pointers; sink is declared before client and so is destroyed after
  // it.
  auto client = NewControlClient(dev.NewClient(), identities,
                                 ControlSinks{.events = sink.get(), .states = sink.get()},
                                 [](const std::vector<Candidate>& c) -> Result<std::vector<Candidate>> { return c; },
                                 [](encoding::ByteView) -> Result<relayAdmissionNotice> {
                                   return Fail(Error::New("no notice expected"));
                                 },
                                 options);
  ASSERT_TRUE(client);
  auto waitOpen = [&](int wantOpen, int wantOpened) {
    sync::UniqueLock lock(mu);
    return cv.WaitFor(lock, 20s, [&] { return open == wantOpen && opened == wantOpened; });
  };

  // Searches the whole history, so a state that has already been passed still counts.
  auto waitState = [&](const std::string& want) {
    sync::UniqueLock lock(sink->mu);
    return sink->cv.WaitFor(lock, 20s, [&]() REQUIRES(sink->mu) {
      return std::find(sink->states.begin(), sink->states.end(), want) != sink->states.end();
    });
  };

  ControlSupervisor supervisor(*client);
  ASSERT_FALSE(supervisor.Activate("p1"));
  ASSERT_TRUE(waitState("p1:SYNC_REQUIRED"));
  ASSERT_TRUE(waitOpen(1, 1));
  ASSERT_FALSE(supervisor.Activate("p2"));
  ASSERT_TRUE(waitState("p2:SYNC_REQUIRED"));
  ASSERT_TRUE(waitOpen(1, 2));
  EXPECT_FALSE(supervisor.Drain(Background()));
  // Drain waits for the client's thread, not for the server's handler, so the close has to be
  // awaited here.
  ASSERT_TRUE(waitOpen(0, 2));

  sync::MutexLock lock(sink->mu);
  // p1's DISCONNECTED must precede p2's first report, because p1's run has returned before p2's
  // begins.
  EXPECT_EQ(sink->states, (std::vector<std::string>{"p1:RECONNECTING", "p1:SYNC_REQUIRED", "p1:DISCONNECTED",
                                                    "p2:RECONNECTING", "p2:SYNC_REQUIRED", "p2:DISCONNECTED"}));
}

}  // namespace
}  // namespace qb::desktop::service
