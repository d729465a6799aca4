// The desktop handoff of Workshop items that need a Steam login. The
// anonymous acquisition registers a grant for such an item; the signed-in
// user's desktop application then prepares the handoff, claims a one-time
// ticket, downloads the item with its own login into the ticket's inbox,
// reports progress and completes (the inbox is sealed into the content
// store) or gives up. Grants live in memory only; tickets live in the mod
// journal, which sees only their SHA-256. A sweep once a second re-checks
// live tickets against the control server and forgets finished grants.
//
//   auto handoff = QB_TRY(newLocalWorkshopHandoff(ctx, acquisition, journal, *inbox, lookup));
//   acquisition.handoff = handoff->registrar();
//   handoff->owner = ...;                           // the desktop owner check
//   handoff->start(runCtx);  ...  QB_CHECK(handoff->stop(drainCtx));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/unique_secret.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "desktop/ipc/messages_workshop.h"
#include "desktop/ipc/native_peer.h"
#include "desktop/service/workshop/workshop_acquisition.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::desktop::service {

// The per-ticket directories the desktop user downloads into.
class workshopInbox {
 public:
  virtual ~workshopInbox() = default;
  // Creates the inbox of the ticket hash, writable inside by the user of
  // the SID; an existing one is an error.
  virtual Result<std::string> create(const Context& ctx, const mm::domain::Digest& hash, const std::string& sid) = 0;
  // The inbox of the ticket hash, opened beneath the inboxes' held folder
  // without following a link; the user writes inside it, never above it.
  virtual Result<fs::Dir> open(const Context& ctx, const mm::domain::Digest& hash) = 0;
  // Removes the inbox and all it holds; a missing one is removed already.
  virtual Error remove(const Context& ctx, const mm::domain::Digest& hash) = 0;
};

// The inboxes in "workshop-handoff" below parent (created private when
// missing): each is a directory the service owns, named by the ticket hash,
// into which one POSIX ACL entry lets the claimant's user write. The clock,
// which must outlive the inboxes, paces the retries of a removal.
Result<std::unique_ptr<workshopInbox>> newLinuxWorkshopInbox(const Context& ctx, const fs::Dir& parent,
                                                             const Clock& clock);

// The mod control negotiation of the command a grant serves.
struct workshopNegotiation {
  std::uint32_t Minor = 0;
  mm::modwire::Features Features;
};

// One login-required acquisition attempt handed to the desktop.
struct workshopHandoffGrant {
  ipc::WorkshopBinding binding;
  // The desktop process bound by prepare; shared by the copies a pass
  // works on, closed by whoever drops the grant.
  std::shared_ptr<ipc::NativePeerProcess> peer;
  std::string peerIdentity;
  mm::integration::WorkshopCheckPolicy policy;
  gamehost::Command command;
  workshopAuthorization authorization;
  // The claim as answered, without its ticket: the raw ticket stays in the
  // handoff's own ticket map and is never copied with a grant.
  std::optional<ipc::ClaimWorkshopAcquisitionResponse> response;
  mm::domain::Digest ticketHash;  // of the claimed ticket, with response
  std::string sid;                                                // the claimant, upper-cased
  workshopNegotiation negotiation;
  std::uint64_t eventSeq = 0;  // on the copies current returns only
  std::function<void()> importCancel;
  int transientFailures = 0;
};

// The key of a binding in the grant map.
std::string workshopGrantKey(const ipc::WorkshopBinding& b);
// The grant key of an authorization.
ipc::WorkshopBinding workshopBindingOf(const workshopAuthorization& a);
// The lower-case hex SHA-256 of a ticket.
mm::domain::Digest workshopTicketHash(encoding::ByteView ticket);
// The receipt of a ticket record for the binding.
ipc::WorkshopAcquisitionReceipt workshopReceipt(const ipc::WorkshopBinding& binding,
                                                const mm::journal::WorkshopTicket& record);

