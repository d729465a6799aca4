// Per-volume space reservations of local mod management.
#include "desktop/service/localmods/local_mod_volume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>

#include "modmanager/domain/errors.h"

namespace qb::desktop::service {
namespace {

Error writeFailed() { return modmanager::domain::CodeWriteFailed.AsError(); }

// The nearest existing ancestor of path (path itself when it exists).
Result<std::string> existing(const std::string& path) {
  if (path.empty()) return Fail(writeFailed());
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return Fail(writeFailed());
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return p.string();
    if (errno != ENOENT && errno != ENOTDIR) return Fail(writeFailed());
    if (!p.has_relative_path()) return Fail(writeFailed());
    p = p.parent_path();
  }
}

Result<std::uint64_t> diskAvailable(const std::string& path) {
  std::string at = QB_TRY(existing(path));
  struct statvfs vfs {};
  if (::statvfs(at.c_str(), &vfs) != 0) return Fail(writeFailed());
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  return static_cast<std::uint64_t>(vfs.f_bavail) * unit;
}

}  // namespace

Result<std::uint64_t> modVolumeFreeBytes(const std::string& path) { return diskAvailable(path); }

Result<std::string> modVolumeKey(const std::string& path) {
  std::string at = QB_TRY(existing(path));
  struct stat st {};
  if (::lstat(at.c_str(), &st) != 0) return Fail(writeFailed());
  return "dev:" + std::to_string(static_cast<unsigned long long>(st.st_dev));
}

localModVolume::localModVolume(std::string path, FreeSpace free)
    : path_(std::move(path)), free_(free ? std::move(free) : FreeSpace(diskAvailable)) {}

Result<std::uint64_t> localModVolume::freePath(const Context& ctx, const std::string& path,
                                               const std::string& key) const {
  if (Error err = ctx.Err(); err) return Fail(err);
  Result<std::uint64_t> free = free_(path);
  if (!free) return Fail(writeFailed());
  auto held = state_->held.find(key);
  const std::uint64_t reserved = held == state_->held.end() ? 0 : held->second;
  return *free > reserved ? *free - reserved : 0;
}

Result<std::uint64_t> localModVolume::AvailablePath(const Context& ctx, const std::string& path) const {
  if (Error err = ctx.Err(); err) return Fail(err);
  std::string key = QB_TRY(modVolumeKey(path));
  std::lock_guard lock(state_->mu);
  return freePath(ctx, path, key);
}

Result<localModVolume::Release> localModVolume::ReservePath(const Context& ctx, const std::string& path,
                                                            std::uint64_t bytes) {
  if (Error err = ctx.Err(); err) return Fail(err);
  std::string key = QB_TRY(modVolumeKey(path));
  std::lock_guard lock(state_->mu);
  std::uint64_t available = QB_TRY(freePath(ctx, path, key));
  if (available < bytes) return Fail(writeFailed());
  state_->held[key] += bytes;
  auto once = std::make_shared<std::once_flag>();
  return Release([s = state_, key, bytes, once] {
    std::call_once(*once, [&] {
      std::lock_guard inner(s->mu);
      auto held = s->held.find(key);
      if (held == s->held.end()) return;
      if (held->second <= bytes) {
        s->held.erase(held);
      } else {
        held->second -= bytes;
      }
    });
  });
}

std::size_t localModVolume::HeldVolumes() const {
  std::lock_guard lock(state_->mu);
  return state_->held.size();
}

localModVolumeWriters VolumeWriters(std::shared_ptr<localModVolume> volume) {
  localModVolumeWriters w;
  w.Reserve = [volume](const Context& ctx, const modmanager::domain::ID& instance, std::uint64_t bytes) {
    return volume->Reserve(ctx, instance.String(), bytes);
  };
  w.ReservePath = [volume](const Context& ctx, const std::string& path, std::uint64_t bytes) {
    return volume->ReservePath(ctx, path, bytes);
  };
  w.Available = [volume](const Context& ctx) { return volume->Available(ctx); };
  return w;
}

}  // namespace qb::desktop::service
