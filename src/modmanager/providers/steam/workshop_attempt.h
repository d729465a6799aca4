// One run of SteamCMD that downloads one Workshop item, judged from what the
// tool prints, how it exits and what it left on disk. SteamCMD reports most
// failures only as console text, sometimes after a success line, and may
// stop to ask for a password: every line is classified as it arrives, one
// outcome is kept, contradicting evidence is an outcome of its own, and the
// success line's byte count is finally checked against the install manifest
// and the content actually counted.
//
//   WorkshopAttempt a = QB_TRY(NewWorkshopAttempt("1623730", "3000", true));
//   run(..., [&](std::string_view line) { a->Observe(line); });
//   WorkshopEvidence e = QB_TRY(a->VerifyEvidence(ctx, exit, runErr, acf, files, bytes));
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"

namespace qb::modmanager::providers::steam {

inline constexpr std::size_t kMaxWorkshopLine = 65536;

// The classification of a download; empty only inside an attempt.
using WorkshopOutcome = std::string;
inline constexpr std::string_view OutcomeDownloaded = "DOWNLOADED";
inline constexpr std::string_view OutcomeUnknownFailure = "UNKNOWN_FAILURE";
inline constexpr std::string_view OutcomeEvidenceInvalid = "EVIDENCE_INVALID";
inline constexpr std::string_view OutcomeLoginRequired = "LOGIN_REQUIRED";
inline constexpr std::string_view OutcomeConnectFailed = "STEAM_CONNECT_FAILED";
inline constexpr std::string_view OutcomeConnectTimeout = "STEAM_CONNECT_TIMEOUT";
inline constexpr std::string_view OutcomeRequestTimeout = "STEAM_REQUEST_TIMEOUT";
inline constexpr std::string_view OutcomeDiskFull = "DOWNLOAD_DISK_FULL";
inline constexpr std::string_view OutcomeWriteFailed = "DOWNLOAD_WRITE_FAILED";
inline constexpr std::string_view OutcomeAnonymousDenied = "ANONYMOUS_CONTENT_DENIED";
inline constexpr std::string_view OutcomeAccountDenied = "ACCOUNT_CONTENT_DENIED";

// What the SteamCMD runner returns (possibly wrapped) when the tool could
// not connect within its time budget.
inline const Error ErrWorkshopConnectTimeout = Error::New("STEAM_CONNECT_TIMEOUT");

struct WorkshopEvidence {
  WorkshopOutcome Outcome;
  std::string AppID;
  std::string ItemID;
  std::string Manifest;  // the installed item's manifest ID
  std::uint64_t Files = 0;
  std::int64_t Bytes = 0;
  friend bool operator==(const WorkshopEvidence&, const WorkshopEvidence&) = default;
};

// The outcome when it is one of the five reported as download failures,
// else empty.
std::string DownloadFailureReason(std::string_view outcome);

// Safe to share between the thread that reads the tool's output (Observe)
// and the one that waits for the tool (ProcessOutcome, VerifyEvidence).
class WorkshopAttempt {
 public:
  WorkshopAttempt(std::string app, std::string item, bool anonymous)
      : app_(std::move(app)), item_(std::move(item)), anonymous_(anonymous) {}

  void Observe(std::string_view line) EXCLUDES(mu_);
  // The outcome so far (or final, once the tool has ended); changes nothing.
  Result<WorkshopOutcome> ProcessOutcome(const Context& ctx, int exitCode, const Error& runErr) const EXCLUDES(mu_);
  Result<WorkshopEvidence> VerifyEvidence(const Context& ctx, int exitCode, const Error& runErr,
                                          std::string_view manifest, std::uint64_t files, std::int64_t bytes) const
      EXCLUDES(mu_);

  const std::string& app() const { return app_; }
  const std::string& item() const { return item_; }

 private:
  void mark(std::string_view outcome) REQUIRES(mu_);
  void confirmLogin() REQUIRES(mu_);
  void observeSuccess(std::string_view item, std::string_view rest) REQUIRES(mu_);
  void observeFailure(std::string_view item, std::string_view reason) REQUIRES(mu_);

  mutable sync::Mutex mu_;
  const std::string app_;
  const std::string item_;
  const bool anonymous_;
  bool loggedIn_ GUARDED_BY(mu_) = false;
  bool loginPending_ GUARDED_BY(mu_) = false;
  bool success_ GUARDED_BY(mu_) = false;
  std::int64_t bytes_ GUARDED_BY(mu_) = -1;
  WorkshopOutcome outcome_ GUARDED_BY(mu_);
};

// MOD_INVALID_INPUT unless app is a canonical non-zero 32-bit decimal and
// item a canonical non-zero 64-bit one.
Result<std::unique_ptr<WorkshopAttempt>> NewWorkshopAttempt(std::string_view app, std::string_view item,
                                                            bool anonymous);

}  // namespace qb::modmanager::providers::steam
