// The desktop's steps on a ticket: report, complete (the inbox sealed into
// the content store), revoke, prepare and finish.
#include <algorithm>
#include <limits>

#include "desktop/service/device/device_identity.h"
#include "desktop/service/workshop/workshop_handoff.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/workshop_contents.h"
#include "modmanager/persistence/journal/workshop_tickets.h"
#include "modmanager/wire/acquisition.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;

using receipt = std::pair<ipc::WorkshopAcquisitionReceipt, Error>;

// Largest value that still fits a signed 64-bit integer, 9223372036854775807. complete() refuses
// an observation version above it, and decimalOrAbsent() sends no value above it.
constexpr std::uint64_t maximumDecimal = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Pairs an empty receipt with the error. Some successful paths also return an error beside a
// filled receipt, when only the cleanup failed, so a caller has to look at both halves.
receipt failed(Error err) { return {ipc::WorkshopAcquisitionReceipt{}, std::move(err)}; }

// An absent limit reads as 0 and so admits nothing. A present one too large for 64 bits reads as
// the largest number, which leaves the decision to the other limits it is compared with.
std::uint64_t limitValue(const domain::Decimal& d) {
  return d.Present() ? d.Uint64().value_or(std::numeric_limits<std::uint64_t>::max()) : 0;
}

// Above maximumDecimal, or when no decimal can be made, the answer carries an absent value instead
// of a cut-off number.
domain::Decimal decimalOrAbsent(std::uint64_t v) {
  if (v > maximumDecimal) return {};
  auto d = domain::NewDecimal(v);
  return d ? *d : domain::Decimal{};
}

// The stage and reason of a completion that did not seal.
std::pair<std::string, std::string> completionEnd(const Context& sealCtx, Time now, Time expiresAt,
                                                  const Error& err) {
  // Expiry is asked first, because the seal's context has the same deadline and an expired run may
  // also bring a cancellation or an error code. At exactly expiresAt the ticket counts as expired.
  if (now >= expiresAt) return {"REVOKED", "AUTHORIZATION_EXPIRED"};
  // Cancellation is read from the context and not from err, so it decides whatever error the
  // interrupted copy came back with. revoke(), stop() and the sweep all cancel through this
  // context.
  if (Is(sealCtx.Err(), ErrCanceled)) return {"REVOKED", "USER_CANCELED"};
  if (domain::HasCode(err, domain::CodePlanStale)) return {"FAILED", "CONTENT_CHANGED"};
  if (domain::HasCode(err, domain::CodeSourceUnavailable)) return {"FAILED", "DOWNLOAD_SOURCE_UNAVAILABLE"};
  if (domain::HasCode(err, domain::CodeNodeUnavailable) || domain::HasCode(err, domain::CodeCapabilityUnavailable)) {
    return {"FAILED", "EXECUTION_HOST_UNAVAILABLE"};
  }
  if (domain::HasCode(err, domain::CodeWriteFailed)) return {"FAILED", "DOWNLOAD_WRITE_FAILED"};
  // The ticket's own expiry was ruled out above, so a deadline found here belongs to a shorter
  // wait within the work.
  if (Is(err, ErrDeadlineExceeded)) return {"FAILED", "EXECUTION_HOST_UNAVAILABLE"};
  // Everything without a matching code lands here, including the OPERATION_CONFLICT that
  // complete() puts in when the seal reports no error yet nothing was sealed.
  return {"FAILED", "INVALID_CONTENT"};
}

}  // namespace

// Both failing ends of complete() call this before they write the ticket's end, so the line is
// logged even if that journal write fails. It carries the identity's IDs, the domain codes and an
// error class, but neither the ticket nor the error's message.
void localWorkshopHandoff::logCompleteFailure(const mm::journal::WorkshopTicketIdentity& identity,
                                              const std::string& stage, const std::string& reason, const Error& err,
                                              Duration took) {
  logger.Warn("工坊账号交接封存未完成",
              {{"component", "desktop_service"},
               {"event_name", "mod_workshop_handoff_complete_failed"},
               {"command_id", identity.Binding.CommandID.String()},
               {"operation_id", identity.Binding.OperationID.String()},
               {"instance_id", identity.Binding.InstanceID.String()},
               {"item_id", identity.Target.ItemID},
               {"stage", stage},
               {"reason", reason},
               {"domain_codes", workshopDomainCodes(err)},
               {"error_class", workshopErrorClass(err)},
               {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count()}});
}

