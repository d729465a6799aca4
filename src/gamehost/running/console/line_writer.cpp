/*
 * Splits the written bytes into lines and passes them to the run as entries. Write collects bytes
 * in line_; a line end, a soft boundary, the timer or Close leads to flush, which sanitizes the
 * whole pending line and queues just what published_ lacks. All of this happens under mutex_, and
 * flush calls into the run while holding it, so the run must not call a writer under its own lock.
 */
#include "gamehost/running/console/line_writer.h"

#include <utility>

#include "base/encoding/utf8.h"

namespace qb::gamehost::console {
namespace {

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

LineWriter::LineWriter(std::shared_ptr<Run> run, std::string source, bool closed)
    : run_(std::move(run)), source_(std::move(source)), closed_(closed) {}

LineWriter::~LineWriter() { Close(); }

std::size_t LineWriter::Write(std::string_view bytes) {
  sync::MutexLock lock(mutex_);
  if (closed_) return bytes.size();
  for (const char b : bytes) {
    if (b == '\n' || b == '\r') {
      flush(true);
      continue;
    }
    if (b == SoftLineBoundary) {
      flush(false);
      retainRedactionTail();
      continue;
    }
    if (line_.empty()) at_ = run_->clock().Now();
    if (line_.size() < MaxLineBytes) {
      line_.push_back(b);
    } else if (!overflow_) {
      overflow_ = true;
      run_->ReportGap(GapLineOverBudget);
    }
    // Later bytes do not restart the timer, so a line that grows without pause is still published
    // about once per delay.
    if (!timer_armed_ && !overflow_) armTimer();
  }
  return bytes.size();
}

void LineWriter::Reset() {
  sync::MutexLock lock(mutex_);
  stopTimer();
  line_.clear();
  published_.clear();
  overflow_ = false;
}

void LineWriter::Close() {
  {
    sync::MutexLock lock(mutex_);
    if (closed_) return;
    flush(true);
    closed_ = true;
  }
  run_->unregister(this);
}

void LineWriter::flush(bool complete) {
  stopTimer();
  std::size_t end = line_.size();
  if (!complete) {
    // An incomplete multi-byte character waits in the line for its remaining bytes.
    std::size_t cut = 0;
    // For "ab" and the first two bytes of a three-byte character, two steps back give end = 2.
    // Invalid bytes further back stop the search after four steps and are left to sanitize.
    while (end > 0 && cut < 4 && !encoding::ValidUTF8(std::string_view(line_).substr(0, end))) {
      --end;
      ++cut;
    }
  }
  // An empty line sanitizes to nothing and shows nothing; a log of CRLF lines
  // or of blank lines ends one at every other byte, and each would run the
  // redaction patterns for it.
  std::string text = end == 0 ? std::string() : sanitize(std::string_view(line_).substr(0, end));
  if (!text.empty() && text != published_) {
    std::string fragment;
    if (published_.empty()) {
      fragment = text;
    } else if (text.starts_with(published_)) {
      fragment = std::string(ContinuationMarker) + text.substr(published_.size());
    } else {
      // Earlier text changed, for example a key redacted once its value came.
      fragment = std::string(CorrectionMarker) + text;
    }
    if (fragment.size() > MaxLineBytes) {
      run_->ReportGap(GapContinuationOverBudget);
      // The marker can push a long rest over the limit. The fragment is cut, but published_ takes
      // the full text, so the next piece starts after it.
      fragment = sanitize(fragment);
    }
    run_->queueEntry(Entry{at_, source_, std::move(fragment), false});
    published_ = std::move(text);
  }
  if (complete) {
    line_.clear();
    published_.clear();
    overflow_ = false;
  }
}

// Starts the next row with the last token, or with key, sign and value where spaces part them:
// "rcon password = " keeps "password = ". The sanitized tail counts as published, so it is not
// shown a second time.
void LineWriter::retainRedactionTail() {
  const std::string_view text = line_;
  std::size_t end = text.size();
  while (end > 0 && isSpaceOrTab(text[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && !isSpaceOrTab(text[start - 1])) --start;
  std::size_t prefix_end = start;
  while (prefix_end > 0 && isSpaceOrTab(text[prefix_end - 1])) --prefix_end;
  const std::string_view token = text.substr(start, end - start);
  auto tokenStartBefore = [&](std::size_t pos) {
    while (pos > 0 && !isSpaceOrTab(text[pos - 1])) --pos;
    return pos;
  };
  if (prefix_end > 0 && (text[prefix_end - 1] == '=' || text[prefix_end - 1] == ':')) {
    // The last token is a value whose key ends the prefix.
    std::size_t pos = prefix_end - 1;
    while (pos > 0 && isSpaceOrTab(text[pos - 1])) --pos;
    start = tokenStartBefore(pos);
  } else if (token == "=" || token == ":") {
    start = tokenStartBefore(prefix_end);
  }
  // text is a view of line_, so the tail is copied into a new string before line_ is replaced.
  line_ = std::string(text.substr(start));
  published_ = sanitize(line_);
  at_ = run_->clock().Now();
}

void LineWriter::armTimer() {
  const std::uint64_t generation = ++timer_generation_;
  std::weak_ptr<LineWriter> self = weak_from_this();
  timer_ = run_->clock().AfterFunc(PartialLineDelay, [self, generation] {
    if (auto writer = self.lock()) writer->onTimer(generation);
  });
  timer_armed_ = true;
}

void LineWriter::stopTimer() {
  if (!timer_armed_) return;
  (void)timer_.Stop();
  timer_armed_ = false;
}

void LineWriter::onTimer(std::uint64_t generation) {
  sync::MutexLock lock(mutex_);
  // A callback that was waiting for the lock when its timer was stopped finds no armed timer, or a
  // newer generation, and must not flush the next line early.
  if (closed_ || !timer_armed_ || generation != timer_generation_) return;
  timer_armed_ = false;
  flush(false);
}

}  // namespace qb::gamehost::console
