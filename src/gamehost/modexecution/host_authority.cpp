// The mod authority client and the per-command execution client cache.
#include "gamehost/modexecution/host_authority.h"

#include <mutex>

#include "base/crypto/sha256.h"
#include "base/sync/mutex.h"
#include "modmanager/domain/errors.h"

namespace qb::gamehost::modexecution {

namespace {

using mm::domain::CodeCapabilityUnavailable;
using mm::domain::CodeInvalidInput;
using mm::domain::CodeNodeUnavailable;
using mm::domain::CodeNotFound;
using mm::domain::CodePlanStale;

// The age test in lookupAuthority is strict: an answer 999 ms old is still served, one exactly 1 s
// old is dropped and asked for again.
constexpr Duration kAuthorityReuse = std::chrono::seconds(1);

// A client of the factory for exactly this host and credential epoch: a
// failed or incomplete answer is MOD_NODE_UNAVAILABLE, a pair of another
// host or epoch MOD_NOT_FOUND; whatever came back is released first.
Result<execution::AuthenticatedClient> clientFor(const Context& ctx,
                                                 const execution::AuthenticatedClientFactory& factory,
                                                 std::string_view host_id, std::uint64_t epoch) {
  auto made = factory(ctx);
  if (!made || made->Client == nullptr) {
    // An answer can carry a release operation without a client, so the operation is run before
    // failing; skipping it would leak whatever the factory had reserved.
    if (made && made->Release) made->Release();
    return Fail(CodeNodeUnavailable.AsError());
  }
  // Refusing a client without a release operation lets acquireClient and AcquireClient call it
  // later without a null check.
  if (!made->Release) return Fail(CodeNodeUnavailable.AsError());
  if (made->Pair.HostID != host_id || made->Pair.CredentialEpoch != epoch) {
    made->Release();
    return Fail(CodeNotFound.AsError());
  }
  return std::move(*made);
}

}  // namespace

// The cache of one command's queries. Its mutex is never held across the
// factory, the remote call or a release operation.
class modExecutionClientSession : public std::enable_shared_from_this<modExecutionClientSession> {
 public:
  // One client made by the factory, shared by the hand-outs that hold it. The release operation
  // runs once the entry is both retired and without holders: an idle entry that stays active is
  // kept for the next query, and a retired one waits for its last holder.
  struct cachedClient {
    InstalledCredentialPair pair;
    std::shared_ptr<http::Client> client;
    std::function<void()> release;
    // Hand-outs whose done operation has not run yet.
    int refs = 0;
    // Set when the entry may not be handed out again; it does not go back to false.
    bool retired = false;
  };
  // The last matching answer together with every input it depended on. The inputs are owned
  // copies, since the command and scope of the question may be gone by the next lookup.
  struct authorityEntry {
    std::string scope, commandID, hostID, targetID;
    std::uint64_t sequence = 0, credentialEpoch = 0, permissionEpoch = 0;
    CommandType kind = CommandType::Unspecified;
    crypto::Sha256Digest bodySHA256{};
    ModControlNegotiation negotiated;
    // Expiry of the credential pair the answer was fetched with; a zero time means no expiry is
    // checked.
    Time pairExpiresAt{};
    Time fetchedAt{};
    Authority authority;
  };
  // The question a cached authority answers.
  struct question {
    // Scope, command and negotiation are borrowed from the caller, so a question must not outlive
    // the query that built it.
    std::string_view scope;
    const Command* command = nullptr;
    crypto::Sha256Digest body{};
    const ModControlNegotiation* negotiation = nullptr;
  };

  // Ends the cache. An idle client is released here; one still in use is only marked retired, and
  // the done operation of its last holder releases it. A second call finds no active entry and
  // releases nothing.
  void Close() {
    std::shared_ptr<cachedClient> release;
    {
      sync::MutexLock lock(mu_);
      closed_ = true;
      authority_.reset();
      if (active_) {
        active_->retired = true;
        if (active_->refs == 0) release = active_;
        active_.reset();
      }
    }
    if (release && release->release) release->release();
  }

