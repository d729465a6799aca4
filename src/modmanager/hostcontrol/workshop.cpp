/*
 * Builds, checks and posts the result of a Workshop item's local preflight, then turns the control
 * server's reply into a snapshot. Submitting runs in a fixed order: the submission is validated,
 * encoded, measured against the size limit, and only then sent. The reply is decoded inside the
 * exchange's callback and compared with the evidence that was sent, so a snapshot of another
 * operation cannot pass as the result. Nothing is kept between calls.
 */
#include "modmanager/hostcontrol/workshop.h"

#include <algorithm>
#include <limits>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/integration/integration.h"

namespace qb::modmanager::hostcontrol {
namespace {

constexpr std::string_view kLocalBlockCodes[] = {"LOCAL_INFO_INVALID",      "LOCAL_FILE_CONFLICT",
                                                 "LOCAL_OUTPUT_CONFLICT",   "LOCAL_RUNTIME_CONFLICT",
                                                 "PAYLOAD_BUDGET_EXCEEDED", "LOCAL_DEPENDENCY_CONFLICT"};

}  // namespace

// Here a true Validate() result means an error, so each condition reads as "this part is broken".
// The checks down to the directory comparison hold for blocked and passed preflights alike; those
// after the Blocked branch hold for passed ones only.
Error WorkshopPreflightSubmission::Validate() const {
  auto invalid = [] { return domain::CodeInvalidInput.AsError(); };
  const WorkshopPlanEvidence& e = Evidence;
  if (Principal.AccountID.Validate() || !Principal.SessionRevision.Present()) return invalid();
  if (e.Binding.Validate()) return invalid();
  if (e.AttemptID.Validate() || e.Target.Validate()) return invalid();
  if (e.SealedRef.Validate() || e.TreeSHA256.Validate() || e.BaselineSHA256.Validate() ||
      e.Ruleset.ID.Validate() || !e.Ruleset.Revision.Present() || e.Ruleset.SHA256.Validate()) {
    return invalid();
  }
  if (!modwire::ValidSteamID(e.Manifest)) return invalid();
  // The total must fit a signed 64-bit integer although it is counted unsigned.
  constexpr std::uint64_t kMaxTotal = std::numeric_limits<std::int64_t>::max();
  if (e.FileCount < 1 || e.FileCount > 100000 || e.TotalBytes < 1 || e.TotalBytes > kMaxTotal ||
      Content.Info.size() > 1024 * 1024) {
    return invalid();
  }
  // Compared as decimal text, so directory 3001 matches item "3001" but not "03001".
  if (std::to_string(SourceDirectory) != e.Target.ItemID) return invalid();
  // A blocked preflight may leave its reason empty, and its file list and ruleset text are not
  // looked at. FileCount and TotalBytes still had to be at least 1 above.
  if (Blocked) {
    if (!LocalBlockCode.empty() && std::ranges::find(kLocalBlockCodes, LocalBlockCode) == std::end(kLocalBlockCodes)) {
      return invalid();
    }
    return {};
  }
  if (!LocalBlockCode.empty() || Content.Files.size() != e.FileCount) return invalid();
  // Counts the declared total down to zero. Testing f.Size against left before subtracting keeps
  // the unsigned value from wrapping. With a total of 30, sizes 10 and 20 end at 0; 10 and 21 stop
  // at the second file, and 10 and 19 leave 1, refused after the loop.
  std::uint64_t left = e.TotalBytes;
  const std::string* previous = nullptr;
  for (const hostaccess::NativeSourceFile& f : Content.Files) {
    if (f.Path.Validate() || f.SHA256.Validate() || f.Size > left) return invalid();
    // Strictly ascending paths rule out duplicates without a set.
    if (previous != nullptr && !(*previous < f.Path.String())) return invalid();
    previous = &f.Path.String();
    left -= f.Size;
  }
  if (left != 0) return invalid();
  // The digest is taken over the validated document's JSON(), not over the text as submitted.
  Result<integration::Document> ruleset = integration::Validate("ruleset", Ruleset.text);
  if (!ruleset) return invalid();
  if (encoding::HexEncode(crypto::Sha256Sum(ruleset->JSON())) != e.Ruleset.SHA256.String()) return invalid();
  return {};
}

Result<ports::WorkshopSnapshot> DecodeWorkshopPreflightAnswer(std::string_view body,
                                                              const WorkshopPreflightSubmission& submission) {
  ports::WorkshopSnapshot snapshot;
  QB_CHECK(DecodeStrict(body, snapshot));
  const WorkshopPlanEvidence& e = submission.Evidence;
  if (snapshot.ID.String() != e.Binding.OperationID.String() ||
      snapshot.InstanceID.String() != e.Binding.InstanceID.String() ||
      snapshot.AttemptID.String() != e.AttemptID.String() || snapshot.ContentRevision != e.Manifest) {
    return std::unexpected(domain::CodeOperationConflict.AsError());
  }
  return snapshot;
}

Result<ports::WorkshopSnapshot> SubmitWorkshopPreflight(const Context& ctx, const Clock& clock, const http::Client* client,
                                                        std::string_view control_endpoint,
                                                        const WorkshopPreflightSubmission& submission) {
  if (submission.Validate()) return std::unexpected(domain::CodeInvalidInput.AsError());
  Result<std::string> body = json::Marshal(submission);
  if (!body || body->size() > kWorkshopPreflightLimit) return std::unexpected(domain::CodeInvalidInput.AsError());
  // A body that is no snapshot is a broken answer, which the exchange
  // reports as such; a snapshot of another operation is a conflict.
  Result<ports::WorkshopSnapshot> snapshot = Fail(domain::ErrInvalidValue);
  QB_CHECK(PostEncoded(ctx, clock, client, control_endpoint, kWorkshopPreflightPath, *body, kWorkshopPreflightLimit,
                       [&](std::string_view answer) -> Error {
                         snapshot = DecodeWorkshopPreflightAnswer(answer, submission);
                         // A conflict is reported to the exchange as success, so it is not treated
                         // as a broken answer; the error stays in snapshot and reaches the caller
                         // through the final return.
                         if (snapshot || domain::HasCode(snapshot.error(), domain::CodeOperationConflict)) return {};
                         return snapshot.error();
                       }));
  return snapshot;
}

}  // namespace qb::modmanager::hostcontrol
