/*
 * Checks a Workshop acquisition command against a looked-up authority and its signed
 * authorization, then downloads and seals the item or answers that a login is needed.
 * receiveSealed is the outer path: it asks the journal first and otherwise calls receive with a
 * callback that copies the downloaded tree into the content store and journals the seal. receive
 * claims the operation attempt through begin, runs the tool beside a monitor thread and keeps the
 * outcome for repeats. The monitor, the handover and the copy's check rerun verify and compare the
 * new authority with the one first accepted. The mutex guards the attempt registry and its
 * entries.
 */
#include "desktop/service/workshop/workshop_acquisition.h"

#include <fcntl.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "base/crypto/sha256.h"
#include "base/fs/fs.h"
#include "desktop/service/device/device_identity.h"
#include "gamehost/modexecution/mod_authority_face.h"
#include "modmanager/domain/errors.h"
#include "modmanager/wire/commands.h"
#include "platform/handle_path.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace nativesync = mm::executor::families::nativesync;

constexpr std::size_t maximumAttempts = 64;
// The authority must carry this kind, and DecodeCommand gets the same number together with the
// payload field below, so the two belong together.
constexpr std::uint32_t acquireType = 27;
constexpr std::uint32_t acquirePayloadField = 35;
constexpr std::uint64_t maximumDownloadFiles = 100000;
// The failure that brings the count to 3 ends the download, so two in a row are survived and a
// success in between starts the count again.
constexpr int tolerableTransientFailures = 3;

Error stale() { return domain::CodePlanStale.AsError(); }
Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }

// An absent or unreadable decimal counts as 0. Taken into std::min in receive, it makes the
// computed limit 0 instead of dropping out of the comparison.
std::uint64_t number(const domain::Decimal& d) { return d.Present() ? d.Uint64().value_or(0) : 0; }

bool hasAction(const workshopAuthorization& auth, std::string_view action) {
  return std::find(auth.Binding.Actions.begin(), auth.Binding.Actions.end(), action) != auth.Binding.Actions.end();
}

bool sameAcquisition(const std::optional<mm::hostcontrol::WorkshopAuthority>& a,
                     const std::optional<mm::hostcontrol::WorkshopAuthority>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // EventSeq takes part, so an advance of that sequence alone makes two authorities differ and
  // ends a running download as stale.
  return a->Revoked == b->Revoked && a->Expected == b->Expected && a->AttemptID == b->AttemptID &&
         a->ChecksRequired == b->ChecksRequired && a->EventSeq == b->EventSeq;
}

// One operation attempt, whatever command or sequence delivers it.
std::string attemptKey(const mm::modwire::Binding& b) {
  // Neither command ID nor sequence enters the key, so a second command for the same attempt meets
  // the first one's entry in begin. Attempt 3 of an operation gets its own entry beside attempt 2.
  return b.HostID.String() + "/" + b.InstanceID.String() + "/" + b.OperationID.String() + "/" +
         std::to_string(b.Attempt);
}

}  // namespace

// Epochs and grant are not compared here because verify has already tested those of a fresh
// authority against the command and the expected record. A changed trust revision alone is no
// difference.
bool sameWorkshopAuthority(const workshopAuthority& a, const workshopAuthority& b) {
  return a.Binding == b.Binding && a.Principal.AccountID == b.Principal.AccountID &&
         a.Principal.SessionVersion == b.Principal.SessionVersion && sameAcquisition(a.Acquisition, b.Acquisition);
}

// Refusals are tested first, so an error that matches both a refusal and CodeNodeUnavailable
// counts as a refusal. The monitor retries just what passes here; an empty error gives false.
bool isTransientWorkshopAuthorityError(const Error& err) {
  if (!err) return false;
  for (const domain::ErrorCode& refusal :
       {domain::CodePlanStale, domain::CodeNotFound, domain::CodeUnauthenticated, domain::CodeOperationConflict}) {
    if (domain::HasCode(err, refusal)) return false;
  }
  if (Is(err, mm::signing::ErrUntrusted) || Is(err, ErrIdentityAuthorization)) return false;
  return domain::HasCode(err, domain::CodeNodeUnavailable) || Is(err, ErrDeadlineExceeded);
}

