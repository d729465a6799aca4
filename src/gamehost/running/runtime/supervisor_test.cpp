/*
 * Checks how a process supervisor is built, how its after-exit hook is declared, and how work runs
 * under a mutation lease. A fake store hands out fake leases that write to the store's own event
 * list, so one list shows the order of acquire, work and release. The hook tests build the
 * forwarding hooks first and change the shared slot afterwards, which shows that a call is
 * answered by the slot's state at that moment. The lease tests pass a lambda to withMutationLease
 * and compare both the error that comes back and the events left behind.
 */
#include "gamehost/running/runtime/supervisor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/mutation.h"
#include "gamehost/running/runtime/native_adapter_test_util.h"

namespace qb::gamehost::runtime {
namespace {

// The nested-work test puts a value under this key in the outer context, and a carrying lease puts
// another over it, so reading the key tells which context the work got.
inline const ContextKey<std::string> kHeldLease{"held lease"};

// A lease that records its release and can fail it.
class FakeLease : public MutationLease {
 public:
  // The event list is borrowed from the store that made the lease, so a lease must not outlive
  // that store. A default release_error means that the release succeeds.
  FakeLease(std::vector<std::string>* events, Error release_error)
      : events_(events), release_error_(std::move(release_error)) {}
  Error Release() override {
    // Recorded before the error is returned, so a failing release still shows up in the events.
    events_->push_back("release");
    return release_error_;
  }

 private:
  std::vector<std::string>* events_;
  Error release_error_;
};

// Adds a context of its own to the plain fake. FakeLease leaves ContextCarrier alone, so the two
// classes give the tests one lease with a carrier and one with the default behaviour.
class CarryingLease : public FakeLease, public MutationContextCarrier {
 public:
  using FakeLease::FakeLease;
  MutationContextCarrier* ContextCarrier() override { return this; }
  // Layers the new value over the caller's context instead of starting a fresh one, so whatever
  // else ctx carries stays reachable.
  Context MutationContext(const Context& ctx) override { return WithValue(ctx, kHeldLease, "inst-1"); }
};

// A store whose only working part is AcquireMutation, answering as told.
class FakeStore : public StateStore {
 public:
  // NoLease and Refuse are different failures: NoLease is a successful result holding a null
  // pointer, while Refuse is an error result carrying refusal.
  enum class Answer { Lease, CarryingLease, NoLease, Refuse };
  Answer answer = Answer::Lease;
  Error refusal = Error::New("lease table closed");
  Error release_error;
  std::vector<std::string> events;

  Result<std::unique_ptr<MutationLease>> AcquireMutation(const Context&, std::string_view id,
                                                         std::string_view operation) override {
    // Noted before the answer is chosen, so a refused attempt leaves an event too, such as
    // "acquire inst-1 STOP".
    events.push_back("acquire " + std::string(id) + " " + std::string(operation));
    switch (answer) {
      case Answer::Lease:
        return std::make_unique<FakeLease>(&events, release_error);
      case Answer::CarryingLease:
        return std::make_unique<CarryingLease>(&events, release_error);
      case Answer::NoLease:
        return std::unique_ptr<MutationLease>();
      case Answer::Refuse:
        break;
    }
    // Reached through the break for Refuse; the other answers have already returned.
    return Fail(refusal);
  }
  Error ClearProcess(const Context&, std::string_view, std::string_view) override { return unused(); }
  Result<std::uint64_t> CommittedMemoryBytes(const Context&, std::string_view) override { return Fail(unused()); }
  Result<CircuitState> LoadCircuit(const Context&, std::string_view) override { return Fail(unused()); }
  Result<PortBundle> LoadPortBundle(const Context&, std::string_view) override { return Fail(unused()); }
  Result<std::optional<RunningProcess>> LoadProcess(const Context&, std::string_view) override {
    return Fail(unused());
  }
  Error ReleasePortBundleAfterDeletion(const Context&, std::string_view, std::uint64_t) override { return unused(); }
  Error ReservePortBundle(const Context&, std::string_view, const PortBundle&, std::uint64_t) override {
    return unused();
  }
  Error SaveCircuit(const Context&, std::string_view, const CircuitState&) override { return unused(); }
  Error SaveProcess(const Context&, const ProcessHandle&, const FirewallOwnership&) override { return unused(); }
  Error WithinTransaction(const Context&, const std::function<Error(StateStore&)>&) override { return unused(); }

