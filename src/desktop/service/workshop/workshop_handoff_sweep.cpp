// The handoff's sweep (a pass a second while the local game host runs) and
// its stop: live tickets are checked against the control server again,
// ended tickets lose their inbox, finished grants are forgotten.
#include <algorithm>

#include "desktop/service/workshop/workshop_handoff.h"
#include "base/context/wait.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "base/sqlite/sqlite.h"
#include "modmanager/domain/errors.h"
#include "modmanager/journalrecords/errors.h"
#include "modmanager/persistence/journal/workshop_events.h"
#include "modmanager/persistence/journal/workshop_tickets.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
using namespace std::chrono_literals;

constexpr Duration sweepPeriod = 1s;
// Bounds the authority check of one ticket, so that a slow control server does not hold up the
// rest of the pass without end.
constexpr Duration authorityCheckLimit = 10s;
// Two transient failures in a row are passed over; the third ends the ticket.
constexpr int tolerableTransientFailures = 2;

}  // namespace

// Starts the sweeping thread once: a second call returns while the first thread has not been
// joined. The ticker follows the handoff's clock.
void localWorkshopHandoff::start(const Context& ctx) {
  sync::MutexLock lock(sweepMu_);
  if (task_.joinable()) return;
  auto [run, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  taskDone_ = false;
  task_ = std::thread([this, run = run] {
    Ticker ticker = clock->NewTicker(sweepPeriod);
    for (;;) {
      bool stopped = false;
      chan::Select(TimerCase(ticker), DoneCase(run, [&] { stopped = true; }));
      if (stopped) break;
      Error err = sweep(run);
      // An error that comes after cancellation belongs to the shutdown and is not logged.
      if (err && !run.Err()) {
        logger.Warn("工坊交接目录仍待回收", {{"code", "WORKSHOP_INBOX_CLEANUP_REQUIRED"}});
      }
    }
    ticker.Stop();
    // stop() waits for this flag first, because that wait can be given up with its context and a
    // thread's join cannot.
    sync::MutexLock done(sweepMu_);
    taskDone_ = true;
    sweepCv_.NotifyAll();
  });
}

// The command's ID guards a newer grant under the same binding from being dropped for an older
// one. The ticket is erased while the iterator is still valid, and the peer is closed after mu_ is
// released.
Error localWorkshopHandoff::forget(const ipc::WorkshopBinding& b, const std::string& commandID) {
  std::shared_ptr<ipc::NativePeerProcess> peer;
  {
    sync::MutexLock lock(mu_);
    auto it = grants_.find(workshopGrantKey(b));
    if (it == grants_.end() || it->second.command.ID != commandID) return {};
    peer = std::move(it->second.peer);
    tickets_.erase(it->first);
    grants_.erase(it);
  }
  return peer ? peer->Close() : Error();
}

// Works on copies of the grants, so no lock is held during journal and server calls. Each write
// back to a grant therefore finds it again and compares the command's ID first. An error is
// collected and the pass goes on with the next grant.
Error localWorkshopHandoff::sweep(const Context& ctx) {
  std::vector<workshopHandoffGrant> grants;
  {
    sync::MutexLock lock(mu_);
    for (const auto& [key, g] : grants_) grants.push_back(g);
  }
  std::vector<Error> errs;
  for (workshopHandoffGrant& g : grants) {
    const Time expiry = g.authorization.Header.ExpiresAt;
    // No ticket was claimed yet, so just two things matter: whether the bound desktop has exited
    // and whether the authorization has run out.
    if (!g.response) {
      if (g.peer && !g.peer->Alive()) {
        auto last = mm::journal::LastWorkshopEvent(store_, ctx, domain::ID(g.command.ID));
        // A command without any event has nothing left to cancel.
        if (!last) {
          if (!Is(last.error(), mm::journal::ErrNotFound)) errs.push_back(last.error());
        } else if (!workshopTerminalStage(last->Event.Stage)) {
          mm::modwire::AcquisitionEvent abandoned;
          abandoned.Binding = last->Event.Binding;
          abandoned.ItemID = last->Event.ItemID;
          // The event continues the sequence of the last one recorded for this command: after
          // number 4 comes 5.
          abandoned.EventSeq = last->Event.EventSeq + 1;
          abandoned.Stage = "REVOKED";
          abandoned.Reason = "USER_CANCELED";
          auto recorded = mm::journal::RememberWorkshopEvent(store_, ctx, abandoned);
          if (recorded) {
            notifyEvent();
          } else {
            errs.push_back(recorded.error());
          }
        }
        if (Error err = forget(g.binding, g.command.ID)) errs.push_back(err);
      } else if (now() >= expiry) {
        if (Error err = forget(g.binding, g.command.ID)) errs.push_back(err);
      }
      continue;
    }
    const domain::Digest hash = g.ticketHash;
    auto record = mm::journal::GetWorkshopTicket(store_, ctx, hash);
    if (!record) {
      errs.push_back(record.error());
      continue;
    }
    // A ticket that is still open needs the server's consent on each pass; an ended one goes
    // straight to the removal of its inbox.
    if (record->State != "SEALED" && record->State != "REVOKED") {
      auto [checkCtx, checkCancel] = WithTimeout(ctx, authorityCheckLimit, *clock);
      auto checked = current(checkCtx, g.sid, g.binding, false);
      checkCancel();
      if (checked) {
        sync::MutexLock lock(mu_);
        auto it = grants_.find(workshopGrantKey(g.binding));
        // One success clears the count, so only failures in unbroken succession add up.
        if (it != grants_.end() && it->second.command.ID == g.command.ID) it->second.transientFailures = 0;
        continue;
      }
      const bool peerAlive = !g.peer || g.peer->Alive();
      // Tolerance needs all four: a running sweep, an unexpired ticket, a living desktop and an
      // error that may pass.
      if (!ctx.Err() && now() < expiry && peerAlive && isTransientWorkshopAuthorityError(checked.error())) {
        int count = 0;
        {
          sync::MutexLock lock(mu_);
          auto it = grants_.find(workshopGrantKey(g.binding));
          if (it != grants_.end() && it->second.command.ID == g.command.ID) count = ++it->second.transientFailures;
        }
        // Counts 1 and 2 wait for the next pass, 3 falls through to the revocation. So does 0,
        // which means that the grant was removed or replaced meanwhile.
        if (count >= 1 && count <= tolerableTransientFailures) continue;
      }
      std::function<void()> cancelImport;
      {
        sync::MutexLock lock(mu_);
        auto it = grants_.find(workshopGrantKey(g.binding));
        if (it != grants_.end() && it->second.command.ID == g.command.ID) cancelImport = it->second.importCancel;
      }
      if (cancelImport) cancelImport();
      // Expiry outranks an exited desktop, and the session is named only when neither applies.
      const std::string reason = now() >= expiry ? "AUTHORIZATION_EXPIRED"
                                 : !peerAlive    ? "USER_CANCELED"
                                                 : "SESSION_REVOKED";
      auto ended = mm::journal::EndWorkshopTicket(store_, ctx, hash, "REVOKED", reason);
      if (ended) {
        notifyEvent();
        record = ended;
      } else if (domain::HasCode(ended.error(), domain::CodeOperationConflict)) {
        record = mm::journal::GetWorkshopTicket(store_, ctx, hash);
        if (!record) {
          errs.push_back(record.error());
          continue;
        }
      } else {
        errs.push_back(ended.error());
        continue;
      }
    }
    // If the removal fails, the grant is kept and the next pass tries again.
    if (!record->InboxRemoved) {
      if (Error err = cleanup(ctx, hash)) {
        errs.push_back(err);
        continue;
      }
    }
    // A revoked ticket's grant goes at once, a sealed one stays until the ticket expires.
    if (record->State == "REVOKED" || UnixMilli(now()) >= UnixMilli(record->Identity.ExpiresAt)) {
      if (Error err = forget(g.binding, g.command.ID)) errs.push_back(err);
    }
  }
  return Join(errs);
}

// The order is the point: refuse new work and cancel running imports, end the sweep, wait for the
// imports, and only then revoke what is still open. Otherwise a sweep or a seal could still be
// working on a ticket while it is taken away.
Error localWorkshopHandoff::stop(const Context& ctx) {
  std::vector<Error> errs;
  {
    sync::MutexLock lock(mu_);
    stopping_ = true;
    for (auto& [key, g] : grants_) {
      if (g.peer) {
        if (Error err = g.peer->Close()) {
          // A peer that would not close is kept, so a later stop() can try again.
          errs.push_back(err);
        } else {
          g.peer.reset();
        }
      }
      if (g.importCancel) g.importCancel();
    }
  }
  {
    sync::UniqueLock lock(sweepMu_);
    cancel_();
    if (Error err = WaitUntil(ctx, lock, sweepCv_, [&]() REQUIRES(sweepMu_) { return taskDone_; })) return err;
  }
  if (task_.joinable()) task_.join();
  {
    sync::UniqueLock lock(importsMu_);
    // mu_ must be free during this wait: a finishing import takes it to withdraw its importCancel
    // before it lowers the count.
    if (Error err = WaitUntil(ctx, lock, importsCv_, [&]() REQUIRES(importsMu_) { return imports_ == 0; })) return err;
  }
  sync::MutexLock lock(mu_);
  for (auto& [key, g] : grants_) {
    if (!g.response) continue;
    const domain::Digest hash = g.ticketHash;
    auto record = mm::journal::GetWorkshopTicket(store_, ctx, hash);
    Error err;
    if (!record) {
      err = record.error();
    } else {
      // A sealed ticket keeps its state and loses only its inbox.
      if (record->State != "SEALED") {
        auto revoked = mm::journal::RevokeWorkshopTicket(store_, ctx, hash);
        if (!revoked) err = revoked.error();
      }
      if (!err) err = cleanup(ctx, hash);
    }
    if (err) {
      errs.push_back(err);
      continue;
    }
    // Ticket and response are dropped only after revocation and cleanup succeeded; a failed one
    // stays for another stop().
    tickets_.erase(key);
    g.response.reset();
  }
  return Join(errs);
}

}  // namespace qb::desktop::service