// Installs the seal that complete() runs. The closure keeps this handoff and the contents by
// reference, so both must live as long as the seal can be called. Until it is attached, complete()
// answers CAPABILITY_UNAVAILABLE for a ticket that is not sealed yet.
void localWorkshopHandoff::attachContents(localWorkshopContents& contents) {
  seal = [this, &contents](const Context& ctx, const mm::journal::WorkshopTicketIdentity& identity,
                           const std::string& /*inbox: for messages*/,
                           const ipc::CompleteWorkshopAcquisitionRequest& request,
                           const Commit& commit) -> Error {
    // The grant is asked for again here because the byte and file limits below are taken from its
    // authorization and policy.
    auto grant = current(ctx, identity.OwnerSID, request.Binding, false);
    if (!grant) return grant.error();
    const auto [bytes, files] = workshopLimits(grant->authorization.Binding, grant->policy);
    // Read beneath the inbox held from the service's own folder, never by
    // its path: the user writes inside it while the copy runs.
    const fs::Dir held = QB_TRY(inbox_.open(ctx, identity.TicketSHA256));
    // The copy gets two callbacks: one asks whether the binding is still honoured, the other is
    // complete()'s commit, which writes the seal into the journal.
    return contents.copy(
        ctx, identity.Binding.InstanceID, held, identity.Target, bytes, files,
        [&]() -> Error {
          // Only the verdict counts; the limits stay those computed before the copy began.
          auto again = current(ctx, identity.OwnerSID, request.Binding, false);
          return again ? Error() : again.error();
        },
        commit);
  };
}

// Counterpart of the increment in complete(). It wakes stop(), which waits for the count to reach
// 0 before it touches the tickets.
void localWorkshopHandoff::importsDone() {
  sync::MutexLock lock(importsMu_);
  --imports_;
  importsCv_.NotifyAll();
}

// The ticket is checked against caller and binding first, then the journal decides whether the
// stage may follow the present one. Listeners are notified only after the journal took the stage.
receipt localWorkshopHandoff::report(const Context& ctx, const std::string& sid,
                                     const ipc::ReportWorkshopAcquisitionRequest& r) {
  auto record = ticket(ctx, sid, r.Binding, r.Ticket);
  if (!record) return failed(record.error());
  auto reported = mm::journal::ReportWorkshopTicket(store_, ctx, record->Identity.TicketSHA256, boot_, now(), r.Stage);
  if (!reported) return failed(reported.error());
  notifyEvent();
  return {workshopReceipt(r.Binding, *reported), Error()};
}