  // Hands out the active client if it fits host and epoch and has not expired, otherwise makes a
  // new one. The mutex is taken twice, once to look and once to install, with the factory call
  // between them, so the state seen first must be checked again before installing.
  Result<AcquiredClient> acquireClient(const Context& ctx, const execution::AuthenticatedClientFactory& factory, const qb::Clock& clock,
                                       std::string_view host_id, std::uint64_t epoch) {
    std::shared_ptr<cachedClient> dropped;
    {
      sync::MutexLock lock(mu_);
      if (closed_) return Fail(CodeNodeUnavailable.AsError());
      // A pair expiring exactly now is still handed out; only an expiry before now disqualifies
      // it.
      if (active_ && !active_->retired && active_->pair.HostID == host_id && active_->pair.CredentialEpoch == epoch &&
          (active_->pair.ExpiresAt == Time{} || !(active_->pair.ExpiresAt < clock.Now()))) {
        active_->refs++;
        return handOut(active_);
      }
      // The active client does not fit this request. It leaves the cache now, but if it still has
      // holders, its release is left to the last of them.
      if (active_) {
        active_->retired = true;
        if (active_->refs == 0) dropped = active_;
        active_.reset();
      }
    }
    if (dropped && dropped->release) dropped->release();
    auto made = QB_TRY(clientFor(ctx, factory, host_id, epoch));
    auto entry = std::make_shared<cachedClient>();
    entry->pair = std::move(made.Pair);
    entry->client = std::move(made.Client);
    entry->release = std::move(made.Release);
    // Counts the hand-out made below, so the entry cannot look idle to another thread once it is
    // installed.
    entry->refs = 1;
    std::shared_ptr<cachedClient> replaced;
    std::optional<AcquiredClient> out;
    {
      sync::MutexLock lock(mu_);
      // Close may have run while the factory was working. Installing the entry then would leave a
      // client that no later Close releases.
      if (!closed_) {
        // Another thread may have installed its own client during the factory call. The later one
        // wins; the earlier is retired and released here if idle, or by its last holder.
        if (active_) {
          active_->retired = true;
          if (active_->refs == 0) replaced = active_;
        }
        active_ = entry;
        out = handOut(entry);
      }
    }
    // Release operations run after the mutex is given back.
    if (replaced && replaced->release) replaced->release();
    if (out) return std::move(*out);
    // The cache closed in the meantime, so the entry was neither installed nor handed out, and no
    // done operation exists that could release it.
    entry->release();
    return Fail(CodeNodeUnavailable.AsError());
  }

  // Answers only a question equal to the remembered one in every field. An entry that is too old,
  // or whose pair has expired, is erased; a mere mismatch leaves it in place, because it can still
  // answer its own question.
  std::optional<Authority> lookupAuthority(const question& q, const qb::Clock& clock) {
    sync::MutexLock lock(mu_);
    if (closed_ || !authority_) return std::nullopt;
    const Time now = clock.Now();
    if (!(now - authority_->fetchedAt < kAuthorityReuse) ||
        (authority_->pairExpiresAt != Time{} && authority_->pairExpiresAt < now)) {
      authority_.reset();
      return std::nullopt;
    }
    const authorityEntry& e = *authority_;
    const Command& c = *q.command;
    // The body digest is part of the key, so the same command ID and sequence with a different
    // payload misses and goes to the server.
    if (e.scope != q.scope || e.commandID != c.ID || e.hostID != c.HostID || e.targetID != c.TargetID ||
        e.sequence != c.Sequence || e.credentialEpoch != c.CredentialEpoch || e.permissionEpoch != c.PermissionEpoch ||
        e.kind != c.Type || e.bodySHA256 != q.body || !sameModControlNegotiation(e.negotiated, *q.negotiation)) {
      return std::nullopt;
    }
    return cloneHostAuthority(e.authority);
  }

  // Replaces the single remembered answer. Call it only with an authority that matchesModAuthority
  // has accepted, since a later hit is returned without being checked again.
  void rememberAuthority(const question& q, Time pair_expires, const Authority& authority, const qb::Clock& clock) {
    sync::MutexLock lock(mu_);
    // A query that was under way when Close ran must not refill the closed cache.
    if (closed_) return;
    const Command& c = *q.command;
    authority_ = authorityEntry{.scope = std::string(q.scope),
                                .commandID = c.ID,
                                .hostID = c.HostID,
                                .targetID = c.TargetID,
                                .sequence = c.Sequence,
                                .credentialEpoch = c.CredentialEpoch,
                                .permissionEpoch = c.PermissionEpoch,
                                .kind = c.Type,
                                .bodySHA256 = q.body,
                                .negotiated = *q.negotiation,
                                .pairExpiresAt = pair_expires,
                                .fetchedAt = clock.Now(),
                                .authority = cloneHostAuthority(authority)};
  }

