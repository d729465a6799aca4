// Per-volume space reservations of local mod management.
#include "desktop/service/localmods/local_mod_volume.h"

#include <filesystem>
#include <mutex>

#include "base/fs/fs.h"

#include "modmanager/domain/errors.h"

namespace qb::desktop::service {
namespace {

// The single error for bad paths, failed queries and lack of space; the cause is dropped so that
// callers test for one code. A cancelled context keeps its own error.
Error writeFailed() { return modmanager::domain::CodeWriteFailed.AsError(); }

// The nearest existing folder of path (path itself when it is one), held:
// reached from "/" one component at a time through held handles, never
// through a link, so that a folder swapped for a link on custom storage
// cannot make another volume's space count for this one.
Result<fs::Dir> existing(const std::string& path) {
  if (path.empty()) return Fail(writeFailed());
  // Works on the text alone: "/srv/a/../b" becomes "/srv/b", so no ".." reaches the walk below.
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  if (!p.is_absolute()) return Fail(writeFailed());
  auto top = fs::Dir::Open("/");
  if (!top) return Fail(writeFailed());
  fs::Dir at = std::move(*top);
  for (const std::filesystem::path& part : p.relative_path()) {
    // A trailing slash gives an empty last part, which names no folder.
    if (part.empty()) continue;
    auto rel = fs::RelPath::Parse(part.string());
    if (!rel) return Fail(writeFailed());
    auto next = at.OpenDir(*rel);
    if (next) {
      at = std::move(*next);
      continue;
    }
    // What is missing (or a file) below the last folder is on its volume.
    if (Is(next.error(), fs::ErrNotFound) || Is(next.error(), fs::ErrNotDir)) break;
    // A link ends up here. Stopping at its parent instead would report the parent's volume for a
    // path that leads elsewhere.
    return Fail(writeFailed());
  }
  // For "/srv/new/x" with only "/srv" present this is "/srv"; when nothing matches it is "/".
  return at;
}

Result<std::uint64_t> diskAvailable(const std::string& path) {
  fs::Dir at = QB_TRY(existing(path));
  auto space = at.Space();
  if (!space) return Fail(writeFailed());
  return space->available;
}

}  // namespace

Result<std::uint64_t> modVolumeFreeBytes(const std::string& path) { return diskAvailable(path); }

Result<std::string> modVolumeKey(const std::string& path) {
  fs::Dir at = QB_TRY(existing(path));
  auto info = at.Info();
  if (!info) return Fail(writeFailed());
  return "dev:" + std::to_string(static_cast<unsigned long long>(info->id.dev));
}

localModVolume::localModVolume(std::string path, FreeSpace free)
    : path_(std::move(path)), free_(free ? std::move(free) : FreeSpace(diskAvailable)) {}

// The caller holds the lock across this call and whatever it does with the result; otherwise
// another reservation could come in between.
Result<std::uint64_t> localModVolume::freePath(const Context& ctx, const std::string& path,
                                               const std::string& key) const {
  if (Error err = ctx.Err(); err) return Fail(err);
  Result<std::uint64_t> free = free_(path);
  if (!free) return Fail(writeFailed());
  auto held = state_->held.find(key);
  const std::uint64_t reserved = held == state_->held.end() ? 0 : held->second;
  // The values are unsigned: with 50 free and 80 held a plain subtraction would wrap to a huge
  // number.
  return *free > reserved ? *free - reserved : 0;
}

Result<std::uint64_t> localModVolume::AvailablePath(const Context& ctx, const std::string& path) const {
  if (Error err = ctx.Err(); err) return Fail(err);
  // The key is found before locking, as it needs only the file system and no shared state.
  std::string key = QB_TRY(modVolumeKey(path));
  sync::MutexLock lock(state_->mu);
  return freePath(ctx, path, key);
}

Result<localModVolume::Release> localModVolume::ReservePath(const Context& ctx, const std::string& path,
                                                            std::uint64_t bytes) {
  if (Error err = ctx.Err(); err) return Fail(err);
  std::string key = QB_TRY(modVolumeKey(path));
  sync::MutexLock lock(state_->mu);
  // Check and addition share one lock. With 100 free, of two writers asking for 60 the second sees
  // 40 and is refused. Since bytes never exceeds what is left, the sum below cannot overflow.
  std::uint64_t available = QB_TRY(freePath(ctx, path, key));
  if (available < bytes) return Fail(writeFailed());
  state_->held[key] += bytes;
  // Copies of the returned function share this flag, so the bytes are given back once whichever
  // copies are called.
  auto once = std::make_shared<std::once_flag>();
  return Release([s = state_, key, bytes, once] {
    std::call_once(*once, [&] {
      sync::MutexLock inner(s->mu);
      auto held = s->held.find(key);
      if (held == s->held.end()) return;
      // Removes the entry when nothing remains, so HeldVolumes does not count it, and the
      // subtraction below cannot go under zero.
      if (held->second <= bytes) {
        s->held.erase(held);
      } else {
        held->second -= bytes;
      }
    });
  });
}

std::size_t localModVolume::HeldVolumes() const {
  sync::MutexLock lock(state_->mu);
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
