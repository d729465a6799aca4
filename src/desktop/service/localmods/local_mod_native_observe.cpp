/*
 * Decides whether a running game has proved that it loaded its native mods, and repeats such a
 * decision until it settles. freshEvidence looks at the process console, derives the needs from
 * the active packages, runs the module check and, for Lua packages, follows the policy to a log
 * whose present text it compares with the backed-up text. observeLoop knows nothing of that
 * evidence: it calls the check it is given and acts on the error code alone. Those codes tie the
 * two together, since a conflict or a missing file means "try again" while another failure ends
 * the loop.
 */
#include "desktop/service/localmods/local_mod_native_observe.h"

#include <set>

#include "base/json/bind.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/nativeformat/nativeformat.h"
#include "modmanager/telemetry/telemetry.h"

namespace qb::desktop::service {

QB_JSON_FIELDS(nativeExecutable, field("relative_path", &nativeExecutable::RelativePath),
               field("sha256", &nativeExecutable::SHA256));
QB_JSON_FIELDS(nativeRuntimeProfile, field("ref", &nativeRuntimeProfile::Ref),
               field("build_id", &nativeRuntimeProfile::BuildID),
               field("executable", &nativeRuntimeProfile::Executable));
QB_JSON_FIELDS(nativeLoadEvidence, field("kind", &nativeLoadEvidence::Kind),
               field("relative_log_path", &nativeLoadEvidence::RelativeLogPath),
               field("token", &nativeLoadEvidence::Token), field("version", &nativeLoadEvidence::Version));
QB_JSON_FIELDS(nativeVerificationProfile, field("ref", &nativeVerificationProfile::Ref),
               field("load_evidence", &nativeVerificationProfile::LoadEvidence));
QB_JSON_FIELDS(nativeDeploymentChoice, field("runtime_profile_ref", &nativeDeploymentChoice::RuntimeProfileRef),
               field("verification_profile_ref", &nativeDeploymentChoice::VerificationProfileRef));
QB_JSON_FIELDS(nativeRuntimePolicy, field("runtime_profiles", &nativeRuntimePolicy::Runtimes),
               field("native_deployment", &nativeRuntimePolicy::Deployment),
               field("verification_profiles", &nativeRuntimePolicy::Verifications));

namespace {

using modmanager::domain::CodeCapabilityUnavailable;
using modmanager::domain::CodeFileConflict;
using modmanager::domain::CodeInvalidInput;
using modmanager::domain::CodeNotFound;
using modmanager::domain::CodePlanStale;
using modmanager::domain::CodeRecoveryRequired;
using modmanager::domain::HasCode;
using modmanager::executor::native::Observation;
using modmanager::executor::native::palworld::Description;

// Entries of another kind are passed over by freshEvidence even when their token and version fit.
constexpr std::string_view kReadyEvidence = "PWP_READY";

// At most limit bytes of the stream.
Result<std::string> readAtMost(modmanager::ports::Reader& reader, std::size_t limit) {
  std::string out;
  std::array<std::byte, 65536> buffer{};
  int idle = 0;
  while (out.size() < limit) {
    // The last read is cut to the room left, so out can reach limit but never pass it.
    const std::size_t want = std::min(buffer.size(), limit - out.size());
    auto n = reader.Read(std::span<std::byte>(buffer.data(), want));
    if (!n) {
      if (Is(n.error(), modmanager::ports::ErrEndOfStream)) break;
      return Fail(n.error());
    }
    if (*n == 0) {
      // A read of zero bytes is neither an end nor an error, so 100 in a row are tolerated and the
      // 101st fails; without the count a stalled stream would spin here forever.
      if (++idle > 100) return Fail(Error::New("read makes no progress"));
      continue;
    }
    idle = 0;
    out.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return out;
}

// Splits at each newline and drops it: "a\nb\n" gives "a" and "b", with no empty piece after the
// last newline, while an empty line in the middle is kept. The pieces are views into text, so the
// string behind it must outlive them.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(text);
      break;
    }
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The log as it was before the run: the last snapshot of that file with a
// backup, proven by its recorded size and digest; empty without one.
Result<std::string> priorText(const Context& ctx, const NativeEvidenceSources& sources,
                              const modmanager::managedpaths::NativePermissionPlan& plan, const std::string& path) {
  std::string prior;
  // There is no early exit: a later match replaces the text of an earlier one, and each match has
  // to pass the proof on the way.
  for (const auto& snapshot : plan.Snapshots) {
    if (snapshot.Target.Root != modmanager::ports::RootInstall || snapshot.Target.Relative.String() != path ||
        !snapshot.Backup) {
      continue;
    }
    auto maximum = QB_TRY(modmanager::domain::NewDecimal(kNativeEvidenceReadLimit));
    auto stream = QB_TRY(sources.ReadManaged(ctx, *snapshot.Backup, maximum));
    // One byte beyond the limit is requested so that a backup longer than the limit shows up as
    // too long instead of being cut to a size that looks right.
    auto bytes = readAtMost(*stream, static_cast<std::size_t>(kNativeEvidenceReadLimit) + 1);
    // Closed before either result is judged, so a failed read still releases the stream and both
    // errors can be reported together.
    Error closed = stream->Close();
    if (!bytes || closed) return Fail(Join(bytes ? Error{} : bytes.error(), closed));
    if (static_cast<std::int64_t>(bytes->size()) != snapshot.Before.Size ||
        modmanager::nativeformat::Digest(*bytes) != snapshot.Before.SHA256) {
      // This code is not one observeLoop retries: a backup that differs from its record will not
      // mend by waiting.
      return Fail(CodeRecoveryRequired.AsError());
    }
    prior = std::move(*bytes);
  }
  return prior;
}

}  // namespace

Result<nativeRuntimePolicy> decodeNativeRuntimePolicy(std::string_view policy) {
  return json::Unmarshal<nativeRuntimePolicy>(policy, json::DecodeOptions::Lenient());
}

// A UE4SS rule alone asks for the module only; a Lua rule asks for the module and, unless the
// package is exempt, for its readiness line too. Two packages of one name share a key, and the
// later version stands.
freshEvidenceRequirements collectFreshEvidenceRequirements(const std::vector<Description>& active) {
  freshEvidenceRequirements out;
  for (const auto& description : active) {
    const auto info = description.Info();
    for (const auto& rule : info.Rules) {
      if (rule.Type == "UE4SS" || rule.Type == "Lua") out.needsModule = true;
      if (rule.Type == "Lua" && !description.TaskScoped() && !description.DynamicCOS()) {
        out.needsLua[info.PackageName] = info.Version;
      }
    }
  }
  return out;
}

Error freshEvidence(const Context& ctx, const NativeEvidenceSources& sources, const std::vector<Description>& active,
                    std::string_view policy, const gamehost::runtime::ProcessHandle& handle) {
  // An absent console ability is reported before anything is called, as a capability error, which
  // observeLoop does not retry.
  if (!sources.ReadProcessConsole) return CodeCapabilityUnavailable.AsError();
  if (!sources.VerifyModule || !sources.Plan || !sources.ReadInstall || !sources.ReadManaged) {
    return CodeCapabilityUnavailable.AsError();
  }
  auto page = QB_TRY(sources.ReadProcessConsole(ctx, handle));
  // A page without a run, without entries or with a gap proves nothing yet, so it counts as a
  // conflict that a later check may clear.
  if (page.RunID.empty() || page.Entries.empty() || page.Gap) return CodeFileConflict.AsError();
  auto needs = collectFreshEvidenceRequirements(active);
  if (needs.needsModule) QB_CHECK(sources.VerifyModule(ctx, handle));
  // Without Lua needs the policy is not even decoded, so an unreadable one does no harm to such a
  // run.
  if (needs.needsLua.empty()) return {};
  auto decoded = decodeNativeRuntimePolicy(policy);
  if (!decoded) return CodePlanStale.AsError();
  auto plan = QB_TRY(sources.Plan(ctx));
  bool matched = false;
  for (const auto& profile : decoded->Verifications) {
    if (profile.Ref != decoded->Deployment.VerificationProfileRef) continue;
    matched = true;
    for (const auto& entry : profile.LoadEvidence) {
      auto wanted = needs.needsLua.find(entry.Token);
      // The version in the policy must equal that of the active package. With BetterChat 1.2.0
      // active and 9.9.9 in the policy, the entry is skipped, the need stays open and the result
      // is CodePlanStale.
      const std::string held = wanted == needs.needsLua.end() ? std::string() : wanted->second;
      if (entry.Kind != kReadyEvidence || held != entry.Version) continue;
      const modmanager::ports::ManagedPath logPath{modmanager::ports::RootInstall, entry.RelativeLogPath};
      // A log that does not exist yet leaves here with the reader's own error; if that is
      // CodeNotFound, observeLoop tries again.
      auto log = QB_TRY(sources.ReadInstall(ctx, logPath, kNativeEvidenceReadLimit));
      auto prior = QB_TRY(priorText(ctx, sources, plan, entry.RelativeLogPath));
      // A line still being written does not count yet.
      const auto end = log.rfind('\n');
      if (end == std::string::npos) return CodeFileConflict.AsError();
      // Cuts the text after its last newline: "boot\nBetterChat 1.2.0" leaves only "boot\n".
      const std::string_view complete(log.data(), end + 1);
      const auto before = lines(prior);
      // Holds views into prior, which therefore has to stay alive and unchanged until the search
      // is over.
      const std::set<std::string_view> seen(before.begin(), before.end());
      bool fresh = false;
      for (std::string_view line : lines(complete)) {
        // Whole lines are compared with the old ones, so a timestamp that differs is enough to
        // make a line new, while an exact repeat of an old line does not count.
        if (line.find(entry.Token) != std::string_view::npos && line.find(entry.Version) != std::string_view::npos &&
            !seen.contains(line)) {
          fresh = true;
        }
      }
      // The policy fits and only the line is lacking, hence a code that allows another try, unlike
      // the stale plan below.
      if (!fresh) return CodeFileConflict.AsError();
      // Whatever is left in the map after the loop had no fitting entry in the chosen profile.
      needs.needsLua.erase(entry.Token);
    }
  }
  if (!matched || !needs.needsLua.empty()) return CodePlanStale.AsError();
  return {};
}

void logMutableDiagnostic(const nativeLogScope& scope, std::string_view phase, const Error& err) {
  // The level is tested first, so no tag is worked out for a warning nobody would receive.
  if (!err || !scope.Logger.Enabled(log::Level::Warn)) return;
  const std::string detail = modmanager::executor::diagnosticTag(err);
  if (detail.empty()) return;
  scope.Logger.Warn("运行态可变数据核验阻断", {{"instance_id", scope.InstanceID},
                                               {"application_id", scope.ApplicationID},
                                               {"phase", std::string(phase)},
                                               {"code", modmanager::telemetry::ErrorCode(err)},
                                               {"diagnostic_code", detail}});
}

std::pair<Observation, Error> observeLoop(const Context& ctx, const Clock& clock, const nativeLogScope& scope,
                                          Duration interval, Duration conflictBudget,
                                          const std::function<Error(const Context&, Observation&)>& check) {
  // With a budget of zero and a check that keeps failing softly, the deadline is the only thing
  // that ends the loop.
  if (!ctx.Deadline()) return {Observation{}, CodeInvalidInput.AsError()};
  const Duration wait = interval > Duration::zero() ? interval : kNativeObserveInterval;
  std::optional<Time> conflictSince;
  std::string lastLoggedKey;
  for (;;) {
    Observation seen;
    Error err = check(ctx, seen);
    if (!err) return {std::move(seen), Error{}};
    if (!HasCode(err, CodeNotFound) && !HasCode(err, CodeFileConflict)) {
      logMutableDiagnostic(scope, "startup_verify", err);
      return {std::move(seen), err};
    }
    const Time now = clock.Now();
    // Set once and never moved: failures of different kinds share a single budget, counted from
    // the first.
    if (!conflictSince) conflictSince = now;
    const std::string code = modmanager::telemetry::ErrorCode(err);
    const std::string detail = modmanager::executor::diagnosticTag(err);
    // Code and tag together decide whether a warning is new, so a failure repeated every interval
    // is logged once until one of them changes.
    const std::string key = code + "|" + detail;
    if (key != lastLoggedKey) {
      scope.Logger.Warn(
          "原生模组启动核验等待收敛",
          {{"instance_id", scope.InstanceID},
           {"application_id", scope.ApplicationID},
           {"code", code},
           {"diagnostic_code", detail},
           {"conflict_budget_seconds",
            static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(conflictBudget).count())}});
      lastLoggedKey = key;
    }
    const Duration elapsed = now - *conflictSince;
    Duration pause = wait;
    if (conflictBudget > Duration::zero()) {
      // Tested after the check, so even a budget that has run out gets the verdict of a check made
      // at that moment.
      if (elapsed >= conflictBudget) {
        logMutableDiagnostic(scope, "startup_verify", err);
        // logMutableDiagnostic stays silent without a tag, so this branch covers that case and the
        // end of the budget leaves one warning, not two.
        if (detail.empty()) {
          scope.Logger.Warn(
              "原生模组启动核验在冲突宽限期内未收敛",
              {{"instance_id", scope.InstanceID},
               {"application_id", scope.ApplicationID},
               {"code", code},
               {"elapsed_ms",
                static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count())}});
        }
        return {std::move(seen), err};
      }
      // Shortens the last pause to land on the end of the budget. With 100 ms steps, a 250 ms
      // budget and instant checks, they run at 0, 100, 200 and 250 ms.
      pause = std::min(wait, conflictBudget - elapsed);
    }
    // The last failure is joined with the reason the wait ended, so the caller sees both what was
    // still wrong and that time ran out.
    if (Error ended = clock.Sleep(ctx, pause)) {
      logMutableDiagnostic(scope, "startup_verify", err);
      return {std::move(seen), Join(err, ended)};
    }
  }
}

}  // namespace qb::desktop::service