class localWorkshopHandoff {
 public:
  using Lookup = std::function<Result<workshopAuthority>(const Context& ctx, const gamehost::Command& command,
                                                         const workshopNegotiation& negotiation)>;
  using Owner = std::function<Error(const Context& ctx, const std::string& sid, const ipc::WorkshopBinding& b)>;
  using Commit = std::function<Error(const WorkshopSeal& seal)>;
  using Seal = std::function<Error(const Context& ctx, const mm::journal::WorkshopTicketIdentity& identity,
                                   const std::string& inbox, const ipc::CompleteWorkshopAcquisitionRequest& request,
                                   const Commit& commit)>;
  using PeerOpener = std::function<Result<std::unique_ptr<ipc::NativePeerProcess>>(const Context& ctx)>;
  // The signed SteamCMD tool package for a policy and the key it verifies by.
  using ToolPackage = std::function<Result<std::pair<json::RawJSON, encoding::Bytes>>(
      const Context& ctx, const mm::integration::WorkshopCheckPolicy& policy)>;

  localWorkshopHandoff(const localWorkshopHandoff&) = delete;
  localWorkshopHandoff& operator=(const localWorkshopHandoff&) = delete;
  ~localWorkshopHandoff();

  // Set by the assembly before the handoff serves; an unset owner refuses
  // every caller, an unset seal or tool package refuses completion or
  // prepare with MOD_CAPABILITY_UNAVAILABLE.
  Owner owner;
  Seal seal;
  ToolPackage toolPackage;
  PeerOpener openPeer = ipc::OpenNativePeerProcess;
  const Clock* clock = nullptr;  // required
  log::Logger logger = log::Discard();
  std::function<void()> onEvent;
  std::function<void()> onSealed;

  // Installs the content store's sealing of a completed inbox as seal.
  void attachContents(localWorkshopContents& contents);
  // The acquisition's registration callback bound to this handoff.
  workshopHandoffRegister registrar();

  Error registerGrant(const gamehost::Command& command, const workshopAuthorization& a,
                      const workshopNegotiation& negotiation, const mm::integration::WorkshopCheckPolicy& policy);
  Result<workshopHandoffGrant> current(const Context& ctx, const std::string& sid, const ipc::WorkshopBinding& b,
                                       bool completed);
  Error authorizeNativeCaller(const Context& ctx, const ipc::WorkshopBinding& b);
  Result<ipc::ClaimWorkshopAcquisitionResponse> claim(const Context& ctx, const std::string& sid,
                                                      const ipc::WorkshopBinding& b);
  Result<mm::journal::WorkshopTicket> ticket(const Context& ctx, const std::string& sid,
                                             const ipc::WorkshopBinding& b, encoding::ByteView presented);

  // Operations 41 to 43: a failed change gives no receipt; a failed
  // clean-up after a change gives the receipt beside its error.
  std::pair<ipc::WorkshopAcquisitionReceipt, Error> report(const Context& ctx, const std::string& sid,
                                                           const ipc::ReportWorkshopAcquisitionRequest& r);
  std::pair<ipc::WorkshopAcquisitionReceipt, Error> complete(const Context& ctx, const std::string& sid,
                                                             const ipc::CompleteWorkshopAcquisitionRequest& r);
  std::pair<ipc::WorkshopAcquisitionReceipt, Error> revoke(const Context& ctx, const std::string& sid,
                                                           const ipc::RevokeWorkshopAcquisitionRequest& r);
  // Operations 44 and 45.
  Result<ipc::PrepareWorkshopAcquisitionResponse> prepare(const Context& ctx, const std::string& sid,
                                                          const ipc::PrepareWorkshopAcquisitionRequest& r);
  std::pair<ipc::WorkshopAcquisitionReceipt, Error> finish(const Context& ctx, const std::string& sid,
                                                           const ipc::FinishWorkshopAcquisitionRequest& r);

