/*
 * Runs the loop on its own thread against fake roles and a manual clock, so delays of seconds pass
 * at once. The fake roles write to one shared journal, and the fake identity sends the time of
 * each call to a channel, which tells a test that a refresh has begun. Tests send a control, then
 * a barrier, and then advance the clock, because the timer must be armed before time moves. Finish
 * joins the thread, after which the result can be read without a race.
 */
#include "base/sync/mutex.h"
#include "desktop/service/lifecycle/lifecycle.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qb::desktop::service {
namespace {

using std::chrono::seconds;

// What the fake roles were asked to do, in order.
class Journal {
 public:
  // The loop thread adds entries while the test thread may be reading, hence the lock.
  void Add(std::string entry) {
    sync::MutexLock lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so the caller compares it without holding the lock.
  std::vector<std::string> Entries() const {
    sync::MutexLock lock(mu_);
    return entries_;
  }

 private:
  mutable sync::Mutex mu_;
  std::vector<std::string> entries_ GUARDED_BY(mu_);
};

// The script has a lock because some tests add answers while the loop is already running.
class FakeIdentity final : public ForegroundIdentity {
 public:
  explicit FakeIdentity(const Clock& clock) : clock_(clock) {}
  // Answers in order; once they run out, `fallback`.
  void Script(std::vector<Result<std::string>> answers) {
    sync::MutexLock lock(mu_);
    for (auto& a : answers) script_.push_back(std::move(a));
  }
  // The time is sent before the answer is returned, so receiving it proves that the refresh has
  // begun, not that it is over. Tests follow it with Barrier before looking at the effects.
  Result<std::string> CurrentSID() override {
    // Read without the lock, so a test that changes fallback must do so before the loop starts.
    Result<std::string> out = fallback;
    {
      sync::MutexLock lock(mu_);
      if (!script_.empty()) {
        out = script_.front();
        script_.pop_front();
      }
    }
    (void)calls.TrySend(clock_.Now());
    return out;
  }
  // The time of every call, as it happens.
  chan::Channel<Time> calls{64};
  Result<std::string> fallback = std::string("S-1-22-1-1000");

 private:
  const Clock& clock_;
  sync::Mutex mu_;
  std::deque<Result<std::string>> script_ GUARDED_BY(mu_);
};

// Drain behaviour shared by the fake roles.
struct DrainScript {
  // Returned by a drain that does not block; unused when block_until_done is set.
  Error err;
  bool block_until_done = false;  // wait for the budget to end, then report it
  chan::Channel<int> entered{8};  // one value per call, once it is recorded
};

Error runDrain(Journal& j, const std::string& name, const DrainScript& d, const Context& ctx) {
  // The context is checked on entry, so the mark shows that an earlier role used up the shared
  // budget.
  j.Add("drain " + name + (ctx.Err() ? " (budget ended)" : ""));
  (void)d.entered.TrySend(1);
  if (d.block_until_done) {
    // Under the manual clock this waits until the test advances past the budget; without that the
    // loop thread would hang.
    ctx.Done().Wait();
    return ctx.Err();
  }
  return d.err;
}

// What the fake roles share: the journal, a scripted drain recorded under
// the role's name, and the error channel.
template <typename Role>
class fakeRole : public Role {
 public:
  // The journal is held by reference and must outlive the role.
  fakeRole(Journal& j, std::string name) : j_(j), name_(std::move(name)) {}
  Error Drain(const Context& ctx) override { return runDrain(j_, name_, drain, ctx); }
  // Returns a handle to the same channel, which the loop takes once at start. Assigning a new
  // channel to errors later would not reach a running loop.
  chan::Channel<Error> Errors() override { return errors; }

  DrainScript drain;
  chan::Channel<Error> errors{1};

 protected:
  Journal& j_;

 private:
  std::string name_;
};

class FakeNetwork final : public fakeRole<NetworkState> {
 public:
  explicit FakeNetwork(Journal& j) : fakeRole(j, "network") {}
  Error Start(const Context&) override {
    // Recorded before the result is known, so a failed start shows up in the journal too.
    j_.Add("start network");
    return start_err;
  }
  Error SetForegroundSID(const Context&, const std::string& sid) override {
    // An empty SID leaves the entry ending in a space: "network sid " stands for nobody, and the
    // expected lists rely on that.
    j_.Add("network sid " + sid);
    return {};
  }

