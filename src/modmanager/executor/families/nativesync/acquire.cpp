// The anonymous acquisition: one tool run, the manifest and tree checked
// within the request's budgets, the attempt's evidence, then the sealed
// tree handed to the content store.
#include <atomic>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/families/nativesync/internal.h"
#include "modmanager/executor/families/workshopscan/scan.h"
#include "modmanager/executor/streams.h"
#include "modmanager/providers/steam/workshop_manifest.h"

namespace qb::modmanager::executor::families::nativesync {

namespace steam = providers::steam;

namespace {

// MaximumBytes must stay below this value, because acquireIn reads up to left + 1 bytes of a file
// and that sum would overflow at the very top of the range.
constexpr std::int64_t kLargestSigned = std::numeric_limits<std::int64_t>::max();

AcquisitionResult failed(std::string_view reason) { return {std::string(StageFailed), std::string(reason), {}}; }

// The run itself: the attempt, the outcome and, when there is a tree, its
// checks. The caller closes the workspace.
std::pair<AcquisitionResult, Error> acquireIn(const Context& run, Workspace& ws, const AcquisitionRequest& request,
                                              const ReceiveFunc& receive) {
  const std::string& app = request.Target.AppID;
  const std::string& item = request.Target.ItemID;
  Result<std::vector<std::string>> arguments = steam::WorkshopCommandArguments(app, item);
  if (!arguments) return {{}, arguments.error()};
  Result<std::unique_ptr<steam::WorkshopAttempt>> made = steam::NewWorkshopAttempt(app, item, true);
  if (!made) return {{}, made.error()};
  steam::WorkshopAttempt& attempt = **made;

  // The run gets a context of its own, so the line callback can stop the tool without ending run,
  // which the later steps still need.
  auto [child, cancel] = WithCancel(run);
  Result<int> exit = ws.Run(child, *arguments, [&](std::string_view line) {
    attempt.Observe(line);
    // Judged after each line as if the tool had exited with 0, so only the output seen so far
    // counts. A login prompt would otherwise wait for input until the deadline.
    Result<steam::WorkshopOutcome> now = attempt.ProcessOutcome(child, 0, {});
    if (now && *now == steam::OutcomeLoginRequired) cancel();
  });
  cancel();
  const int exitCode = exit ? *exit : -1;
  const Error runErr = exit ? Error() : exit.error();
  // Judged with run and not child: a cancel from the callback ends only child and must not look
  // like the caller giving up.
  Result<steam::WorkshopOutcome> outcome = attempt.ProcessOutcome(run, exitCode, runErr);
  if (!outcome) return {{}, outcome.error()};
  if (*outcome != steam::OutcomeDownloaded) return {anonymousFailure(*outcome), {}};

  // Sealing comes before any read, so the tree that is checked can no longer be changed by the
  // tool when receive gets it.
  Result<int> root = ws.Seal(run);
  if (!root || *root < 0) return {failed("INVALID_CONTENT"), {}};
  Result<std::string> manifest = workshopscan::readManifest(run, *root, app);
  // If the deadline caused the failed read, run.Err() carries it beside the result; otherwise that
  // error is empty.
  if (!manifest) return {failed("INVALID_CONTENT"), run.Err()};
  Result<steam::InstalledWorkshop> installed = steam::ParseWorkshopManifest(*manifest, app, item);
  if (!installed) return {failed("INVALID_CONTENT"), {}};
  // A target without a manifest accepts whichever one was installed.
  if (!request.Target.Manifest.empty() && request.Target.Manifest != installed->Manifest) {
    return {failed("CONTENT_CHANGED"), {}};
  }
  if (installed->Bytes > request.MaximumBytes) return {failed("LIMIT_EXCEEDED"), {}};

  std::uint64_t files = 0;
  std::int64_t total = 0;
  bool overBudget = false;
  Error scanned = workshopscan::scanContent(
      run, *root, contentPath(app, item), [&](const modarchive::Entry& entry, ports::Reader& body) -> Error {
        // With a budget of 100 and 60 bytes counted, left is 40: an entry of 41 is over budget,
        // while one of 40 is read through a limit of 41. A body longer than its declared size then
        // shows up as 41 bytes and fails the comparison below.
        const std::int64_t left = request.MaximumBytes - total;
        if (files >= request.MaximumFiles || entry.Size < 0 || entry.Size > left) {
          // Both refusals return the same code, so this flag is what tells a spent budget from bad
          // content after the scan.
          overBudget = true;
          return domain::CodeFileConflict.AsError();
        }
        limitedReader bounded(body, left + 1);
        discardWriter sink;
        copyResult c = copyWithStreamBuffer(sink, bounded);
        if (c.err || c.bytes != static_cast<std::uint64_t>(entry.Size) || c.bytes > static_cast<std::uint64_t>(left)) {
          return domain::CodeFileConflict.AsError();
        }
        ++files;
        total += static_cast<std::int64_t>(c.bytes);
        return {};
      });
  // Asked first, since a scan cut short by the deadline also fails and would pass for invalid
  // content.
  if (Error err = run.Err()) return {{}, err};
  if (overBudget) return {failed("LIMIT_EXCEEDED"), {}};
  if (scanned) return {failed("INVALID_CONTENT"), {}};

  Result<steam::WorkshopEvidence> evidence = attempt.VerifyEvidence(run, exitCode, runErr, *manifest, files, total);
  if (!evidence) return {failed("INVALID_CONTENT"), evidence.error()};
  if (evidence->Outcome != steam::OutcomeDownloaded) return {failed("INVALID_CONTENT"), {}};
  // The workspace is still open here, which keeps root valid for the length of the call.
  if (Error err = receive(run, *root, *evidence)) return {{}, err};
  return {{std::string(StageSealing), "", *evidence}, {}};
}

}  // namespace

Error wrapWorkshopError(const domain::ErrorCode& code, const Error& cause) {
  return Error::Typed(code.Text(), code, Join(code.AsError(), cause));
}

AcquisitionResult anonymousFailure(std::string_view outcome) {
  // For these outcomes the outcome's own text becomes the reason.
  for (std::string_view reason : {steam::OutcomeDiskFull, steam::OutcomeWriteFailed, steam::OutcomeConnectFailed,
                                  steam::OutcomeConnectTimeout, steam::OutcomeRequestTimeout}) {
    if (outcome == reason) return failed(reason);
  }
  if (outcome == steam::OutcomeEvidenceInvalid) return failed("INVALID_CONTENT");
  if (outcome == steam::OutcomeAnonymousDenied) return {std::string(StageLoginRequired), "ANONYMOUS_ACCESS_DENIED", {}};
  // Any remaining outcome ends here, a login prompt and a tool that died included.
  return {std::string(StageLoginRequired), "ANONYMOUS_DOWNLOAD_INCOMPLETE", {}};
}

std::pair<AcquisitionResult, Error> AcquireAnonymous(const Context& ctx, Tool* tool, const AcquisitionRequest& request,
                                                     const ReceiveFunc& receive, const Clock& clock) {
  if (Error err = ctx.Err()) return {{}, err};
  // Validate returns an error, so a true value means the ID or target is bad.
  if (request.ToolID.Validate() || request.Target.Validate() || request.MaximumBytes < 1 ||
      request.MaximumBytes >= kLargestSigned || request.MaximumFiles < 1 ||
      request.MaximumFiles > kMaxAcquisitionFiles || !receive) {
    return {{}, domain::CodeInvalidInput.AsError()};
  }
  // A request whose expiry equals the current time has already expired.
  if (!(clock.Now() < request.ExpiresAt)) return {failed("AUTHORIZATION_EXPIRED"), {}};
  if (tool == nullptr) return {{}, domain::CodeCapabilityUnavailable.AsError()};

  auto [run, stop] = WithDeadline(ctx, request.ExpiresAt, clock);
  Result<std::unique_ptr<Workspace>> opened = tool->Open(run, request.ToolID, request.MaximumBytes);
  if (!opened || *opened == nullptr) {
    // The deadline's error goes first, then the tool's own error as the cause, and last the bare
    // code for a null workspace.
    Error err = run.Err();
    if (!err && !opened) err = wrapWorkshopError(domain::CodeCapabilityUnavailable, opened.error());
    if (!err) err = domain::CodeCapabilityUnavailable.AsError();
    stop();
    return {{}, err};
  }
  auto [result, err] = acquireIn(run, **opened, request, receive);
  stop();
  // A failed close discards the result even when receive succeeded, and joins its error to the
  // earlier one.
  if (Error closed = (*opened)->Close()) {
    return {{}, Join(err, wrapWorkshopError(domain::CodeWriteFailed, closed))};
  }
  return {std::move(result), std::move(err)};
}

}  // namespace qb::modmanager::executor::families::nativesync
