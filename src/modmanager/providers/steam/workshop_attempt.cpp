/*
 * Reduces the console lines of one SteamCMD download to a single outcome, then tests a claimed
 * success against the disk. Observe takes lines in printed order and, under the mutex, updates the
 * login flags, the success flag with its byte count, and the kept outcome, which mark merges.
 * ProcessOutcome weighs that state with the exit code and run error; VerifyEvidence starts from
 * its answer and adds the install manifest and counted content. Line order matters, since a bare
 * "ok" means a login only while one is pending.
 */
#include "modmanager/providers/steam/workshop_attempt.h"

#include <re2/re2.h>

#include <charconv>

#include "base/encoding/ascii.h"
#include "base/encoding/utf8.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/values.h"
#include "modmanager/providers/steam/workshop_manifest.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::providers::steam {

namespace {

const RE2& timestampPattern() {
  static const RE2 k("^\\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\] ");
  return k;
}
// The item group takes no leading zero, so comparing it with item_ as text is exact. The second
// group runs to the end of the line and still holds the path and any byte count.
const RE2& successPattern() {
  static const RE2 k("^Success\\. Downloaded item ([1-9][0-9]*) to (.+)$");
  return k;
}
// Anchored only at the end, hence used with PartialMatch: a path that itself contains " (5 bytes)"
// further left is not taken for the count.
const RE2& successBytesPattern() {
  static const RE2 k(" \\(([0-9]+) bytes\\)$");
  return k;
}
const RE2& failurePattern() {
  static const RE2 k("(?i)^ERROR! Download item ([1-9][0-9]*) failed \\(([^\\r\\n]+)\\)\\.?$");
  return k;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

bool isMobileGuardPrompt(std::string_view lower) {
  return startsWith(lower, "waiting for confirmation from steam mobile app") ||
         startsWith(lower, "use steam mobile app to confirm your sign in");
}

// Tells whether a line ends the wait for a login's "ok". A line ending in "..." counts as the
// start of another step, so an "ok" after "loading user info..." is not credited to the login.
// "retrying..." and the mobile prompts keep the wait open.
bool isLoginAborted(std::string_view lower) {
  for (std::string_view p : {"error!", "error (", "failed (", "failed to log on:", "login failure:", "steam>"}) {
    if (startsWith(lower, p)) return true;
  }
  if (lower == "error" || lower == "failed") return true;
  return endsWith(lower, "...") && lower != "retrying..." && !isMobileGuardPrompt(lower);
}

// Compares the whole line, so the same words inside a longer line do not count as a rejected
// login.
bool isAccountAuthRejected(std::string_view lower) {
  for (std::string_view s : {"failed (expired)", "failed (invalid password)", "failed (account logon denied)",
                             "failed (invalid login auth code)", "failed (two-factor code mismatch)",
                             "failed (account login denied need two factor)"}) {
    if (lower == s) return true;
  }
  return false;
}

}  // namespace

std::string DownloadFailureReason(std::string_view outcome) {
  for (std::string_view o : {OutcomeDiskFull, OutcomeConnectFailed, OutcomeWriteFailed, OutcomeConnectTimeout,
                             OutcomeRequestTimeout}) {
    if (outcome == o) return std::string(o);
  }
  return {};
}

Result<std::unique_ptr<WorkshopAttempt>> NewWorkshopAttempt(std::string_view app, std::string_view item,
                                                            bool anonymous) {
  // Only canonical decimals pass, because the item is later compared as text: an attempt for
  // "03000" would never match a line about 3000.
  if (!domain::ValidSteamAppID(app) || !modwire::ValidSteamID(item)) return Fail(domain::CodeInvalidInput.AsError());
  return std::make_unique<WorkshopAttempt>(std::string(app), std::string(item), anonymous);
}

// Merges a new finding into the kept outcome. Anything replaces an empty or unknown one, while two
// different recognised ones contradict: timeout, then disk full, gives EVIDENCE_INVALID. That
// result sticks, as any later finding either equals it, is unknown, or differs and sets it again.
void WorkshopAttempt::mark(std::string_view outcome) {
  if (outcome_.empty() || outcome_ == OutcomeUnknownFailure) {
    outcome_ = outcome;
  } else if (outcome == OutcomeUnknownFailure || outcome == outcome_) {
    // An unrecognised failure never hides a recognised one.
  } else {
    outcome_ = OutcomeEvidenceInvalid;
  }
}

void WorkshopAttempt::confirmLogin() {
  loggedIn_ = true;
  loginPending_ = false;
  // Only the login demand is withdrawn; a download failure already recorded stays.
  if (outcome_ == OutcomeLoginRequired) outcome_.clear();
}

void WorkshopAttempt::observeSuccess(std::string_view item, std::string_view rest) {
  loginPending_ = false;
  if (item != item_) {
    // A foreign item leaves a non-empty outcome, so even a later success for our own item ends as
    // EVIDENCE_INVALID.
    mark(OutcomeUnknownFailure);
    return;
  }
  std::int64_t count = -1;
  std::string digits;
  if (RE2::PartialMatch(rest, successBytesPattern(), &digits)) {
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Catches a count of 0 and one too large for 64 signed bits, such as 9223372036854775808;
    // success_ is left as it was.
    if (ec != std::errc() || end != digits.data() + digits.size() || v == 0) {
      mark(OutcomeEvidenceInvalid);
      return;
    }
    count = v;
  }
  // Must run before bytes_ is overwritten. Counts of 100 and then 200 contradict, while a repeated
  // line without a count keeps the earlier 100.
  if (success_ && bytes_ >= 0 && count >= 0 && bytes_ != count) mark(OutcomeEvidenceInvalid);
  success_ = true;
  if (count >= 0) bytes_ = count;
}

void WorkshopAttempt::observeFailure(std::string_view item, std::string_view reason) {
  loginPending_ = false;
  if (item != item_) {
    mark(OutcomeUnknownFailure);
    return;
  }
  const std::string r = encoding::ToLowerASCII(reason);
  if (r == "timeout") {
    mark(OutcomeRequestTimeout);
  } else if (r == "connection timeout") {
    mark(OutcomeConnectTimeout);
  } else if (r == "connection failed" || r == "no connection") {
    mark(OutcomeConnectFailed);
  } else if (r == "disk full" || r == "not enough disk space") {
    mark(OutcomeDiskFull);
  } else if (r == "disk write failure") {
    mark(OutcomeWriteFailed);
  } else if (r == "access denied" || r == "no subscription" || r == "missing decryption key") {
    // The same refusal depends on who asked. Without a confirmed login it cannot be laid on the
    // named account, so it stays unknown.
    if (anonymous_) {
      mark(OutcomeAnonymousDenied);
    } else if (loggedIn_) {
      mark(OutcomeAccountDenied);
    } else {
      mark(OutcomeUnknownFailure);
    }
  } else {
    mark(OutcomeUnknownFailure);
  }
}

void WorkshopAttempt::Observe(std::string_view line) {
  sync::MutexLock lock(mu_);
  // Checked before any matching or copying, so an overlong line costs little; exactly 65536 bytes
  // still pass.
  if (line.size() > kMaxWorkshopLine) {
    loginPending_ = false;
    mark(OutcomeUnknownFailure);
    return;
  }
  std::string_view text = encoding::TrimSpace(line);
  re2::StringPiece rest(text.data(), text.size());
  if (RE2::Consume(&rest, timestampPattern())) text = encoding::TrimSpace(std::string_view(rest.data(), rest.size()));
  if (text.empty()) return;
  // The explicit length 3 keeps the NUL in the search set; as a plain C string it would end before
  // it.
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    loginPending_ = false;
    mark(OutcomeUnknownFailure);
    return;
  }
  const std::string lower = encoding::ToLowerASCII(text);
  const bool loginLine = startsWith(lower, "logging in user ");
  if (loginLine && endsWith(lower, "to steam public...ok") && !anonymous_) {
    confirmLogin();
    return;
  }
  if (loginLine && endsWith(lower, "to steam public...") && !anonymous_) {
    loginPending_ = true;
    return;
  }
  if (loginPending_) {
    if (lower == "ok") {
      confirmLogin();
      return;
    }
    // No return here, because the line may also be a finding: "FAILED (Invalid Password)" ends the
    // wait and is then marked as LOGIN_REQUIRED further down.
    if (isLoginAborted(lower)) loginPending_ = false;
  }
  std::string item;
  std::string rest2;
  const re2::StringPiece whole(text.data(), text.size());
  if (RE2::FullMatch(whole, successPattern(), &item, &rest2)) {
    observeSuccess(item, rest2);
    return;
  }
  if (RE2::FullMatch(whole, failurePattern(), &item, &rest2)) {
    observeFailure(item, rest2);
    return;
  }
  if (startsWith(lower, "steam guard code:") || startsWith(lower, "two-factor code:") || lower == "password:" ||
      lower == "steam account password:" || (lower == "cached credentials not found." && !anonymous_) ||
      isMobileGuardPrompt(lower) || startsWith(lower, "failed to log on:") || startsWith(lower, "login failure:") ||
      (!anonymous_ && isAccountAuthRejected(lower))) {
    mark(OutcomeLoginRequired);
    return;
  }
  if (startsWith(lower, "error!")) mark(OutcomeUnknownFailure);
}