  Error start_err;
};

class FakeIPC final : public fakeRole<LocalIPC> {
 public:
  explicit FakeIPC(Journal& j) : fakeRole(j, "ipc") {}
  Error SetForegroundSID(const Context&, const std::string& sid) override {
    j_.Add("ipc sid " + sid);
    return {};
  }
};

class FakeBackground final : public fakeRole<BackgroundRuntime> {
 public:
  explicit FakeBackground(Journal& j) : fakeRole(j, "background") {}
  Error Start(const Context&) override {
    j_.Add("start background");
    return start_err;
  }

  Error start_err;
};

// A test calls Start or StartRunning, sends controls, makes the loop end and then calls Finish. It
// may start again after Finish, as the table tests do.
class LifecycleTest : public ::testing::Test {
 protected:
  // A false flag passes a null role, which makes the loop skip that role's steps.
  void Start(bool with_ipc = true, bool with_background = true, Context ctx = Background()) {
    life_ = NewLifecycleWithIPCAndRuntime(identity, network, with_ipc ? ipc : nullptr,
                                          with_background ? background : nullptr,
                                          ForegroundRefreshDelay, IdentityRetryDelay, clock,
                                          log::Logger(std::make_shared<log::JSONHandler>(
                                                          std::vector<std::shared_ptr<log::Writer>>{logs}),
                                                      [this] { return clock.Now(); }));
    // The context is captured by value because the thread outlives this call. The previous thread
    // must have been joined, since assigning to a joinable std::thread terminates the program.
    loop_ = std::thread([this, ctx] { result_ = life_->run(ctx, controls, initialized); });
  }

  // Starts and consumes the start report and the initial refresh.
  void StartRunning(bool with_ipc = true, bool with_background = true) {
    Start(with_ipc, with_background);
    ASSERT_FALSE(initialized.Recv().value());
    // The initial refresh also reports its time. Left unread, it would be what the next
    // NextRefresh returns, giving 0 s instead of the refresh under test.
    ASSERT_TRUE(identity->calls.Recv().has_value());
  }

  // Blocks until the loop returns, so the test must already have caused it to end. The join also
  // makes result_ visible to this thread.
  Error Finish() {
    loop_.join();
    return result_;
  }

  ~LifecycleTest() override {
    // Covers a test that left early on a failed assertion: closing controls stops the loop, and
    // joining avoids destroying a joinable thread. After Finish the thread is no longer joinable,
    // so controls is not closed a second time.
    if (loop_.joinable()) {
      controls.Close();
      loop_.join();
    }
  }

  // Returns when the loop has taken the control, which may be before it has handled it.
  void Send(ControlKind kind) { ASSERT_TRUE(controls.Send(Control{kind})); }
  // The loop takes one control at a time, so once a second control has been
  // taken the first one's handling is complete.
  void Barrier() { Send(ControlSessionLocked); }

  Duration SinceStart(Time t) const { return t - start_; }

  // Waits for the next identity call and returns when it happened.
  Duration NextRefresh() { return SinceStart(identity->calls.Recv().value()); }

  std::vector<std::string> LogLines() const { return logs->Lines(); }

  // Members are destroyed in reverse order, so the clock and the journal, declared first, outlive
  // the roles that refer to them.
  ManualClock clock;
  // Initialized from clock, so it has to be declared after it.
  const Time start_ = clock.Now();
  Journal journal;
  std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>(clock);
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>(journal);
  std::shared_ptr<FakeIPC> ipc = std::make_shared<FakeIPC>(journal);
  std::shared_ptr<FakeBackground> background = std::make_shared<FakeBackground>(journal);
  std::shared_ptr<log::BufferWriter> logs = std::make_shared<log::BufferWriter>();
  chan::Channel<Control> controls;
  // Room for one value lets the loop's TrySend succeed before the test starts to receive.
  chan::Channel<Error> initialized{1};

 private:
  std::shared_ptr<Lifecycle> life_;
  std::thread loop_;
  Error result_;
};

// Both texts must occur in the same line; matches spread over two lines do not count.
bool anyLineHas(const std::vector<std::string>& lines, std::string_view a, std::string_view b) {
  for (const auto& l : lines) {
    if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return true;
  }
  return false;
}

TEST_F(LifecycleTest, StartsRefreshesAndDrainsInOrder) {
  StartRunning();
  Send(ControlStop);
  EXPECT_FALSE(Finish());
  // The first "ipc sid " is the revoke: nobody is admitted until the network has taken the new
  // SID.
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"start network", "start background", "ipc sid ",
                                      "network sid S-1-22-1-1000", "ipc sid S-1-22-1-1000",
                                      "drain ipc", "drain background", "drain network"}));
  EXPECT_TRUE(anyLineHas(LogLines(), "QuillBrook service stop requested", "\"control\":\"stop\""));
}

