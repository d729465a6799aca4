// The verified Workshop acquisition of local mod management: an
// "ACQUIRE_WORKSHOP_CONTENT_V1" command is checked against the control
// server's current host authority and against the signed acquisition
// authorization it carries, then either downloaded anonymously through the
// Workshop tool (the authority watched once a second while it runs) and
// sealed into the content store, or answered "LOGIN_REQUIRED" after a
// desktop handoff grant was registered. Repeats of one operation attempt
// are answered from an in-memory registry instead of downloading again.
//
//   auto [result, err] = acquisition.receiveSealed(ctx, command, policy);
//   // result.Stage "SEALED": the journal holds the content and its events
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/crypto/sha256.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "desktop/service/workshop/workshop_contents.h"
#include "gamehost/nodestate/command/command.h"
#include "modmanager/executor/families/nativesync/nativesync.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/integration/integration.h"
#include "modmanager/signing/envelope.h"
#include "modmanager/signing/material.h"
#include "modmanager/signing/verifier.h"

namespace qb::desktop::service {

using workshopAuthority = mm::hostcontrol::Authority;
using workshopAuthorization = mm::signing::AcquisitionAuthorization;
using workshopAcquisitionResult = mm::executor::families::nativesync::AcquisitionResult;

// What the acquisition asks of the mod journal: the trust watermark of its
// scope and the sealed contents of anonymous acquisitions.
class workshopAcquisitionJournal {
 public:
  virtual ~workshopAcquisitionJournal() = default;
  virtual Result<mm::domain::Decimal> TrustFloor(const Context& ctx, const std::string& scope) = 0;
  // Raises the scope's watermark to the evidence's (it never falls).
  virtual Error RememberTrust(const Context& ctx, const std::string& scope, const mm::signing::Evidence& evidence) = 0;
  // The content of the binding's operation attempt for that account,
  // session and owner; MOD_NOT_FOUND when there is none.
  virtual Result<service::WorkshopContent> FindWorkshopContent(const Context& ctx, const mm::modwire::Binding& binding,
                                                  const mm::domain::ID& account, const mm::domain::Decimal& session,
                                                  const std::string& ownerSID) = 0;
  // Records the content (owner empty) with the events "SEALING" and
  // "SEALED" after the highest sequence already used and after; the stored
  // content, with its event sequence, comes back even beside an error.
  virtual std::pair<service::WorkshopContent, Error> RememberWorkshopContent(const Context& ctx,
                                                                             const service::WorkshopContent& content,
                                                                             std::uint64_t after) = 0;
};

// Registers the desktop handoff grant of a command that needs a Steam login.
using workshopHandoffRegister =
    std::function<Error(const Context& ctx, const gamehost::Command& command, const workshopAuthorization& auth,
                        std::uint32_t minor, const mm::modwire::Features& features,
                        const mm::integration::WorkshopCheckPolicy& policy)>;

class localWorkshopAcquisition {
 public:
  using Lookup = std::function<Result<workshopAuthority>(const Context& ctx, const gamehost::Command& command)>;
  using ToolFunc = std::function<mm::executor::families::nativesync::Tool*(
      const Context& ctx, const mm::integration::WorkshopCheckPolicy& policy)>;
  using InstanceToolFunc = std::function<mm::executor::families::nativesync::Tool*(
      const Context& ctx, const mm::domain::ID& instance, const mm::integration::WorkshopCheckPolicy& policy)>;
  // Takes the downloaded item: the tool's install root (valid during the
  // call only) and what the tool proved of it.
  using ReceiveFunc = mm::executor::families::nativesync::ReceiveFunc;

  // Fields in the order of the acquisition's record; every one but handoff
  // and toolForInstance is required where it is used.
  localWorkshopContents* contents = nullptr;
  workshopHandoffRegister handoff;
  Lookup lookup;
  const mm::signing::Verifier* verifier = nullptr;
  workshopAcquisitionJournal* journal = nullptr;
  ToolFunc tool;
  InstanceToolFunc toolForInstance;
  std::string scope;  // "TEST" or "PRODUCTION"
  const Clock* clock = nullptr;  // required: the deadlines and attempt expiry
  // How often the authority is asked again while a download runs.
  Duration monitorInterval = std::chrono::seconds(1);

  // The authority asked afresh and verified.
  std::tuple<workshopAuthority, workshopAuthorization, Error> verify(const Context& ctx,
                                                                    const gamehost::Command& command);
  // The command checked against the given authority and its signed
  // authorization; every mismatch is MOD_PLAN_STALE.
  std::tuple<workshopAuthority, workshopAuthorization, Error> verifyAuthority(const Context& ctx,
                                                                             const gamehost::Command& command,
                                                                             const workshopAuthority& current);
  // The job's road: an earlier seal read again, or a new download sealed,
  // or LOGIN_REQUIRED after the handoff grant.
  std::pair<workshopAcquisitionResult, Error> receiveSealed(const Context& ctx, const gamehost::Command& command,
                                                            const mm::integration::WorkshopCheckPolicy& policy);
  std::pair<workshopAcquisitionResult, Error> receive(const Context& ctx, const gamehost::Command& command,
                                                      const mm::integration::WorkshopCheckPolicy& policy,
                                                      const ReceiveFunc& received);

  struct attempt {
    std::string command;
    crypto::Sha256Digest digest{};
    Time expiresAt;
    bool done = false;
    workshopAcquisitionResult result;
    Error err;
  };
  // The attempt of the binding's operation attempt: a new one, or a copy of
  // the finished one of the same command and payload (duplicate set);
  // MOD_OPERATION_CONFLICT for anything else or with 64 held.
  Result<std::pair<std::shared_ptr<attempt>, bool>> begin(const mm::modwire::Binding& binding, Time expiresAt,
                                                          const crypto::Sha256Digest& digest);

 private:
  Time now() const { return RequiredClock(clock, "Workshop acquisition").Now(); }
  sync::Mutex mu_;
  std::map<std::string, std::shared_ptr<attempt>> attempts_ GUARDED_BY(mu_);
};

// The same authority: equal bindings, principal account and session, and
// deeply equal acquisition records.
bool sameWorkshopAuthority(const workshopAuthority& a, const workshopAuthority& b);
// An authority failure that may pass: MOD_NODE_UNAVAILABLE or an exceeded
// deadline, never a refusal.
bool isTransientWorkshopAuthorityError(const Error& err);
// The evidence of a sealed content, as a repeat answers it.
mm::providers::steam::WorkshopEvidence workshopContentEvidence(const WorkshopContent& content);

}  // namespace qb::desktop::service