  // Removes the inbox of an ended ticket and records it removed.
  Error cleanup(const Context& ctx, const mm::domain::Digest& hash);
  // The ticket hashes of the claimed grants of one operation attempt, for
  // that session and account (workshop_cancel.cpp).
  std::vector<mm::domain::Digest> claimedTickets(const mm::domain::ID& operation, const mm::domain::Decimal& attempt,
                                                 const mm::domain::Decimal& session, const mm::domain::ID& account);
  // Ends the ticket REVOKED for USER_CANCELED in the journal; a sealed one
  // is MOD_OPERATION_CONFLICT.
  Result<mm::journal::WorkshopTicket> revokeTicket(const Context& ctx, const mm::domain::Digest& hash);

  // The sweep: start runs a pass every second until stop; sweep is one pass.
  void start(const Context& ctx);
  Error sweep(const Context& ctx);
  Error forget(const ipc::WorkshopBinding& b, const std::string& commandID);
  // Ends every open ticket (USER_CANCELED) and refuses new work; waits for
  // the sweep and the seals in progress at most as long as ctx.
  Error stop(const Context& ctx);

  const mm::domain::ID& boot() const { return boot_; }
  std::size_t grantCount();

 private:
  friend Result<std::unique_ptr<localWorkshopHandoff>> newLocalWorkshopHandoff(const Context&,
                                                                              localWorkshopAcquisition&,
                                                                              mm::journal::Journal&, workshopInbox&,
                                                                              Lookup);
  localWorkshopHandoff(localWorkshopAcquisition& a, mm::journal::Journal& store, workshopInbox& inbox, Lookup lookup)
      : acquisition_(a), store_(store), inbox_(inbox), lookup_(std::move(lookup)) {}

  Result<ipc::ClaimWorkshopAcquisitionResponse> issue(const Context& ctx, const std::string& sid,
                                                      const ipc::WorkshopBinding& b, const workshopHandoffGrant& g);
  void notifyEvent();
  void notifySealed();
  // After a failed step ended its ticket in the journal (ended: that write's
  // own failure, if any): tells the event listeners when the write took,
  // removes the inbox, and returns failure joined with whatever else failed.
  Error afterTicketEnded(const Context& ctx, const mm::domain::Digest& hash, Error ended, Error failure);
  void logCompleteFailure(const mm::journal::WorkshopTicketIdentity& identity, const std::string& stage,
                          const std::string& reason, const Error& err, Duration took);
  Time now() const { return RequiredClock(clock, "Workshop handoff").Now(); }
  void importsDone();

  localWorkshopAcquisition& acquisition_;
  mm::journal::Journal& store_;
  workshopInbox& inbox_;
  Lookup lookup_;
  mm::domain::ID boot_;

  sync::Mutex mu_;
  std::map<std::string, workshopHandoffGrant> grants_ GUARDED_BY(mu_);
  // The raw ticket of each claimed grant, by grant key: its one copy in the
  // service, wiped when the grant is forgotten or the handoff stops.
  std::map<std::string, crypto::UniqueSecret<ipc::WorkshopTicketBytes>> tickets_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  sync::Mutex importsMu_;
  sync::CondVar importsCv_;
  int imports_ GUARDED_BY(importsMu_) = 0;

  sync::Mutex sweepMu_;
  CancelFunc cancel_ GUARDED_BY(sweepMu_);
  sync::CondVar sweepCv_;
  std::thread task_;
  bool taskDone_ GUARDED_BY(sweepMu_) = true;
};

// Builds the handoff of this start: a new boot id, then the journal's
// recovery (live tickets of earlier starts revoked, the inboxes of ended
// ones removed); any failure leaves no handoff.
Result<std::unique_ptr<localWorkshopHandoff>> newLocalWorkshopHandoff(const Context& ctx,
                                                                     localWorkshopAcquisition& a,
                                                                     mm::journal::Journal& journal,
                                                                     workshopInbox& inbox,
                                                                     localWorkshopHandoff::Lookup lookup);

}  // namespace qb::desktop::service
