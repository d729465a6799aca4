#include "base/sqlite/database.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace qb::sqlite {

struct Database::State {
  std::mutex mu;
  // The thread holding mu, so that a nested call is refused rather than
  // deadlocking on itself.
  std::atomic<std::thread::id> owner{};
  Connection conn;
  bool closed = false;
};

Database::Guard::~Guard() {
  if (!s_) return;
  s_->owner.store(std::thread::id(), std::memory_order_relaxed);
  s_->mu.unlock();
}

Connection& Database::Guard::conn() const { return s_->conn; }

Database::Database() : state_(std::make_unique<State>()) { state_->closed = true; }

Database::Database(Connection conn) : state_(std::make_unique<State>()) {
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

Result<Database::Guard> Database::acquire() {
  if (!state_) return Fail(ErrClosed);
  if (state_->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    return Fail(ErrReentrant);
  }
  state_->mu.lock();
  state_->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  Guard g(state_.get());
  if (state_->closed) return Fail(ErrClosed);
  return g;
}

Error Database::Close() {
  if (!state_) return {};
  auto guard = acquire();
  if (!guard) return Is(guard.error(), ErrClosed) ? Error() : guard.error();
  Error err = state_->conn.Close();
  if (!err) state_->closed = true;
  return err;
}

}  // namespace qb::sqlite