// Checks the request, answers a repeat of a sealed ticket from the journal, and otherwise reserves
// the ticket, announces the running import and lets the seal copy the inbox. The commit callback
// is the one place that marks the ticket SEALED; every failure after the reservation ends the
// ticket with a stage and a reason.
receipt localWorkshopHandoff::complete(const Context& ctx, const std::string& sid,
                                       const ipc::CompleteWorkshopAcquisitionRequest& r) {
  const Time started = now();
  // The order matters: the version is dereferenced only after it is known to be present and to fit
  // 64 bits.
  if (!mm::modwire::ValidSteamID(r.Manifest) || !r.ObservationVersion.Present() || !r.ObservationVersion.Uint64() ||
      *r.ObservationVersion.Uint64() > maximumDecimal) {
    return failed(domain::CodeInvalidInput.AsError());
  }
  // Every authority check of this completion asks the control server
  // again: the lookup this handoff is given never answers from a cache.
  const Context& work = ctx;
  auto record = ticket(work, sid, r.Binding, r.Ticket);
  if (!record) return failed(record.error());
  // A copy of the identity, kept for the whole call: hash refers into it and the commit callback
  // uses hash during the seal.
  const mm::journal::WorkshopTicketIdentity identity = record->Identity;
  const domain::Digest& hash = identity.TicketSHA256;

  // A desktop that lost the first answer may ask again. The same manifest and observation version
  // get the same receipt; a different one is a conflict, since the sealed content cannot change.
  if (record->State == "SEALED") {
    if (!record->Seal || record->Seal->Manifest != r.Manifest ||
        record->Seal->ObservationVersion != r.ObservationVersion) {
      return failed(domain::CodeOperationConflict.AsError());
    }
    // The stored content is read through with a visitor that ignores the bytes, so a receipt is
    // repeated only while the content can still be read.
    if (localWorkshopContents* contents = acquisition_.contents) {
      auto content = mm::journal::GetWorkshopContent(store_, work, identity.Binding, identity.AccountID,
                                                     identity.SessionRevision,
                                                     identity.OwnerSID);
      if (!content) return failed(content.error());
      if (Error err = contents->read(work, *content,
                                     [](const std::string&, std::int64_t, mm::ports::Reader&) { return Error(); })) {
        return failed(err);
      }
    }
    // The cleanup is detached from the caller's cancellation, and its error travels beside the
    // valid receipt.
    return {workshopReceipt(r.Binding, *record), cleanup(WithoutCancel(work), hash)};
  }
  if (!seal) return failed(domain::CodeCapabilityUnavailable.AsError());
  // A manifest is compared only if the target names one. This check comes before the reservation,
  // so a stale request leaves the ticket as it was.
  if (r.ObservationVersion != identity.Target.ObservationVersion ||
      (!identity.Target.Manifest.empty() && r.Manifest != identity.Target.Manifest)) {
    return failed(domain::CodePlanStale.AsError());
  }
  if (Error err = mm::journal::ReserveWorkshopTicket(store_, work, hash, boot_, now())) return failed(err);

  // The work may last until the ticket expires, measured on the handoff's own clock.
  auto [sealCtx, sealCancel] = WithDeadline(work, identity.ExpiresAt, *clock);
  std::string inboxPath;
  bool diagnostics = false;
  bool live = false;
  {
    // The stopping_ check, the published importCancel and the raised count belong under one hold
    // of mu_. stop() sets stopping_ under the same lock, so either it sees this import, cancels it
    // and waits for it, or this call sees stopping_ and never starts.
    sync::MutexLock lock(mu_);
    auto it = grants_.find(workshopGrantKey(r.Binding));
    if (!stopping_ && it != grants_.end() && it->second.response) {
      live = true;
      inboxPath = it->second.response->InboxPath;
      diagnostics = it->second.negotiation.Features.WorkshopDiagnostics;
      it->second.importCancel = sealCancel;
      // importsMu_ is taken inside mu_ here, so no code may take mu_ while it holds importsMu_.
      sync::MutexLock importsLock(importsMu_);
      ++imports_;
    }
  }
  // The grant went away or the handoff is stopping, but the ticket is already reserved, so it has
  // to be revoked here. No guard exists yet, hence the explicit sealCancel().
  if (!live) {
    sealCancel();
    const Context cleanupCtx = WithoutCancel(work);
    Error failure = domain::CodePlanStale.AsError();
    logCompleteFailure(identity, "REVOKED", "USER_CANCELED", failure, now() - started);
    Error endErr = basedetail::errorOf(mm::journal::RevokeWorkshopTicket(store_, cleanupCtx, hash));
    failure = afterTicketEnded(cleanupCtx, hash, endErr, failure);
    return failed(failure);
  }
  // Runs on every return below, after the ticket's end or its cleanup was written, so stop() does
  // not resume earlier. It withdraws importCancel, releases mu_ and only then lowers the count. It
  // refers to this and to the request, so it must not leave this frame.
  struct importEnd {
    localWorkshopHandoff& h;
    const ipc::WorkshopBinding& b;
    CancelFunc cancel;
    ~importEnd() {
      {
        sync::MutexLock lock(h.mu_);
        if (auto it = h.grants_.find(workshopGrantKey(b)); it != h.grants_.end()) it->second.importCancel = nullptr;
      }
      h.importsDone();
      cancel();
    }
  } ended{*this, r.Binding, sealCancel};

  // Filled by the commit alone. It, and not the seal's return value, tells whether the ticket was
  // sealed.
  std::optional<mm::journal::WorkshopTicket> sealed;
  // Last gate before the journal: the context, the authority, the limits and the identity of the
  // content are all checked once more, because each may have changed while the copy ran.
  const Commit commit = [&](const WorkshopSeal& s) -> Error {
    if (Error err = sealCtx.Err()) return err;
    auto grant = current(sealCtx, sid, r.Binding, false);
    if (!grant) return grant.error();
    const auto& auth = grant->authorization.Binding;
    // These limits come from the authorization just looked up. With a limit of 100 files a seal of
    // 100 passes and one of 101 is refused as PLAN_STALE.
    if (s.TotalBytes > limitValue(auth.MaximumBytes) || s.FileCount > limitValue(auth.MaximumFiles) ||
        s.Manifest != r.Manifest || s.ObservationVersion != r.ObservationVersion) {
      return domain::CodePlanStale.AsError();
    }
    auto done = mm::journal::CompleteWorkshopTicket(store_, sealCtx, hash, boot_, now(), s);
    if (!done) return done.error();
    sealed = *done;
    return {};
  };
  Error sealErr = seal(sealCtx, identity, inboxPath, r, commit);
  // Once the journal holds the seal, a later error cannot undo it. The caller gets the sealed
  // receipt together with that error.
  if (sealed && sealed->State == "SEALED") {
    notifySealed();
    Error cleaned = cleanup(WithoutCancel(work), hash);
    return {workshopReceipt(r.Binding, *sealed), sealErr ? Join(sealErr, cleaned) : cleaned};
  }
  Error tested = sealErr ? sealErr : domain::CodeOperationConflict.AsError();
  auto [stage, reason] = completionEnd(sealCtx, now(), identity.ExpiresAt, tested);
  // Only failure reasons are folded for a server without diagnostics; the REVOKED reasons go out
  // unchanged.
  if (stage == "FAILED") reason = mm::modwire::WorkshopFailureForPeer(reason, diagnostics);
  logCompleteFailure(identity, stage, reason, tested, now() - started);
  // The caller's context may be the very thing that ended the work, and the ticket's end must
  // still reach the journal.
  const Context cleanupCtx = WithoutCancel(work);
  Error failure = tested;
  Error endErr = basedetail::errorOf(mm::journal::EndWorkshopTicket(store_, cleanupCtx, hash, stage, reason));
  failure = afterTicketEnded(cleanupCtx, hash, endErr, failure);
  return failed(failure);
}

