// What the deletion tests share: files written and read on real disk, the
// sha256sum of every file below some folders, and the snapshots a
// DELETE_INSTANCE needs in the journal to run through the dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "gamehost/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"
#include "support/run_command.h"

namespace qb::gamehost::deletion::testutil {

inline void write(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// sha256sum of every regular file below the folders that exist (links not
// followed), by absolute path.
inline std::map<std::string, std::string> digests(const std::vector<std::filesystem::path>& folders) {
  std::string args;
  for (const auto& f : folders) {
    if (std::filesystem::exists(std::filesystem::symlink_status(f))) args += " '" + f.string() + "'";
  }
  std::map<std::string, std::string> m;
  if (args.empty()) return m;
  auto [status, output] = test::RunCommand("find" + args + " -type f -print0 | sort -z | xargs -0r sha256sum");
  EXPECT_EQ(status, 0) << output;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) m[line.substr(66)] = line.substr(0, 64);
  return m;
}

// Desired revision 5 fencing the instance for deletion at revision 1, and
// actual revision 4 with the instance stopped.
inline Error saveDeletionSnapshots(Journal& journal, std::string_view host, std::string_view instance) {
  DesiredSnapshot d = gamehost::fixtures::MakeDesired(std::string(host), 5);
  d.Instances.push_back({.InstanceID = std::string(instance), .Revision = 5, .State = DesiredDeleted,
                         .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1});
  d.Fences.push_back({.Kind = FenceInstanceDeletion, .ResourceKind = "INSTANCE", .TargetID = std::string(instance),
                      .Revision = 1, .Disposition = "DESTROY"});
  QB_CHECK(SaveDesired(journal, Background(), d));
  ActualSnapshot a = gamehost::fixtures::MakeActual(std::string(host), 4);
  a.Instances.push_back({.InstanceID = std::string(instance), .Revision = 4, .State = ActualStopped});
  return SaveActual(journal, Background(), a);
}

// A DELETE_INSTANCE of the directory scope at desired revision 5 over
// actual revision 4 (the snapshots saveDeletionSnapshots saves).
inline Command directoryDeletionCommand(std::string_view host, std::string_view owner, std::string_view instance,
                                        std::string_view id) {
  Command c = gamehost::fixtures::MakeCommand(CommandType::DeleteInstance, std::string(host), 1, std::string(id),
                                             std::string(instance));
  c.DesiredRevision = 5;
  c.ExpectedActualRevision = 4;
  InstanceDeletionIntent intent{.DeletionScope = deletionwire::DirectoryScope,
                                .InstanceID = std::string(instance),
                                .HostID = std::string(host),
                                .OwnerID = std::string(owner),
                                .DeletionRevision = 1,
                                .DeleteConfig = true,
                                .DeleteLiveSave = true,
                                .BackupIDs = std::vector<std::string>{},
                                .RetainedDatasetIDs = std::vector<std::string>{}};
  c.Payload = DeleteResourcePayload{
      .ResourceKind = "INSTANCE", .Disposition = "DESTROY", .DeletionRevision = 1, .InstanceDeletionIntent = intent};
  return c;
}

}  // namespace qb::gamehost::deletion::testutil