// Each change of who is served is said once: nobody at the console, root
// (the system account: served to nobody, on either role), or a user.
TEST_F(LifecycleTest, SaysWhoIsServedEachTimeItChanges) {
  // The initial refresh inside StartRunning uses the empty answer; the three rounds below use the
  // others. Root comes twice in a row to show that a repeated outcome is not logged again.
  identity->Script({std::string(), std::string("S-1-5-18"), std::string("S-1-5-18"),
                    std::string("S-1-22-1-1000")});
  StartRunning();
  for (int i = 0; i < 3; ++i) {
    Send(ControlSessionRefresh);
    // Makes sure the refresh timer is armed before the clock moves; otherwise it would be set from
    // the later time and not fire.
    Barrier();
    clock.Advance(ForegroundRefreshDelay);
    ASSERT_TRUE(identity->calls.Recv().has_value());
    // Lets the refresh finish before the next round sends its control.
    Barrier();
  }
  Send(ControlStop);
  EXPECT_FALSE(Finish());
  // Four refreshes give three entries each. Root's rounds look just like the empty console's, so
  // its SID reaches neither role.
  EXPECT_EQ(journal.Entries(),
            (std::vector<std::string>{"start network", "start background",
                                      "ipc sid ", "network sid ", "ipc sid ",
                                      "ipc sid ", "network sid ", "ipc sid ",
                                      "ipc sid ", "network sid ", "ipc sid ",
                                      "ipc sid ", "network sid S-1-22-1-1000", "ipc sid S-1-22-1-1000",
                                      "drain ipc", "drain background", "drain network"}));
  std::vector<std::string> said;
  for (const std::string& line : LogLines()) {
    if (line.find("\"code\":\"FOREGROUND_USER_") != std::string::npos) said.push_back(line);
  }
  // Four outcomes less one repeat make three records. This is an ASSERT because the checks below
  // index up to said[2].
  ASSERT_EQ(said.size(), 3u) << testing::PrintToString(LogLines());
  EXPECT_TRUE(anyLineHas({said[0]}, "\"level\":\"INFO\"",
                         "\"msg\":\"no user at the console; the desktop socket is offered to nobody\""));
  EXPECT_TRUE(anyLineHas({said[1]}, "\"level\":\"WARN\"", "\"code\":\"FOREGROUND_USER_SYSTEM\""));
  EXPECT_TRUE(anyLineHas({said[1]}, "the user at the console is root", "offered to nobody"));
  EXPECT_TRUE(anyLineHas({said[2]}, "\"code\":\"FOREGROUND_USER_SERVED\"", "\"sid\":\"S-1-22-1-1000\""));
}

TEST_F(LifecycleTest, WithoutGameHostOrEndpointTheirStepsAreSkipped) {
  StartRunning(/*with_ipc=*/false, /*with_background=*/false);
  Send(ControlShutdown);
  EXPECT_FALSE(Finish());
  // With no endpoint there is nothing to revoke or admit, so the SID goes to the network once.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"start network",
                                                         "network sid S-1-22-1-1000",
                                                         "drain network"}));
}

TEST_F(LifecycleTest, NetworkStartFailureDrainsNothing) {
  network->start_err = Error::New("no driver");
  // Start is used instead of StartRunning, which would fail on the error waiting in initialized.
  Start();
  Error reported = initialized.Recv().value();
  Error returned = Finish();
  EXPECT_EQ(reported.Message(), "start network state actor: no driver");
  // The error reported at start is the same one that run returns.
  EXPECT_EQ(returned, reported);
  EXPECT_EQ(journal.Entries(), std::vector<std::string>{"start network"});
}

TEST_F(LifecycleTest, BackgroundStartFailureDrainsBackgroundThenNetwork) {
  background->start_err = Error::New("journal locked");
  background->drain.err = Error::New("bg drain");
  network->drain.err = Error::New("net drain");
  Start();
  Error reported = initialized.Recv().value();
  EXPECT_EQ(Finish(), reported);
  // Joined errors are separated by line breaks: the start error first, then the drain errors in
  // drain order.
  EXPECT_EQ(reported.Message(), "start background runtime: journal locked\nbg drain\nnet drain");
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"start network", "start background",
                                                         "drain background", "drain network"}));
}

