/*
 * Turns SteamCMD's console text into the state of one attempt and then into a verdict. line trims
 * each line, looks for a start-up phase, and then tries progress, completion, banner and error in
 * that order, updating the fields and calling the hooks under one lock. Helpers above it match the
 * text and convert states and numbers. evaluateSteamRun reads those fields without the lock, so it
 * belongs after the last line and after the content-log fields are set; its checks run in order
 * and the first that applies decides.
 */
#include "gamehost/deploy/steamcmd/output_parser.h"

#include <re2/re2.h>

#include <charconv>
#include <utility>

#include "base/encoding/ascii.h"
#include "base/encoding/utf8.h"
#include "gamehost/deploy/steamcmd/run_failure.h"

namespace qb::gamehost::steamcmd {

namespace {

// Captures state, processed and total; "Update state (0x61) downloading, progress: 12.50 (125 /
// 1000)" gives "downloading", "125" and "1000". The percentage is matched but not kept. The
// function-local static compiles the pattern once, on first use.
const RE2& progressPattern() {
  static const RE2 re(R"(^Update state \(0x[0-9A-Fa-f]+\) (\w+(?: [\w ]+)?), progress: [0-9.]+ \((\d+) / (\d+)\)\.?$)");
  return re;
}
const RE2& completionPattern() {
  static const RE2 re(R"(^Success! App '(\d+)' fully installed\.$)");
  return re;
}
// The version group is optional: a banner without one still matches and sets version to empty.
const RE2& versionPattern() {
  static const RE2 re(R"(^Steam Console Client \(c\) Valve Corporation(?: - version (\d+))?$)");
  return re;
}

// Expects text already in lower case. "error!" counts only at the start of the line, the other two
// phrases anywhere in it.
bool isErrorLine(std::string_view lower) {
  return lower.starts_with("error!") || lower.find("fatal error") != std::string_view::npos ||
         lower.find("needs to be online") != std::string_view::npos;
}

// The prefix "Update state (0x" is 16 bytes; the hexadecimal native state
// runs from there to the first ")".
std::uint32_t nativeState(std::string_view line) {
  constexpr size_t kHexStart = 16;
  const size_t close = line.find(')');
  // Also covers "(0x)", where the bracket directly follows the prefix and there are no digits.
  if (close == std::string_view::npos || close <= kHexStart) return 0;
  std::uint32_t value = 0;
  const char* first = line.data() + kHexStart;
  const char* last = line.data() + close;
  auto [end, ec] = std::from_chars(first, last, value, 16);
  // A character that isn't hexadecimal or a value over 32 bits gives 0, so 0 may also mean
  // unreadable. "0x61" gives 97.
  if (ec != std::errc() || end != last) return 0;
  return value;
}

}  // namespace

// The whole text has to match: "verifying update" is VALIDATING, but "verifying install" is OTHER.
std::string steamProgressState(std::string_view value) {
  const std::string lower = encoding::ToLowerASCII(value);
  if (lower == "downloading") return "DOWNLOADING";
  if (lower == "verifying" || lower == "validating" || lower == "verifying update") return "VALIDATING";
  if (lower == "updating" || lower == "committing") return "UPDATING";
  if (lower == "preallocating") return "PREALLOCATING";
  if (lower == "reconfiguring") return "PREPARING_CONTENT";
  return "OTHER";
}

// Compares case and start exactly, so the caller has to trim first; what follows the dots, such as
// "OK", doesn't matter.
std::string steamStartupPhase(std::string_view line) {
  if (line.starts_with("Loading Steam API...")) return "INITIALIZING";
  if (line.starts_with("Connecting anonymously to Steam Public...")) return "CONNECTING";
  if (line.starts_with("Waiting for client config...")) return "LOADING_CONFIG";
  if (line.starts_with("Waiting for user info...")) return "LOADING_INFO";
  return "";
}

Result<std::int64_t> parsePositiveBytes(std::string_view text) {
  constexpr std::int64_t kMax = (std::int64_t{1} << 61) - 1;
  std::int64_t value = 0;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(text.data(), last, value, 10);
  // from_chars accepts a leading minus, hence the separate test, but no plus. The empty test must
  // stay ahead of front(), which is undefined on an empty view.
  if (text.empty() || text.front() == '-' || ec != std::errc() || end != last || value > kMax) {
    return Fail(Error::New("progress byte count is not decimal"));
  }
  return value;
}

steamOutputParser::steamOutputParser(std::string target_app_id, steamOutputHooks hooks)
    : targetAppID(std::move(target_app_id)), hooks_(std::move(hooks)) {}

void steamOutputParser::line(std::string_view raw) {
  sync::MutexLock lock(mu_);
  const std::string_view text = encoding::TrimSpace(raw);
  if (text.empty()) return;

  if (std::string phase = steamStartupPhase(text); !phase.empty()) {
    // These two waits count as proof of a login; the earlier phases don't.
    if (phase == "LOADING_CONFIG" || phase == "LOADING_INFO") loginComplete = true;
    if (hooks_.onPhase) hooks_.onPhase(phase);
  }

  const bool candidate = text.size() >= 14 && text.starts_with("Update state (");
  // Set even when the line is later refused, because from here on an error line can no longer be
  // excused.
  if (candidate) installationStarted = true;
  bool accepted = false;
  std::uint32_t native = 0;

  std::string state_text, processed_text, total_text, app_id, banner_version;
  if (RE2::FullMatch(text, progressPattern(), &state_text, &processed_text, &total_text)) {
    auto processed = parsePositiveBytes(processed_text);
    auto total = parsePositiveBytes(total_text);
    // 0 / 0 passes; 2000 / 1000 is refused and handled at the end of the method.
    if (processed && total && *total >= *processed) {
      accepted = true;
      loginComplete = true;
      native = nativeState(text);
      std::string state = steamProgressState(state_text);
      // progress hears only of a new state or a higher count, while observe gets each accepted
      // sample. The same 125 / 1000 line twice makes one progress call and two observe calls.
      if (state != lastProgressState || *processed > lastProgressBytes) {
        lastProgressState = state;
        lastProgressBytes = *processed;
        if (hooks_.progress) hooks_.progress(*processed);
      }
      if (hooks_.observe) hooks_.observe(steamProgress{std::move(state), *processed, *total});
    }
  } else if (RE2::FullMatch(text, completionPattern(), &app_id)) {
    loginComplete = true;
    installationStarted = true;
    // steamProgressState doesn't return "COMPLETED", so a repeated completion line reports nothing
    // new, while a progress line after it counts as a state change.
    if (lastProgressState != "COMPLETED") {
      lastProgressState = "COMPLETED";
      lastProgressBytes = 0;
      if (hooks_.progress) hooks_.progress(0);
    }
    if (hooks_.onPhase) hooks_.onPhase("OTHER");
    // Never cleared: a later completion of the right app overwrites completedAppID but can't undo
    // the mismatch.
    if (app_id != targetAppID) completionMismatch = true;
    completedAppID = std::move(app_id);
  } else if (RE2::FullMatch(text, versionPattern(), &banner_version)) {
    version = std::move(banner_version);
  } else if (isErrorLine(encoding::ToLowerASCII(text))) {
    // Order matters here. A recoverable timeout is harmless before the first update or completion
    // line, and the same text after it blocks recovery.
    if (installationStarted || !steamRecoverableTimeout(text)) outputErrorBlocksRecovery = true;
    tail.emplace_back(text);
    while (tail.size() > kSteamTailLines) tail.pop_front();
  }

  hooks_.diagnostics.RecordLine(candidate, accepted, native);
  // A line that looks like progress but is malformed or exceeds its total still shows that login
  // is past, so it moves the phase on without a sample.
  if (candidate && !accepted) {
    loginComplete = true;
    if (hooks_.onPhase) hooks_.onPhase("OTHER");
  }
}

std::string steamOutputParser::tailSummary() const {
  sync::MutexLock lock(mu_);
  if (tail.empty()) return std::string(kNoErrorLines);
  std::string out;
  for (const auto& l : tail) {
    if (!out.empty()) out += " | ";
    out += l;
  }
  return out;
}

Error evaluateSteamRun(const steamOutputParser& parser, std::string_view app_id, int exit_code,
                       const Error& run_error) {
  // tailSummary takes the parser's lock, so this evaluation must not be run from one of the
  // parser's hooks.
  const auto fail = [&](std::string_view reason, int code, const Error& cause = {}) {
    return newSteamRunFailure(parser.tailSummary(), code, reason, cause);
  };
  if (run_error) return fail("PROCESS_START_OR_WAIT_FAILED", exit_code, run_error);
  if (exit_code != 0 && exit_code != 7) return fail("NONZERO_EXIT", exit_code);
  if (parser.completionMismatch || (!parser.completedAppID.empty() && parser.completedAppID != app_id)) {
    return fail("COMPLETION_APP_MISMATCH", exit_code);
  }
  // Also true when there was no error line at all; it says only that nothing rules an excuse out.
  const bool recoverable_timeout = !parser.outputErrorBlocksRecovery && parser.completedAppID == parser.targetAppID &&
                                   !parser.completionMismatch;
  const bool excused =
      recoverable_timeout && !parser.contentBuildID.empty() && parser.contentLogStatus == "COMPLETED";
  // The excuse holds for exit 0 only; with exit 7 a single kept error line fails the run.
  if (!parser.tail.empty() && exit_code == 7) return fail("NONZERO_EXIT", 7);
  if (!parser.tail.empty() && exit_code == 0 && !excused) return fail("OUTPUT_ERROR", 0);
  // Without error lines, exit 7 needs one proof: the completion line or a build from the content
  // log. Exit 0 below accepts the completion line only.
  if (exit_code == 7 && parser.completedAppID != app_id && parser.contentBuildID.empty()) {
    return fail("NONZERO_EXIT", 7);
  }
  if (exit_code == 0 && parser.completedAppID.empty()) return fail("COMPLETION_MISSING", 0);
  return {};
}

}  // namespace qb::gamehost::steamcmd
