// The player count of a game server that only tells it on its console: a
// Console watches the process's standard output and, on request, has a count
// command written to standard input and waits for the answer line. Also the
// two errors with which every population query says no count can be had.
//
//   playercount::Console console;                 // one per process
//   ... the stdout reader task: console.Write(bytes) ...
//   auto count = console.Query(ctx, [&] { return writeStdin("playing\n"); });
//   ... when the output readers end or a stop is written: console.Close() ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::gamehost::playercount {

inline const Error ErrUnavailable = Error::New("native player count unavailable");
inline const Error ErrAuthentication = Error::New("native player count authentication failed");

// Whether a line, with white space trimmed, is empty, ">" or ":": a console
// prompt waiting for input, not output in progress.
bool isPrompt(std::string_view line);

// Thread-safe: Write runs on the standard-output reader, Query on a
// population worker, Close on the adapter's tasks.
class Console {
 public:
  // Sends the count command through send and waits for the reply line, the
  // context's end or Close. At most one query at a time.
  Result<int> Query(const Context& ctx, const std::function<Error()>& send);
  // Takes the whole input; never fails.
  std::size_t Write(std::string_view bytes);
  // Closes the console for good and releases a waiting query.
  void Close();

 private:
  void acceptLine(std::string_view line);  // with mutex_ held
  void deliver(int value);                 // with mutex_ held

  std::mutex mutex_;
  std::string line_;
  chan::Channel<int> result_ = chan::Channel<int>::Nil();  // only while a query waits
  bool pending_ = false;
  bool closed_ = false;
  bool overflow_ = false;
  std::uint64_t bytes_ = 0;
};

}  // namespace qb::gamehost::playercount
