#include "base/context/context.h"
#include "base/context/caused_deadline.h"
#include "base/context/late_deadline.h"
#include "base/sync/mutex.h"

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace qb {
namespace basedetail {

// The cancellation of one cancelable context, shared by the contexts derived
// from it that add no cancellation of their own (values).
struct CancelState {
  explicit CancelState(std::shared_ptr<CancelState> p) : parent(std::move(p)) {}

  ~CancelState() {
    // Cancel unlinked it already, as a request's context ends: its cancel
    // runs first.
    if (parent && !unlinked) parent->removeChild(this);
  }

  Error Err() {
    // Most contexts are asked far more often than they end: a live one
    // without a late deadline answers without its lock.
    if (!hasEnded.load(std::memory_order_acquire)) {
      const Duration::rep at = lateAt.load(std::memory_order_acquire);
      if (at == kNoLate || lateClock->Now() < Time(Duration(at))) return {};
    }
    std::optional<Time> late;
    {
      sync::MutexLock lock(mu);
      if (err || !lateDeadline) return err;
      late = lateDeadline;
    }
    // A deadline whose timer is not armed yet is checked here, so whoever
    // asks sees it end on time even before anything waits for it. What the
    // end sets off (the waiters, the children, the functions registered)
    // runs when the timer is armed or the context is canceled, never inside
    // Err: its caller may hold a lock one of those functions takes, as
    // WaitUntil does.
    if (lateClock->Now() < *late) return {};
    sync::MutexLock lock(mu);
    if (!err) {
      err = ErrDeadlineExceeded;
      cause = ErrDeadlineExceeded;
      hasEnded.store(true, std::memory_order_release);
      unannounced = true;
    }
    return err;
  }
  Error CauseOf() {
    if (lateClock != nullptr) (void)Err();
    sync::MutexLock lock(mu);
    return cause;
  }

  // Made by its first waiter: most contexts end without anyone having
  // waited, and an open signal is a channel of its own.
  sync::Signal Done() {
    sync::MutexLock lock(mu);
    if (!done) {
      done.emplace();
      if (err) done->Close();
    }
    return *done;
  }

  // Arms the timer of a deadline made without one; once, and only for the
  // use (of a kept context) the arm was handed out with.
  void armLate(std::uint64_t armUse) {
    Time deadline;
    bool announce = false;
    {
      sync::MutexLock lock(mu);
      if (armUse != use) return;
      announce = unannounced;
      if (!announce) {
        if (err || !lateDeadline) return;
        deadline = *lateDeadline;
        setLate(std::nullopt);
        armed = true;
      }
    }
    if (announce) {
      Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
      return;
    }
    const Duration left = deadline - lateClock->Now();
    if (left <= Duration::zero()) {
      Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
      return;
    }
    std::weak_ptr<CancelState> weak = self;
    setTimer(lateClock->AfterFunc(left, [weak] {
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
    }));
  }

  // The first call wins (or the end Err found, which the first call then
  // announces). Everything it triggers (children, functions, the timer)
  // runs after mu is released, so a function may use the context.
  void Cancel(const Error& e, const Error& c) {
    std::vector<Child> kids;
    std::map<uint64_t, std::function<void()>> fns;
    Timer t;
    Error ended;
    Error propagated;
    std::optional<sync::Signal> waited;
    {
      sync::MutexLock lock(mu);
      if (err && !unannounced) return;
      if (!err) {
        err = e;
        cause = c ? c : e;
        hasEnded.store(true, std::memory_order_release);
      }
      unannounced = false;
      ended = err;
      propagated = cause;
      kids.swap(children);
      fns.swap(funcs);
      t = std::move(timer);
      waited = done;
      setLate(std::nullopt);
    }
    // Err is set before Done fires, so whoever sees Done sees Err.
    if (waited) waited->Close();
    for (Child& child : kids) {
      if (std::shared_ptr<CancelState> kid = child.weak.lock()) kid->Cancel(ended, propagated);
    }
    for (auto& [id, fn] : fns) fn();
    (void)t.Stop();
    if (parent) {
      parent->removeChild(this);
      sync::MutexLock lock(mu);
      unlinked = true;
    }
  }

  // Links a new child; cancels it at once when this has ended already.
  void addChild(const std::shared_ptr<CancelState>& kid) {
    Error e, c;
    {
      sync::MutexLock lock(mu);
      if (!err) {
        kid->slot = children.size();
        children.push_back(Child{kid.get(), kid});
        return;
      }
      e = err;
      c = cause;
    }
    kid->Cancel(e, c);
  }

  // The last child takes the place of the one removed. A child no longer
  // at its slot (this was canceled, which let go of them all) is gone
  // already; no other child has its address while it calls.
  void removeChild(CancelState* kid) {
    sync::MutexLock lock(mu);
    const std::size_t at = kid->slot;
    if (at >= children.size() || children[at].raw != kid) return;
    if (at + 1 != children.size()) {
      children[at] = std::move(children.back());
      children[at].raw->slot = at;
    }
    children.pop_back();
  }

  // Registers fn; false (and fn not kept) when this has ended already.
  bool addFunc(std::function<void()>& fn, uint64_t& id) {
    sync::MutexLock lock(mu);
    if (err) return false;
    id = next_id++;
    funcs.emplace(id, std::move(fn));
    return true;
  }

  bool removeFunc(uint64_t id) {
    sync::MutexLock lock(mu);
    return funcs.erase(id) > 0;
  }

  void setTimer(Timer t) {
    sync::UniqueLock lock(mu);
    if (err) return;  // ended meanwhile: t is stopped as it goes
    timer = std::move(t);
  }

  const std::shared_ptr<CancelState> parent;  // nearest cancelable ancestor
  // A deadline's timer armed later (WithDeadlineArmedLater): the clock, set
  // before the context is handed out, and the deadline until it is armed.
  const Clock* lateClock = nullptr;
  std::weak_ptr<CancelState> self;

  // Set, under mu, with err: read without it.
  std::atomic<bool> hasEnded{false};
  mutable sync::Mutex mu;
  std::optional<sync::Signal> done GUARDED_BY(mu);
  std::optional<Time> lateDeadline GUARDED_BY(mu);
  // lateDeadline's nanoseconds (kNoLate: none), set with it: read without mu.
  static constexpr Duration::rep kNoLate = std::numeric_limits<Duration::rep>::min();
  std::atomic<Duration::rep> lateAt{kNoLate};
  void setLate(std::optional<Time> t) REQUIRES(mu) {
    lateDeadline = t;
    lateAt.store(t ? t->time_since_epoch().count() : kNoLate, std::memory_order_release);
  }
  // The late deadline's end, found by Err and not yet announced to the
  // waiters, children and functions.
  bool unannounced GUARDED_BY(mu) = false;
  // A kept context's use (LateDeadlineSlot), and whether this use's timer
  // was armed.
  std::uint64_t use GUARDED_BY(mu) = 0;
  bool armed GUARDED_BY(mu) = false;
  Error err GUARDED_BY(mu);
  Error cause GUARDED_BY(mu);
  // The children not yet ended, each knowing its place here (slot, guarded
  // by this one's mu): a link and its removal are a push and a swap, not a
  // tree's node, as a request's context is made and ended thousands of
  // times a second.
  struct Child {
    CancelState* raw;
    std::weak_ptr<CancelState> weak;
  };
  std::vector<Child> children GUARDED_BY(mu);
  std::size_t slot = 0;   // in the parent's children, guarded by the parent's mu
  bool unlinked = false;  // removed from the parent's children by Cancel
  std::map<uint64_t, std::function<void()>> funcs GUARDED_BY(mu);
  uint64_t next_id GUARDED_BY(mu) = 0;
  Timer timer GUARDED_BY(mu);
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;  // for values
  std::shared_ptr<CancelState> cancel;        // null: cannot end (or own, below)
  // A cancelable context's state, made in one block with this node: reached
  // through the node's own ownership, since a reference held here would keep
  // the block alive by itself.
  CancelState* own = nullptr;
  std::optional<Time> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

}  // namespace basedetail

namespace {

// ctx's cancellation, without a reference of its own: for a call that ends
// while ctx holds it.
basedetail::CancelState* cancelIn(const Context& ctx) {
  const basedetail::ContextNode* node = ctx.node().get();
  if (node == nullptr) return nullptr;
  return node->own != nullptr ? node->own : node->cancel.get();
}

std::shared_ptr<basedetail::CancelState> cancelOf(const Context& ctx) {
  const std::shared_ptr<const basedetail::ContextNode>& node = ctx.node();
  if (!node) return nullptr;
  if (node->own != nullptr) return std::shared_ptr<basedetail::CancelState>(node, node->own);
  return node->cancel;
}

// A cancelable context's state and its node, in one allocation: a request's
// context is made and released thousands of times a second.
struct cancelableBlock {
  explicit cancelableBlock(std::shared_ptr<basedetail::CancelState> parent) : state(std::move(parent)) {}
  basedetail::CancelState state;
  basedetail::ContextNode node;
};

// A cancelable child of parent, linked so that parent's end reaches it.
// lateClock: the deadline's timer is armed later (WithDeadlineArmedLater).
std::pair<Context, std::shared_ptr<basedetail::CancelState>> newCancelable(
    const Context& parent, std::optional<Time> deadline, const Clock* lateClock = nullptr) {
  std::shared_ptr<basedetail::CancelState> parent_cancel = cancelOf(parent);
  auto block = std::make_shared<cancelableBlock>(parent_cancel);
  std::shared_ptr<basedetail::CancelState> state(block, &block->state);
  std::shared_ptr<basedetail::ContextNode> node(block, &block->node);
  node->parent = parent.node();
  node->deadline = deadline;
  if (lateClock != nullptr) {
    state->lateClock = lateClock;
    {
      sync::MutexLock lock(state->mu);  // not shared yet: taken for the analysis
      state->setLate(deadline);
    }
    state->self = state;
  }
  node->own = &block->state;
  if (parent_cancel) parent_cancel->addChild(state);
  return {Context(std::move(node)), std::move(state)};
}

}  // namespace

Error Context::Err() const {
  basedetail::CancelState* c = cancelIn(*this);
  return c ? c->Err() : Error();
}

std::optional<Time> Context::Deadline() const {
  return node_ ? node_->deadline : std::nullopt;
}

sync::Signal Context::Done() const {
  auto c = cancelOf(*this);
  return c ? c->Done() : sync::Signal::Never();
}

const void* Context::lookup(const void* key) const {
  for (const basedetail::ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(ErrCanceled, ErrCanceled);
}

void CancelCauseFunc::operator()(Error cause) const {
  if (state_) state_->Cancel(ErrCanceled, cause);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, state] = newCancelable(parent, parent.Deadline());
  return {std::move(ctx), CancelFunc(std::move(state))};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto [ctx, state] = newCancelable(parent, parent.Deadline());
  return {std::move(ctx), CancelCauseFunc(std::move(state))};
}

CausedDeadline WithDeadlineCause(const Context& parent, Time deadline, const Clock& clock, const Error& cause) {
  auto [ctx, cancel] = WithCancelCause(parent);
  CausedDeadline out{std::move(ctx), cancel, Timer()};
  // A deadline read from outside may lie at either end of what a Time holds.
  const Duration left = SaturatingSub(deadline, clock.Now());
  if (left <= Duration::zero()) {
    cancel(cause);
  } else {
    out.timer = clock.AfterFunc(left, [cancel, cause] { cancel(cause); });
  }
  return out;
}

Error Cause(const Context& ctx) {
  auto c = cancelOf(ctx);
  return c ? c->CauseOf() : Error();
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, const Clock& clock) {
  if (std::optional<Time> earlier = parent.Deadline(); earlier && *earlier <= deadline) {
    return WithCancel(parent);
  }
  auto [ctx, state] = newCancelable(parent, deadline);
  // A deadline read from outside may lie at either end of what a Time holds.
  const Duration left = SaturatingSub(deadline, clock.Now());
  if (left <= Duration::zero()) {
    state->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
  } else {
    std::weak_ptr<basedetail::CancelState> weak = state;
    state->setTimer(clock.AfterFunc(left, [weak] {
      if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
    }));
  }
  return {std::move(ctx), CancelFunc(std::move(state))};
}

LateDeadline WithDeadlineArmedLater(const Context& parent, Time deadline, const Clock& clock) {
  if (std::optional<Time> earlier = parent.Deadline(); earlier && *earlier <= deadline) {
    auto [ctx, cancel] = WithCancel(parent);
    return {std::move(ctx), std::move(cancel), DeadlineArm()};
  }
  auto [ctx, state] = newCancelable(parent, deadline, &clock);
  if (deadline <= clock.Now()) state->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
  DeadlineArm arm{std::weak_ptr<basedetail::CancelState>(state)};
  return {std::move(ctx), CancelFunc(std::move(state)), std::move(arm)};
}

void DeadlineArm::Arm() const {
  if (auto s = state_.lock()) s->armLate(use_);
}

LateDeadlineSlot::LateDeadlineSlot(Context parent, const Clock& clock) : parent_(std::move(parent)), clock_(clock) {}

LateDeadlineSlot::~LateDeadlineSlot() {
  if (kept_) kept_->own->Cancel(ErrCanceled, ErrCanceled);
}

LateDeadline LateDeadlineSlot::Take(Time deadline) {
  if (std::optional<Time> earlier = parent_.Deadline(); earlier && *earlier <= deadline) {
    return WithDeadlineArmedLater(parent_, deadline, clock_);  // not kept: Give finds it is not its own
  }
  if (kept_ && kept_.use_count() == 1) {
    basedetail::CancelState* state = kept_->own;
    std::uint64_t use = 0;
    bool live;
    {
      sync::MutexLock lock(state->mu);
      live = !state->err;
      if (live) {
        state->setLate(deadline);
        use = state->use;
      }
    }
    if (live) {
      // No one else holds the node: its deadline is this use's.
      kept_->deadline = deadline;
      std::shared_ptr<basedetail::CancelState> shared(kept_, state);
      if (deadline <= clock_.Now()) state->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
      DeadlineArm arm{std::weak_ptr<basedetail::CancelState>(shared), use};
      return {Context(kept_), CancelFunc(std::move(shared)), std::move(arm)};
    }
  }
  // Ended meanwhile (its parent was canceled), or still held (the last one
  // was not given back: its holder's cancel is its own): a new one.
  kept_.reset();
  auto [ctx, state] = newCancelable(parent_, deadline, &clock_);
  kept_ = std::const_pointer_cast<basedetail::ContextNode>(ctx.node());
  if (deadline <= clock_.Now()) state->Cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
  DeadlineArm arm{std::weak_ptr<basedetail::CancelState>(state)};
  return {std::move(ctx), CancelFunc(std::move(state)), std::move(arm)};
}

void LateDeadlineSlot::Give(LateDeadline&& used) {
  if (!kept_ || used.ctx.node() != kept_) {
    used.cancel();
    used = LateDeadline();
    return;
  }
  used = LateDeadline();
  basedetail::CancelState* state = kept_->own;
  bool keep;
  {
    sync::MutexLock lock(state->mu);
    // Nothing holds it but this slot (a weak reference locked meanwhile is
    // the parent's end, which reaches the next use as it should, or an arm
    // of this use, which the use's count turns away), and nothing of it
    // outlives the use: no end, no waiter's signal, no function, no child,
    // no timer.
    keep = kept_.use_count() == 1 && !state->err && !state->done && !state->armed && state->funcs.empty() &&
           state->children.empty();
    if (keep) {
      state->setLate(std::nullopt);
      ++state->use;
    }
  }
  if (!keep) {
    state->Cancel(ErrCanceled, ErrCanceled);
    kept_.reset();
  }
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout, const Clock& clock) {
  return WithDeadline(parent, clock.Now() + timeout, clock);
}

// The forms without a clock are for code that waits on real time alone (a
// library's own network or kernel wait); a component that was handed a
// clock passes it, so its deadlines keep the time the rest of it keeps.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline) {
  return WithDeadline(parent, deadline, SystemClockInstance());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithTimeout(parent, timeout, SystemClockInstance());
}

Context basedetail::withValue(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<basedetail::ContextNode>();
  node->parent = parent.node();
  node->cancel = cancelOf(parent);
  node->deadline = parent.Deadline();
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

Context WithoutCancel(const Context& parent) {
  if (!parent.node()) return parent;
  auto node = std::make_shared<basedetail::ContextNode>();
  node->parent = parent.node();
  return Context(std::move(node));
}

AfterFuncRegistration& AfterFuncRegistration::operator=(AfterFuncRegistration&& o) noexcept {
  if (this != &o) {
    (void)Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    stoppable_ = std::exchange(o.stoppable_, false);
  }
  return *this;
}

bool AfterFuncRegistration::Stop() {
  if (!stoppable_) return false;
  stoppable_ = false;
  std::shared_ptr<basedetail::CancelState> s = std::move(state_);
  // No state: the context cannot end, so the function never runs.
  return s ? s->removeFunc(id_) : true;
}

AfterFuncRegistration AfterFunc(const Context& ctx, std::function<void()> f) {
  std::shared_ptr<basedetail::CancelState> state = cancelOf(ctx);
  if (!state) return AfterFuncRegistration(nullptr, 0, true);
  uint64_t id = 0;
  if (state->addFunc(f, id)) return AfterFuncRegistration(std::move(state), id, true);
  f();
  return AfterFuncRegistration(nullptr, 0, false);
}

Error Clock::Sleep(const Context& ctx, Duration d) const {
  if (Error err = ctx.Err()) return err;
  if (d <= Duration::zero()) return {};
  Timer timer = NewTimer(d);
  bool ended = false;
  chan::Select(TimerCase(timer), DoneCase(ctx, [&] { ended = true; }));
  return ended ? ctx.Err() : Error();
}

}  // namespace qb
