/*
 * Decides whether an instance's server matches the runtime profile that the document's native
 * deployment refers to, and returns an empty Error when it does. The three entry points are one
 * check: the shorter calls fill in defaults or take the document's JSON, and
 * checkWorkshopRuntimeOfEncoded does the work. It compares facts already in memory first, then the
 * activation settings, and digests the executable last; the first failure found decides the error.
 * Files are read through the inspection port, and nothing is kept between calls except in a digest
 * cache the caller may pass.
 */
#include "desktop/service/workshop/workshop_runtime_check.h"

#include "base/json/bind.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/families/activation/activation.h"
#include "modmanager/executor/managed_inspection.h"
#include "modmanager/executor/native/palworld/palworld.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace ports = mm::ports;
namespace activation = mm::executor::families::activation;

constexpr std::string_view buildPrefix = "steam-app-2394010-build-";
constexpr std::string_view managedWorkshopRelative = "game/Mods/Workshop";
constexpr std::uint64_t executableLimit = 8589934592ULL;  // 8 GiB

// The only part of the integration document the check reads.
struct runtimeExecutable {
  std::string Path;
  // Compared as plain text with Digest::String(), so it must be spelled exactly as that prints.
  std::string SHA256;
};
QB_JSON_FIELDS(runtimeExecutable, field("relative_path", &runtimeExecutable::Path),
               field("sha256", &runtimeExecutable::SHA256));
struct runtimeWorking {
  std::string Path;
};
QB_JSON_FIELDS(runtimeWorking, field("relative_path", &runtimeWorking::Path));
struct runtimeProfile {
  std::string Ref;
  // The bare build id, without buildPrefix.
  std::string Build;
  runtimeExecutable Executable;
  runtimeWorking Working;
};
QB_JSON_FIELDS(runtimeProfile, field("ref", &runtimeProfile::Ref), field("build_id", &runtimeProfile::Build),
               field("executable", &runtimeProfile::Executable),
               field("working_directory", &runtimeProfile::Working));
struct runtimeDeployment {
  std::string Runtime;
};
QB_JSON_FIELDS(runtimeDeployment, field("runtime_profile_ref", &runtimeDeployment::Runtime));
struct workshopRuntimePolicy {
  runtimeDeployment Deployment;
  std::vector<runtimeProfile> Runtimes;
};
QB_JSON_FIELDS(workshopRuntimePolicy, field("native_deployment", &workshopRuntimePolicy::Deployment),
               field("runtime_profiles", &workshopRuntimePolicy::Runtimes));

Error mismatch(std::string_view object) {
  return mm::executor::native::palworld::NewWorkshopOutputError("WORKSHOP_RUNTIME_MISMATCH", std::string(object));
}

// The install root joined with a '/'-separated relative path, cleaned as
// this platform's paths are (the process facts hold cleaned paths).
std::string underInstall(const std::string& installRoot, std::string_view relative) {
  return gamehost::runtime::CleanPath(installRoot + "/" + std::string(relative));
}

// The form the port takes for reading a file; underInstall gives the joined string used to compare
// with the process facts.
ports::ManagedPath installPath(std::string_view relative) {
  return ports::ManagedPath{.Root = ports::RootInstall, .Relative = domain::RelativePath(std::string(relative))};
}

}  // namespace

workshopInspectionPort workshopInspectionPort::of(std::shared_ptr<mm::executor::ManagedInspectionFiles> files) {
  workshopInspectionPort port;
  port.files = files;
  // With null files both members stay empty, and the check refuses such a port before it reads
  // anything.
  if (files) {
    // Captures the concrete type, because port.files holds it only as InspectionFiles. The
    // captured pointer also keeps the files alive as long as a copy of the function exists.
    port.cachedDigest = [files](const Context& ctx, const ports::ManagedPath& target, const ports::Decimal& maximum,
                                const mm::executor::managedDigestLookup& lookup,
                                const mm::executor::managedDigestRemember& remember) {
      return files->DigestWithCache(ctx, target, maximum, lookup, remember);
    };
  }
  return port;
}

std::string workshopManagedDirectory(const std::string& installRoot) {
  return underInstall(installRoot, managedWorkshopRelative);
}

Error checkWorkshopRuntimeWithOptions(const Context& ctx, const mm::integration::Document& doc,
                                      const ModWorkshopInstance& fact, const mm::domain::InstanceContext& grant,
                                      const workshopInspectionPort& port,
                                      const std::optional<workshopActivationSnapshot>& preloadedActivation,
                                      const std::shared_ptr<workshopPreflightDigestCache>& cache) {
  return checkWorkshopRuntimeOfEncoded(ctx, doc.JSON(), fact, grant, port, preloadedActivation, cache);
}

