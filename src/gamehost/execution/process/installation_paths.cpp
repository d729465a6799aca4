/*
 * Collects the paths a profile and its manifest name and rewrites them relative to the install
 * directory. Both public functions share one prefix stripper but treat other paths differently: a
 * mutable root outside "install/" is dropped, while an entrypoint without the prefix is kept as it
 * stands. Nothing here touches the disk or reports an error.
 */
#include "gamehost/execution/process/installation_paths.h"

#include <set>
#include <string_view>

namespace qb::gamehost::execution {

namespace {

// Strips the prefix once and only at the front: "install/bin/server" gives "bin/server", while
// "bin/server" comes back unchanged.
std::string withoutInstallPrefix(std::string_view path) {
  constexpr std::string_view kPrefix = "install/";
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  return std::string(path);
}

}  // namespace

std::vector<std::string> installationMutableRootPaths(const adapter::InstallationProfile& profile) {
  std::vector<std::string> out;
  for (const adapter::MutableRoot& root : profile.Layout.MutableRoots) {
    if (root.RelativePath.starts_with("install/")) out.push_back(withoutInstallPrefix(root.RelativePath));
  }
  return out;
}

std::vector<std::string> gameDeploymentEntrypoints(const adapter::Loaded& loaded,
                                                   const adapter::InstallationProfile& profile) {
  std::vector<std::string> candidates;
  for (const adapter::InstallationFileCopy& copy : profile.FileCopies) candidates.push_back(copy.TargetRelativePath);
  for (const adapter::InstallationDependencyBinding& dep : profile.DependencyBindings) {
    if (!dep.ManagedEntrypoint.empty()) candidates.push_back(dep.ManagedEntrypoint);
  }
  for (const adapter::ProcessProfile& process : loaded.verifiedManifest().ProcessProfiles) {
    // Without a binding the manifest's own relative path names the executable; with one, that path
    // is ignored and the binding's kind decides.
    if (!process.ExecutableBinding) {
      if (!process.ExecutableRelativePath.empty()) candidates.push_back(process.ExecutableRelativePath);
      continue;
    }
    const adapter::ExecutableBinding& binding = *process.ExecutableBinding;
    if (binding.Kind == "GAME_FILE") {
      candidates.push_back(binding.GameFilePath);
    } else if (binding.Kind == "MANAGED_DEPENDENCY") {
      for (const adapter::InstallationDependencyBinding& dep : profile.DependencyBindings) {
        // An ID that matches no dependency adds nothing, and an empty entrypoint is dropped by the
        // filter below.
        if (dep.DependencyID == binding.DependencyID) candidates.push_back(dep.ManagedEntrypoint);
      }
    } else if (binding.Kind == "INSTALLATION_ENTRYPOINT") {
      candidates.push_back(profile.GameEntrypoint);
    }
  }
  std::set<std::string> distinct;
  for (const std::string& candidate : candidates) {
    // Stripping comes before the set, so "install/a" and "a" collapse into one entry.
    std::string path = withoutInstallPrefix(candidate);
    if (!path.empty()) distinct.insert(std::move(path));
  }
  return {distinct.begin(), distinct.end()};
}

}  // namespace qb::gamehost::execution
