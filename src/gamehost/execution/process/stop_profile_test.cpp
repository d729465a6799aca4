// The graceful stop by stop profile over real fake game processes: an
// operating-system stop, a stdin line and RCON commands; the RCON dispatch
// tracker; and the diagnosis of a failed stop.
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/execution/running/lifecycle_test_util.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::execution {
namespace {

using namespace std::chrono_literals;
using testutil::LiveProcessFixture;
using testutil::T0;

// Each test drives one pass through the stop: start a fake game, build the collaborators with
// Inputs, run Stop under a mutation lease, then read the outcome from four places. These are the
// journal's recorded process, the game's console log, the count of opened secrets and the dispatch
// tracker. The tracker and the count live in the fixture, so repeated stops within a test share
// them.
class StopProfileTest : public LiveProcessFixture {
 protected:
  void SetUp() override {
    LiveProcessFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(DeclineExitHookWithoutAssembly());
  }

  // The loader copies profile and ports, but the opener and dialer capture this and the tracker is
  // held by pointer, so the returned inputs must not outlive the fixture.
  GracefulStopInputs Inputs(std::optional<adapter::StopProfile> profile, std::map<std::string, std::uint16_t> ports) {
    GracefulStopInputs in{.journal = journal(), .supervisor = *supervisor_};
    // The loader ignores the instance it is asked for and reports the platform ubuntu-amd64, which
    // the stdin encoding test relies on.
    in.loader = [profile, ports](const Context&, std::string_view) -> Result<StopAdapterFacts> {
      return StopAdapterFacts{profile, "ubuntu-amd64", ports, {}};
    };
    in.opener = [this](const ActiveSecret& secret) -> Result<crypto::SecretBytes> {
      // Counted before the field check, so opened_ == 0 proves that the stop never asked for any
      // secret, not even a wrong one.
      ++opened_;
      if (secret.FieldID != "rcon_password") return Fail(Error::New("unexpected field"));
      return crypto::SecretBytes(encoding::ByteView(encoding::ToBytes("pw-7")));
    };
    // Every set of inputs made in one test points to the same tracker, which is how a retry with
    // new inputs would still find the earlier dispatch.
    in.rconDispatches = &tracker_;
    // The proven dialer over the game the adapter started.
    in.dialer = ProvenRCONDialer(
        [this](const Context& ctx) { return supervisor_->GameListenerOwner(ctx, "inst-1"); }, log::Logger());
    in.clock = &SystemClockInstance();
    return in;
  }

  // The port is an ID that has to match a key of the ports map given to Inputs. Passing "query"
  // while only "rcon" is mapped produces the unleased port case.
  static adapter::StopProfile Rcon(std::vector<std::string> commands, std::string port = "rcon") {
    adapter::StopProfile p;
    p.Mechanism = "SOURCE_RCON";
    p.PortID = std::move(port);
    p.CredentialField = "rcon_password";
    p.Commands = std::move(commands);
    p.TimeoutSeconds = 30;
    return p;
  }

  // Returns an empty Error on success, so EXPECT_FALSE(Stop(...)) in the tests means that the stop
  // succeeded.
  Error Stop(const GracefulStopInputs& in, const Context& ctx = Background()) {
    return WithMutation(journal(), ctx, "inst-1", "STOP",
                        [&](const JournalLease& lease) { return StopInstanceWithProfile(lease, in, "inst-1"); });
  }

  // The games are started with --rcon-port 0, so the real port is known only from the console.
  // Waiting for the LISTEN line first makes sure that it is there to be parsed.
  int rconPort() {
    EXPECT_TRUE(ConsoleSays("LISTEN rcon "));
    std::FILE* f = std::fopen((root_ + "/log/console.txt").c_str(), "r");
    std::string all(1 << 16, '\0');
    all.resize(std::fread(all.data(), 1, all.size(), f));
    std::fclose(f);
    // The marker "LISTEN rcon " is 12 characters long, so the offset lands on the first digit and
    // atoi ends at the first character that is not one.
    return std::atoi(all.c_str() + all.find("LISTEN rcon ") + 12);
  }

  int opened_ = 0;
  RCONStopDispatchTracker tracker_;
};

// No game is started, so the journal holds no process for the instance. The stop then succeeds
// without opening the password, and it drops a dispatch entry left over from an earlier process.
TEST_F(StopProfileTest, NothingRecordedStopsAtOnceAndClearsTheTracker) {
  tracker_.record("inst-1", runtime::ProcessHandle{"inst-1", 5, "m", "o"}, T0());
  EXPECT_FALSE(Stop(Inputs(Rcon({"DoExit"}), {})));
  EXPECT_FALSE(tracker_.lookup("inst-1", runtime::ProcessHandle{"inst-1", 5, "m", "o"}));
  EXPECT_EQ(opened_, 0);
}

// Differs from the previous test only in the clock. The tracker entry survives here, which shows
// that the missing clock is refused before the tracker is cleaned up.
TEST_F(StopProfileTest, WithoutAClockNothingIsStopped) {
  tracker_.record("inst-1", runtime::ProcessHandle{"inst-1", 5, "m", "o"}, T0());
  GracefulStopInputs in = Inputs(Rcon({"DoExit"}), {});
  in.clock = nullptr;
  Error err = Stop(in);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "graceful stop clock is required");
  EXPECT_TRUE(tracker_.lookup("inst-1", runtime::ProcessHandle{"inst-1", 5, "m", "o"}));
  EXPECT_EQ(opened_, 0);
}

// Runs two mechanisms one after the other on the same instance. The first exit has to be recorded
// before the game is started again, hence the fatal assertion on the first stop.
TEST_F(StopProfileTest, OsSignalAndStdinLineStopTheGameAndRecordItsExit) {
  adapter::StopProfile signal;
  signal.Mechanism = "OS_SIGNAL";
  signal.Signal = "SIGTERM";
  signal.TimeoutSeconds = 30;
  StartGame({});
  ASSERT_TRUE(ConsoleSays("READY"));
  ASSERT_FALSE(Stop(Inputs(signal, {})));
  EXPECT_FALSE(Recorded());
  EXPECT_TRUE(ConsoleSays("stop requested (signal SIGTERM)"));

  adapter::StopProfile line;
  line.Mechanism = "STDIN_LINE";
  line.Line = "quit";
  // The map names only other-amd64 while the loader reports ubuntu-amd64, so the lookup finds
  // nothing and the directive keeps an empty encoding.
  line.StdinEncodingByPlatform = {{"other-amd64", "UTF16LE"}};
  line.TimeoutSeconds = 30;
  StartGame({"--stop-line", "quit"}, true);
  // This line belongs to the first run, whose output is still in the console log after the second
  // start.
  ASSERT_TRUE(ConsoleSays("fake game server stopped (signal SIGTERM)"));
  auto directive = ResolveStopDirective(Background(), Inputs(line, {}), "inst-1");
  ASSERT_TRUE(directive);
  EXPECT_EQ(directive->first.StdinEncoding, "");  // none for this platform
  ASSERT_FALSE(Stop(Inputs(line, {})));
  EXPECT_FALSE(Recorded());
  EXPECT_TRUE(ConsoleSays("stop requested (stdin)"));
}

// The returned error carries two causes at once, the missing loopback owner and the command that
// could not be completed, so a caller can match either one with Is.
TEST_F(StopProfileTest, WithoutTheProvenDialerNoRconCommandIsSent) {
  StoreSecretField("rcon_password");
  StartGame({"--rcon-port", "0", "--rcon-password", "pw-7"});
  GracefulStopInputs in = Inputs(Rcon({"DoExit"}), {{"rcon", rconPort()}});
  in.dialer = nullptr;
  Error err = Stop(in);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, platform::ErrLoopbackOwnerMissing)) << err.Message();
  EXPECT_TRUE(Is(err, ErrStopCommandUnavailable)) << err.Message();
}