TEST_F(LifecycleTest, InitialRefreshFailureIsLoggedAndNotRetried) {
  identity->Script({Fail(Error::New("query session c1 user: no user"))});
  Start();
  EXPECT_FALSE(initialized.Recv().value());  // the start goes on
  ASSERT_TRUE(identity->calls.Recv().has_value());
  // Taken after the failed refresh has been handled, so the timer count and the log below are
  // settled.
  Barrier();
  // No pending timer means that the initial failure armed no retry.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_TRUE(anyLineHas(LogLines(), "\"code\":\"FOREGROUND_IDENTITY_RETRY\"",
                         "\"trigger\":\"initial\""));
  EXPECT_TRUE(anyLineHas(LogLines(), "\"level\":\"WARN\"",
                         "resolve foreground console SID: query session c1 user: no user"));

  // The next refresh comes 4 s after the logon notice.
  clock.Advance(seconds(10));
  Send(ControlSessionRefresh);
  Barrier();
  clock.Advance(seconds(4));
  // The control is sent at 10 s and the delay is 4 s, hence 14 s.
  EXPECT_EQ(NextRefresh(), seconds(14));
  Send(ControlStop);
  EXPECT_FALSE(Finish());
}

TEST_F(LifecycleTest, SessionChangesWithinTheDelayCostOneRefresh) {
  StartRunning();
  Send(ControlSessionRefresh);  // logon at 0 s
  Barrier();
  clock.Advance(seconds(2));
  Send(ControlSessionRefresh);  // unlock at 2 s keeps the pending time
  Barrier();
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(2));
  EXPECT_EQ(clock.PendingTimers(), 0u);  // fired at 4 s, not re-armed for 6 s
  EXPECT_EQ(NextRefresh(), seconds(4));
  Barrier();
  // Checked again after the refresh has finished: its success armed no retry.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  Send(ControlStop);
  EXPECT_FALSE(Finish());
}

TEST_F(LifecycleTest, FailedRefreshRetriesAt34sThenEvery30s) {
  StartRunning();
  // Scripted after StartRunning, so the initial refresh has already succeeded with the fallback.
  // The three failures fall at 4, 34 and 64 s, and the fallback answers again at 94 s.
  identity->Script({Fail(Error::New("a")), Fail(Error::New("b")), Fail(Error::New("c"))});
  Send(ControlSessionRefresh);
  Barrier();
  clock.Advance(seconds(4));
  EXPECT_EQ(NextRefresh(), seconds(4));
  Barrier();
  clock.Advance(seconds(29));
  // The time is 33 s, one second short of the retry armed at 4 s.
  EXPECT_EQ(clock.PendingTimers(), 1u);  // not yet
  clock.Advance(seconds(1));
  EXPECT_EQ(NextRefresh(), seconds(34));
  Barrier();
  clock.Advance(seconds(30));
  EXPECT_EQ(NextRefresh(), seconds(64));
  Barrier();
  clock.Advance(seconds(30));
  EXPECT_EQ(NextRefresh(), seconds(94));  // succeeds
  Barrier();
  // The success at 94 s ends the chain of retries.
  EXPECT_EQ(clock.PendingTimers(), 0u);
  Send(ControlStop);
  EXPECT_FALSE(Finish());

  auto lines = LogLines();
  EXPECT_TRUE(anyLineHas(lines, "\"trigger\":\"session-refresh\"", "SID: a"));
  EXPECT_TRUE(anyLineHas(lines, "\"trigger\":\"retry\"", "SID: b"));
  EXPECT_TRUE(anyLineHas(lines, "\"trigger\":\"retry\"", "SID: c"));
}

TEST_F(LifecycleTest, ALaterSuccessfulRefreshLeavesTheArmedRetry) {
  StartRunning();
  identity->Script({Fail(Error::New("token"))});
  Send(ControlSessionRefresh);
  Barrier();
  clock.Advance(seconds(4));
  EXPECT_EQ(NextRefresh(), seconds(4));  // fails; retry due at 34 s
  Barrier();
  clock.Advance(seconds(6));
  Send(ControlSessionRefresh);  // at 10 s
  Barrier();
  clock.Advance(seconds(4));
  EXPECT_EQ(NextRefresh(), seconds(14));  // succeeds
  Barrier();
  // The one timer left is the retry armed at 4 s; the success at 14 s did not stop it.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(20));
  EXPECT_EQ(NextRefresh(), seconds(34));  // the retry refreshes once more
  Barrier();
  EXPECT_EQ(clock.PendingTimers(), 0u);
  Send(ControlStop);
  EXPECT_FALSE(Finish());
}

TEST_F(LifecycleTest, UnsupportedControlKindsEndTheService) {
  // The values just outside the enumerators, which run from 1 to 4.
  for (uint8_t kind : {0, 5}) {
    SCOPED_TRACE(kind);
    // The fixture is used again in each round, which works because Finish has joined the previous
    // loop.
    StartRunning();
    Send(static_cast<ControlKind>(kind));
    Error err = Finish();
    EXPECT_EQ(err.Message(), "unsupported service control " + std::to_string(kind));
  }
}

