/*
 * Weighs three views of the install root against each other: the owners recorded by the last
 * native application, the outputs the package and its dependencies claim, and the files present on
 * disk. The first two are gathered up front, then each group's code directories are listed and
 * judged by rules::CheckSharedOwnership. The first refusal ends the walk.
 */
#include "desktop/service/workshop/workshop_output_conflict.h"

#include <algorithm>
#include <map>

#include "modmanager/domain/errors.h"
#include "modmanager/workshoprules/profile.h"

namespace qb::desktop::service {

namespace domain = ::qb::modmanager::domain;
namespace ports = ::qb::modmanager::ports;
namespace rules = ::qb::modmanager::workshoprules;

namespace {

ports::ManagedPath installPath(const std::string& relative) {
  return ports::ManagedPath{.Root = ports::RootInstall, .Relative = domain::RelativePath(relative)};
}

// "game/Paks/Mine/a.pak" gives "game/Paks/Mine"; a bare "loader.dll" gives ".", the install root
// itself.
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

Result<std::string> workshopOutputConflict(const Context& ctx, const rules::GameSpec& spec,
                                           const mm::journal::NativeHead& head, workshopOutputJournal& journal,
                                           ports::InspectionFiles& files, const domain::ID& root,
                                           const workshopDescribedOutputs& outputs,
                                           const std::vector<mm::planner::NativeBinding>& bindings,
                                           const std::vector<workshopDescribedOutputs>& deps) {
  // Checked before anything is read, because the loop below indexes bindings by the positions of
  // deps.
  if (bindings.size() != deps.size()) {
    return Fail(Join(domain::CodeInvalidInput.AsError(),
                     Error::New("each resolved dependency needs its description")));
  }
  // Ownership counts only for files the last application saw on disk.
  rules::Owners owned;
  // Without an earlier application the journal is not read and owned stays empty, so a file found
  // on disk counts as having no owner.
  if (head.LastAppliedApplicationID) {
    const mm::journal::NativeApplication application =
        QB_TRY(journal.NativeApplicationByID(ctx, head.Seed.InstanceID, *head.LastAppliedApplicationID));
    const std::vector<mm::journal::NativeOutput> inventory =
        QB_TRY(journal.LatestNativeInventory(ctx, application.Begin.Binding));
    for (const auto& file : inventory) {
      if (file.ObservedSHA256) owned[file.Target] = file.Owners;
    }
  }

  // The two vectors run in parallel: index 0 is the package with root as owner, index i + 1 is
  // deps[i] with its binding's PackageRef. The groups are pointers to the caller's data, not
  // copies.
  std::vector<const workshopDescribedOutputs*> groups{&outputs};
  std::vector<domain::ID> ownerRefs{root};
  for (std::size_t i = 0; i < deps.size(); ++i) {
    groups.push_back(&deps[i]);
    ownerRefs.push_back(bindings[i].PackageRef);
  }

  // Paths handed to each listing: the owned files plus the outputs of all groups, without
  // duplicates.
  std::vector<ports::ManagedPath> allowed;
  allowed.reserve(owned.size());
  for (const auto& [path, owners] : owned) allowed.push_back(path);
  for (const auto* group : groups) {
    for (const auto& output : *group) {
      ports::ManagedPath p = installPath(output.Path);
      if (std::find(allowed.begin(), allowed.end(), p) == allowed.end()) allowed.push_back(std::move(p));
    }
  }

  // Maps a directory to the group that examined it last.
  std::map<ports::ManagedPath, std::size_t> claimedBy;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::vector<ports::ManagedPath> claims;
    // Claims take in outputs of every class, though only CODE outputs cause a directory to be
    // examined.
    for (const auto& output : *groups[i]) claims.push_back(installPath(output.Path));
    for (const auto& output : *groups[i]) {
      if (output.Class != "CODE") continue;
      const ports::ManagedPath directory = installPath(directoryOf(output.Path));
      auto [it, fresh] = claimedBy.try_emplace(directory, i);
      // Two code files of group 0 in one directory cause one listing. When group 1 has a file
      // there too, the stored 0 differs from 1 and the directory is examined again, this time
      // against the owner of group 1.
      if (!fresh && it->second == i) continue;
      it->second = i;

      std::vector<ports::ManagedPath> listed;
      Result<std::vector<ports::InspectedFile>> present = files.NativeOutputs(ctx, allowed, {}, {directory});
      if (!present) {
        // Only "not found" is tolerated; the ownership rule then runs with an empty listing.
        if (!domain::HasCode(present.error(), domain::CodeNotFound)) return Fail(present.error());
      } else {
        for (const auto& file : *present) listed.push_back(file.Target);
      }
      std::string refused = rules::CheckSharedOwnership(spec, claims, owned, ownerRefs[i], listed);
      if (!refused.empty()) return refused;
    }
  }
  return std::string();
}

}  // namespace qb::desktop::service
