// Space reservations of local mod management, per disk volume: the download
// caches, the commit executor's staging and the Workshop writers reserve
// the bytes they are about to write, so that concurrent writers never each
// count the same free space. Reservations live in memory for the life of
// the service process.
//
//   localModVolume volume(modStateDir);
//   auto release = QB_TRY(volume.ReservePath(ctx, instanceRoot, bytes));
//   ...write...
//   release();
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "modmanager/domain/values.h"

namespace qb::desktop::service {

// The volume a path lies on: the device of the path or, while it does not
// exist yet, of its nearest existing ancestor. Paths on one file system
// share a key whatever their spelling.
Result<std::string> modVolumeKey(const std::string& path);

// The bytes an unprivileged writer may still put on the volume of path (of
// its nearest existing ancestor while it does not exist); MOD_WRITE_FAILED
// when the volume cannot be asked.
Result<std::uint64_t> modVolumeFreeBytes(const std::string& path);

class localModVolume {
 public:
  // The bytes an unprivileged writer may still use on the volume of path.
  using FreeSpace = std::function<Result<std::uint64_t>(const std::string& path)>;
  using Release = std::function<void()>;

  // path is the default path, the mod state directory.
  explicit localModVolume(std::string path, FreeSpace free = {});

  // The free bytes of path's volume less what is held there; 0 when more
  // is held than is free. A failed query is MOD_WRITE_FAILED.
  Result<std::uint64_t> AvailablePath(const Context& ctx, const std::string& path) const;
  Result<std::uint64_t> Available(const Context& ctx) const { return AvailablePath(ctx, path_); }

  // Holds bytes on path's volume until the returned function is called
  // (later calls do nothing); MOD_WRITE_FAILED when fewer are available.
  Result<Release> ReservePath(const Context& ctx, const std::string& path, std::uint64_t bytes);
  // ReservePath of the default path; the instance is not used.
  Result<Release> Reserve(const Context& ctx, const std::string& instance, std::uint64_t bytes) {
    (void)instance;
    return ReservePath(ctx, path_, bytes);
  }

  // The volumes with bytes held, for tests.
  std::size_t HeldVolumes() const;

 private:
  struct state {
    mutable sync::Mutex mu;
    std::map<std::string, std::uint64_t> held GUARDED_BY(mu);
  };
  Result<std::uint64_t> freePath(const Context& ctx, const std::string& path, const std::string& key) const
      REQUIRES(state_->mu);

  std::string path_;
  FreeSpace free_;
  // Shared with the release functions, which may outlive this record.
  std::shared_ptr<state> state_ = std::make_shared<state>();
};

// The record's operations as the function values its writers are handed:
// the content store's reservation for an instance (on the mod state
// directory's volume) and its and the Workshop workspace's reservation by
// path, and the service download cache's free-space query. Each keeps the
// record alive.
struct localModVolumeWriters {
  std::function<Result<localModVolume::Release>(const Context&, const modmanager::domain::ID& instance,
                                                std::uint64_t bytes)>
      Reserve;
  std::function<Result<localModVolume::Release>(const Context&, const std::string& path, std::uint64_t bytes)>
      ReservePath;
  std::function<Result<std::uint64_t>(const Context&)> Available;
};
localModVolumeWriters VolumeWriters(std::shared_ptr<localModVolume> volume);

}  // namespace qb::desktop::service