mm::providers::steam::WorkshopEvidence workshopContentEvidence(const WorkshopContent& content) {
  // The outcome can be fixed because receiveSealed journals a content only after the tool's
  // evidence of a download agreed with the seal.
  return mm::providers::steam::WorkshopEvidence{.Outcome = std::string(mm::providers::steam::OutcomeDownloaded),
                                                .AppID = content.Target.AppID,
                                                .ItemID = content.Target.ItemID,
                                                .Manifest = content.Seal.Manifest,
                                                .Files = content.Seal.FileCount,
                                                .Bytes = static_cast<std::int64_t>(content.Seal.TotalBytes)};
}

// A lookup error is passed on unchanged, which lets the monitor tell a passing outage from a
// refusal.
std::tuple<workshopAuthority, workshopAuthorization, Error> localWorkshopAcquisition::verify(
    const Context& ctx, const gamehost::Command& command) {
  if (!lookup) return {workshopAuthority{}, workshopAuthorization{}, unavailable()};
  Result<workshopAuthority> current = lookup(ctx, command);
  if (!current) return {workshopAuthority{}, workshopAuthorization{}, current.error()};
  return verifyAuthority(ctx, command, *current);
}

// Plain comparisons come first, then decoding, then the signature check against the trust floor.
// Errors of the decoder, journal and verifier keep their own codes. A refusal returns the given
// authority with an empty authorization.
std::tuple<workshopAuthority, workshopAuthorization, Error> localWorkshopAcquisition::verifyAuthority(
    const Context& ctx, const gamehost::Command& command, const workshopAuthority& current) {
  auto refuse = [&](Error err) { return std::tuple{current, workshopAuthorization{}, std::move(err)}; };
  const encoding::Bytes* payload = gamehost::modexecution::modPayloadBytes(command);
  // The null test must stay ahead of the hash below, which dereferences the payload.
  if (payload == nullptr || command.Type != gamehost::CommandType::AcquireWorkshopContentV1 ||
      current.Kind != acquireType) {
    return refuse(stale());
  }
  const auto& acquisition = current.Acquisition;
  // Validate returns an Error, so a true value here means the attempt ID is invalid.
  if (!acquisition || acquisition->Revoked || acquisition->AttemptID.Validate()) return refuse(stale());
  if (current.Scope != scope) return refuse(stale());
  const mm::modwire::Binding& b = current.Binding;
  if (b.Validate() || b.CommandID.String() != command.ID || b.HostID.String() != command.HostID ||
      b.InstanceID.String() != command.TargetID || b.CommandSequence != command.Sequence) {
    return refuse(stale());
  }
  // Ties the authority to these exact payload bytes: a command with the right IDs but another body
  // is stale.
  if (crypto::Sha256Sum(*payload) != current.BodySHA256) return refuse(stale());
  if (current.CredentialEpoch != command.CredentialEpoch || current.PermissionEpoch != command.PermissionEpoch) {
    return refuse(stale());
  }
  const auto& grant = current.Grant;
  const auto& expected = acquisition->Expected;
  if (!grant.Context.Permissions.Manage) return refuse(stale());
  if (current.Principal.AccountID != expected.Scope.AccountID ||
      current.Principal.SessionVersion != expected.SessionRevision) {
    return refuse(stale());
  }
  if (grant.Context.HostID != b.HostID || grant.Context.InstanceID != b.InstanceID) return refuse(stale());
  if (grant.AuthorizationRevision != expected.Scope.AuthorizationRevision ||
      current.OwnershipRevision != expected.Scope.OwnershipRevision) {
    return refuse(stale());
  }
  // Tested after the comparisons, so a mismatched command is reported stale even when these parts
  // are not set.
  if (verifier == nullptr || journal == nullptr) return refuse(unavailable());

  Result<mm::modwire::Command> decoded =
      mm::modwire::DecodeCommand(acquireType, acquirePayloadField, *payload, current.Minor, b, current.Features);
  if (!decoded) return refuse(decoded.error());
  Result<domain::Decimal> floor = journal->TrustFloor(ctx, scope);
  if (!floor) return refuse(floor.error());
  // The journal's watermark and the authority's trust revision together give the minimum that the
  // verifier is held to.
  Result<domain::Decimal> minimum = gamehost::modexecution::TrustFloor(*floor, current.TrustRevision);
  if (!minimum) return refuse(minimum.error());
  auto verified = verifier->VerifyAcquisitionCommand(ctx, *decoded, expected, *minimum);
  if (!verified) return refuse(verified.error());
  // A command is accepted only once its trust evidence is recorded; a failed write refuses it.
  // Since the monitor calls this too, the write repeats at each successful check.
  if (Error err = journal->RememberTrust(ctx, scope, verified->Evidence)) return refuse(err);
  return {current, verified->Record, Error()};
}

