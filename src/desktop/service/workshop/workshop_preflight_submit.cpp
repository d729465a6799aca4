/*
 * Takes one sealed content from its journaled command to an answer from the control server. The
 * preflight loads the command, the authority, and then the check input with its policy, each built
 * from the one before. An acquisition-only policy ends in a delivery to a consumer in the service;
 * otherwise the outcome of the local check becomes a submission, sent through an acquired client.
 * A failure comes back wrapped with the name of its step, but a file conflict or an exceeded
 * description budget is itself a verdict, submitted as blocked once the authority is proved
 * unchanged.
 */
#include "desktop/service/workshop/workshop_preflight_submit.h"

#include <charconv>

#include "modmanager/domain/errors.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace hostcontrol = mm::hostcontrol;

Error step(std::string name, Error cause) { return wrapWorkshopPreflightStep(std::move(name), std::move(cause)); }
Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }
Error stale() { return domain::CodePlanStale.AsError(); }

// An unsigned 64-bit number in plain decimal digits.
std::optional<std::uint64_t> parseItem(const std::string& text) {
  std::uint64_t value = 0;
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so longer text is refused
  // unread, even if only leading zeros make it long.
  if (text.empty() || text.size() > 20) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Twenty digits can still overflow: 99999999999999999999 passes the checks above and is refused
  // here, because from_chars reports it out of range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

workshopPreflightSubmitter::CheckFunc workshopPreflightSubmitter::checkOf(localWorkshopPreflight& checker) {
  // The function holds a reference, so the checker must outlive every call made through it.
  return [&checker](const Context& ctx, const gamehost::Command& command, const WorkshopPreflightInput& input) {
    return checker.check(ctx, command, input);
  };
}

Error workshopPreflightSubmitter::deliver(const Context& work, const WorkshopContent& content,
                                          const workshopAuthority& current,
                                          const mm::integration::WorkshopCheckPolicy& policy) {
  auto consumer = consumers.find(policy.Catalog.GameID);
  // A game without a consumer counts as done, and this is decided before the binding is compared,
  // so even an outdated content ends here without an error.
  if (consumer == consumers.end() || !consumer->second) return {};
  // The content was sealed under an earlier authority; it is handed over only if binding, account,
  // session and target all still match the current one.
  if (!(content.Binding == current.Binding) || !(content.AccountID == current.Principal.AccountID) ||
      !(content.SessionRevision == current.Principal.SessionVersion) || !current.Acquisition ||
      !(content.Target == current.Acquisition->Expected.Target)) {
    return step("consumer_binding", stale());
  }
  auto [scoped, cancel] = WithCancel(work);
  // Cancels the delivery's context on each return path, which is what ends a Visit that the
  // consumer kept.
  struct cancelOnReturn {
    CancelFunc& cancel;
    ~cancelOnReturn() { cancel(); }
  } cancelled{cancel};
  localWorkshopContents* store = acquisition->contents;
  WorkshopDownload download{
      .Instance = current.Grant.Context,
      .Binding = content.Binding,
      .Target = content.Target,
      .Manifest = content.Seal.Manifest,
      .TreeSHA256 = content.Seal.SHA256,
      .Visit = [scoped = scoped, store, content](const mm::executor::WorkshopVisitor& visit) -> Error {
        if (!visit) return domain::CodeInvalidInput.AsError();
        if (Error ended = scoped.Err()) return ended;
        return store->read(scoped, content, visit);
      }};
  if (Error err = consumer->second(scoped, download)) return step("consumer", err);
  return {};
}

Error workshopPreflightSubmitter::preflight(const Context& ctx, const WorkshopContent& content) {
  const Time started = now();
  auto [session, closeSession] = gamehost::modexecution::withModExecutionClientSession(ctx);
  // Closes the session on every return. The client guard further down is declared later and so
  // runs first: the client is released while the session is still open.
  struct closeOnReturn {
    std::function<void()>& close;
    ~closeOnReturn() {
      if (close) close();
    }
  } closed{closeSession};
  const Context work = gamehost::modexecution::withFreshModAuthority(session);

  if (!record) return step("record", unavailable());
  Result<gamehost::Command> command = record(work, content.Binding.CommandID.String());
  if (!command) return step("record", command.error());
  if (!materials) return step("materials", unavailable());
  Result<workshopAuthority> current = materials(work, *command);
  if (!current) return step("materials", current.error());
  if (!inputs) return step("inputs", unavailable());
  auto built = inputs(work, *current);
  if (!built) return step("inputs", built.error());
  auto& [input, policy] = *built;
  if (acquisition == nullptr || acquisition->contents == nullptr) return step("inputs", unavailable());
  // Branches off before the item is parsed, so a delivery needs neither a checker nor a client.
  if (policy.AcquisitionOnly) return deliver(work, content, *current, policy);

  const std::optional<std::uint64_t> item = parseItem(content.Target.ItemID);
  if (!item) return step("source_directory", stale());
  // input refers into built, so these assignments complete the value passed to the check; item
  // "3000" becomes directory 3000.
  input.SourceDirectory = *item;
  input.OwnerSID = content.OwnerSID;
  if (!check) return step("preflight_unavailable", unavailable());

  auto [result, cerr] = check(work, *command, input);
  workshopPreflightBlock decision;
  if (cerr) {
    const bool budget = Is(cerr, ErrWorkshopDescriptionBudgetExceeded);
    // An ended context comes first: a check that was cut short must not be reported to the server
    // as a conflict.
    if (work.Err()) return step("check", cerr);
    if (!domain::HasCode(cerr, domain::CodeFileConflict) && !budget) return step("check", cerr);
    // One error can carry several codes. A conflict joined with a stale plan or a required
    // recovery stays a failure and is not turned into a blocked verdict.
    if (domain::HasCode(cerr, domain::CodePlanStale) || domain::HasCode(cerr, domain::CodeRecoveryRequired)) {
      return step("check", cerr);
    }
    // A local conflict: reported blocked, bound to an authority proved unchanged.
    auto [latest, authorization, verr] = acquisition->verify(work, *command);
    if (verr) return step("verify_conflict", verr);
    if (!sameWorkshopAuthority(*current, latest)) return step("verify_conflict", stale());
    // The failed check leaves no baseline to submit, so one is derived from the authority, the
    // tree digest and the reason. The reason text gives the two kinds of conflict different
    // digests.
    Result<domain::Digest> baseline =
        workshopSnapshotListDigest(current->Binding, current->Principal, current->Grant, content.Seal.SHA256,
                                   std::string(budget ? "preflight_payload_budget_exceeded" : "preflight_file_conflict"));
    if (!baseline) return step("verify_conflict", baseline.error());
    // Starts from an empty result, so nothing the failed check may have filled in reaches the
    // submission.
    result = WorkshopPreflightResult{};
    result.Blocked = true;
    result.SourceDirectory = *item;
    result.BaselineSHA256 = *baseline;
    decision.localBlockCode = budget ? "PAYLOAD_BUDGET_EXCEEDED" : "LOCAL_FILE_CONFLICT";
  } else {
    decision = classifyWorkshopPreflightBlock(result, content.Seal.FileCount);
  }

  hostcontrol::WorkshopPreflightSubmission submission;
  // A blocked result that is delegated goes out as not blocked: it keeps its content and carries
  // no local code.
  submission.Blocked = result.Blocked && !decision.delegateToServer;
  if (submission.Blocked) submission.LocalBlockCode = decision.localBlockCode;
  submission.Principal = hostcontrol::PreflightPrincipal{content.AccountID, content.SessionRevision};
  submission.Evidence = hostcontrol::WorkshopPlanEvidence{
      .Target = content.Target,
      .Binding = content.Binding,
      .AttemptID = current->Acquisition ? current->Acquisition->AttemptID : domain::ID(),
      .Manifest = content.Seal.Manifest,
      .SealedRef = content.Seal.Reference,
      .TreeSHA256 = content.Seal.SHA256,
      .FileCount = content.Seal.FileCount,
      .TotalBytes = content.Seal.TotalBytes,
      .BaselineSHA256 = result.BaselineSHA256,
      .Ruleset = hostcontrol::PreflightRuleset{policy.Ruleset.ID, policy.Ruleset.Revision, policy.Ruleset.SHA256}};
  if (!submission.Blocked) submission.Content = result.SourceContent;
  submission.SourceDirectory = result.SourceDirectory;
  submission.ActivationSHA256 = result.ActivationSHA256;
  if (current->WorkshopContext) submission.Ruleset = current->WorkshopContext->Ruleset;

  Result<std::string> encoded = json::Marshal(submission);
  if (!encoded) return step("marshal", encoded.error());
  // The text serves only to measure the size. Above 8388608 bytes the verdict turns into a blocked
  // one without content and is measured again; exactly the limit passes.
  if (encoded->size() > kWorkshopSubmissionLimit) {
    submission.Blocked = true;
    submission.LocalBlockCode = "PAYLOAD_BUDGET_EXCEEDED";
    submission.Content = mm::hostaccess::PackageContent{};
    encoded = json::Marshal(submission);
    if (!encoded || encoded->size() > kWorkshopSubmissionLimit) {
      return step("budget", domain::CodeInvalidInput.AsError());
    }
  }
  // Tested after the size check, so a delegated verdict that proved too large is logged as
  // blocked.
  if (submission.Blocked) {
    logSubmission(content, true, submission.LocalBlockCode, started);
  } else if (decision.delegateToServer) {
    logSubmission(content, false, decision.delegatedCode, started);
  }

  if (!client) return step("client", unavailable());
  Result<gamehost::modexecution::AcquiredClient> acquired =
      client(work, content.Binding.HostID.String(), current->CredentialEpoch);
  if (!acquired) {
    return step(domain::HasCode(acquired.error(), domain::CodeNotFound) ? "client_binding" : "client", acquired.error());
  }
  bool retire = false;
  struct releaseOnReturn {
    gamehost::modexecution::AcquiredClient& acquired;
    // A reference, so that a value set after the guard was built still reaches Done.
    bool& retire;
    ~releaseOnReturn() {
      if (acquired.Done) acquired.Done(retire);
    }
  } released{*acquired, retire};
  Result<mm::ports::WorkshopSnapshot> answer =
      submit(work, RequiredClock(clock, "Workshop preflight submitter"), acquired->Client.get(),
             acquired->Pair.ControlEndpoint, submission);
  if (!answer) {
    if (domain::HasCode(answer.error(), domain::CodeNodeUnavailable)) retire = true;
    return step("submit", answer.error());
  }
  // A plan or a final failure settles the content. Other states become an unavailable node under
  // "response", and the client is kept.
  if (answer->PlanRef || answer->State == "FAILED") return {};
  return step("response", domain::CodeNodeUnavailable.AsError());
}

void workshopPreflightSubmitter::logSubmission(const WorkshopContent& content, bool blocked, const std::string& code,
                                               Time started) const {
  if (!logger.Enabled(log::Level::Warn)) return;
  // Measured from the start of the preflight to this call, which comes before the client is
  // acquired, so the sending is not included.
  const std::int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now() - started).count();
  const char* message = blocked ? "本机工坊封存预检阻断" : "本机工坊封存元数据已交由服务端校验";
  const char* event = blocked ? "mod_workshop_preflight_blocked" : "mod_workshop_preflight_delegated";
  const log::Level level = blocked ? log::Level::Warn : log::Level::Info;
  logger.Log(level, message,
             {{"component", "desktop_service"},
              {"event_name", event},
              {"operation_id", content.Binding.OperationID.String()},
              {"item_id", content.Target.ItemID},
              {"manifest_id", content.Seal.Manifest},
              {"block_code", code},
              {"duration_ms", elapsed}});
}

}  // namespace qb::desktop::service