 private:
  // The unused operations fail instead of reporting success, so code that strays into one gets an
  // error and not a made-up result.
  static Error unused() { return Error::New("not part of this fake"); }
};

// Flattens an error for comparison in a table: "ok" for none, "PORT_CONFLICT / probe_port_bundle"
// for a Failure, and the bare message for anything else. The cause is left out, so tests that care
// about it must check it separately.
std::string outcome(const Error& err) {
  if (!err) return "ok";
  const Failure* f = As<Failure>(err);
  return f == nullptr ? err.Message() : f->Code + " / " + f->Operation;
}

TEST(ProcessSupervisor, ConstructionRefusesWhatIsMissing) {
  auto adapter = std::make_shared<testutil::IdleAdapter>();
  auto store = std::make_shared<FakeStore>();
  ManualClock clock;
  // Starts from hooks that are all declared as none and lets drop spoil one, so the refusal can
  // only come from the hook that was changed.
  auto allBut = [](auto drop) {
    SupervisorHooks hooks = SupervisorHooks::None();
    drop(hooks);
    return hooks;
  };
  struct Case {
    const char* name;
    std::shared_ptr<NativeAdapter> adapter;
    std::shared_ptr<StateStore> store;
    const Clock* clock;
    SupervisorHooks hooks;
    std::string want;  // empty: made
  };
  // The refused rows spoil one argument at a time, except the last. There both hooks are
  // undeclared and the start guard's message is expected, which fixes the order of the two checks.
  const std::vector<Case> cases = {
      {"all given, every hook declared none", adapter, store, &clock, SupervisorHooks::None(), ""},
      {"no adapter", nullptr, store, &clock, SupervisorHooks::None(), "game host native adapter is required"},
      {"no store", adapter, nullptr, &clock, SupervisorHooks::None(), "game host runtime state store is required"},
      // No silent fall back to the wall clock.
      {"no clock", adapter, store, nullptr, SupervisorHooks::None(), "game host supervisor clock is required"},
      {"start guard undeclared", adapter, store, &clock, allBut([](SupervisorHooks& h) { h.Guard = {}; }),
       "game host supervisor start guard is required"},
      {"after-exit hook undeclared", adapter, store, &clock, allBut([](SupervisorHooks& h) { h.AfterExit = {}; }),
       "game host supervisor after-exit hook is required"},
      // A null function is no declaration: forgetting to fill a hook never
      // reads as choosing none.
      {"null start guard", adapter, store, &clock,
       allBut([](SupervisorHooks& h) { h.Guard = Hook<StartGuard>::Of(nullptr); }),
       "game host supervisor start guard is required"},
      {"all hooks undeclared", adapter, store, &clock, SupervisorHooks{}, "game host supervisor start guard is required"},
  };
  for (const Case& c : cases) {
    auto made = NewProcessSupervisor(c.adapter, c.store, c.clock, c.hooks, log::Logger());
    if (c.want.empty()) {
      // Must be an ASSERT, since the next line dereferences the result. It ends the whole test, so
      // later rows do not run after a failure here.
      ASSERT_TRUE(made) << c.name << ": " << made.error().Message();
      EXPECT_NE(*made, nullptr) << c.name;
      continue;
    }
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().Message(), c.want) << c.name;
  }
}

TEST(LateHooks, TheExitHookIsDeclaredOnceForItsOwnerAndTheAssemblyFindsItLeftOpen) {
  auto late = std::make_shared<LateHooks>();
  SupervisorHooks hooks = ForwardTo(late, Hook<StartGuard>::None());
  // None counts as declared although it holds no function; code that uses a hook has to ask both
  // questions.
  EXPECT_TRUE(hooks.Guard.Declared());
  EXPECT_FALSE(hooks.Guard.Function());
  ASSERT_TRUE(hooks.AfterExit.Declared());
  EXPECT_EQ(late->Complete().Message(), "game host supervisor hooks are incomplete: after-exit hook");

  // Goes through the hooks made at the top on every call. They are never rebuilt, so the differing
  // answers below come from changes to late alone.
  auto exit = [&] { return hooks.AfterExit.Function()(Background(), ProcessHandle{.InstanceID = "inst-1"}); };
  // Open: the exit is refused (each state of the hook: the table below).
  EXPECT_EQ(exit().Message(), "game host supervisor after-exit hook is not configured");

  // Owners are told apart by address, not by value: both are 0, but two separate objects have two
  // addresses.
  const int first = 0, second = 0;
  // A null function and a null owner are refused with the same message, and neither attempt takes
  // the slot: the decline that follows still succeeds.
  EXPECT_EQ(late->BindAfterExit(&first, nullptr).Message(), "game host supervisor after-exit hook is required");
  EXPECT_EQ(late->DeclineAfterExit(nullptr).Message(), "game host supervisor after-exit hook is required");
  // An Error is false when there is none, so ASSERT_FALSE here means that the call succeeded.
  ASSERT_FALSE(late->DeclineAfterExit(&first));
  // Declined: nobody is told, and nothing is refused.
  EXPECT_FALSE(exit());
  EXPECT_FALSE(late->Complete());
  // A second owner (a second assembly over the same supervisor) is refused
  // while the first holds the hook.
  std::vector<std::string> told;
  auto tell = [&](const Context&, const ProcessHandle& p) {
    told.push_back(p.InstanceID);
    return Error::New("mods still loaded");
  };
  EXPECT_EQ(late->BindAfterExit(&second, tell).Message(), "game host supervisor after-exit hook is already declared");
  // Holding the slot gives no right to declare it again; even its own owner has to release it
  // first.
  EXPECT_EQ(late->DeclineAfterExit(&first).Message(), "game host supervisor after-exit hook is already declared");

  // Another owner's release leaves the hook as it is; its own owner's
  // release opens it again, refused as declined after release until the
  // next owner declares it.
  late->Release(&second);
  EXPECT_FALSE(late->Complete());
  late->Release(&first);
  EXPECT_EQ(late->Complete().Message(), "game host supervisor hooks are incomplete: after-exit hook");
  EXPECT_EQ(exit().Message(), "game host supervisor after-exit hook declined after release");
  ASSERT_FALSE(late->BindAfterExit(&second, tell));
  EXPECT_FALSE(late->Complete());
  EXPECT_EQ(exit().Message(), "mods still loaded");
  // The exit was called four times: open, declined, released and bound. Only the last call reached
  // tell, so one entry is expected, and the bind refused earlier left nothing behind.
  EXPECT_EQ(told, std::vector<std::string>{"inst-1"});
}

// The exit hook answers by the state of its slot: refused while never
// declared and after its owner released it (saying which, so the supervisor
// can log it), its owner's function while bound, nothing to do while
// declined.
TEST(LateHooks, TheExitHookAnswersByTheStateOfItsSlot) {
  // The number of the enumerator is what the trace prints, so "slot 3" in a failure means
  // Released.
  enum class Slot { NeverDeclared, Bound, Declined, Released, DeclaredAgain };
  const ProcessHandle process{.InstanceID = "inst-1"};
  struct Case {
    Slot slot;
    std::string want;  // empty: no error
    // Compared only where a refusal is expected; for the other slots it has no effect.
    bool released = false;
    int calls = 0;  // of the owner's function
  };
  const std::vector<Case> cases = {
      {Slot::NeverDeclared, "game host supervisor after-exit hook is not configured", false, 0},
      {Slot::Bound, "the owner's answer", false, 1},
      {Slot::Declined, "", false, 0},
      {Slot::Released, "game host supervisor after-exit hook declined after release", true, 0},
      {Slot::DeclaredAgain, "the owner's answer", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("slot " + std::to_string(static_cast<int>(c.slot)));
    auto late = std::make_shared<LateHooks>();
    const SupervisorHooks hooks = ForwardTo(late, Hook<StartGuard>::None());
    const int first = 0, next = 0;
    const Error answer = Error::New("the owner's answer");
    int calls = 0;
    auto told = [&](const Context&, const ProcessHandle&) {
      ++calls;
      return answer;
    };
    // Three slots start with a bind by first. DeclaredAgain then runs through all the steps: first
    // binds, first releases, next releases a slot it does not hold, next binds, and the exit call
    // makes calls 1.
    if (c.slot == Slot::Bound || c.slot == Slot::Released || c.slot == Slot::DeclaredAgain) {
      ASSERT_FALSE(late->BindAfterExit(&first, told));
    }
    if (c.slot == Slot::Declined) ASSERT_FALSE(late->DeclineAfterExit(&first));
    if (c.slot == Slot::Released || c.slot == Slot::DeclaredAgain) late->Release(&first);
    // Another owner's release leaves the slot as it was.
    late->Release(&next);
    // Has to come after the stray release by next, which would otherwise be the owner's own
    // release and open the slot again.
    if (c.slot == Slot::DeclaredAgain) ASSERT_FALSE(late->BindAfterExit(&next, told));

    Error err = hooks.AfterExit.Function()(Background(), process);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(calls, c.calls);
    const HookRefusal* refused = As<HookRefusal>(err);
    // Only the two slots without an owner give a HookRefusal. The bound function's error arrives
    // as it is, so a caller can tell a missing owner from an owner that failed.
    const bool refusal = c.slot == Slot::NeverDeclared || c.slot == Slot::Released;
    ASSERT_EQ(refused != nullptr, refusal);
    if (refused != nullptr) {
      EXPECT_EQ(refused->Hook, "after-exit hook");
      EXPECT_EQ(refused->Released, c.released);
    }
    // A slot without an owner leaves the hooks incomplete.
    EXPECT_EQ(static_cast<bool>(late->Complete()), refusal);
  }
}

TEST(MutationLease, WorkRunsUnderTheLeaseWhichIsReleasedLast) {
  FakeStore store;
  // The work writes to the same list as the store and the lease, which is what makes their
  // relative order visible.
  Error err = withMutationLease(store, Background(), "inst-1", "STOP", "acquire_stop_lease", [&](MutationLease&) {
    store.events.push_back("work");
    store.events.push_back("clean-up");
    return Error{};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(store.events, (std::vector<std::string>{"acquire inst-1 STOP", "work", "clean-up", "release"}));

  // A failed operation still gives its lease back.
  store.events.clear();
  Error failure = NewFailure(kPortConflict, "probe_port_bundle");
  err = withMutationLease(store, Background(), "inst-1", "PREPARE", "acquire_prepare_lease",
                          [&](MutationLease&) { return failure; });
  // The work's own error comes back unchanged, not wrapped in a lease failure.
  EXPECT_EQ(err, failure);
  // There is no work entry because this lambda records nothing, not because it was skipped.
  EXPECT_EQ(store.events, (std::vector<std::string>{"acquire inst-1 PREPARE", "release"}));
}

TEST(MutationLease, AcquisitionAndReleaseFailures) {
  struct Case {
    std::string name;
    FakeStore::Answer answer;
    bool release_fails;
    bool work_fails;
    std::string want;
    bool work_runs;
  };
  // A refused acquisition is reported under the operation name the caller passed in, while a null
  // lease and a failed release both appear as release_mutation_lease. The work runs only when
  // there is a lease to hold.
  const std::vector<Case> cases = {
      {"refused", FakeStore::Answer::Refuse, false, false, "RUNTIME_STATE_CONFLICT / acquire_start_lease", false},
      {"no lease", FakeStore::Answer::NoLease, false, false, "RUNTIME_STATE_CONFLICT / release_mutation_lease", false},
      {"release fails", FakeStore::Answer::Lease, true, false, "RUNTIME_STATE_CONFLICT / release_mutation_lease", true},
      {"release fails after work failed", FakeStore::Answer::Lease, true, true, "PORT_CONFLICT / probe_port_bundle",
       true},
  };
  for (const Case& c : cases) {
    FakeStore store;
    store.answer = c.answer;
    if (c.release_fails) store.release_error = Error::New("lease already gone");
    bool ran = false;
    Error err = withMutationLease(store, Background(), "inst-1", "START", "acquire_start_lease", [&](MutationLease&) {
      ran = true;
      return c.work_fails ? NewFailure(kPortConflict, "probe_port_bundle") : Error{};
    });
    EXPECT_EQ(outcome(err), c.want) << c.name;
    EXPECT_EQ(ran, c.work_runs) << c.name;
    const Failure* f = As<Failure>(err);
    // Every row expects a Failure, and the checks below read through f, so the test has to stop
    // here if there is none.
    ASSERT_NE(f, nullptr) << c.name;
    if (c.answer == FakeStore::Answer::Refuse) {
      EXPECT_EQ(f->Cause, store.refusal) << c.name;
    }
    if (c.answer == FakeStore::Answer::NoLease) {
      // The store reported no error when it gave a null lease, so there is nothing to pass on as a
      // cause.
      EXPECT_FALSE(f->Cause) << c.name;
    }
    if (c.release_fails && !c.work_fails) {
      EXPECT_EQ(f->Cause, store.release_error) << c.name;
    }
    // The first failure stands alone: the release error is not joined to it.
    if (c.release_fails && c.work_fails) {
      // With both failing, the work's PORT_CONFLICT is the answer, and looking for "lease already
      // gone" in that error must find nothing.
      EXPECT_FALSE(Is(err, store.release_error)) << c.name;
    }
  }
}

TEST(MutationLease, NestedWorkRunsUnderTheLeasesContextWhenItOffersOne) {
  FakeStore store;
  for (auto answer : {FakeStore::Answer::CarryingLease, FakeStore::Answer::Lease}) {
    store.answer = answer;
    // Gives the key a value in the outer context, so the lookup below has something to dereference
    // even when the lease adds nothing.
    Context ctx = WithValue(Background(), kHeldLease, "none");
    std::string seen;
    Error err =
        withMutationLease(store, ctx, "inst-1", "PROCESS_EXIT", "acquire_exit_lease", [&](MutationLease& lease) {
          // With a carrying lease the value becomes "inst-1", laid over "none"; with a plain lease
          // the outer context is used as it stands and "none" is read.
          seen = *LeaseContext(&lease, ctx).Value(kHeldLease);
          return Error{};
        });
    EXPECT_FALSE(err);
    EXPECT_EQ(seen, answer == FakeStore::Answer::CarryingLease ? "inst-1" : "none");
  }
}

}  // namespace
}  // namespace qb::gamehost::runtime
