#include "gamehost/execution/process/game_update_routines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/json/bind.h"
#include "base/sqlite/sqlite.h"
#include "gamehost/data/backup/executor.h"
#include "gamehost/data/backup/node_operations.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/journal_encoding.h"
#include "gamehost/running/configrender/render.h"
#include "gamehost/protocol/control/actual_observations.h"
#include "gamehost/protocol/control/signed_documents.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/execution/process/install_routines.h"
#include "gamehost/data/backup/repository_platform.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/data/maintenance/executor.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/memory_markers.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::execution {

namespace {

using lifecycle::ErrActionComposition;

// The relative target of an archive action in '/' form, cleaned.
std::string cleanedTarget(std::string_view target) {
  std::string slashed(target);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return std::filesystem::path(slashed).lexically_normal().generic_string();
}

bool belowInstall(std::string_view target) {
  std::string cleaned = cleanedTarget(target);
  while (!cleaned.empty() && cleaned.back() == '/') cleaned.pop_back();
  return cleaned == "install" || cleaned.starts_with("install/");
}

}  // namespace

bool hasHealthQuery(const std::vector<adapter::Action>& actions) {
  for (const adapter::Action& a : actions) {
    if (a.As<adapter::HealthQueryAction>() != nullptr) return true;
  }
  return false;
}

std::string modUpdateToken(std::string_view identifier) {
  crypto::Sha256Digest sum = crypto::Sha256Sum(identifier);
  return encoding::HexEncode(encoding::ByteView(sum.data(), 16));
}

std::string gameUpdateOperationID(std::string_view command_id) {
  return std::string(kGameUpdateOperationPrefix) + modUpdateToken(command_id);
}

Result<std::pair<std::vector<adapter::Action>, std::vector<adapter::Action>>> gameUpdatePlan(
    const adapter::Loaded& loaded) {
  auto plan = QB_TRY(updatePlan(loaded));
  bool activates = false;
  for (const adapter::Action& a : plan.first) {
    const auto* archive = a.As<adapter::ArchiveAction>();
    if (archive == nullptr || archive->Operation != "ACTIVATE") continue;
    if (!belowInstall(archive->TargetRelativePath)) {
      return Fail(Errorf("%w: update step %q activates outside the install folder", ErrActionComposition,
                         archive->ID));
    }
    activates = true;
  }
  if (!activates) return Fail(Errorf("%w: update plan activates no archive", ErrActionComposition));
  return plan;
}

Result<std::string> gameUpdateDirectoryIdentity(const fs::Dir& dir) {
  const fs::FileInfo info = QB_TRY(dir.Info());
  if (info.type != fs::FileType::Directory) {
    return Fail(Errorf("%w: game update directory %q is not a real directory", ErrUnsafeStorageRoot, dir.name()));
  }
  char directory[40];
  std::snprintf(directory, sizeof directory, "%08x%08x", static_cast<unsigned>(info.id.ino >> 32),
                static_cast<unsigned>(info.id.ino & 0xFFFFFFFFu));
  char volume[32];
  std::snprintf(volume, sizeof volume, "%08llx", static_cast<unsigned long long>(info.id.dev));
  return std::string(volume) + ":" + directory;
}

Result<std::string> gameUpdateDirectoryIdentity(const fs::Dir& root, const fs::RelPath& rel) {
  const fs::FileInfo entry = QB_TRY(root.Lstat(rel));
  if (entry.type != fs::FileType::Directory) {
    return Fail(Errorf("%w: game update directory %q is not a real directory", ErrUnsafeStorageRoot,
                       root.name() + "/" + rel.str()));
  }
  return gameUpdateDirectoryIdentity(QB_TRY(root.OpenDir(rel)));
}

scheduledMemoryContext::scheduledMemoryContext(Journal& journal, const Context& ctx, std::string_view occurrence_id,
                                               std::string_view instance_id) {
  runtime::JournalStateStore store(journal);
  auto tracked = store.TrackRuntimeMemoryOperation(
      runtime::WithMemoryRestartHold(runtime::WithMemoryOperation(ctx, std::string(occurrence_id)), true),
      instance_id);
  ctx_ = tracked.first;
  release_ = std::move(tracked.second);
}

scheduledMemoryContext::~scheduledMemoryContext() {
  if (release_) release_();
}

Result<Command> scheduledUpdateCommand(Journal& journal, const Context& ctx, const maintenance::Occurrence& o) {
  InstalledCredentialPair pair = QB_TRY(LoadInstalledCredentialPair(journal, ctx));
  Result<CurrentSnapshotPair> snapshots = CurrentSnapshots(journal, ctx, pair.HostID);
  if (!snapshots || !snapshots->second) {
    return Fail(Join(ErrInvalidSnapshot, snapshots ? Error::New("no actual snapshot") : snapshots.error()));
  }
  Command command;
  command.ID = o.OccurrenceID;
  command.HostID = pair.HostID;
  command.TargetID = o.InstanceID;
  command.DesiredRevision = snapshots->first.Revision;
  command.ExpectedActualRevision = snapshots->second->Revision;
  return command;
}

bool validScheduledUpdatePolicy(std::string_view action, const maintenance::Occurrence& o) {
  if (o.ActionKey != action || !o.Destructive) return false;
  ScheduledControlOccurrence policy{.Action = o.ActionKey,
                                    .InstanceID = o.InstanceID,
                                    .RequiresEmptyPlayers = o.RequiresEmptyPlayers,
                                    .Destructive = o.Destructive,
                                    .AllowStop = o.AllowStop,
                                    .RestartAfter = o.RestartAfter};
  const auto digest = scheduledActionSHA256(policy);
  return o.ActionSHA256 == encoding::HexEncode(encoding::ByteView(digest.data(), digest.size()));
}

}  // namespace qb::gamehost::execution