TEST_F(LifecycleTest, RoleErrorsEndTheServiceWrapped) {
  struct Case {
    const char* name;
    // Each row sets one of the three member pointers, naming the channel on which the error
    // arrives.
    chan::Channel<Error> FakeNetwork::*net = nullptr;
    chan::Channel<Error> FakeIPC::*ipc = nullptr;
    chan::Channel<Error> FakeBackground::*bg = nullptr;
    const char* want;
  };
  const Case cases[] = {
      {"network", &FakeNetwork::errors, nullptr, nullptr, "network state actor: boom"},
      {"ipc", nullptr, &FakeIPC::errors, nullptr, "local IPC runtime: boom"},
      {"background", nullptr, nullptr, &FakeBackground::errors, "background runtime: boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh channels must be in place before the start, because the loop fetches its handles then.
    network->errors = chan::Channel<Error>(1);
    ipc->errors = chan::Channel<Error>(1);
    background->errors = chan::Channel<Error>(1);
    StartRunning();
    // Follows the member pointer that is set; the background one is the fallback when the other
    // two are null.
    chan::Channel<Error> source = c.net ? (*network).*c.net
                                  : c.ipc ? (*ipc).*c.ipc
                                          : (*background).*c.bg;
    ASSERT_TRUE(source.Send(Error::New("boom")));
    EXPECT_EQ(Finish().Message(), c.want);
  }
}

TEST_F(LifecycleTest, ClosedErrorChannelsAreDroppedNotFatal) {
  StartRunning();
  ipc->errors.Close();
  network->errors.Close();
  background->errors.Close();
  // The loop still takes controls with the three channels closed, and the empty result at the end
  // shows that a close is not read as a role error.
  Barrier();
  Barrier();
  Send(ControlStop);
  EXPECT_FALSE(Finish());
}

TEST_F(LifecycleTest, DrainSharesOneFifteenSecondBudget) {
  // The endpoint drains first and uses up the whole budget, leaving the other two an ended
  // context.
  ipc->drain.block_until_done = true;
  background->drain.err = Error::New("bg drain");
  network->drain.err = Error::New("net drain");
  StartRunning();
  Send(ControlStop);
  // Wait until the drain has been entered, so the budget's timer exists before the clock moves.
  ASSERT_TRUE(ipc->drain.entered.Recv().has_value());
  clock.Advance(seconds(14));
  EXPECT_EQ(clock.PendingTimers(), 1u);  // the budget still runs
  // The 15th second ends the budget and releases the endpoint's drain.
  clock.Advance(seconds(1));
  Error err = Finish();
  // The later roles are still called after the deadline, and their own errors are kept.
  EXPECT_EQ(err.Message(), "context deadline exceeded\nbg drain\nnet drain");
  EXPECT_TRUE(Is(err, ErrDeadlineExceeded));
  auto entries = journal.Entries();
  // Guards the step back of three entries from the end below.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(entries.end() - 3, entries.end()),
            (std::vector<std::string>{"drain ipc", "drain background (budget ended)",
                                      "drain network (budget ended)"}));
}

TEST_F(LifecycleTest, RunErrorComesFirstThenDrainErrors) {
  ipc->drain.err = Error::New("ipc drain");
  network->drain.err = Error::New("net drain");
  StartRunning();
  ASSERT_TRUE(background->errors.Send(Error::New("crashed")));
  // The crash ended the loop, so it leads; the background drain succeeded and adds no line.
  EXPECT_EQ(Finish().Message(), "background runtime: crashed\nipc drain\nnet drain");
}

TEST_F(LifecycleTest, ContextEndIsTheRunError) {
  auto [ctx, cancel] = WithCancelCause(Background());
  const Error why = Error::New("service torn down");
  // Start is called directly because StartRunning takes no context. The initial identity call
  // stays unread, which does no harm here as no later refresh is timed.
  Start(true, true, ctx);
  ASSERT_FALSE(initialized.Recv().value());
  cancel(why);
  Error err = Finish();
  // Matches the very error passed to cancel, not a general cancellation error.
  EXPECT_TRUE(Is(err, why));
  EXPECT_EQ(err.Message(), "service torn down");
}

TEST_F(LifecycleTest, ClosedControlChannelStopsWithoutError) {
  StartRunning();
  // The loop receives no value from the closed channel and stops as if asked to.
  controls.Close();
  EXPECT_FALSE(Finish());
}

}  // namespace
}  // namespace qb::desktop::service
