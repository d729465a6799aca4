// Mod start-up: the supervisor's start extension that launches a committed
// mod loader exactly as it was committed (and an instance without one
// unchanged), and the game's own paths that mods are kept away from.
#include "gamehost/execution/modstorage/mod_startup.h"
#include "gamehost/execution/core/adapter_source.h"

#include <algorithm>
#include <filesystem>

#include "base/encoding/ascii.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/mod_start.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/execution/modstorage/mod_instance_storage.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/execution/process/installation_paths.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_files.h"
#include "gamehost/execution/core/mod_lifecycle.h"

namespace qb::gamehost::execution {
namespace {

namespace ports = modmanager::ports;
namespace mdomain = modmanager::domain;
namespace loader = modmanager::executor::families::loader;

Error unavailable() { return mdomain::CodeCapabilityUnavailable.AsError(); }
Error recoveryRequired() { return mdomain::CodeRecoveryRequired.AsError(); }
Error fileConflict() { return mdomain::CodeFileConflict.AsError(); }

// The recorded digest of a file only the loader owns; empty when the set
// records no such file (a shared or mutable file is not the loader's).
mdomain::Digest committedDigest(const ModSet& actual, const mdomain::ID& loaderRef, const ports::ManagedPath& path) {
  for (const modmanager::journal::OwnedFile& file : actual.Files) {
    if (file.Root != path.Root.String() || file.RelativePath.String() != path.Relative.String()) continue;
    if (file.Mutable || file.Owners.size() != 1 || file.Owners.front() != loaderRef) continue;
    return file.SHA256;
  }
  return {};
}

std::string environmentName(std::string_view entry) { return encoding::ToUpperASCII(entry.substr(0, entry.find('='))); }

}  // namespace

Result<runtime::ProcessSpec> modStartupSpec(const Context& ctx, std::string_view platform, const ModSet& actual,
                                            const ModManagementFileSet& files,
                                            const runtime::ProcessSpec& spec) {
  if (!actual.Loader || actual.Consistency != "CONSISTENT") return Fail(recoveryRequired());
  const modmanager::journal::LoaderState& committed = *actual.Loader;
  const modmanager::journal::SetMember* member = nullptr;
  for (const modmanager::journal::SetMember& item : actual.Items) {
    if (item.Package.Identity.PackageRef == committed.PackageRef && item.Package.Generation == actual.Generation) {
      member = &item;
      break;
    }
  }
  if (member == nullptr) return Fail(recoveryRequired());
  const bool enabled = member->Package.Enabled;
  loader::CommittedStartup startup{committed.Extension,
                                   committedDigest(actual, committed.PackageRef, committed.Extension.LoaderLibrary),
                                   committedDigest(actual, committed.PackageRef, committed.Extension.TargetAssembly)};

  // This node starts games on Linux only; the Windows proxy's checks have
  // no start here to guard.
  if (platform != kModStartupLinux) return Fail(unavailable());
  if (!files.Startup) return Fail(unavailable());
  std::vector<std::string> loaderEnvironment = QB_TRY(loader::LinuxEnvironment(ctx, files.Startup.get(), startup));
  std::vector<std::string> startupEnvironment;
  if (enabled) startupEnvironment = std::move(loaderEnvironment);

  runtime::ProcessSpec out = spec;
  out.Environment.clear();
  for (const std::string& entry : spec.Environment) {
    const std::string name = environmentName(entry);
    if (name.starts_with("DOORSTOP_") || name == "LD_PRELOAD") continue;
    out.Environment.push_back(entry);
  }
  out.StartupEnvironment = std::move(startupEnvironment);
  return out;
}

runtime::StartExtension ModStartupExtension(Host& host, ModManagementFileFactory files, bool local_takeover_layout) {
  return [&host, files = std::move(files), local_takeover_layout](
             const Context& ctx, const runtime::PreparedInstance& prepared, const runtime::ProcessSpec& spec) {
    return prepareModStartup(host, ctx, prepared, spec, files, local_takeover_layout);
  };
}

Result<runtime::ProcessSpec> prepareModStartup(Host& host, const Context& ctx,
                                               const runtime::PreparedInstance& prepared,
                                               const runtime::ProcessSpec& spec, const ModManagementFileFactory& files,
                                               bool local_takeover_layout) {
  const ModLifecycleGuards guards = host.modLifecycleGuards();
  QB_CHECK(guards.checkModLifecycle(ctx, prepared.InstanceID));
  if (mdomain::ID(prepared.InstanceID).Validate()) return spec;
  // The extension is installed with mod management, whose journal it reads;
  // without that journal it cannot tell whether a loader was committed.
  if (!guards.Mods) return Fail(unavailable());
  Result<ModSet> actual = guards.Mods->Actual(ctx, prepared.InstanceID);
  if (!actual) {
    if (Is(actual.error(), modmanager::journal::ErrNotFound)) return spec;
    return Fail(actual.error());
  }
  if (!actual->Loader) return spec;

  if (!files) return Fail(unavailable());
  HostEnvironment& env = host.environment();
  std::shared_ptr<const DirectoryLayout> service = env.ServiceLayout();
  std::shared_ptr<const DirectoryLayout> managed = env.ManagedLayout();
  if (!service || !managed) return Fail(unavailable());
  InstanceDirectories dirs;
  dirs.Root = prepared.Paths.Root;
  dirs.Install = prepared.Paths.Install;
  dirs.Config = prepared.Paths.Config;
  ModInstancePrivatePaths paths =
      QB_TRY(modInstancePrivatePaths(ctx, managed, service, prepared.InstanceID, dirs));
  ModManagementRoots roots{prepared.Paths.Install, prepared.Paths.Config, paths.Temporary, paths.Journal, {}, {}};
  QB_CHECK(AnchorModManagementRoots(ctx, paths, roots));
  if (local_takeover_layout) {
    if (!QB_TRY(guards.Mods->LocalProtectionRequired(ctx, prepared.InstanceID))) return Fail(recoveryRequired());
    InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(host.journal(), ctx));
    AdapterSource::Loaded loaded =
        QB_TRY(host.adapters().LoadForUpdate(ctx, pair.HostID, prepared.InstanceID));
    std::optional<adapter::InstallationProfile> profile = loaded.first.SelectedInstallationProfile();
    if (!profile) return Fail(ErrAdapterUnavailable);
    roots.Mutable = QB_TRY(modMutableRoots(profile->Layout));
  }
  ModManagementFileSet opened = QB_TRY(files(ctx, roots, prepared.Identity));
  return modStartupSpec(ctx, kModStartupLinux, *actual, opened, spec);
}