  // Called when a query fails or its answer does not fit, so an older answer is not served after
  // the server has been unreachable or has said something else.
  void invalidateAuthority() {
    sync::MutexLock lock(mu_);
    authority_.reset();
  }

 private:
  // The hand-out of entry, whose done operation runs once.
  AcquiredClient handOut(const std::shared_ptr<cachedClient>& entry) REQUIRES(mu_) {
    // Copies of the done operation share this flag, so only the first call among them counts, and
    // its retire argument decides.
    auto once = std::make_shared<std::once_flag>();
    AcquiredClient out;
    out.Pair = entry->pair;
    out.Client = entry->client;
    // Capturing the session and the entry keeps both alive until the holder is done, even if the
    // context and the close operation are gone by then.
    out.Done = [self = shared_from_this(), entry, once](bool retire) {
      std::call_once(*once, [&] {
        bool release = false;
        {
          sync::MutexLock lock(self->mu_);
          entry->refs--;
          if (retire) {
            entry->retired = true;
            // The cache may already hold a newer client; clearing it unconditionally would drop
            // that one without retiring or releasing it.
            if (self->active_ == entry) self->active_.reset();
          }
          // With two holders, the first calling done(true) leaves refs at 1 and releases nothing;
          // the second calling done(false) brings refs to 0 on a retired entry and releases it.
          release = entry->retired && entry->refs == 0;
        }
        if (release && entry->release) entry->release();
      });
    };
    return out;
  }