TEST_F(StopProfileTest, RconCommandsAreSentInOrderWithTheSealedPassword) {
  StoreSecretField("rcon_password");
  StartGame({"--rcon-port", "0", "--rcon-password", "pw-7"});
  const int port = rconPort();
  ASSERT_FALSE(Stop(Inputs(Rcon({"save", "DoExit"}), {{"rcon", port}})));
  EXPECT_FALSE(Recorded());
  // The "authenticated" line between the two commands shows that the password is presented again
  // before DoExit, not once for the whole sequence.
  EXPECT_TRUE(ConsoleSays("rcon: save\nrcon: authenticated\nrcon: DoExit\nstop requested (rcon)"));
  EXPECT_FALSE(tracker_.lookup("inst-1", runtime::ProcessHandle{}));
}

// The game obeys DoExit but sends no reply. For the last command that is not yet a failure,
// because the exit of the process decides the result, and here it is confirmed and recorded.
TEST_F(StopProfileTest, LostReplyOfTheLastCommandStillWaitsForTheExit) {
  StoreSecretField("rcon_password");
  StartGame({"--rcon-port", "0", "--rcon-password", "pw-7", "--rcon-stop-silent"});
  ASSERT_FALSE(Stop(Inputs(Rcon({"DoExit"}), {{"rcon", rconPort()}})));
  EXPECT_FALSE(Recorded());
}

