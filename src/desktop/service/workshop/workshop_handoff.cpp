// Grants, tickets and the ticket checks of the desktop Workshop handoff.
#include "desktop/service/workshop/workshop_handoff.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/uuid/uuid.h"
#include "desktop/service/device/device_identity.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/workshop_tickets.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;

constexpr std::size_t maximumGrants = 64;

Error stale() { return domain::CodePlanStale.AsError(); }

std::uint64_t number(const domain::Decimal& d) { return d.Present() ? d.Uint64().value_or(0) : 0; }

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

bool sameAuthorization(const workshopAuthorization& a, const workshopAuthorization& b) {
  return a.Header == b.Header && a.Binding == b.Binding;
}

Time milliseconds(Time t) { return FromUnixMilli(UnixMilli(t)); }

mm::modwire::Binding journalBinding(const workshopAuthorization& a) {
  const mm::signing::Scope& s = a.Binding.Scope;
  return mm::modwire::Binding{s.HostID, s.InstanceID, s.CommandID, s.OperationID, number(s.Attempt),
                           number(s.CommandSequence)};
}

// The answer to the claimant: the recorded claim with its ticket, the one
// copy that leaves the handoff.
ipc::ClaimWorkshopAcquisitionResponse claimWithTicket(const ipc::ClaimWorkshopAcquisitionResponse& r,
                                                      encoding::ByteView ticket) {
  ipc::ClaimWorkshopAcquisitionResponse copy = r;
  copy.Ticket = json::Bytes(ticket.begin(), ticket.end());
  return copy;
}

}  // namespace

std::string workshopGrantKey(const ipc::WorkshopBinding& b) {
  return b.AccountID.String() + "/" + b.HostID.String() + "/" + b.InstanceID.String() + "/" +
         b.OperationID.String() + "/" + b.Attempt.String() + "/" + b.SessionRevision.String();
}

ipc::WorkshopBinding workshopBindingOf(const workshopAuthorization& a) {
  const mm::signing::Scope& s = a.Binding.Scope;
  return ipc::WorkshopBinding{s.AccountID, s.HostID, s.InstanceID, s.OperationID, s.Attempt, a.Binding.SessionRevision};
}

domain::Digest workshopTicketHash(encoding::ByteView ticket) {
  const crypto::Sha256Digest d = crypto::Sha256Sum(ticket);
  return domain::Digest(encoding::HexEncode(encoding::ByteView(d.data(), d.size())));
}

ipc::WorkshopAcquisitionReceipt workshopReceipt(const ipc::WorkshopBinding& binding,
                                                const mm::journal::WorkshopTicket& record) {
  ipc::WorkshopAcquisitionReceipt receipt{binding, {}, record.Stage};
  if (record.EventSeq <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    if (auto seq = domain::NewDecimal(record.EventSeq)) receipt.EventSeq = *seq;
  }
  return receipt;
}

Result<std::unique_ptr<localWorkshopHandoff>> newLocalWorkshopHandoff(const Context& ctx,
                                                                     localWorkshopAcquisition& a,
                                                                     mm::journal::Journal& journal,
                                                                     workshopInbox& inbox,
                                                                     localWorkshopHandoff::Lookup lookup) {
  auto id = uuid::NewV7();
  if (!id) return Fail(Wrap(id.error(), "generate handoff boot id: %w"));
  std::unique_ptr<localWorkshopHandoff> h(new localWorkshopHandoff(a, journal, inbox, std::move(lookup)));
  h->boot_ = domain::ID(id->String());
  auto ended = mm::journal::RecoverWorkshopTickets(journal, ctx, h->boot_);
  if (!ended) return Fail(ended.error());
  for (const domain::Digest& hash : *ended) {
    if (Error err = h->cleanup(ctx, hash)) return Fail(err);
  }
  return h;
}

localWorkshopHandoff::~localWorkshopHandoff() {
  {
    sync::MutexLock lock(sweepMu_);
    cancel_();
  }
  if (task_.joinable()) task_.join();
}

std::size_t localWorkshopHandoff::grantCount() {
  sync::MutexLock lock(mu_);
  return grants_.size();
}

workshopHandoffRegister localWorkshopHandoff::registrar() {
  return [this](const Context&, const gamehost::Command& command, const workshopAuthorization& auth,
                std::uint32_t minor, const mm::modwire::Features& features,
                const mm::integration::WorkshopCheckPolicy& policy) {
    return registerGrant(command, auth, workshopNegotiation{minor, features}, policy);
  };
}

void localWorkshopHandoff::notifyEvent() {
  if (onEvent) onEvent();
}

void localWorkshopHandoff::notifySealed() {
  if (onSealed) {
    onSealed();
  } else if (onEvent) {
    onEvent();
  }
}