// Lookup, sweep, limit and insertion happen under one lock, so two deliveries of the same attempt
// cannot both start a download.
Result<std::pair<std::shared_ptr<localWorkshopAcquisition::attempt>, bool>> localWorkshopAcquisition::begin(
    const mm::modwire::Binding& binding, Time expiresAt, const crypto::Sha256Digest& digest) {
  const std::string key = attemptKey(binding);
  sync::MutexLock lock(mu_);
  if (auto it = attempts_.find(key); it != attempts_.end()) {
    const attempt& held = *it->second;
    // An attempt still running is a conflict even for the identical command, as it has no result
    // to give yet. The finished one is copied under the lock, so the caller can read it without
    // holding the mutex.
    if (held.command == binding.CommandID.String() && held.digest == digest && held.done) {
      return std::pair{std::make_shared<attempt>(held), true};
    }
    return Fail(domain::CodeOperationConflict.AsError());
  }
  const Time current = now();
  // Unfinished attempts stay even past their expiry, because their receive call still has to write
  // the result. With 64 entries left after the sweep, a new attempt is refused.
  std::erase_if(attempts_, [&](const auto& entry) { return entry.second->done && entry.second->expiresAt <= current; });
  if (attempts_.size() >= maximumAttempts) return Fail(domain::CodeOperationConflict.AsError());
  auto fresh = std::make_shared<attempt>();
  fresh->command = binding.CommandID.String();
  fresh->digest = digest;
  fresh->expiresAt = expiresAt;
  attempts_[key] = fresh;
  return std::pair{fresh, false};
}

