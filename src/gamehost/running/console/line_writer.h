// A LineWriter turns one output stream of a game process (standard output,
// standard error or one tailed log file) into entries of its Run: it cuts the
// stream into lines within MaxLineBytes, publishes a line that has not ended
// after PartialLineDelay and afterwards only its new parts, and keeps enough
// of a line across a screen-row change that a key and its value split over
// two rows are still redacted together.
//
//   auto out = run->NewLineWriter("STDOUT");
//   out->Write(bytes);   // from the stream's reader task
//   out->Close();        // at the end of the stream: the last line is published
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "gamehost/running/console/store.h"

namespace qb::gamehost::console {

// Quiet time after which a line without an end is published as partial.
inline constexpr Duration PartialLineDelay = std::chrono::milliseconds(500);
// Marks a visual row change inside one logical line (written by the
// adapter's terminal text filter).
inline constexpr char SoftLineBoundary = 0x1E;

// Markers of the later pieces of one line: a continuation of what was
// already published, or the whole line again because published text changed.
inline constexpr std::string_view ContinuationMarker = "[续行] ";
inline constexpr std::string_view CorrectionMarker = "[续行更正] ";
inline constexpr std::string_view GapLineOverBudget = "单行输出超过长度预算，后续内容已省略";
inline constexpr std::string_view GapContinuationOverBudget = "续行显示超过长度预算，尾部已省略";

// Thread-safe: a reader task writes, the partial-line timer and Run::Close
// may flush and close at the same time.
class LineWriter : public std::enable_shared_from_this<LineWriter> {
 public:
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Takes the whole input and never fails; a closed writer discards it.
  std::size_t Write(std::string_view bytes);
  // Forgets the pending line without publishing it (the tailed file was
  // truncated or replaced).
  void Reset();
  // Publishes the pending line as complete and unregisters from the run.
  void Close();

 private:
  friend class Run;
  // Born closed, discarding its input, for a run that is closing.
  LineWriter(std::shared_ptr<Run> run, std::string source, bool closed);

  void flush(bool complete) REQUIRES(mutex_);
  void retainRedactionTail() REQUIRES(mutex_);
  void armTimer() REQUIRES(mutex_);
  void stopTimer() REQUIRES(mutex_);
  void onTimer(std::uint64_t generation);

  sync::Mutex mutex_;
  const std::shared_ptr<Run> run_;
  const std::string source_;
  std::string line_ GUARDED_BY(mutex_);       // bytes of the current line, at most MaxLineBytes
  std::string published_ GUARDED_BY(mutex_);  // sanitised text of this line already queued
  Time at_ GUARDED_BY(mutex_){};              // time of the line's first byte
  Timer timer_ GUARDED_BY(mutex_);
  bool timer_armed_ GUARDED_BY(mutex_) = false;
  // Tells a timer that fired after being stopped from the one armed now.
  std::uint64_t timer_generation_ GUARDED_BY(mutex_) = 0;
  bool closed_ GUARDED_BY(mutex_) = false;
  bool overflow_ GUARDED_BY(mutex_) = false;
};

}  // namespace qb::gamehost::console