Error localWorkshopHandoff::registerGrant(const gamehost::Command& command, const workshopAuthorization& a,
                                          const workshopNegotiation& negotiation,
                                          const mm::integration::WorkshopCheckPolicy& policy) {
  const auto& actions = a.Binding.Actions;
  if (std::find(actions.begin(), actions.end(), "USER_HANDOFF") == actions.end()) return stale();
  sync::MutexLock lock(mu_);
  if (stopping_) return domain::CodeCapabilityUnavailable.AsError();
  const ipc::WorkshopBinding key = workshopBindingOf(a);
  if (auto it = grants_.find(workshopGrantKey(key)); it != grants_.end()) {
    const workshopHandoffGrant& g = it->second;
    if (g.command.ID == command.ID && sameAuthorization(g.authorization, a) && g.policy == policy) return {};
    return domain::CodeOperationConflict.AsError();
  }
  if (grants_.size() >= maximumGrants) return domain::CodeOperationConflict.AsError();
  workshopHandoffGrant g;
  g.binding = key;
  g.command = command;
  g.authorization = a;
  g.negotiation = negotiation;
  g.policy = policy;
  grants_.emplace(workshopGrantKey(key), std::move(g));
  return {};
}

Result<workshopHandoffGrant> localWorkshopHandoff::current(const Context& ctx, const std::string& sid,
                                                           const ipc::WorkshopBinding& b, bool completed) {
  // The owner's own error is not passed on: every refusal reads alike.
  if (!owner || owner(ctx, sid, b)) return Fail(ErrIdentityAuthorization);
  workshopHandoffGrant copy;
  {
    sync::MutexLock lock(mu_);
    auto it = grants_.find(workshopGrantKey(b));
    if (it == grants_.end()) return Fail(stale());
    copy = it->second;
  }
  if (!completed && copy.peer && !copy.peer->Alive()) return Fail(stale());
  if (!lookup_) return Fail(domain::CodeCapabilityUnavailable.AsError());
  auto authority = lookup_(ctx, copy.command, copy.negotiation);
  if (!authority) return Fail(authority.error());
  if (completed) {
    const auto& acq = authority->Acquisition;
    if (!acq || acq->Revoked || authority->Principal.AccountID != b.AccountID ||
        authority->Principal.SessionVersion != b.SessionRevision || acq->Expected != copy.authorization.Binding) {
      return Fail(stale());
    }
    return copy;
  }
  auto [verifiedAuthority, verified, err] = acquisition_.verifyAuthority(ctx, copy.command, *authority);
  if (err) return Fail(err);
  if (UnixMilli(now()) >= UnixMilli(verified.Header.ExpiresAt) || workshopBindingOf(verified) != b ||
      !sameAuthorization(verified, copy.authorization)) {
    return Fail(stale());
  }
  copy.eventSeq = authority->Acquisition ? authority->Acquisition->EventSeq : 0;
  return copy;
}

Error localWorkshopHandoff::authorizeNativeCaller(const Context& ctx, const ipc::WorkshopBinding& b) {
  std::string bound;
  {
    sync::MutexLock lock(mu_);
    auto it = grants_.find(workshopGrantKey(b));
    if (it == grants_.end() || it->second.peerIdentity.empty()) return {};
    bound = it->second.peerIdentity;
  }
  auto caller = openPeer ? openPeer(ctx) : Result<std::unique_ptr<ipc::NativePeerProcess>>(
                                               Fail(ipc::ErrNativePeerUnavailable));
  if (!caller || !*caller) return ErrIdentityAuthorization;
  const bool valid = (*caller)->Identity() == bound && (*caller)->Alive();
  Error closed = (*caller)->Close();
  if (valid) return closed;
  return closed ? Join(ErrIdentityAuthorization, closed) : ErrIdentityAuthorization;
}

Result<ipc::ClaimWorkshopAcquisitionResponse> localWorkshopHandoff::claim(const Context& ctx, const std::string& sid,
                                                                          const ipc::WorkshopBinding& b) {
  if (Error err = authorizeNativeCaller(ctx, b)) return Fail(err);
  auto copy = current(ctx, sid, b, false);
  if (!copy) return Fail(copy.error());
  auto response = issue(ctx, sid, b, *copy);
  if (!response) return Fail(response.error());
  auto again = current(ctx, sid, b, false);
  if (again) return response;
  // The authority moved while the ticket was issued: the ticket must not
  // outlive it.
  const Context cleanupCtx = WithoutCancel(ctx);
  const domain::Digest hash = workshopTicketHash(response->Ticket);
  Error failure = again.error();
  Error endErr = basedetail::errorOf(mm::journal::RevokeWorkshopTicket(store_, cleanupCtx, hash));
  failure = afterTicketEnded(cleanupCtx, hash, endErr, failure);
  return Fail(failure);
}