// DoExit loses its reply while "after" is still to come, so the sequence ends there and "after" is
// not sent. The --ignore-stops flag keeps the process alive, so there is no exit to record and the
// error reaches the caller.
TEST_F(StopProfileTest, LostReplyOfAnEarlierCommandStopsTheSequence) {
  StoreSecretField("rcon_password");
  StartGame({"--rcon-port", "0", "--rcon-password", "pw-7", "--rcon-stop-silent", "--ignore-stops"});
  Error err = Stop(Inputs(Rcon({"save", "DoExit", "after"}), {{"rcon", rconPort()}}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrStopCommandUnavailable)) << err.Message();
  EXPECT_TRUE(StopNeedsExplicitForce(err));
  EXPECT_EQ(StopFailureDiagnosis(err).first, "STOP_COMMAND_UNAVAILABLE");
  EXPECT_TRUE(Recorded());
  EXPECT_TRUE(ConsoleSays("rcon: DoExit"));
  EXPECT_FALSE(ConsoleSays("rcon: after"));
}

// The profile asks for port "query" but only "rcon" has a lease. Port number 1 is merely a filler,
// since the stop fails before it would dial.
TEST_F(StopProfileTest, StopPortWithoutLeaseSendsNothing) {
  StoreSecretField("rcon_password");
  StartGame({"--rcon-port", "0", "--rcon-password", "pw-7"});
  ASSERT_TRUE(ConsoleSays("READY"));
  Error err = Stop(Inputs(Rcon({"DoExit"}, "query"), {{"rcon", 1}}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrStopProfileUnavailable));
  EXPECT_NE(err.Message().find("stop port \"query\" has no signed lease"), std::string::npos) << err.Message();
  EXPECT_EQ(StopFailureDiagnosis(err), std::make_pair(std::string("STOP_PROFILE_UNAVAILABLE"),
                                                     std::string("resolve_stop_profile")));
  // The port is resolved before the password, so a profile that cannot work never causes the
  // secret to be opened.
  EXPECT_EQ(opened_, 0);
  EXPECT_TRUE(Recorded());

  // Once the process has gone, the same failing stop only records its exit.
  adapter_->Kill(Recorded()->Process, SIGKILL);
  ASSERT_TRUE(ConsoleSays("READY"));
  // Killing the process does not change the journal, so Recorded() still has a value here. The
  // loop waits until the supervisor sees the process gone, at most 6000 polls of 10 ms, about one
  // minute.
  for (int i = 0; i < 6000 && *supervisor_->CheckProcessAlive(Background(), "inst-1", Recorded()->Process); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(Stop(Inputs(Rcon({"DoExit"}, "query"), {{"rcon", 1}})));
  EXPECT_FALSE(Recorded());
}

// Three unusable profiles are tried on one game: no stored secret, a secret that opens to nothing,
// and an unknown mechanism. None of them may end the process or its record, which is why the same
// game can serve all three.
TEST_F(StopProfileTest, MissingOrEmptyCredentialIsAnUnavailableProfile) {
  StartGame({"--rcon-port", "0"});
  ASSERT_TRUE(ConsoleSays("READY"));
  // Has to run before StoreSecretField below, as it depends on there being no active configuration
  // for the instance.
  Error missing = Stop(Inputs(Rcon({"DoExit"}), {{"rcon", 1}}));
  EXPECT_TRUE(Is(missing, ErrStopProfileUnavailable));
  EXPECT_TRUE(Is(missing, ErrActiveConfigMissing));
  auto in = Inputs(Rcon({"DoExit"}), {{"rcon", 1}});
  StoreSecretField("rcon_password");
  in.opener = [](const ActiveSecret&) -> Result<crypto::SecretBytes> { return crypto::SecretBytes(); };
  Error empty = Stop(in);
  EXPECT_TRUE(Is(empty, ErrStopProfileUnavailable));
  EXPECT_NE(empty.Message().find("resolved to an empty secret"), std::string::npos);
  adapter::StopProfile unknown;
  unknown.Mechanism = "CONSOLE_LINE";
  EXPECT_TRUE(Is(Stop(Inputs(unknown, {})), ErrStopProfileUnavailable));
  EXPECT_TRUE(Recorded());
}

// Runs a stop whose context is canceled once ready() holds (checked every
// millisecond until the stop returns): the stop is interrupted at a point
// the test observes, not after some wall-clock time.
Error StopCanceledWhen(const std::function<Error(const Context&)>& stop, const std::function<bool()>& ready) {
  // The ready callback runs on the canceler thread while the stop runs on the calling one, so
  // whatever it reads must tolerate concurrent use.
  auto canceled = WithCancel(Background());
  const Context ctx = canceled.first;
  auto cancel = canceled.second;
  // Lets the canceler leave its loop when the stop returns before ready() ever holds. Without it
  // the join below would wait forever.
  std::atomic<bool> returned{false};
  std::thread canceler([&] {
    while (!returned.load() && !ready()) std::this_thread::sleep_for(1ms);
    cancel();
  });
  Error err = stop(ctx);
  returned.store(true);
  canceler.join();
  return err;
}

// The profile allows 30 s, counted from the first dispatch. Two stops are canceled while they wait
// and a third comes after the deadline. The game ignores stops throughout, so no exit can hide
// which deadline was applied.
TEST_F(StopProfileTest, RetriedRconStopOnlyWaitsUntilTheFirstDeadline) {
  StoreSecretField("rcon_password");
  StartGame({"--rcon-port", "0", "--rcon-password", "pw-7", "--ignore-stops"});
  const int port = rconPort();
  const runtime::ProcessHandle process = Recorded()->Process;
  // Starts at the real time but moves only through Advance, so the deadline cannot pass by itself
  // however slowly the test runs.
  ManualClock clock{SystemClockInstance().Now()};
  auto in = Inputs(Rcon({"DoExit"}), {{"rcon", port}});
  in.clock = &clock;
  auto stop = [&](const Context& ctx) { return Stop(in, ctx); };
  // The first stop is given up once its commands went out and it waits for
  // the exit: its dispatch stays recorded.
  Error first = StopCanceledWhen(stop, [&] { return tracker_.lookup("inst-1", process).has_value(); });
  EXPECT_TRUE(Is(first, ErrCanceled)) << first.Message();
  ASSERT_TRUE(tracker_.lookup("inst-1", Recorded()->Process));
  {
    // Within the first deadline the retry arms its wait (the one timer on
    // this clock) instead of failing at once, and is given up there.
    clock.Advance(10s);
    // Taken as a baseline because a canceled wait might have left a timer behind. Only a count
    // above it shows that the retry itself has started to wait.
    const size_t armed = clock.PendingTimers();
    Error retried = StopCanceledWhen(stop, [&] { return clock.PendingTimers() > armed; });
    EXPECT_TRUE(Is(retried, ErrCanceled)) << retried.Message();
    // A canceled wait must stay a plain cancellation. A runtime failure here would mean that the
    // retry had been judged as timed out after only 10 s.
    EXPECT_EQ(As<runtime::Failure>(retried), nullptr) << retried.Message();
  }
  // 10 s and 21 s make 31 s since the dispatch, just past the 30 s limit. Had the retry started a
  // new period, this stop would still have time left and would not fail at once.
  clock.Advance(21s);
  Error late = Stop(in);
  const auto* failure = As<runtime::Failure>(late);
  ASSERT_NE(failure, nullptr) << late.Message();
  EXPECT_EQ(failure->Code, "GRACEFUL_STOP_TIMED_OUT");
  EXPECT_EQ(failure->Operation, "wait_graceful_stop");
  // Timing out also removes the dispatch entry, unlike the two cancellations before it.
  EXPECT_FALSE(tracker_.lookup("inst-1", Recorded()->Process));
  // The commands went out once, whatever the retries.
  std::FILE* f = std::fopen((root_ + "/log/console.txt").c_str(), "r");
  std::string all(1 << 16, '\0');
  all.resize(std::fread(all.data(), 1, all.size(), f));
  std::fclose(f);
  std::size_t sent = 0;
  // The increment moves past the start of the last match, so find cannot return the same position
  // again. Three stops were run, yet the count has to be 1.
  for (std::size_t at = 0; (at = all.find("rcon: DoExit", at)) != std::string::npos; ++at) ++sent;
  EXPECT_EQ(sent, 1u);
}

// The two handles differ only in "m1" and "m2". Equal instance and number are therefore not enough
// for a match, and a failed lookup also changes the tracker by erasing the entry.
TEST(RconStopDispatchTracker, AnEntryOfAnotherProcessIsDropped) {
  RCONStopDispatchTracker tracker;
  const runtime::ProcessHandle first{"inst-1", 10, "m1", "o"};
  tracker.record("inst-1", first, T0());
  EXPECT_TRUE(tracker.lookup("inst-1", first));
  EXPECT_FALSE(tracker.lookup("inst-1", runtime::ProcessHandle{"inst-1", 10, "m2", "o"}));
  EXPECT_FALSE(tracker.lookup("inst-1", first));  // gone with the mismatch
}

// Each case pairs an error with the code and operation expected from it. The plain causes come
// first, then errors that combine a cause with a runtime failure, where the order of precedence
// shows.
TEST(StopFailureDiagnosis, StartsFromTheCauseAndTakesTheDeepestRuntimeStep) {
  const Error supervisor_timeout = runtime::NewFailure(runtime::kGracefulStopTimedOut, "graceful_stop_timeout");
  struct Case {
    Error err;
    std::string code, operation;
  } cases[] = {
      {ErrCanceled, "STOP_CANCELED", "graceful_stop"},
      {Errorf("wait: %w", ErrDeadlineExceeded), "GRACEFUL_STOP_TIMED_OUT", "wait_graceful_stop"},
      {Errorf("%w: x", ErrStopProfileUnavailable), "STOP_PROFILE_UNAVAILABLE", "resolve_stop_profile"},
      {ErrAdapterUnavailable, "ADAPTER_UNAVAILABLE", "load_stop_adapter"},
      {Error::New("other"), "STOP_EXECUTION_FAILED", "graceful_stop"},
      {supervisor_timeout, "GRACEFUL_STOP_TIMED_OUT", "graceful_stop_timeout"},
      // A runtime failure under the RCON failure replaces its pair.
      {Join(ErrStopCommandUnavailable,
            Errorf("x: %w", runtime::NewFailure(runtime::kStopChannelLost, "write_stop_line"))),
       "STOP_CHANNEL_LOST", "write_stop_line"},
      // Under a deadline the code stays, the step is the failure's.
      {Join(ErrDeadlineExceeded, runtime::NewFailure(runtime::kRuntimeStateConflict, "wait_game_process")),
       "GRACEFUL_STOP_TIMED_OUT", "wait_game_process"},
      // The deeper of two failures wins.
      {runtime::NewFailure(runtime::kRuntimeStateConflict, "outer",
                           runtime::NewFailure(runtime::kFirewallOwnershipConflict, "remove_instance_firewall")),
       "FIREWALL_OWNERSHIP_CONFLICT", "remove_instance_firewall"},
  };
  for (const Case& c : cases) {
    // The message is printed on a mismatch because the loop would otherwise not tell which case
    // failed.
    EXPECT_EQ(StopFailureDiagnosis(c.err), std::make_pair(c.code, c.operation)) << c.err.Message();
  }
}

}  // namespace
}  // namespace qb::gamehost::execution
