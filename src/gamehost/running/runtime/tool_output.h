// Counters kept while a tool's console output is read, so a stalled or failed
// acquisition can be explained afterwards: how the output was captured, how
// much arrived and when, and how many lines counted as progress. They travel
// with the operation in its context; the reader, the line parser and the
// progress logger may each run on their own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace qb::gamehost::runtime {

inline constexpr std::string_view kToolOutputModeConPTY = "CONPTY";
inline constexpr std::string_view kToolOutputModePipe = "PIPE";
inline constexpr std::string_view kToolOutputFallbackConPTYUnavailable = "CONPTY_UNAVAILABLE";
inline constexpr std::string_view kToolOutputFallbackHelperNotConfigured = "HELPER_NOT_CONFIGURED";

struct ToolOutputSnapshot {
  std::string Mode;            // "CONPTY" or "PIPE"; empty until set
  std::string FallbackReason;  // why the pipe was used, or empty
  std::uint64_t ReadBytes = 0;
  std::uint64_t ReadCount = 0;   // reads that delivered at least one byte
  std::uint64_t ReadErrors = 0;  // reads that failed other than at end of data
  Time LastRead{};               // end of the last read that delivered bytes
  std::uint64_t Lines = 0;
  std::uint64_t ProgressLines = 0;
  std::uint64_t RejectedProgressLines = 0;  // looked like progress, not accepted
  std::uint32_t NativeState = 0;            // from the last accepted progress line

  bool operator==(const ToolOutputSnapshot&) const = default;
};

// A shared handle on one set of counters. A default-constructed handle is
// the missing diagnostics object: every operation on it does nothing and
// its snapshot is all zero, so callers need not check whether the operation
// that runs them asked for diagnostics.
class ToolOutputDiagnostics {
 public:
  ToolOutputDiagnostics() = default;
  // Fresh counters; LastRead is read from clock, which must outlive them.
  static ToolOutputDiagnostics New(const Clock& clock);

  explicit operator bool() const { return state_ != nullptr; }

  // Records the capture mode; ignored unless mode is "PIPE" or "CONPTY" and
  // fallback_reason is empty, "CONPTY_UNAVAILABLE" or
  // "HELPER_NOT_CONFIGURED". A later valid call replaces both.
  void SetMode(std::string_view mode, std::string_view fallback_reason) const;
  // One read of count bytes; failed for any error other than end of data.
  void RecordRead(std::uint64_t count, bool failed) const;
  // One output line; an accepted line counts as progress even when it was
  // also a candidate.
  void RecordLine(bool progress_candidate, bool accepted, std::uint32_t native_state) const;
  ToolOutputSnapshot Snapshot() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A context that carries diagnostics for the tool runs beneath it.
Context WithToolOutputDiagnostics(const Context& ctx, ToolOutputDiagnostics diagnostics);
// The diagnostics carried by ctx, or the missing (empty) handle.
ToolOutputDiagnostics ToolOutputDiagnosticsFromContext(const Context& ctx);

}  // namespace qb::gamehost::runtime
