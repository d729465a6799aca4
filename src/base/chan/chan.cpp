#include "base/chan/chan.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace qb::chan::detail {

void Waiter::Wake() {
  // Notify under the lock: the parked thread may return and destroy the
  // waiter as soon as it sees woken_.
  sync::MutexLock lock(mu_);
  woken_ = true;
  cv_.NotifyOne();
}

int Waiter::Park() {
  sync::UniqueLock lock(mu_);
  cv_.Wait(lock, [this]() REQUIRES(mu_) { return woken_; });
  return claimed_.load(std::memory_order_acquire);
}

namespace {

// Takes waiters off the front of a queue until one can be claimed.
template <typename Entry>
bool claimFirst(std::deque<Entry>& queue, Entry& out) {
  while (!queue.empty()) {
    out = queue.front();
    queue.pop_front();
    if (out.w->Claim(out.index)) return true;
  }
  return false;
}

}  // namespace

bool ChanCore::ClaimReceiverLocked(RecvWaiter& out) { return claimFirst(recvq, out); }

bool ChanCore::ClaimSenderLocked(SendWaiter& out) { return claimFirst(sendq, out); }

void ChanCore::CloseLocked() {
  if (closed) return;
  closed = true;
  for (RecvWaiter& r : recvq) {
    if (r.w->Claim(r.index)) r.w->Wake();
  }
  recvq.clear();
  for (SendWaiter& s : sendq) {
    if (s.w->Claim(s.index)) {
      *s.sent = false;
      s.w->Wake();
    }
  }
  sendq.clear();
}

void ChanCore::DequeueLocked(Waiter* w) {
  std::erase_if(recvq, [w](const RecvWaiter& r) { return r.w == w; });
  std::erase_if(sendq, [w](const SendWaiter& s) { return s.w == w; });
}

namespace {

uint64_t nextRandom() {
  thread_local uint64_t state = [] {
    uint64_t seed = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ull;
    return seed | 1;
  }();
  // xorshift64*: cheap and good enough to shuffle a few cases.
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

// Locks the distinct channel mutexes in address order, so that two selects
// over overlapping channels never deadlock. The analysis sees it as one
// capability, so that SelectCases is checked to let go of it on every path;
// the mutexes it holds are known only at run time, which it cannot name, so
// Lock and Unlock are not checked, and the cases assert their channel's lock
// (ChanCaseBase::AssertLocked).
class CAPABILITY("mutex") MultiLock {
 public:
  explicit MultiLock(std::vector<sync::Mutex*> mutexes) : mutexes_(std::move(mutexes)) {
    std::sort(mutexes_.begin(), mutexes_.end(), std::less<sync::Mutex*>());
    mutexes_.erase(std::unique(mutexes_.begin(), mutexes_.end()), mutexes_.end());
  }
  void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS {
    for (sync::Mutex* m : mutexes_) m->Lock();
  }
  void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = mutexes_.rbegin(); it != mutexes_.rend(); ++it) (*it)->Unlock();
  }

 private:
  std::vector<sync::Mutex*> mutexes_;
};

}  // namespace

size_t SelectCases(std::span<CaseBase* const> cases, bool has_default) {
  std::vector<size_t> active;
  std::vector<sync::Mutex*> mutexes;
  active.reserve(cases.size());
  mutexes.reserve(cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    if (sync::Mutex* m = cases[i]->Mutex()) {
      active.push_back(i);
      mutexes.push_back(m);
    }
  }
  // Poll in a random order so that, of several ready cases, each is equally
  // likely to win.
  for (size_t i = active.size(); i > 1; --i) {
    std::swap(active[i - 1], active[nextRandom() % i]);
  }

  MultiLock locks(std::move(mutexes));
  locks.Lock();
  for (size_t i : active) {
    if (cases[i]->TryLocked()) {
      locks.Unlock();
      cases[i]->Complete();
      return i;
    }
  }
  if (has_default) {
    locks.Unlock();
    return cases.size();
  }

  Waiter waiter;
  for (size_t i : active) cases[i]->EnqueueLocked(&waiter, static_cast<int>(i));
  locks.Unlock();

  // With no active case this never returns: a select over nothing waits forever.
  const int chosen = waiter.Park();

  locks.Lock();
  for (size_t i : active) cases[i]->DequeueLocked(&waiter);
  locks.Unlock();
  cases[static_cast<size_t>(chosen)]->Complete();
  return static_cast<size_t>(chosen);
}

}  // namespace qb::chan::detail
