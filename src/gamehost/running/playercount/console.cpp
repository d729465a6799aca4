/*
 * Query arms the shared state under mutex_, releases the lock, runs send and waits on a channel.
 * Write builds lines from the output and hands each to acceptLine, which ignores them unless a
 * query is pending. The first line that parses as a count clears pending_ and goes through
 * deliver; -1 stands for no usable count.
 */
#include "gamehost/running/playercount/console.h"

#include <re2/re2.h>

#include <charconv>

#include "base/encoding/utf8.h"

namespace qb::gamehost::playercount {
namespace {

constexpr std::size_t kLineBytes = 4096;
// Output after the command beyond which the answer cannot be trusted to
// belong to it.
constexpr std::uint64_t kAnswerBytes = 262144;
constexpr int kMaxCount = 4096;

std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

}  // namespace

bool isPrompt(std::string_view line) {
  line = encoding::TrimSpace(line);
  return line.empty() || line == ">" || line == ":";
}

Result<int> Console::Query(const Context& ctx, const ConsoleCount& game, const std::function<Error()>& send) {
  auto total = std::make_shared<const RE2>(re2::StringPiece(game.TotalPattern.data(), game.TotalPattern.size()));
  if (!total->ok() || total->NumberOfCapturingGroups() != 1) return Fail(ErrUnavailable);
  // Room for one value keeps an answer that arrives while send is still running, before the select
  // below starts to receive.
  chan::Channel<int> result(1);
  {
    sync::MutexLock lock(mutex_);
    // A prompt has no line end, so "> " would stay in line_ and make every query look like an
    // interruption.
    if (!pending_ && isPrompt(line_)) line_.clear();
    // Text in the middle of a line means the server is busy printing; an
    // answer now could be mixed into it.
    if (closed_ || pending_ || !line_.empty()) return Fail(ErrUnavailable);
    result_ = result;
    emptyReply_ = game.EmptyReply;
    total_ = std::move(total);
    pending_ = true;
    overflow_ = false;
    bytes_ = 0;
  }
  // Runs without mutex_, because Write may take it before send returns.
  if (Error err = send(); err) {
    Close();
    return Fail(err);
  }
  std::optional<int> value;
  bool ended = false;
  chan::Select(chan::RecvCase(result, [&](std::optional<int> v) { value = v; }),
               DoneCase(ctx, [&] { ended = true; }));
  // A query that gave up stays pending, so no later query takes its answer.
  if (ended) return Fail(Cause(ctx));
  if (!value || *value < 0) return Fail(ErrUnavailable);
  return *value;
}

std::size_t Console::Write(std::string_view bytes) {
  sync::MutexLock lock(mutex_);
  for (const char b : bytes) {
    if (pending_ && ++bytes_ > kAnswerBytes) overflow_ = true;
    if (b == '\n' || b == '\r') {
      if (!line_.empty()) {
        acceptLine(encoding::TrimSpace(line_));
        line_.clear();
      }
      continue;
    }
    // Bytes past the limit are dropped, which bounds line_; during a query the loss also spoils
    // the answer.
    if (line_.size() < kLineBytes) {
      line_.push_back(b);
    } else if (pending_) {
      overflow_ = true;
    }
  }
  return bytes.size();
}

void Console::Close() {
  sync::MutexLock lock(mutex_);
  closed_ = true;
  deliver(-1);
}

void Console::acceptLine(std::string_view line) {
  if (!pending_ || closed_) return;
  line = encoding::TrimSpace(trimPrefix(trimPrefix(line, "> "), ": "));
  int count = -1;
  if (line == emptyReply_) {
    count = 0;
  } else {
    std::string digits;
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), *total_, &digits)) return;
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // A number such as 5000 leaves the query pending, and a later line can still answer it.
    if (ec != std::errc() || end != digits.data() + digits.size() || n > kMaxCount) return;
    count = n;
  }
  pending_ = false;
  deliver(overflow_ ? -1 : count);
}

void Console::deliver(int value) {
  // The channel is dropped after one value, so Close after an answer sends nothing more.
  if (result_.IsNil()) return;
  (void)result_.TrySend(value);
  result_ = chan::Channel<int>::Nil();
}

}  // namespace qb::gamehost::playercount
