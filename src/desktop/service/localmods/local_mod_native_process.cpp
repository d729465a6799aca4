/*
 * Ties a native application to one game process and later proves that this process runs, has the
 * loader mapped, or is gone. BindProcess stores the recorded process handle as a node operation;
 * process() reads it back, and the stop methods compare it with the current runtime state. The
 * object changes none of its own fields after construction, so each call asks the host afresh.
 * Binding, reading the binding and both stop methods need the instance's mutation lease. Missing
 * or contradictory evidence ends in an error, not in an assumed answer.
 */
#include "desktop/service/localmods/local_mod_native_process.h"

#include <algorithm>
#include <filesystem>

#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/runtime/supervisor.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "platform/process_fd.h"
#include "platform/process_identity.h"

namespace qb::desktop::service {

namespace {

using gamehost::runtime::ProcessHandle;
using gamehost::runtime::RunningProcess;
using modmanager::domain::CodeCapabilityUnavailable;
using modmanager::domain::CodeFileConflict;
using modmanager::domain::CodeInstanceNotStopped;
using modmanager::domain::CodeOperationConflict;
using modmanager::domain::CodePlanStale;
using modmanager::domain::CodeRecoveryRequired;

constexpr std::size_t kMaxModules = 4096;
// Compared with a lowercased file name, so it must stay in lower case to match.
constexpr std::string_view kLoaderModule = "ue4ss.dll";

// A path with "." and ".." resolved and repeated and trailing separators
// dropped, without asking the file system.
std::string cleanPath(const std::string& path) {
  // "/srv/game/../game//Mods/" becomes "/srv/game/Mods/" and then "/srv/game/Mods"; a lone "/" is
  // kept. Symbolic links are not followed, so two names of one file through a link stay different.
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The last element of a relative path, trailing slashes ignored.
std::string_view lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "Mods/Native/UE4SS.dll" gives "UE4SS.dll", and text without a slash is returned whole. The
  // result points into the caller's text and must not outlive it.
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Calling an empty std::function throws, so operations test this first. The two optional members
// are left out here and are tested where they are used.
bool NativeProcessHost::complete() const {
  return MutationContextActive && Record && RuntimeState && NodeOperation && SaveNodeOperation &&
         ConfirmProcessTreeExit && CheckProcessAlive && ReconcileTerminated && Stop && WaitAndRecordStopped &&
         NativeApplication && clock != nullptr;
}

// The callbacks hold the journals, supervisor and inspector by reference or raw pointer, and the
// host keeps the clock's address, so all of these must outlive the host and its copies. The state
// store is captured as a shared pointer and stays alive with them.
NativeProcessHost NativeProcessHostFor(gamehost::Journal& journal,
                                       std::shared_ptr<gamehost::runtime::JournalStateStore> state,
                                       gamehost::runtime::ProcessSupervisor* supervisor,
                                       gamehost::hostplatform::InstanceJobInspector* inspector,
                                       modmanager::journal::Journal& mods, const Clock& clock) {
  NativeProcessHost host;
  host.MutationContextActive = [&journal](const Context& ctx, const modmanager::domain::ID& instance) {
    return gamehost::MutationContextActive(journal, ctx, instance.String());
  };
  host.Record = [&journal](const Context& ctx, const modmanager::domain::ID& command) {
    return gamehost::Record(journal, ctx, command.String());
  };

  host.NodeOperation = [&journal](const Context& ctx, std::string_view component, std::string_view operation) {
    return gamehost::NodeOperation(&journal, ctx, component, operation);
  };
  host.SaveNodeOperation = [&journal](const Context& ctx, const gamehost::NodeOperationRecord& record) {
    return gamehost::SaveNodeOperation(&journal, ctx, nullptr, record);
  };
  if (state) {
    host.RuntimeState = [state](const Context& ctx, const modmanager::domain::ID& instance) {
      return state->RuntimeState(ctx, instance.String());
    };
    host.ConfirmProcessTreeExit = [state](const Context& ctx, const ProcessHandle& handle) {
      return state->ConfirmProcessTreeExit(ctx, handle);
    };
  }
  if (supervisor != nullptr) {
    host.CheckProcessAlive = [supervisor](const Context& ctx, const modmanager::domain::ID& instance,
                                          const ProcessHandle& handle) {
      return supervisor->CheckProcessAlive(ctx, instance.String(), handle);
    };
    host.ReconcileTerminated = [supervisor](const Context& ctx, const RunningProcess& running) {
      return supervisor->ReconcileTerminated(ctx, running).Err;
    };
    host.Stop = [supervisor](const Context& ctx, const RunningProcess& running, Duration timeout, bool force) {
      return supervisor->Stop(ctx, running, timeout, force);
    };
    host.WaitAndRecordStopped = [supervisor](const Context& ctx, const RunningProcess& running) {
      return supervisor->WaitAndRecordStopped(ctx, running).Err;
    };
  }
  host.NativeApplication = [&mods](const Context& ctx, const modmanager::modwire::NativeApplicationBinding& binding) {
    return modmanager::journal::GetNativeApplication(mods, ctx, binding);
  };
  host.clock = &clock;
  // Both callbacks are set together or not at all, so later code can tell from an empty member
  // that the ability is absent.
  if (inspector != nullptr) {
    host.ConfirmInstanceStopped = [inspector](const Context& ctx, const modmanager::domain::ID& instance) {
      return inspector->ConfirmInstanceStopped(ctx, instance.String());
    };
    host.InstanceJobProcessIDs = [inspector](const Context& ctx, const ProcessHandle& handle) {
      return inspector->InstanceJobProcessIDs(ctx, handle);
    };
  }
  return host;
}

// BindProcess writes and process() looks up under this same text, so a changed prefix would hide
// bindings already stored.
std::string nativeProcessKey(const modmanager::domain::ID& application) {
  return "mod-native-run-" + application.String();
}

// The digest of this text is stored with the bound process and compared on reading. A change in
// how the binding is serialised would therefore make existing rows fail to match.
Result<std::string> localModNativeProcess::bindingJSON() const { return json::Marshal(binding_); }

// Every check comes before the single write at the end, so a refused bind stores nothing.
Error localModNativeProcess::BindProcess(const Context& ctx, const modmanager::domain::Decimal& run_generation) {
  if (!host_.complete()) return CodeCapabilityUnavailable.AsError();
  if (!host_.MutationContextActive(ctx, binding_.InstanceID)) return CodeOperationConflict.AsError();
  auto command = host_.Record(ctx, binding_.StartCommandID);
  if (!command) return Join(CodePlanStale.AsError(), command.error());
  auto run = run_generation.Uint64();
  // The run generation must be the sequence of the start command: run 5 fits a command with
  // sequence 5, and run 6 is a stale plan. The command must also be a start of this same instance.
  if (!run || command->Command.Sequence != *run || command->Command.Type != gamehost::CommandType::StartInstance ||
      command->Command.TargetID != binding_.InstanceID.String()) {
    return CodePlanStale.AsError();
  }
  auto state = host_.RuntimeState(ctx, binding_.InstanceID);
  if (!state) return Join(CodeRecoveryRequired.AsError(), state.error());
  // A process without its firewall record, or the reverse, is a half-recorded run that cannot be
  // bound.
  if (!state->Process || !state->Firewall) return CodeRecoveryRequired.AsError();
  // Checked before saving, so that a dead process or a later one with the same pid does not become
  // the bound process.
  QB_CHECK(verifyIdentity(ctx, *state->Process));
  std::string payload = QB_TRY(json::Marshal(*state->Process));
  std::string binding = QB_TRY(bindingJSON());
  gamehost::NodeOperationRecord record;
  record.Component = std::string(kNativeProcessComponent);
  record.OperationID = nativeProcessKey(binding_.ApplicationID);
  // Covers the whole binding, while the key holds only the application ID; process() can thus
  // reject a row saved for the same application under different terms.
  record.RequestSHA256 = crypto::Sha256Sum(binding);
  record.State = "SUCCEEDED";
  record.Payload.assign(payload.begin(), payload.end());
  record.UpdatedAt = host_.clock->Now();
  record.RowRevision = 1;
  return host_.SaveNodeOperation(ctx, record);
}

// Has three outcomes: the bound handle, an empty optional when nothing was ever started, or an
// error. Callers must not treat the error as "nothing bound".
Result<std::optional<ProcessHandle>> localModNativeProcess::process(const Context& ctx) {
  if (!host_.complete()) return Fail(CodeCapabilityUnavailable.AsError());
  if (!host_.MutationContextActive(ctx, binding_.InstanceID)) return Fail(CodeOperationConflict.AsError());
  auto row = host_.NodeOperation(ctx, kNativeProcessComponent, nativeProcessKey(binding_.ApplicationID));
  // Only a missing row can mean that nothing was bound; any other read error falls through to the
  // recovery error at the end.
  if (!row && Is(row.error(), gamehost::ErrRecordNotFound)) {
    // Nothing bound is fine only while no run was recorded either.
    auto app = host_.NativeApplication(ctx, binding_);
    if (!app) return Fail(Join(CodeRecoveryRequired.AsError(), app.error()));
    if (app->Status.RunGeneration) return Fail(CodeRecoveryRequired.AsError());
    return std::optional<ProcessHandle>{};
  }
  auto binding = bindingJSON();
  if (row && binding && row->RequestSHA256 == crypto::Sha256Sum(*binding)) {
    const std::string_view payload(reinterpret_cast<const char*>(row->Payload.data()), row->Payload.size());
    auto handle = json::Unmarshal<ProcessHandle>(payload);
    // The start marker is what tells this start from a later process with the same pid, so a
    // handle without one is not accepted.
    if (handle && handle->InstanceID == binding_.InstanceID.String() && !handle->StartMarker.empty()) {
      return std::optional<ProcessHandle>{std::move(*handle)};
    }
  }
  // Shared exit for an unreadable row, a digest that differs and a payload that does not fit. The
  // underlying read or serialisation error is joined in when there is one.
  return Fail(Join(CodeRecoveryRequired.AsError(), row ? Error{} : row.error(),
                   binding ? Error{} : binding.error()));
}

Error localModNativeProcess::ConfirmStopped(const Context& ctx) {
  auto bound = QB_TRY(process(ctx));
  auto state = QB_TRY(host_.RuntimeState(ctx, binding_.InstanceID));
  // Nothing is recorded as running, but that alone is not taken as proof. With a bound handle its
  // process tree must have exited; without one the instance's whole resource group must be empty.
  if (!state.Process && !state.Firewall) {
    if (!bound) {
      // Without this optional ability there is no handle and no group to ask about, so the stop
      // cannot be confirmed.
      if (!host_.ConfirmInstanceStopped) return CodeCapabilityUnavailable.AsError();
      return host_.ConfirmInstanceStopped(ctx, binding_.InstanceID);
    }
    auto exited = host_.ConfirmProcessTreeExit(ctx, *bound);
    if (!exited) return Join(CodeRecoveryRequired.AsError(), exited.error());
    if (!*exited) return CodeRecoveryRequired.AsError();
    return {};
  }
  // Refuses half a record, a recorded process that was not bound, and a recorded process other
  // than the bound one.
  if (!state.Process || !state.Firewall || !bound || *bound != *state.Process) {
    return CodeRecoveryRequired.AsError();
  }
  auto alive = host_.CheckProcessAlive(ctx, binding_.InstanceID, *bound);
  if (!alive) return Join(CodeRecoveryRequired.AsError(), alive.error());
  // A living process is reported as not stopped, apart from the recovery errors. Only a dead one
  // goes on to have its leftover record reconciled.
  if (*alive) return CodeInstanceNotStopped.AsError();
  return host_.ReconcileTerminated(ctx, RunningProcess{*bound, *state.Firewall});
}

Error localModNativeProcess::StopAndConfirm(const Context& ctx) {
  auto bound = QB_TRY(process(ctx));
  auto state = QB_TRY(host_.RuntimeState(ctx, binding_.InstanceID));
  if (state.Process) {
    // The comparison comes before Stop, so the forced stop reaches only the process bound to this
    // application.
    if (!bound || *bound != *state.Process || !state.Firewall) return CodeRecoveryRequired.AsError();
    const RunningProcess running{*bound, *state.Firewall};
    if (Error err = host_.Stop(ctx, running, kNativeStopTimeout, true)) {
      return Join(CodeRecoveryRequired.AsError(), err);
    }
    // Stop alone is not enough: the end must also be waited for and recorded before ConfirmStopped
    // reads the runtime state again.
    if (Error err = host_.WaitAndRecordStopped(ctx, running)) return Join(CodeRecoveryRequired.AsError(), err);
  }
  // Runs even if no process was recorded. A firewall record left without a process skips the stop
  // above and is refused here.
  return ConfirmStopped(ctx);
}

Error localModNativeProcess::verifyIdentity(const Context& ctx, const ProcessHandle& handle) {
  // Tested by itself because this method can be called directly, without the complete() check of
  // the binding methods.
  if (!host_.CheckProcessAlive) return CodeCapabilityUnavailable.AsError();
  auto alive = host_.CheckProcessAlive(ctx, binding_.InstanceID, handle);
  if (!alive) return Join(CodeRecoveryRequired.AsError(), alive.error());
  if (!*alive) return CodeRecoveryRequired.AsError();
  // Must precede the cast below, since zero and negative values do not name a single process.
  if (handle.PID <= 0) return CodeRecoveryRequired.AsError();
  const auto pid = static_cast<pid_t>(handle.PID);
  // The account is read between two readings of the start marker, so that
  // both describe the start the handle names and not a later process given
  // the same pid.
  auto marker = platform::ProcessStartMarker(pid);
  if (!marker) {
    // A process that is gone contradicts the handle and needs recovery; a marker that cannot be
    // read for another reason only means the check is unavailable.
    return Is(marker.error(), platform::ErrProcessGone) ? CodeRecoveryRequired.AsError()
                                                        : CodeCapabilityUnavailable.AsError();
  }
  if (*marker != handle.StartMarker) return CodeRecoveryRequired.AsError();
  QB_CHECK(verifyProcessCredentials(handle.PID));
  auto again = platform::ProcessStartMarker(pid);
  if (!again || *again != handle.StartMarker) return CodeRecoveryRequired.AsError();
  // A context that ended during the checks turns an otherwise good result into its error.
  return ctx.Err();
}

// Refuses unless the credentials can be read, are not elevated, belong to exactly the expected
// account and do not include the administrators group. All these cases give the same code, so the
// caller cannot tell them apart.
Error localModNativeProcess::verifyProcessCredentials(std::int64_t pid) {
  auto creds = platform::ReadProcessCredentials(static_cast<pid_t>(pid));
  if (!creds || creds->Elevated || creds->UserSID != identity_) return CodeCapabilityUnavailable.AsError();
  for (const auto& group : creds->Groups) {
    if (group == platform::kAdministratorsGroupSID) return CodeCapabilityUnavailable.AsError();
  }
  return {};
}

// Used for pids from the resource group listing, which have no start marker to compare; the pid's
// range and its credentials are all that is checked.
Error localModNativeProcess::verifyChildProcessCredentials(std::int64_t pid) {
  if (pid <= 0) return CodeCapabilityUnavailable.AsError();
  return verifyProcessCredentials(pid);
}

moduleMatch processHasModule(std::int64_t pid, const std::string& wanted) {
  if (pid <= 0) return {.err = CodeCapabilityUnavailable.AsError()};
  auto files = platform::ProcessMappedFiles(static_cast<pid_t>(pid), kMaxModules);
  if (!files) {
    // A process that ended while being read is no error, and the caller can go on to the next one.
    if (Is(files.error(), platform::ErrProcessGone)) return {.transient = true};
    return {.err = files.error()};
  }
  // Both sides are cleaned, so "/srv/x/./a.dll" equals "/srv/x/a.dll". The comparison still
  // distinguishes upper and lower case.
  const std::string clean = cleanPath(wanted);
  for (const auto& path : *files) {
    if (cleanPath(path) == clean) return {.matched = true};
  }
  return {};
}

Error localModNativeProcess::verifyModule(const Context& ctx, const ProcessHandle& handle) {
  QB_CHECK(verifyIdentity(ctx, handle));
  std::optional<std::string> wanted;
  for (const auto& output : outputs_) {
    if (output.Classification != "CODE") continue;
    const std::string& relative = output.Target.Relative.String();
    // The file name is matched without regard to case, but the path keeps its own case for the
    // later comparison. If several outputs match, the last one is used.
    if (lower(lastElement(relative)) == kLoaderModule) wanted = cleanPath(install_ + "/" + relative);
  }
  if (!wanted) return CodeCapabilityUnavailable.AsError();
  // The bound process comes first and stays a candidate even if the group cannot be listed. Zero
  // and repeated pids are left out.
  std::vector<std::int64_t> candidates{handle.PID};
  if (host_.InstanceJobProcessIDs) {
    if (auto ids = host_.InstanceJobProcessIDs(ctx, handle)) {
      for (std::uint32_t id : *ids) {
        if (id != 0 && std::find(candidates.begin(), candidates.end(), id) == candidates.end()) {
          candidates.push_back(id);
        }
      }
    }
  }
  bool transient = false, inspected = false;
  std::optional<std::int64_t> holder;
  for (std::int64_t candidate : candidates) {
    if (Error err = ctx.Err()) return err;
    // An error here means the process does not run as the expected account, so it can neither
    // supply the module nor count as inspected.
    if (candidate != handle.PID && verifyChildProcessCredentials(candidate)) continue;
    moduleMatch match = processHasModule(candidate, *wanted);
    if (match.transient) {
      transient = true;
      continue;
    }
    // An unreadable map says nothing about the module, so the process does not count as inspected.
    if (match.err) continue;
    if (match.matched) {
      holder = candidate;
      break;
    }
    inspected = true;
  }
  // If pid 100 was read without the module, or vanished during the read, the answer is a file
  // conflict. If no map could be read at all and none vanished, the check is unavailable.
  if (!holder) return (inspected || transient) ? CodeFileConflict.AsError() : CodeCapabilityUnavailable.AsError();
  // The scan takes time, so the bound process must still be the same start before the match
  // counts.
  QB_CHECK(verifyIdentity(ctx, handle));
  if (*holder == handle.PID) return {};
  if (!host_.InstanceJobProcessIDs) return CodeRecoveryRequired.AsError();
  auto ids = host_.InstanceJobProcessIDs(ctx, handle);
  // The pid found in the scan may since have ended or passed to another process, so it must still
  // be in a fresh listing of the group and still have the right credentials.
  if (!ids || std::find(ids->begin(), ids->end(), static_cast<std::uint32_t>(*holder)) == ids->end() ||
      verifyChildProcessCredentials(*holder)) {
    return CodeFileConflict.AsError();
  }
  return {};
}

}  // namespace qb::desktop::service
