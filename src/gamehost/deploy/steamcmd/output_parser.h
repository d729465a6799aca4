// Reads SteamCMD's console output one line at a time: download progress,
// the completion line, the version banner, start-up phases and error lines.
// The parser keeps what the decision about an attempt needs, and
// evaluateSteamRun turns it, the exit code and the run error into success or
// a classified run failure.
//
//   steamOutputParser parser("896660", {.progress = report});
//   runner.Run(ctx, [&](std::string_view line) { parser.line(line); });
//   parser.exitCode = exit_code;
//   if (Error err = evaluateSteamRun(parser, "896660", exit_code, run_error)) ...
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "gamehost/running/runtime/tool_output.h"

namespace qb::gamehost::steamcmd {

// One progress sample of an install.
struct steamProgress {
  std::string state;
  std::int64_t processedBytes = 0;
  std::int64_t totalBytes = 0;

  friend bool operator==(const steamProgress&, const steamProgress&) = default;
};

// "DOWNLOADING", "VALIDATING", "UPDATING", "PREALLOCATING",
// "PREPARING_CONTENT", or "OTHER" for any other state text (case ignored).
std::string steamProgressState(std::string_view value);
// "INITIALIZING", "CONNECTING", "LOADING_CONFIG" or "LOADING_INFO" for a
// line that begins with one of the start-up announcements, else "".
std::string steamStartupPhase(std::string_view line);
// A decimal byte count from 0 to 2^61 - 1.
Result<std::int64_t> parsePositiveBytes(std::string_view text);

// The hooks of a parser; each may be absent. They run under the parser's
// lock and must not call back into the same parser.
struct steamOutputHooks {
  std::function<void(std::int64_t)> progress;
  std::function<void(const steamProgress&)> observe;
  std::function<void(std::string_view)> onPhase;
  runtime::ToolOutputDiagnostics diagnostics;
};

// One attempt's output. line and tailSummary may run on different threads;
// the fields are read after the output has been drained.
class steamOutputParser {
 public:
  explicit steamOutputParser(std::string target_app_id, steamOutputHooks hooks = {});

  void line(std::string_view raw);
  // The kept error lines joined with " | ", or "(no error lines)".
  std::string tailSummary() const;

  std::string targetAppID;
  std::string completedAppID;
  bool completionMismatch = false;
  int exitCode = -1;
  std::string contentBuildID;
  std::string contentLogStatus = "NOT_CHECKED";
  std::string version;
  bool loginComplete = false;
  bool installationStarted = false;
  bool outputErrorBlocksRecovery = false;
  std::string lastProgressState;
  std::int64_t lastProgressBytes = 0;
  std::deque<std::string> tail;  // the last error lines, oldest first

 private:
  mutable sync::Mutex mu_;
  steamOutputHooks hooks_ GUARDED_BY(mu_);
};

// At most this many error lines are kept.
inline constexpr size_t kSteamTailLines = 8;

// Nothing when the attempt counts as a success, else a run failure
// (newSteamRunFailure) with its reason.
Error evaluateSteamRun(const steamOutputParser& parser, std::string_view app_id, int exit_code,
                       const Error& run_error);

}  // namespace qb::gamehost::steamcmd
