// The graceful stop by the instance's signed stop profile, the opening of the
// stop credential, the RCON stop sequence and its dispatch tracker.
#include <chrono>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/crypto/secret.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/observe/gamequery/health.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/journal_store.h"
#include "base/sqlite/sqlite.h"

namespace qb::gamehost::execution {

using namespace std::chrono_literals;

namespace {

// Stops a recorded game process by the means its adapter profile names and records the exit.
// StopInstanceWithProfile drives the flow: it settles a process that is absent or already gone,
// has ResolveStopDirective choose the means, then either hands the directive to the supervisor or
// sends the RCON commands itself, and waits. The dispatch tracker is the state shared between
// calls: it keeps the deadline of commands already sent, so a retry spends only the time left.
// Failures after a live process is found go through ResolveStopFailure, and StopFailureDiagnosis
// turns an error into a code and a step.
constexpr Duration kFallbackStopTimeout = 30s;

Duration seconds(std::int64_t s) { return std::chrono::duration_cast<Duration>(std::chrono::seconds(s)); }

}  // namespace

Result<ConfigSecretEnvelope> ActiveSecretEnvelope(std::string_view instance_id, const ActiveSecret& secret) {
  // The length check must stay ahead of the copy below, which writes the whole of AADHash with no
  // bound of its own.
  if (secret.InstanceID != instance_id || secret.AADHash.size() != 32) return Fail(ErrJournalCorrupt);
  ConfigSecretEnvelope envelope;
  envelope.FieldID = secret.FieldID;
  envelope.HostKeyVersion = secret.HostKeyVersion;
  envelope.Enc = secret.Enc;
  envelope.Ciphertext = secret.Ciphertext;
  std::copy(secret.AADHash.begin(), secret.AADHash.end(), envelope.AADSHA256.begin());
  envelope.SourceConfigRevision = secret.SourceConfigRevision;
  return envelope;
}

Result<crypto::SecretBytes> ResolveActiveConfigSecret(const Context& ctx, Journal& journal,
                                                      const ActiveSecretOpener& open, std::string_view instance_id,
                                                      std::string_view field_id) {
  Result<LoadedActiveConfig> active = LoadActiveConfig(journal, ctx, instance_id);
  if (!active) return Fail(Join(ErrConfigStoreUnavailable, active.error()));
  if (!active->Found) return Fail(ErrActiveConfigMissing);
  for (const ActiveSecret& secret : active->Secrets) {
    // Only the requested field is opened; the other secrets stay sealed.
    if (secret.FieldID != field_id) continue;
    // Calling an empty std::function would throw. The test comes after the match, so a field that
    // is not in the configuration is reported as such even without an opener.
    if (!open) return Fail(ErrSecretUnsealFailed);
    Result<crypto::SecretBytes> plain = open(secret);
    if (!plain) return Fail(Join(ErrSecretUnsealFailed, plain.error()));
    return plain;
  }
  return Fail(Errorf("credential field %q is not part of the active config", field_id));
}

std::optional<RCONStopDispatchTracker::Dispatch> RCONStopDispatchTracker::lookup(std::string_view instance_id,
                                                                               const runtime::ProcessHandle& h) {
  sync::MutexLock lock(mu_);
  auto it = entries_.find(instance_id);
  if (it == entries_.end()) return std::nullopt;
  const Dispatch& d = it->second;
  // The PID alone is not enough, since the system can reuse it: if PID 4120 returns with another
  // StartMarker, the old entry goes and the new process gets its own commands.
  if (d.PID != h.PID || d.StartMarker != h.StartMarker || d.OpaqueID != h.OpaqueID) {
    entries_.erase(it);
    return std::nullopt;
  }
  // This is a copy, so the caller can use it after the lock is released.
  return d;
}

void RCONStopDispatchTracker::record(std::string_view instance_id, const runtime::ProcessHandle& h, Time deadline) {
  sync::MutexLock lock(mu_);
  // An instance has one entry, so a later dispatch replaces the earlier one and its deadline.
  entries_[std::string(instance_id)] = Dispatch{h.PID, h.StartMarker, h.OpaqueID, deadline};
}

void RCONStopDispatchTracker::clear(std::string_view instance_id) {
  sync::MutexLock lock(mu_);
  if (auto it = entries_.find(instance_id); it != entries_.end()) entries_.erase(it);
}

Result<crypto::SecretBytes> UnsealStopCredential(const Context& ctx, Journal& journal, const ActiveSecretOpener& open,
                                                 std::string_view instance_id, std::string_view field_id) {
  if (field_id.empty()) return Fail(Errorf("%w: stop credential field is undeclared", ErrStopProfileUnavailable));
  Result<crypto::SecretBytes> secret = ResolveActiveConfigSecret(ctx, journal, open, instance_id, field_id);
  if (!secret) return Fail(Join(ErrStopProfileUnavailable, secret.error()));
  if (secret->size() == 0) {
    return Fail(Errorf("%w: stop credential %q resolved to an empty secret", ErrStopProfileUnavailable, field_id));
  }
  return secret;
}

Result<std::pair<runtime::StopDirective, std::optional<RCONStopPlan>>> ResolveStopDirective(
    const Context& ctx, const GracefulStopInputs& in, std::string_view instance_id) {
  using Out = std::pair<runtime::StopDirective, std::optional<RCONStopPlan>>;
  if (!in.loader) return Fail(ErrAdapterUnavailable);
  StopAdapterFacts facts = QB_TRY(in.loader(ctx, instance_id));
  runtime::StopDirective directive;
  // An adapter without a stop profile is not an error; its process still gets an operating-system
  // stop.
  if (!facts.Profile) {
    directive.Mechanism = runtime::kStopMechanismOSSignal;
    directive.Timeout = kFallbackStopTimeout;
    return Out{directive, std::nullopt};
  }
  const adapter::StopProfile& profile = *facts.Profile;
  directive.Timeout = seconds(profile.TimeoutSeconds);
  if (profile.Mechanism == runtime::kStopMechanismOSSignal) {
    // The profile's signal name is not passed on: the supervisor stops a
    // process tree the platform's own way.
    directive.Mechanism = runtime::kStopMechanismOSSignal;
    return Out{directive, std::nullopt};
  }
  if (profile.Mechanism == runtime::kStopMechanismStdinLine) {
    directive.Mechanism = runtime::kStopMechanismStdinLine;
    directive.StdinLine = profile.Line;
    // With no entry for this platform, StdinEncoding keeps its default.
    if (auto enc = profile.StdinEncodingByPlatform.find(facts.PlatformID);
        enc != profile.StdinEncodingByPlatform.end()) {
      directive.StdinEncoding = enc->second;
    }
    return Out{directive, std::nullopt};
  }
  if (profile.Mechanism == "SOURCE_RCON") {
    // The port error counts only here, so the other mechanisms still work when the ports cannot be
    // worked out.
    if (facts.PortsError) return Fail(facts.PortsError);
    auto port = facts.ListenPorts.find(profile.PortID);
    if (port == facts.ListenPorts.end()) {
      return Fail(Errorf("%w: stop port %q has no signed lease", ErrStopProfileUnavailable, profile.PortID));
    }
    crypto::SecretBytes password =
        QB_TRY(UnsealStopCredential(ctx, in.journal, in.opener, instance_id, profile.CredentialField));
    RCONStopPlan plan;
    plan.Address = loopbackRCONAddress(port->second);
    plan.Password = std::move(password);
    plan.Commands = profile.Commands;
    // The directive leaves here with its time-out set but no mechanism assigned; the caller
    // recognises an RCON stop by the presence of the plan.
    return Out{directive, std::move(plan)};
  }
  return Fail(Errorf("%w: stop mechanism %q is unknown", ErrStopProfileUnavailable, profile.Mechanism));
}

Error ExecuteRCONStopSequence(const Context& ctx, const RCONDialer& dial, RCONStopPlan& plan, const Clock& clock) {
  // The destructor runs on each return below, so the password is also dropped when a command fails
  // midway.
  struct wipe {
    crypto::SecretBytes& bytes;
    ~wipe() { bytes = crypto::SecretBytes(); }
  } wiper{plan.Password};
  for (std::size_t i = 0; i < plan.Commands.size(); ++i) {
    // The client wipes the bytes it is given: each command gets a copy.
    crypto::SecretBytes copy = plan.Password;
    Result<std::string> reply =
        ExecuteRCONStopCommand(ctx, dial, plan.Address, copy.span(), plan.Commands[i], clock);
    if (reply) continue;
    // With two commands, a lost reply to the second (i = 1, 1 + 1 == 2) is unconfirmed and the
    // caller goes on to wait for the exit. A lost reply to the first ends the sequence, and the
    // second is not sent.
    if (i + 1 == plan.Commands.size() && Is(reply.error(), ErrRCONStopResponseUnavailable)) {
      return Join(ErrStopCommandUnavailable, ErrStopExitUnconfirmed, reply.error());
    }
    return Join(ErrStopCommandUnavailable, Errorf("stop command failed: %w", reply.error()));
  }
  return {};
}

Error StopInstanceWithProfile(const JournalLease& lease, const GracefulStopInputs& in, std::string_view instance_id) {
  const Context& ctx = lease.Ctx();
  if (in.clock == nullptr) return Error::New("graceful stop clock is required");
  const Clock& clock = *in.clock;
  runtime::ProcessSupervisor& supervisor = in.supervisor;
  auto clearEntry = [&] {
    if (in.rconDispatches != nullptr) in.rconDispatches->clear(instance_id);
  };
  std::optional<runtime::RunningProcess> running = QB_TRY(RecordedProcess(ctx, in.journal, instance_id));
  if (!running) {
    clearEntry();
    return {};
  }
  // A process that has already exited is settled before the adapter is loaded, so a missing
  // adapter or credential cannot fail its stop.
  bool recorded = QB_TRY(RecordStoppedProcess(ctx, supervisor, *running));
  if (recorded) {
    clearEntry();
    return {};
  }
  auto resolved = ResolveStopDirective(ctx, in, instance_id);
  if (!resolved) return ResolveStopFailure(ctx, supervisor, resolved.error(), *running);
  runtime::StopDirective directive = resolved->first;
  if (!resolved->second) {
    // Both calls share one time budget: with a time-out of 30 s, a StopGraceful that takes 10 s
    // leaves 20 s for the wait.
    auto [stop_ctx, cancel] = WithTimeout(ctx, directive.Timeout, clock);
    Error err = supervisor.StopGraceful(stop_ctx, *running, directive);
    if (!err) err = supervisor.WaitForExit(stop_ctx, *running, directive.Timeout);
    cancel();
    if (err) return ResolveStopFailure(ctx, supervisor, err, *running);
    // The recording uses ctx, because stop_ctx is already cancelled at this point.
    return supervisor.WaitAndRecordStopped(ctx, *running).Err;
  }
  RCONStopPlan& plan = *resolved->second;
  // This second wipe covers the returns that never reach ExecuteRCONStopSequence, such as a retry
  // that only waits.
  struct wipe {
    crypto::SecretBytes& bytes;
    ~wipe() { bytes = crypto::SecretBytes(); }
  } wiper{plan.Password};
  const Time now = clock.Now();
  // The deadline is fixed before anything is sent, so the time spent on the commands counts
  // against it.
  Time deadline = now + directive.Timeout;
  Duration remaining = directive.Timeout;
  std::optional<RCONStopDispatchTracker::Dispatch> sent;
  if (in.rconDispatches != nullptr) sent = in.rconDispatches->lookup(instance_id, running->Process);
  if (sent) {
    // With a time-out of 60 s, commands sent at 12:00:00 set the deadline to 12:01:00; a retry at
    // 12:00:45 waits 15 s.
    deadline = sent->Deadline;
    remaining = deadline - now;
    if (remaining <= Duration::zero()) {
      // A cancelled caller leaves the entry in place. Otherwise the expired entry is cleared, so
      // that the next stop sends the commands again instead of failing on the old deadline.
      if (ctx.Err()) return Cause(ctx);
      clearEntry();
      return ResolveStopFailure(
          ctx, supervisor,
          runtime::NewFailure(runtime::kGracefulStopTimedOut, "wait_graceful_stop", ErrDeadlineExceeded), *running);
    }
  }
  auto [stop_ctx, cancel] = WithTimeout(ctx, remaining, clock);
  Error stop_err;
  if (!sent) {
    stop_err = in.dialer ? ExecuteRCONStopSequence(stop_ctx, in.dialer, plan, clock)
                         : Join(ErrStopCommandUnavailable, platform::ErrLoopbackOwnerMissing);
    // An unconfirmed exit is let through, since the last command may have taken effect; only the
    // wait can tell.
    if (stop_err && !Is(stop_err, ErrStopExitUnconfirmed)) {
      cancel();
      return ResolveStopFailure(ctx, supervisor, stop_err, *running);
    }
    // The entry is written even when the last reply was lost, so a retry does not repeat the
    // commands.
    if (in.rconDispatches != nullptr) in.rconDispatches->record(instance_id, running->Process, deadline);
  }
  // directive.Timeout is the full time-out even on a retry; the shorter remaining time is carried
  // by stop_ctx.
  Error waited = supervisor.WaitForExit(stop_ctx, *running, directive.Timeout);
  cancel();
  if (waited) {
    // After a time-out the next stop may send again; after a cancellation the entry stays and a
    // retry resumes the wait.
    if (!ctx.Err()) clearEntry();
    return ResolveStopFailure(ctx, supervisor, Join(stop_err, waited), *running);
  }
  Error err = supervisor.WaitAndRecordStopped(ctx, *running).Err;
  // If recording the exit fails, the entry is kept, so a retry still finds the commands marked as
  // sent.
  if (!err) clearEntry();
  return err;
}

std::pair<std::string, std::string> StopFailureDiagnosis(const Error& err) {
  if (Is(err, ErrCanceled)) return {"STOP_CANCELED", "graceful_stop"};
  const bool deadline = Is(err, ErrDeadlineExceeded);
  std::pair<std::string, std::string> out{"STOP_EXECUTION_FAILED", "graceful_stop"};
  // The deadline goes first because joined errors can match several sentinels: a lost last reply
  // followed by a timed-out wait is reported as a time-out, not as an unavailable command.
  if (deadline) {
    out = {"GRACEFUL_STOP_TIMED_OUT", "wait_graceful_stop"};
  } else if (Is(err, ErrStopProfileUnavailable)) {
    out = {"STOP_PROFILE_UNAVAILABLE", "resolve_stop_profile"};
  } else if (Is(err, ErrStopCommandUnavailable)) {
    out = {"STOP_COMMAND_UNAVAILABLE", "execute_rcon_stop"};
  } else if (Is(err, ErrAdapterUnavailable)) {
    out = {"ADAPTER_UNAVAILABLE", "load_stop_adapter"};
  }
  // The deepest runtime failure names the step; among those at one depth
  // the first examined wins.
  struct entry {
    Error e;
    int depth;
  };
  std::vector<entry> stack{{err, 0}};
  int taken = -1;
  // At most 16 errors are examined and the stack is held to 16 entries, which bounds the work on a
  // large error tree; what lies beyond does not affect the result.
  for (int examined = 0; examined < 16 && !stack.empty(); ++examined) {
    entry top = std::move(stack.back());
    stack.pop_back();
    const ::qb::basedetail::ErrorNode* node = top.e.node();
    // The depth must be strictly greater, and taken starts at -1 so that a failure at depth 0
    // counts. The stack is last in, first out, so of two failures directly under one error, the
    // later in Unwrap() wins.
    if (node != nullptr && node->payload != nullptr && node->payload->type() == typeid(runtime::Failure) &&
        top.depth > taken) {
      const auto* f = static_cast<const runtime::Failure*>(node->payload->get());
      taken = top.depth;
      out.second = f->Operation;
      // A time-out keeps its code, and the failure found refines only the step.
      if (!deadline) out.first = f->Code;
    }
    for (const Error& m : top.e.Unwrap()) {
      if (stack.size() >= 16) break;
      stack.push_back({m, top.depth + 1});
    }
  }
  return out;
}

}  // namespace qb::gamehost::execution