Result<WorkshopOutcome> WorkshopAttempt::ProcessOutcome(const Context& ctx, int exitCode, const Error& runErr) const {
  if (Error err = ctx.Err()) return Fail(err);
  sync::MutexLock lock(mu_);
  // Printed evidence comes before the exit code. A recorded failure together with a success line
  // is a contradiction, whichever came first.
  if (!outcome_.empty()) return success_ ? WorkshopOutcome(OutcomeEvidenceInvalid) : outcome_;
  if (runErr && Is(runErr, ErrWorkshopConnectTimeout)) return WorkshopOutcome(OutcomeConnectTimeout);
  if (runErr || exitCode != 0 || !success_) return WorkshopOutcome(OutcomeUnknownFailure);
  return WorkshopOutcome(OutcomeDownloaded);
}

Result<WorkshopEvidence> WorkshopAttempt::VerifyEvidence(const Context& ctx, int exitCode, const Error& runErr,
                                                         std::string_view manifest, std::uint64_t files,
                                                         std::int64_t bytes) const {
  // ProcessOutcome takes mu_ itself, so the lock is taken again only afterwards for bytes_. Lines
  // observed between the two could change the state, so call this once the output has been read to
  // its end.
  Result<WorkshopOutcome> outcome = ProcessOutcome(ctx, exitCode, runErr);
  if (!outcome) return Fail(outcome.error());
  WorkshopEvidence e{.Outcome = *outcome, .AppID = app_, .ItemID = item_};
  if (*outcome != OutcomeDownloaded) return e;
  Result<InstalledWorkshop> installed = ParseWorkshopManifest(manifest, app_, item_);
  std::int64_t announced = 0;
  {
    sync::MutexLock lock(mu_);
    announced = bytes_;
  }
  // Manifest, counted content and, if announced, the success line must name the same size; -1
  // means that no count was printed. An unreadable or stale manifest also becomes an outcome here,
  // not an error.
  if (!installed || files == 0 || bytes <= 0 || bytes != installed->Bytes || (announced >= 0 && announced != bytes)) {
    e.Outcome = OutcomeEvidenceInvalid;
    return e;
  }
  e.Manifest = installed->Manifest;
  e.Files = files;
  e.Bytes = bytes;
  return e;
}

}  // namespace qb::modmanager::providers::steam
