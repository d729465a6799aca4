#include "base/sqlite/database.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/sync/mutex.h"

namespace qb::sqlite {

struct Database::State {
  sync::Mutex mu;
  sync::CondVar cv;
  bool busy GUARDED_BY(mu) = false;
  // The thread holding the connection, so that a nested call is refused
  // rather than waiting for itself.
  std::thread::id owner GUARDED_BY(mu);
  Connection conn;
  bool closed = false;
};

Database::Guard::~Guard() {
  if (!s_) return;
  {
    sync::MutexLock lock(s_->mu);
    s_->busy = false;
    s_->owner = std::thread::id();
  }
  s_->cv.NotifyOne();
}

Connection& Database::Guard::conn() const { return s_->conn; }

Database::Database() : state_(std::make_shared<State>()) { state_->closed = true; }

Database::Database(Connection conn) : state_(std::make_shared<State>()) {
  state_->conn = std::move(conn);
  state_->closed = !state_->conn.IsOpen();
}

Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    (void)Close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Database::~Database() { (void)Close(); }

Result<Database> Database::Open(const std::string& path, const Options& options) {
  return Database(QB_TRY(Connection::Open(path, options)));
}

Result<Database::Guard> Database::acquire(const Context* ctx) {
  if (!state_) return Fail(ErrClosed);
  State& s = *state_;
  {
    sync::MutexLock lock(s.mu);
    if (s.busy && s.owner == std::this_thread::get_id()) return Fail(ErrReentrant);
  }
  // Declared before the lock so that it is unregistered after the lock is
  // released: the wake-up takes the same lock. It holds the state, since it
  // may still run after this call returned.
  std::optional<AfterFuncRegistration> wake;
  if (ctx) {
    if (Error err = ctx->Err(); err) return Fail(Errorf("wait for sqlite database: %w", err));
    wake.emplace(AfterFunc(*ctx, [st = state_] {
      { sync::MutexLock lock(st->mu); }
      st->cv.NotifyAll();
    }));
  }
  sync::UniqueLock lock(s.mu);
  s.cv.Wait(lock, [&]() REQUIRES(s.mu) { return !s.busy || (ctx && ctx->Err()); });
  if (s.busy) return Fail(Errorf("wait for sqlite database: %w", ctx->Err()));
  if (s.closed) return Fail(ErrClosed);
  s.busy = true;
  s.owner = std::this_thread::get_id();
  return Guard(&s);
}

Error Database::Close() {
  if (!state_) return {};
  auto guard = acquire(nullptr);
  if (!guard) return Is(guard.error(), ErrClosed) ? Error() : guard.error();
  Error err = state_->conn.Close();
  if (!err) state_->closed = true;
  return err;
}

}  // namespace qb::sqlite