// The journal is written before the import is cancelled, so the seal that wakes up already finds
// its ticket revoked.
receipt localWorkshopHandoff::revoke(const Context& ctx, const std::string& sid,
                                     const ipc::RevokeWorkshopAcquisitionRequest& r) {
  auto record = ticket(ctx, sid, r.Binding, r.Ticket);
  if (!record) return failed(record.error());
  auto revoked = mm::journal::RevokeWorkshopTicket(store_, ctx, record->Identity.TicketSHA256);
  if (!revoked) return failed(revoked.error());
  notifyEvent();
  std::function<void()> cancelImport;
  {
    sync::MutexLock lock(mu_);
    // The function is copied out under mu_ and called after the lock is released, so nothing that
    // the cancellation sets off runs under it.
    if (auto it = grants_.find(workshopGrantKey(r.Binding)); it != grants_.end()) cancelImport = it->second.importCancel;
  }
  if (cancelImport) cancelImport();
  return {workshopReceipt(r.Binding, *revoked), cleanup(WithoutCancel(ctx), record->Identity.TicketSHA256)};
}

// Finds the grant whose authority names the requested attempt, binds the calling desktop process
// to it, claims the ticket and answers with the target, the tool package and the limits.
Result<ipc::PrepareWorkshopAcquisitionResponse> localWorkshopHandoff::prepare(
    const Context& ctx, const std::string& sid, const ipc::PrepareWorkshopAcquisitionRequest& r) {
  std::vector<ipc::WorkshopBinding> candidates;
  {
    sync::MutexLock lock(mu_);
    for (const auto& [key, g] : grants_) {
      // Several attempts of one operation can match, since the request's scope names no attempt
      // number. The bindings are copied so that mu_ is not held during the lookups below.
      if (g.binding.AccountID == r.AccountID && g.binding.InstanceID == r.InstanceID &&
          g.binding.OperationID == r.OperationID) {
        candidates.push_back(g.binding);
      }
    }
  }
  for (const ipc::WorkshopBinding& b : candidates) {
    auto copy = current(ctx, sid, b, false);
    if (!copy) {
      const Error& err = copy.error();
      // A caller who is not the owner ends the search at once, whereas a stale, conflicting or
      // missing candidate is merely passed over.
      if (Is(err, ErrIdentityAuthorization)) return Fail(err);
      if (domain::HasCode(err, domain::CodePlanStale) || domain::HasCode(err, domain::CodeOperationConflict) ||
          domain::HasCode(err, domain::CodeNotFound)) {
        continue;
      }
      return Fail(err);
    }
    auto authority = lookup_(ctx, copy->command, copy->negotiation);
    if (!authority) return Fail(authority.error());
    // The attempt's ID is known only to the authority, which is why each candidate needs this
    // lookup.
    if (!authority->Acquisition || authority->Acquisition->AttemptID != r.AttemptID) continue;

    auto opened = openPeer ? openPeer(ctx) : Result<std::unique_ptr<ipc::NativePeerProcess>>(
                                                 Fail(ipc::ErrNativePeerUnavailable));
    // Without a process to bind, be it for want of openPeer, a failure or a null result, the
    // caller is refused as unidentified.
    if (!opened || !*opened) return Fail(ErrIdentityAuthorization);
    std::shared_ptr<ipc::NativePeerProcess> caller(std::move(*opened));
    const std::string identity = caller->Identity();
    bool sameProcess = false;
    {
      // The grant may have gone or been replaced while the lookups ran, so it is found again and
      // its command compared. A grant bound to another process is refused, and the new handle is
      // closed outside the lock.
      sync::UniqueLock lock(mu_);
      auto it = grants_.find(workshopGrantKey(b));
      if (stopping_ || it == grants_.end() || it->second.command.ID != copy->command.ID ||
          (it->second.peer && it->second.peerIdentity != identity)) {
        lock.Unlock();
        Error closed = caller->Close();
        return Fail(closed ? Join(domain::CodeOperationConflict.AsError(), closed)
                           : domain::CodeOperationConflict.AsError());
      }
      // The first process to prepare stays bound. A repeat from the same identity keeps the first
      // handle and closes the new one. Any refusal further down leaves the binding in place, so a
      // retry must come from that process.
      if (!it->second.peer) {
        it->second.peer = caller;
        it->second.peerIdentity = identity;
      } else {
        sameProcess = true;
      }
    }
    if (sameProcess) {
      if (Error err = caller->Close()) return Fail(err);
    }
    if (!toolPackage) return Fail(domain::CodeCapabilityUnavailable.AsError());
    auto package = toolPackage(ctx, copy->policy);
    if (!package) return Fail(package.error());
    auto claimed = claim(ctx, sid, b);
    if (!claimed) return Fail(claimed.error());
    // The authority may have moved while the ticket was claimed; in that case the ticket's bytes
    // are wiped and never leave this call.
    auto again = current(ctx, sid, b, false);
    if (!again) {
      crypto::Wipe(claimed->Ticket);
      return Fail(again.error());
    }

    const auto& auth = copy->authorization.Binding;
    // The tightest limit wins: with 1048576 bytes for the download and 524288 expanded, the
    // desktop is told 524288 unless the authorization allows less.
    const std::uint64_t bytes =
        std::min({limitValue(auth.MaximumBytes), copy->policy.MaxDownloadBytes, copy->policy.MaxExpandedBytes});
    const std::uint64_t files = std::min(limitValue(auth.MaximumFiles), copy->policy.MaxFiles);
    ipc::PrepareWorkshopAcquisitionResponse response;
    response.Handoff = std::move(*claimed);  // the answer's ticket is the one copy handed out
    response.AttemptID = r.AttemptID;
    response.Target = auth.Target;
    response.ToolPackage = package->first;
    response.ToolPublicKey = json::Bytes(package->second.begin(), package->second.end());
    response.MaximumBytes = decimalOrAbsent(bytes);
    response.MaximumFiles = decimalOrAbsent(files);
    return response;
  }
  return Fail(domain::CodeNotFound.AsError());
}