Result<ipc::ClaimWorkshopAcquisitionResponse> localWorkshopHandoff::issue(const Context& ctx, const std::string& sid,
                                                                          const ipc::WorkshopBinding& b,
                                                                          const workshopHandoffGrant& g) {
  sync::MutexLock lock(mu_);
  if (stopping_) return Fail(domain::CodeCapabilityUnavailable.AsError());
  auto it = grants_.find(workshopGrantKey(b));
  if (it == grants_.end() || it->second.command.ID != g.command.ID) return Fail(stale());
  workshopHandoffGrant& live = it->second;
  const std::string claimant = upper(sid);
  if (live.response) {
    if (claimant != live.sid) return Fail(ErrIdentityAuthorization);
    auto record = mm::journal::GetWorkshopTicket(store_, ctx, live.ticketHash);
    if (!record) return Fail(record.error());
    auto held = tickets_.find(it->first);
    if (record->State == "ISSUED" && held != tickets_.end()) return claimWithTicket(*live.response, held->second.view());
    return Fail(domain::CodeOperationConflict.AsError());
  }
  crypto::UniqueSecret<ipc::WorkshopTicketBytes> ticket;
  if (Error err = crypto::SystemRandom().Fill(ticket.fill())) return Fail(err);
  mm::journal::WorkshopTicketIdentity identity;
  identity.TicketSHA256 = workshopTicketHash(ticket.view());
  identity.BootID = boot_;
  identity.Binding = journalBinding(g.authorization);
  identity.AccountID = b.AccountID;
  identity.SessionRevision = b.SessionRevision;
  identity.OwnerSID = claimant;
  identity.Target = g.authorization.Binding.Target;
  identity.IssuedAt = milliseconds(now());
  identity.ExpiresAt = milliseconds(g.authorization.Header.ExpiresAt);
  if (Error err = mm::journal::IssueWorkshopTicket(store_, ctx, identity, g.eventSeq)) return Fail(err);
  auto path = inbox_.create(ctx, identity.TicketSHA256, sid);
  if (!path) {
    const Context cleanupCtx = WithoutCancel(ctx);
    Error failure = path.error();
    Error endErr = basedetail::errorOf(mm::journal::RevokeWorkshopTicket(store_, cleanupCtx, identity.TicketSHA256));
    failure = afterTicketEnded(cleanupCtx, identity.TicketSHA256, endErr, failure);
    return Fail(failure);
  }
  live.response = ipc::ClaimWorkshopAcquisitionResponse{b, json::Bytes{}, *path, UnixMilli(identity.IssuedAt),
                                                        UnixMilli(identity.ExpiresAt)};
  live.ticketHash = identity.TicketSHA256;
  live.sid = claimant;
  ipc::ClaimWorkshopAcquisitionResponse answer = claimWithTicket(*live.response, ticket.view());
  tickets_.insert_or_assign(it->first, std::move(ticket));
  return answer;
}

Result<mm::journal::WorkshopTicket> localWorkshopHandoff::ticket(const Context& ctx, const std::string& sid,
                                                                 const ipc::WorkshopBinding& b, encoding::ByteView presented) {
  if (Error err = authorizeNativeCaller(ctx, b)) return Fail(err);
  if (presented.size() != ipc::WorkshopTicketBytes) return Fail(domain::CodeInvalidInput.AsError());
  auto record = mm::journal::GetWorkshopTicket(store_, ctx, workshopTicketHash(presented));
  if (!record) return Fail(record.error());
  const mm::journal::WorkshopTicketIdentity& id = record->Identity;
  if (id.OwnerSID != upper(sid) || id.AccountID != b.AccountID || id.SessionRevision != b.SessionRevision ||
      id.Binding.HostID != b.HostID || id.Binding.InstanceID != b.InstanceID ||
      id.Binding.OperationID != b.OperationID || !b.Attempt.Present() || id.Binding.Attempt != number(b.Attempt)) {
    return Fail(ErrIdentityAuthorization);
  }
  const bool sealed = record->State == "SEALED";
  if (!sealed && (id.BootID != boot_ || now() >= id.ExpiresAt)) return Fail(stale());
  auto checked = current(ctx, sid, b, sealed);
  if (!checked) return Fail(checked.error());
  return record;
}

Error localWorkshopHandoff::afterTicketEnded(const Context& ctx, const domain::Digest& hash, Error ended,
                                             Error failure) {
  if (ended) {
    failure = Join(failure, ended);
  } else {
    notifyEvent();
  }
  if (Error err = cleanup(ctx, hash)) failure = Join(failure, err);
  return failure;
}

Error localWorkshopHandoff::cleanup(const Context& ctx, const domain::Digest& hash) {
  if (Error err = inbox_.remove(ctx, hash)) return err;
  return mm::journal::WorkshopInboxRemoved(store_, ctx, hash);
}

}  // namespace qb::desktop::service