// Failures are kept like successes: repeating the same command and payload gets the stored error
// back while the entry is held, without a new download.
std::pair<workshopAcquisitionResult, Error> localWorkshopAcquisition::receive(
    const Context& ctx, const gamehost::Command& command, const mm::integration::WorkshopCheckPolicy& policy,
    const ReceiveFunc& received) {
  if (!lookup || verifier == nullptr || journal == nullptr || (!tool && !toolForInstance) || !received) {
    return {{}, unavailable()};
  }
  // Verification precedes begin, so a refused command takes no place in the registry.
  auto [first, auth, verr] = verify(ctx, command);
  if (verr) return {{}, verr};
  const mm::signing::AcquisitionBinding& binding = auth.Binding;
  // The local policy must describe the same source, revision and app as the signed target. A zero
  // limit is treated as an unusable policy, not as unlimited.
  if (policy.Source.ID != binding.Target.SourceID || policy.Source.Revision != binding.Target.SourceRevision ||
      policy.Catalog.ConsumerAppID != binding.Target.AppID || policy.SteamCMD.TrustedToolID.Validate() ||
      policy.SteamCMD.PackageSHA256.Validate() || policy.MaxDownloadBytes == 0 || policy.MaxExpandedBytes == 0 ||
      policy.MaxFiles == 0) {
    return {{}, unavailable()};
  }
  auto begun = begin(first.Binding, auth.Header.ExpiresAt, first.BodySHA256);
  if (!begun) return {{}, begun.error()};
  auto [held, duplicate] = *begun;
  if (duplicate) return {held->result, held->err};

  workshopAcquisitionResult result;
  Error err;
  // Every return after a fresh begin must pass through here. An attempt left undone would never be
  // swept and would answer its repeats with a conflict.
  auto finish = [&] {
    sync::MutexLock lock(mu_);
    held->result = result;
    held->err = err;
    held->done = true;
  };

  // Without the anonymous action no tool is started. LOGIN_REQUIRED is answered only if the
  // handoff, where one is set, succeeded.
  if (!hasAction(auth, "ANONYMOUS_DOWNLOAD")) {
    if (handoff) err = handoff(ctx, command, auth, first.Minor, first.Features, policy);
    if (!err) result = {.Stage = std::string(nativesync::StageLoginRequired), .Reason = "ANONYMOUS_DOWNLOAD_INCOMPLETE"};
    finish();
    return {result, err};
  }

  const std::uint64_t bytes =
      std::min({policy.MaxDownloadBytes, number(binding.MaximumBytes), policy.MaxExpandedBytes});
  // The smallest bound wins: a policy of 250000 files and a signed maximum of 150000 still give
  // 100000.
  const std::uint64_t files = std::min({policy.MaxFiles, number(binding.MaximumFiles), maximumDownloadFiles});
  const qb::Clock& clk = RequiredClock(clock, "Workshop acquisition");
  // Work ends at the authorization's expiry. The monitor's context is its child, so the monitor
  // can be stopped alone, while cancelling work stops both.
  auto [work, cancelWork] = WithDeadline(ctx, auth.Header.ExpiresAt, clk);
  auto [monitorCtx, cancelMonitor] = WithCancel(work);

  // The authority monitor: a changed or refused authority, or a third
  // transient failure in a row, ends the download at the next tick.
  Error monitorErr;
  std::thread monitor([&, monitorCtx = monitorCtx, work = work, cancelWork = cancelWork] {
    int transient = 0;
    while (true) {
      if (clk.Sleep(monitorCtx, monitorInterval)) return;
      auto [fresh, unused, again] = verify(monitorCtx, command);
      // A valid but different authority becomes stale, which is not transient and so ends the
      // download without a retry.
      if (!again && !sameWorkshopAuthority(fresh, first)) again = stale();
      if (!again) {
        transient = 0;
        continue;
      }
      // Here the download has finished and cancelMonitor interrupted this check, so its error says
      // nothing about the authority and is dropped.
      if (monitorCtx.Err() && !work.Err()) return;
      if (!work.Err() && isTransientWorkshopAuthorityError(again) && ++transient < tolerableTransientFailures) {
        continue;
      }
      cancelWork();
      monitorErr = again;
      return;
    }
  });

  // Runs once the item is downloaded and checked in the tool's workspace.
  nativesync::ReceiveFunc guarded = [&](const Context& at, int root,
                                        const mm::providers::steam::WorkshopEvidence& evidence) -> Error {
    // The monitor's last look may be an interval old, so the authority is asked again just before
    // the handover. A transient failure is not tolerated at this point.
    auto [fresh, unused, again] = verify(at, command);
    if (again) return again;
    if (!sameWorkshopAuthority(fresh, first)) return stale();
    return received(at, root, evidence);
  };
  nativesync::Tool* opened =
      toolForInstance ? toolForInstance(work, first.Binding.InstanceID, policy) : tool(work, policy);
  // The request's byte limit is signed; capping at the int64 maximum first keeps a huge unsigned
  // limit from turning negative in the cast.
  nativesync::AcquisitionRequest request{.ToolID = policy.SteamCMD.TrustedToolID,
                                         .Target = binding.Target,
                                         .MaximumBytes = static_cast<std::int64_t>(
                                             std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max())),
                                         .MaximumFiles = files,
                                         .ExpiresAt = auth.Header.ExpiresAt};
  std::tie(result, err) = opened != nullptr
                              ? nativesync::AcquireAnonymous(work, opened, request, guarded, clk)
                              : std::pair<workshopAcquisitionResult, Error>{{}, unavailable()};
  // The order matters. Cancelling work before the join could make an interrupted check look like a
  // real failure and spoil a finished download. The join must also come before monitorErr is read,
  // since the thread writes it without a lock.
  cancelMonitor();
  monitor.join();
  cancelWork();
  // A monitor error fails the call even if the tool reported success.
  if (monitorErr) err = err ? Join(err, monitorErr) : monitorErr;
  finish();
  return {result, err};
}

