// The player count of a game server that only tells it on its console: a
// Console watches the process's standard output and, on request, has the
// game's count command written to standard input and waits for the line that
// answers it. Also the two errors with which every population query says no
// count can be had.
//
//   playercount::Console console;                 // one per process
//   ... the stdout reader task: console.Write(bytes) ...
//   auto count = console.Query(ctx, game, [&] { return writeStdin(game.Command); });
//   ... when the output readers end or a stop is written: console.Close() ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "gamehost/adapter/count_parsers.h"

namespace re2 {
class RE2;
}

namespace qb::gamehost::playercount {

inline const Error ErrUnavailable = Error::New("native player count unavailable");
inline const Error ErrAuthentication = Error::New("native player count authentication failed");

// How a game tells its player count on its console: its count row's
// (adapter::kParsers). The strings are the caller's and outlive the query.
using ConsoleCount = adapter::ConsoleCount;

// Whether a line, with white space trimmed, is empty, ">" or ":": a console
// prompt waiting for input, not output in progress.
bool isPrompt(std::string_view line);

// Thread-safe: Write runs on the standard-output reader, Query on a
// population worker, Close on the adapter's tasks.
class Console {
 public:
  // Sends the game's count command through send and waits for the line that
  // answers it, the context's end or Close. At most one query at a time; a
  // pattern that does not compile is ErrUnavailable, nothing sent.
  Result<int> Query(const Context& ctx, const ConsoleCount& game, const std::function<Error()>& send);
  // Takes the whole input; never fails.
  std::size_t Write(std::string_view bytes);
  // Closes the console for good and releases a waiting query.
  void Close();

 private:
  void acceptLine(std::string_view line) REQUIRES(mutex_);
  void deliver(int value) REQUIRES(mutex_);

  sync::Mutex mutex_;
  std::string line_ GUARDED_BY(mutex_);
  // The answer the pending query waits for; kept past a query that gave up,
  // so that its late answer is still recognised as one.
  std::string emptyReply_ GUARDED_BY(mutex_);
  std::shared_ptr<const re2::RE2> total_ GUARDED_BY(mutex_);
  chan::Channel<int> result_ GUARDED_BY(mutex_) = chan::Channel<int>::Nil();  // only while a query waits
  bool pending_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool overflow_ GUARDED_BY(mutex_) = false;
  std::uint64_t bytes_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qb::gamehost::playercount
