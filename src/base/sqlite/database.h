// Database: the one connection of a store, shared by threads. Each call holds
// the connection exclusively for its duration, so all of a store's SQL runs
// in turn on that connection (and its per-connection settings hold for the
// store's life).
//
//   QB_CHECK(db.Transact([&](sqlite::Tx& tx) -> Error {
//     QB_CHECK(tx.Exec("INSERT INTO jobs(id) VALUES(?)", id));
//     return recordAudit(tx.Conn(), id);      // helpers take Connection& or Tx&
//   }));
//
// A helper that needs several steps in one transaction takes the Tx& (or the
// Connection&) it is given; it never calls back into the Database, which
// would wait for itself. Such a call is refused with ErrReentrant instead of
// hanging.
//
// Waiting for the connection gives up when the caller's context ends; a
// statement already running is not interrupted.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"

namespace qb::sqlite {

inline const Error ErrReentrant = Error::New(
    "sqlite database is already held by this thread; pass its connection or transaction down");

namespace detail {
template <typename R>
inline constexpr bool IsErrorOrResult = std::is_same_v<R, Error>;
template <typename T>
inline constexpr bool IsErrorOrResult<Result<T>> = true;
}  // namespace detail

class Database {
 public:
  // A closed handle: every call fails with ErrClosed.
  Database();
  explicit Database(Connection conn);
  Database(Database&&) noexcept;
  Database& operator=(Database&&) noexcept;
  ~Database();

  // Connection::Open, wrapped in a handle.
  static Result<Database> Open(const std::string& path, const Options& options = {});

  // Runs fn(Connection&) holding the connection; fn returns Error or Result<T>.
  // With a context, waiting for the connection ends with
  // "wait for sqlite database: <ctx.Err()>" once ctx ends.
  template <typename F>
  auto With(F&& fn) -> std::invoke_result_t<F&, Connection&> {
    return withGuard(nullptr, std::forward<F>(fn));
  }
  template <typename F>
  auto With(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, Connection&> {
    return withGuard(&ctx, std::forward<F>(fn));
  }

  // Runs fn(Tx&) in a transaction: committed when fn succeeds, rolled back
  // when it fails (fn's error is returned, joined with a failed rollback).
  template <typename F>
  auto Transact(F&& fn) -> std::invoke_result_t<F&, Tx&> {
    return transact(nullptr, TxMode::Immediate, std::forward<F>(fn));
  }
  template <typename F>
  auto Transact(TxMode mode, F&& fn) -> std::invoke_result_t<F&, Tx&> {
    return transact(nullptr, mode, std::forward<F>(fn));
  }
  template <typename F>
  auto Transact(const Context& ctx, F&& fn) -> std::invoke_result_t<F&, Tx&> {
    return transact(&ctx, TxMode::Immediate, std::forward<F>(fn));
  }
  template <typename F>
  auto Transact(const Context& ctx, TxMode mode, F&& fn) -> std::invoke_result_t<F&, Tx&> {
    return transact(&ctx, mode, std::forward<F>(fn));
  }

  // Waits for the current holder, then closes the connection; later calls
  // fail with ErrClosed. Closing a closed handle succeeds.
  Error Close();

 private:
  struct State;
  class Guard {
   public:
    explicit Guard(State* s) : s_(s) {}
    Guard(Guard&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    Connection& conn() const;

   private:
    State* s_;
  };
  // ctx may be null: wait without end.
  Result<Guard> acquire(const Context* ctx);

  template <typename F>
  auto withGuard(const Context* ctx, F&& fn) -> std::invoke_result_t<F&, Connection&> {
    using R = std::invoke_result_t<F&, Connection&>;
    static_assert(detail::IsErrorOrResult<R>, "fn must return Error or Result<T>");
    auto guard = acquire(ctx);
    if (!guard) return basedetail::failAs<R>(std::move(guard).error());
    return fn(guard->conn());
  }

  template <typename F>
  auto transact(const Context* ctx, TxMode mode, F&& fn) -> std::invoke_result_t<F&, Tx&> {
    using R = std::invoke_result_t<F&, Tx&>;
    static_assert(detail::IsErrorOrResult<R>, "fn must return Error or Result<T>");
    return withGuard(ctx, [&](Connection& conn) -> R {
      auto tx = conn.Begin(mode);
      if (!tx) return basedetail::failAs<R>(Wrap(tx.error(), "begin sqlite transaction: %w"));
      R r = fn(*tx);
      if (Error err = basedetail::errorOf(r); err) {
        if (Error rb = tx->Rollback(); rb) {
          return basedetail::failAs<R>(Join(err, Wrap(rb, "roll back sqlite transaction: %w")));
        }
        return r;
      }
      if (tx->Active()) {
        if (Error err = tx->Commit(); err) {
          return basedetail::failAs<R>(Wrap(err, "commit sqlite transaction: %w"));
        }
      }
      return r;
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace qb::sqlite
