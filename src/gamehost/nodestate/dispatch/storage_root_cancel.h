// The rendezvous between a running storage-root migration and the command
// that cancels it. The migration runs for a long time under its host's lock,
// which the cancel cannot wait for: the migration registers a watch when it
// starts and polls it, the cancel raises the watch's request and waits until
// the migration's dispatch has ended, then reports what became of it. A
// cancel that arrives before any watch arms its host, and the next
// registration is requested at once. Nothing here is persisted: after a
// restart no host has a watch.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/sync/mutex.h"
#include "base/chan/signal.h"

namespace qb::gamehost {

class StorageRootCancelWatches {
 public:
  struct Watch {
    std::string MigrationCommandID;
    sync::Signal Requested;  // raised once when a cancel asks the migration to stop
    sync::Signal Finished;   // raised once when the migration's dispatch ended
  };

  // A new watch for the host, replacing any earlier one; an armed host is
  // disarmed and the new watch requested at once. Its request signal.
  sync::Signal Register(const std::string& host_id, const std::string& migration_command_id);
  // Requests the host's watch, if there is one.
  std::optional<std::shared_ptr<const Watch>> Signal(const std::string& host_id);
  // Requests the host's watch, or arms the host when it has none.
  void Preflight(const std::string& host_id);
  void Disarm(const std::string& host_id);
  // Finishes the host's watch when it is that migration's; it stays
  // registered.
  void Finish(const std::string& host_id, const std::string& migration_command_id);

 private:
  sync::Mutex mu_;
  std::map<std::string, std::shared_ptr<Watch>> watches_ GUARDED_BY(mu_);
  std::map<std::string, bool> armed_ GUARDED_BY(mu_);
};

}  // namespace qb::gamehost
