// What the deletion and export of managed data (managed_data_deletion.cpp,
// managed_data_export.cpp, managed_data_export_copy.cpp) use of the data
// road: its host, its backup repository, the records of its backups, the
// deletion of one backup and its repository platform. Every one of those
// functions is handed the road itself, which converts to this view.
#pragma once

#include <string_view>
#include <vector>

#include "gamehost/data/backup/records.h"
#include "gamehost/execution/data/data_handlers.h"

namespace qb::gamehost::execution::data {

class ManagedDataRoad {
 public:
  // Implicit, so that a DataRoad is passed where the view is asked for.
  ManagedDataRoad(DataRoad& road) : road_(road) {}

  Host& SharedHost() const { return road_.SharedHost(); }
  Result<backup::RepositoryAuthorization> AuthorizedRepository(const Context& ctx) const {
    return road_.AuthorizedRepository(ctx);
  }
  Result<std::vector<backup::Record>> BackupRecords(const Context& ctx) const { return road_.BackupRecords(ctx); }
  Error DeleteBackupArchive(const Context& ctx, std::string_view instance_id, std::string_view backup_id,
                            const backup::RepositoryAuthorization& repository) const {
    return road_.DeleteBackupArchive(ctx, instance_id, backup_id, repository);
  }
  backup::RepositoryPlatform* Repositories() const { return road_.Repositories(); }

 private:
  DataRoad& road_;
};

}  // namespace qb::gamehost::execution::data
