/*
 * Keeps one set of counters behind a shared pointer, so copies of a handle, including the one
 * stored in a context, update the same numbers. Each record call first checks that the state
 * exists, then changes the counters under the mutex. Snapshot copies them out under that same
 * mutex, so a reader sees a record call whole or not at all.
 */
#include "gamehost/running/runtime/tool_output.h"

#include "base/sync/mutex.h"

namespace qb::gamehost::runtime {

struct ToolOutputDiagnostics::State {
  explicit State(const Clock& c) : clock(c) {}
  const Clock& clock;
  mutable sync::Mutex mutex;
  ToolOutputSnapshot counters GUARDED_BY(mutex);
};

namespace {

const ContextKey<ToolOutputDiagnostics> toolOutputDiagnosticsKey{"tool output diagnostics"};

bool validMode(std::string_view mode, std::string_view reason) {
  if (mode != kToolOutputModePipe && mode != kToolOutputModeConPTY) return false;
  return reason.empty() || reason == kToolOutputFallbackConPTYUnavailable ||
         reason == kToolOutputFallbackHelperNotConfigured;
}

}  // namespace

ToolOutputDiagnostics ToolOutputDiagnostics::New(const Clock& clock) {
  ToolOutputDiagnostics d;
  d.state_ = std::make_shared<State>(clock);
  return d;
}

void ToolOutputDiagnostics::SetMode(std::string_view mode, std::string_view fallback_reason) const {
  if (!state_ || !validMode(mode, fallback_reason)) return;
  sync::MutexLock lock(state_->mutex);
  // Both fields change together, so an empty reason clears the one left by an earlier call.
  state_->counters.Mode = std::string(mode);
  state_->counters.FallbackReason = std::string(fallback_reason);
}

void ToolOutputDiagnostics::RecordRead(std::uint64_t count, bool failed) const {
  if (!state_) return;
  sync::MutexLock lock(state_->mutex);
  ToolOutputSnapshot& c = state_->counters;
  if (count > 0) {
    c.ReadBytes += count;
    ++c.ReadCount;
    // Taken while the lock is held, so LastRead belongs to the same read that was just counted.
    c.LastRead = state_->clock.Now();
  }
  // Independent of the count: a read of 10 bytes that also failed adds 10 bytes, one read and one
  // error.
  if (failed) ++c.ReadErrors;
}

void ToolOutputDiagnostics::RecordLine(bool progress_candidate, bool accepted, std::uint32_t native_state) const {
  if (!state_) return;
  sync::MutexLock lock(state_->mutex);
  ToolOutputSnapshot& c = state_->counters;
  ++c.Lines;
  if (accepted) {
    ++c.ProgressLines;
    c.NativeState = native_state;
  } else if (progress_candidate) {
    ++c.RejectedProgressLines;
  }
}

ToolOutputSnapshot ToolOutputDiagnostics::Snapshot() const {
  if (!state_) return {};
  sync::MutexLock lock(state_->mutex);
  return state_->counters;
}

Context WithToolOutputDiagnostics(const Context& ctx, ToolOutputDiagnostics diagnostics) {
  return WithValue(ctx, toolOutputDiagnosticsKey, std::move(diagnostics));
}

ToolOutputDiagnostics ToolOutputDiagnosticsFromContext(const Context& ctx) {
  const ToolOutputDiagnostics* d = ctx.Value(toolOutputDiagnosticsKey);
  return d ? *d : ToolOutputDiagnostics{};
}

}  // namespace qb::gamehost::runtime