Error checkWorkshopRuntimeOfEncoded(const Context& ctx, std::string_view encoded, const ModWorkshopInstance& fact,
                                    const mm::domain::InstanceContext& grant, const workshopInspectionPort& port,
                                    const std::optional<workshopActivationSnapshot>& preloadedActivation,
                                    const std::shared_ptr<workshopPreflightDigestCache>& cache) {
  if (!port.files) return domain::CodeCapabilityUnavailable.AsError();
  // The optional is dereferenced below, so an absent build has to be refused here.
  if (!grant.BuildIdentity) return mismatch("build_id");
  // The structs map only part of the document, hence the lenient decoding. JSON that still fails
  // to decode is reported as a build_id mismatch, not as a parse error.
  Result<workshopRuntimePolicy> policy = json::Unmarshal<workshopRuntimePolicy>(encoded, json::DecodeOptions::Lenient());
  if (!policy) return mismatch("build_id");
  const runtimeProfile* profile = nullptr;
  for (const runtimeProfile& p : policy->Runtimes) {
    // The first profile with the reference wins if several share it. The pointer stays valid
    // because policy lives until the function returns.
    if (p.Ref == policy->Deployment.Runtime) {
      profile = &p;
      break;
    }
  }
  if (profile == nullptr) return mismatch("runtime_profile");
  // Three values must agree: for profile build 25247047 the grant must hold "25247047" and the
  // instance "steam-app-2394010-build-25247047". A grant that carries the prefix is refused.
  if (profile->Build != *grant.BuildIdentity) return mismatch("build_id");
  if (fact.BuildIdentity != std::string(buildPrefix) + profile->Build) return mismatch("build_id");
  // An exact string comparison: a path that differs only in letter case is a mismatch.
  if (underInstall(fact.Roots.Install, profile->Executable.Path) != fact.Process.Executable) {
    return mismatch("executable");
  }
  if (underInstall(fact.Roots.Install, profile->Working.Path) != fact.Process.WorkingDirectory) {
    return mismatch("working_directory");
  }
  const std::string managed = workshopManagedDirectory(fact.Roots.Install);
  if (activation::ValidateWorkshopArguments(fact.Process.Arguments, managed)) {
    return mm::executor::native::palworld::NewWorkshopOutputError("WORKSHOP_ARGUMENT_CONFLICT", "startup_arguments");
  }

  const Error directoryConflict =
      mm::executor::native::palworld::NewWorkshopOutputError("WORKSHOP_DIRECTORY_CONFLICT", "WorkshopRootDir");
  bool exists = false;
  std::string raw;
  // A snapshot replaces the read entirely; one with exists false counts as no settings file,
  // whatever is on disk.
  if (preloadedActivation) {
    exists = preloadedActivation->exists;
    raw = preloadedActivation->raw;
  } else {
    Result<workshopInstanceFile> file = readWorkshopInstanceFile(ctx, *port.files, installPath(kWorkshopActivationPath),
                                                                 kWorkshopActivationLimit, true);
    if (file) {
      exists = true;
      raw = std::move(file->bytes);
    } else if (domain::HasCode(file.error(), domain::CodeFileConflict)) {
      // Asked first, so that a read cut short by cancellation is returned as the cancellation and
      // not as a directory conflict.
      if (Error e = ctx.Err()) return e;
      return directoryConflict;
    } else if (!domain::HasCode(file.error(), domain::CodeNotFound)) {
      // A missing file does not get here: exists stays false and the check goes on to the
      // executable.
      return file.error();
    }
  }
  if (exists && activation::ValidateWorkshopDirectory(raw, managed)) return directoryConflict;

  const ports::ManagedPath executable = installPath(profile->Executable.Path);
  const ports::Decimal maximum = QB_TRY(domain::NewDecimal(executableLimit));
  // Result needs a starting state; both branches below overwrite this error.
  Result<domain::Digest> digest = Fail(domain::CodeCapabilityUnavailable.AsError());
  if (cache && port.cachedDigest) {
    auto cached = port.cachedDigest(ctx, executable, maximum, workshopPreflightDigestCache::lookupFor(cache),
                                    workshopPreflightDigestCache::rememberFor(cache));
    // Only the digest of the returned pair is used.
    digest = cached ? Result<domain::Digest>(cached->first) : Fail(cached.error());
  } else {
    digest = port.files->Digest(ctx, executable, maximum);
  }
  if (!digest) {
    if (Error e = ctx.Err()) return e;
    // A missing or conflicting executable says something about the install, so it becomes a
    // mismatch; other port errors are returned unchanged.
    if (domain::HasCode(digest.error(), domain::CodeNotFound) ||
        domain::HasCode(digest.error(), domain::CodeFileConflict)) {
      return mismatch("executable");
    }
    return digest.error();
  }
  if (digest->String() != profile->Executable.SHA256) return mismatch("executable");
  return {};
}

Error checkWorkshopRuntime(const Context& ctx, const mm::integration::Document& doc, const ModWorkshopInstance& fact,
                           const mm::domain::InstanceContext& grant, const workshopInspectionPort& files) {
  // No snapshot makes the check read the settings from disk, and no cache makes it take the plain
  // Digest.
  return checkWorkshopRuntimeWithOptions(ctx, doc, fact, grant, files, std::nullopt, nullptr);
}

}  // namespace qb::desktop::service