Result<std::vector<ports::ManagedPath>> ModProtectedPaths(AdapterSource& adapters, const Context& ctx,
                                                          const mdomain::InstanceContext& instance,
                                                          const mdomain::RelativePath& entrypoint) {
  AdapterSource::Loaded loaded =
      QB_TRY(adapters.LoadForUpdate(ctx, instance.HostID.String(), instance.InstanceID.String()));
  return modProtectedPaths(loaded.first, instance.GameID, entrypoint);
}

Result<std::vector<ports::ManagedPath>> modProtectedPaths(const adapter::Loaded& loaded, std::string_view game_id,
                                                          const mdomain::RelativePath& entrypoint) {
  // The refusals say what the adapter lacks: a mod beside the game's files
  // cannot be placed without knowing them.
  std::optional<adapter::InstallationProfile> profile = loaded.SelectedInstallationProfile();
  if (!profile) {
    return Fail(Wrap(unavailable(), "protected paths: the adapter has no installation profile for this platform: %w"));
  }
  if (loaded.verifiedManifest().GameID != game_id) {
    return Fail(Wrap(unavailable(), "protected paths: the adapter is for another game: %w"));
  }
  std::vector<std::string> entries = gameDeploymentEntrypoints(loaded, *profile);
  if (entries.empty()) return Fail(Wrap(unavailable(), "protected paths: the adapter names no game entrypoint: %w"));
  if (!entrypoint.String().empty()) {
    if (!profile->GameEntrypoint.empty() && entrypoint.String() != profile->GameEntrypoint) {
      return Fail(unavailable());
    }
    if (std::find(entries.begin(), entries.end(), entrypoint.String()) == entries.end()) return Fail(unavailable());
  }
  std::vector<ports::ManagedPath> out;
  for (const std::string& entry : entries) {
    const mdomain::RelativePath relative(entry);
    if (relative.Validate()) return Fail(unavailable());
    out.push_back(ports::ManagedPath{ports::RootInstall, relative});
  }
  for (const auto& binding : profile->Layout.ConfigBindings) {
    const std::string& target = binding.TargetRelativePath;
    const std::size_t slash = target.find('/');
    if (slash == std::string::npos) continue;
    const std::string root = target.substr(0, slash);
    if (root != "install" && root != "config") continue;
    const mdomain::RelativePath relative(target.substr(slash + 1));
    if (relative.Validate()) return Fail(unavailable());
    out.push_back(ports::ManagedPath{root == "install" ? ports::RootInstall : ports::RootConfig, relative});
  }
  return out;
}

// The start-up files of the managed file port: a loader file's host path
// for the dynamic linker, given only once the file read by handle below its
// recorded root holds the committed digest.
class managedStartupFiles final : public loader::StartupFiles {
 public:
  managedStartupFiles(std::shared_ptr<modmanager::executor::ManagedFiles> files, ModManagementRoots roots)
      : files_(std::move(files)), roots_(std::move(roots)) {}

  Result<std::string> ResolveStartupFile(const Context& ctx, const ports::ManagedPath& path,
                                         const mdomain::Digest& expected) override {
    if (path.Validate() || expected.Validate()) return Fail(mdomain::CodeInvalidInput.AsError());
    const std::string* root = nullptr;
    if (path.Root == ports::RootInstall) root = &roots_.Install;
    if (path.Root == ports::RootConfig) root = &roots_.Config;
    if (root == nullptr || root->empty()) return Fail(fileConflict());
    const mdomain::Decimal limit = QB_TRY(mdomain::NewDecimal(modmanager::executor::kMaxManagedFileBytes));
    modmanager::executor::ManagedFileFacts facts = QB_TRY(files_->Facts(ctx, path, limit));
    if (facts.SHA256 != expected) return Fail(fileConflict());
    return (std::filesystem::path(*root) / path.Relative.String()).lexically_normal().string();
  }

  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ports::ManagedPath& path,
                                                  const mdomain::Decimal& limit) override {
    return files_->Read(ctx, path, limit);
  }

 private:
  std::shared_ptr<modmanager::executor::ManagedFiles> files_;
  ModManagementRoots roots_;
};

std::shared_ptr<loader::StartupFiles> newManagedStartupFiles(std::shared_ptr<modmanager::executor::ManagedFiles> files,
                                                              const ModManagementRoots& roots) {
  return std::make_shared<managedStartupFiles>(std::move(files), roots);
}

}  // namespace qb::gamehost::execution