std::pair<workshopAcquisitionResult, Error> localWorkshopAcquisition::receiveSealed(
    const Context& ctx, const gamehost::Command& command, const mm::integration::WorkshopCheckPolicy& policy) {
  if (contents == nullptr || journal == nullptr) return {{}, unavailable()};
  auto [session, closeSession] = gamehost::modexecution::withModExecutionClientSession(ctx);
  // Closes the client session on each way out of the function, early returns included.
  struct closeOnReturn {
    std::function<void()>& close;
    ~closeOnReturn() { close(); }
  } closed{closeSession};
  const Context fresh = gamehost::modexecution::withFreshModAuthority(session);
  auto [current, auth, verr] = verify(fresh, command);
  if (verr) return {{}, verr};
  auto sealedResult = [](const WorkshopContent& content) {
    return workshopAcquisitionResult{.Stage = "SEALED", .Evidence = workshopContentEvidence(content)};
  };

  Result<WorkshopContent> earlier = journal->FindWorkshopContent(
      fresh, current.Binding, current.Principal.AccountID, current.Principal.SessionVersion, "");
  if (earlier) {
    // The callback ignores the data, so the read serves only to show whether the stored content
    // can still be read. Its error is returned beside the SEALED result.
    Error read = contents->read(fresh, *earlier, [](const std::string&, std::int64_t, mm::ports::Reader&) {
      return Error();
    });
    return {sealedResult(*earlier), read};
  }
  // Only "not found" leads on to a download. Any other journal error stops here, as an earlier
  // seal might exist unseen.
  if (!domain::HasCode(earlier.error(), domain::CodeNotFound)) return {{}, earlier.error()};

  WorkshopContent recorded;
  auto sealing = [&](const Context& at, int root, const mm::providers::steam::WorkshopEvidence& evidence) -> Error {
    auto [bytes, files] = workshopLimits(auth.Binding, policy);
    // The copy reads the tree the tool left beneath the handle the seal
    // gave, never by its path: the folders above a task may lie on an
    // instance's own storage, in a folder others can write. The path names
    // it in messages only.
    const int held = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (held < 0) return domain::CodeWriteFailed.AsError();
    // A failed path lookup is harmless, since the copy works from the descriptor and the text is
    // for messages.
    Result<std::string> shown = platform::HandlePath(root);
    const fs::Dir source = fs::Dir::FromFd(held, shown ? *shown : std::string("the sealed tool task"));
    // Compares with the authority accepted at the start of receiveSealed, so the copy cannot go on
    // under a different one.
    auto check = [&]() -> Error {
      auto [again, unused, err] = verify(at, command);
      if (err) return err;
      return sameWorkshopAuthority(again, current) ? Error() : stale();
    };
    auto commit = [&](const WorkshopSeal& seal) -> Error {
      // The copy's own count must agree with what the tool reported. With evidence of 12 files and
      // a seal of 11, the commit fails before anything is journalled.
      if (seal.Manifest != evidence.Manifest || seal.FileCount != evidence.Files ||
          seal.TotalBytes != static_cast<std::uint64_t>(evidence.Bytes)) {
        return domain::CodeFileConflict.AsError();
      }
      WorkshopContent content;
      content.Binding = current.Binding;
      content.AccountID = current.Principal.AccountID;
      content.SessionRevision = current.Principal.SessionVersion;
      content.Target = auth.Binding.Target;
      content.Seal = seal;
      auto [stored, err] = journal->RememberWorkshopContent(at, content, current.Acquisition->EventSeq);
      recorded = stored;
      // Listeners are told only after the journal has accepted the content.
      if (!err && contents->onSealed) contents->onSealed();
      return err;
    };
    return contents->copy(at, current.Binding.InstanceID, source, auth.Binding.Target, bytes, files, check, commit);
  };
  auto [result, err] = receive(fresh, command, policy, sealing);
  if (err) return {result, err};
  // A non-zero sequence shows that this call journalled a content. Otherwise the answer of receive
  // stands, such as LOGIN_REQUIRED.
  if (recorded.EventSeq != 0) return {sealedResult(recorded), Error()};
  return {result, Error()};
}

}  // namespace qb::desktop::service