  sync::Mutex mu_;
  // Set by Close and never cleared: a closed cache stays closed.
  bool closed_ GUARDED_BY(mu_) = false;
  // Its entry's refs and retired mark are also read and written under mu_.
  std::shared_ptr<cachedClient> active_ GUARDED_BY(mu_);
  std::optional<authorityEntry> authority_ GUARDED_BY(mu_);
};

namespace {

const ContextKey<std::shared_ptr<modExecutionClientSession>> modExecutionClientKey{"mod execution client"};
const ContextKey<Command> modExecutionCommandKey{"mod execution command"};
const ContextKey<bool> modFreshAuthorityKey{"mod fresh authority"};

// Null when the context carries no cache; callers then use a client of their own for the one
// query.
std::shared_ptr<modExecutionClientSession> sessionOf(const Context& ctx) {
  const auto* held = ctx.Value(modExecutionClientKey);
  return held != nullptr ? *held : nullptr;
}

// A context without the mark counts as not demanding a fresh answer.
bool freshDemanded(const Context& ctx) {
  const bool* fresh = ctx.Value(modFreshAuthorityKey);
  return fresh != nullptr && *fresh;
}

bool isType(const Command& c, CommandType t) { return c.Type == t; }

}  // namespace

// The context and the close operation share one cache. Contexts derived from the returned one find
// it too, and after the close their queries fail instead of opening a new client.
std::pair<Context, std::function<void()>> withModExecutionClientSession(const Context& ctx) {
  auto session = std::make_shared<modExecutionClientSession>();
  Context out = WithValue(ctx, modExecutionClientKey, session);
  return {out, [session] { session->Close(); }};
}

Context withModExecutionCommand(const Context& ctx, const Command& command) {
  return WithValue(ctx, modExecutionCommandKey, command);
}

Context withFreshModAuthority(const Context& ctx) { return WithValue(ctx, modFreshAuthorityKey, true); }

const Command* modExecutionCommand(const Context& ctx) { return ctx.Value(modExecutionCommandKey); }

// The result points into the command, which must outlive it. It is null both for a command without
// a payload and for one whose payload is of another kind.
const Bytes* modPayloadBytes(const Command& command) {
  if (!command.Payload) return nullptr;
  const auto* payload = std::get_if<ModManagementPayload>(&*command.Payload);
  return payload != nullptr ? &payload->Encoded : nullptr;
}

bool sameModControlNegotiation(const ModControlNegotiation& a, const ModControlNegotiation& b) {
  return a.Minor == b.Minor && a.Features == b.Features;
}

Authority cloneHostAuthority(const Authority& authority) {
  // Every member is a value: the copy owns its lists, grants and contents.
  return authority;
}

// Compares the server's answer with what the node holds about the command; the first difference
// refuses it. The body digest ties the authority to the exact payload bytes, so an answer for
// other content under the same ID does not pass.
bool matchesModAuthority(std::string_view scope, const Command& command, const crypto::Sha256Digest& body,
                         const ModControlNegotiation& negotiation, const Authority& a) {
  if (a.Scope != scope) return false;
  if (a.Binding.HostID.String() != command.HostID) return false;
  if (a.Binding.InstanceID.String() != command.TargetID) return false;
  if (a.Binding.CommandSequence != command.Sequence) return false;
  if (a.CredentialEpoch != command.CredentialEpoch || a.PermissionEpoch != command.PermissionEpoch) return false;
  if (a.Kind != static_cast<std::uint32_t>(command.Type)) return false;
  if (a.BodySHA256 != body) return false;
  if (a.Minor != negotiation.Minor) return false;
  const auto& f = a.Features;
  const auto& n = negotiation.Features;
  if (f.Management != n.Management || f.DynamicCOSMirror != n.DynamicCOSMirror) return false;
  // The Workshop features matter only to an acquisition; for other command types a difference in
  // them is ignored.
  if (isType(command, CommandType::AcquireWorkshopContentV1) &&
      (f.WorkshopAcquisition != n.WorkshopAcquisition || f.WorkshopCheckProgress != n.WorkshopCheckProgress ||
       f.WorkshopDiagnostics != n.WorkshopDiagnostics || f.WorkshopMutableData != n.WorkshopMutableData)) {
    return false;
  }
  if (f.Families != n.Families || f.Drivers != n.Drivers) return false;
  // A plan must be present for an apply command and absent for every other type: a sync command
  // answered with a plan is refused just like an apply command answered without one.
  return a.Plan.has_value() == isType(command, CommandType::ApplyModPlanV1);
}

Result<Authority> ModHostAuthority::query(const Context& ctx, bool materials, const Command& command) const {
  const ModControlNegotiation* negotiation = ctx.Value(modControlNegotiationKey);
  if (negotiation == nullptr) return Fail(CodeCapabilityUnavailable.AsError());
  return queryNegotiated(ctx, materials, command, *negotiation);
}

// The path behind every query: digest the payload, try the remembered answer, get a client, ask
// the server, check the answer, remember it. Without a cache in the context, the client is made
// for this one question and released on return.
Result<Authority> ModHostAuthority::queryNegotiated(const Context& ctx, bool materials, const Command& command,
                                                    const ModControlNegotiation& negotiation) const {
  const Bytes* payload = modPayloadBytes(command);
  if (payload == nullptr || !Client) return Fail(CodeCapabilityUnavailable.AsError());
  const crypto::Sha256Digest body = crypto::Sha256Sum(*payload);
  const modExecutionClientSession::question q{.scope = Scope, .command = &command, .body = body,
                                              .negotiation = &negotiation};
  const mm::domain::ID commandID(command.ID);
  std::shared_ptr<modExecutionClientSession> session = sessionOf(ctx);
  if (!session) {
    auto made = QB_TRY(clientFor(ctx, Client, command.HostID, command.CredentialEpoch));
    execution::ReleaseOnExit release(made.Release);
    Authority a = QB_TRY(mm::hostcontrol::Lookup(ctx, clock(), made.Client.get(), made.Pair.ControlEndpoint, commandID,
                                                 materials));
    if (!matchesModAuthority(Scope, command, body, negotiation, a)) return Fail(CodePlanStale.AsError());
    return a;
  }
  // Materials are never remembered, so a query for them always goes to the server. A fresh demand
  // skips only this lookup; its answer is still stored below and serves later queries.
  if (!materials && !freshDemanded(ctx)) {
    if (auto hit = session->lookupAuthority(q, clock())) return std::move(*hit);
  }
  auto acquired = session->acquireClient(ctx, Client, clock(), command.HostID, command.CredentialEpoch);
  if (!acquired) {
    session->invalidateAuthority();
    return Fail(acquired.error());
  }
  bool retire = false;
  // Returns the client on every path out of the function. It holds retire by reference, so a value
  // set after this point is the one passed on, and it is declared last so that it runs before the
  // client and the flag are destroyed.
  struct doneOnExit {
    AcquiredClient& client;
    bool& retire;
    ~doneOnExit() { client.Done(retire); }
  } done{*acquired, retire};
  auto a = mm::hostcontrol::Lookup(ctx, clock(), acquired->Client.get(), acquired->Pair.ControlEndpoint, commandID,
                                   materials);
  if (!a) {
    session->invalidateAuthority();
    // Only an unreachable node discards the client; after other errors, or an answer that does not
    // fit, the next query reuses it.
    if (mm::domain::HasCode(a.error(), CodeNodeUnavailable)) retire = true;
    return Fail(a.error());
  }
  if (!matchesModAuthority(Scope, command, body, negotiation, *a)) {
    session->invalidateAuthority();
    return Fail(CodePlanStale.AsError());
  }
  // The age counts from when the answer arrived, not from when it was requested.
  if (!materials) session->rememberAuthority(q, acquired->Pair.ExpiresAt, *a, clock());
  return a;
}

Result<Authority> ModHostAuthority::Current(const Context& ctx, bool materials) const {
  const Command* command = modExecutionCommand(ctx);
  if (command == nullptr) return Fail(CodeCapabilityUnavailable.AsError());
  return query(ctx, materials, *command);
}

// The command is passed in and need not be in the context, but the negotiation must be.
Result<Authority> ModHostAuthority::Fresh(const Context& ctx, const Command& command) const {
  return query(withFreshModAuthority(ctx), false, command);
}

Result<std::pair<std::uint64_t, mm::ports::AccessGrant>> ModHostAuthority::LookupDesired(
    const Context& ctx, const mm::ports::Principal& principal, const mm::domain::ID& instance) const {
  // This may be an answer remembered less than a second ago, unless the context demands a fresh
  // one.
  Authority a = QB_TRY(Current(ctx, false));
  if (a.Binding.InstanceID != instance || !(a.Principal == principal)) return Fail(CodeNotFound.AsError());
  return std::pair{a.DesiredInstanceRevision, a.Grant};
}

Result<mm::ports::AccessGrant> ModHostAuthority::Lookup(const Context& ctx, const mm::ports::Principal& principal,
                                                        const mm::domain::ID& instance) {
  auto desired = QB_TRY(LookupDesired(ctx, principal, instance));
  return desired.second;
}

Result<Authority> ModHostAuthority::Workshop(const Context& ctx, const Command& command) const {
  if (!isType(command, CommandType::AcquireWorkshopContentV1)) return Fail(CodeInvalidInput.AsError());
  return query(ctx, false, command);
}

Result<Authority> ModHostAuthority::WorkshopMaterials(const Context& ctx, const Command& command) const {
  if (!isType(command, CommandType::AcquireWorkshopContentV1)) return Fail(CodeInvalidInput.AsError());
  return query(ctx, true, command);
}

Result<Authority> ModHostAuthority::WorkshopCommand(const Context& ctx, const Command& command) const {
  if (!isType(command, CommandType::AcquireWorkshopContentV1) && !isType(command, CommandType::CancelModOperationV1)) {
    return Fail(CodeInvalidInput.AsError());
  }
  return query(ctx, false, command);
}

Result<Authority> ModHostAuthority::WorkshopHandoff(const Context& ctx, const Command& command,
                                                    const ModControlNegotiation& negotiation) const {
  // A true result of Validate means the features were rejected. Minor 32 is refused even with both
  // features set; 33 is the first accepted.
  if (!isType(command, CommandType::AcquireWorkshopContentV1) || negotiation.Minor < 33 ||
      negotiation.Features.Validate() || !negotiation.Features.Management ||
      !negotiation.Features.WorkshopAcquisition) {
    return Fail(CodeCapabilityUnavailable.AsError());
  }
  return queryNegotiated(ctx, false, command, negotiation);
}

// With a cache, the client may be shared and outlive this hand-out. Without one, the caller is the
// sole holder, so done releases it whatever its retire argument says.
Result<AcquiredClient> ModHostAuthority::AcquireClient(const Context& ctx, std::string_view host_id,
                                                       std::uint64_t credential_epoch) const {
  if (!Client) return Fail(CodeCapabilityUnavailable.AsError());
  if (auto session = sessionOf(ctx)) return session->acquireClient(ctx, Client, clock(), host_id, credential_epoch);
  auto made = QB_TRY(clientFor(ctx, Client, host_id, credential_epoch));
  AcquiredClient out;
  out.Pair = std::move(made.Pair);
  out.Client = std::move(made.Client);
  auto once = std::make_shared<std::once_flag>();
  out.Done = [release = std::move(made.Release), once](bool) { std::call_once(*once, release); };
  return out;
}

}  // namespace qb::gamehost::modexecution