receipt localWorkshopHandoff::finish(const Context& ctx, const std::string& sid,
                                     const ipc::FinishWorkshopAcquisitionRequest& r) {
  auto record = ticket(ctx, sid, r.Binding, r.Ticket);
  if (!record) return failed(record.error());
  // Only the user's own cancellation counts as a revocation; every other reason the desktop gives
  // is a failure.
  const std::string stage = r.Reason == "USER_CANCELED" ? "REVOKED" : "FAILED";
  bool diagnostics = false;
  {
    sync::MutexLock lock(mu_);
    if (auto it = grants_.find(workshopGrantKey(r.Binding)); it != grants_.end()) {
      diagnostics = it->second.negotiation.Features.WorkshopDiagnostics;
    }
  }
  // A server without diagnostics gets a folded reason, for example LIMIT_EXCEEDED for
  // DOWNLOAD_DISK_FULL. A grant that is gone counts as one without diagnostics.
  const std::string reason = diagnostics ? r.Reason : mm::modwire::WorkshopFailureForPeer(r.Reason, false);
  auto ended = mm::journal::EndWorkshopTicket(store_, ctx, record->Identity.TicketSHA256, stage, reason);
  if (!ended) return failed(ended.error());
  notifyEvent();
  return {workshopReceipt(r.Binding, *ended), cleanup(ctx, record->Identity.TicketSHA256)};
}

}  // namespace qb::desktop::service
