// The on-disk store behind the artifact downloader: verified mod artifacts
// under SHA-256-derived names in one directory, in-flight downloads beside
// them as partial files, entries that failed verification moved aside into
// quarantine, disk-space reservations of downloads in progress, and a byte
// quota and file ceiling kept by evicting entries. One cache owns its
// directory, across processes, through a lock on "owner.lock".
//
// Directory format (nothing else reads or writes it):
//   owner.lock             no content; byte 0 carries the owner lock
//   <64 lower-case hex>    an entry: the artifact's bytes, at most 2 GiB
//   part-<26 base32>       a download in progress (removed at the next open)
//   bad-<26 base32>        a former entry that failed verification
//
//   auto c = QB_TRY(openCache({.Root = QB_TRY(anchor.OpenDir(cacheDir)), .CacheBytes = quota, .AvailableBytes = free}));
//   auto release = QB_TRY(c->lockKey(ctx, key));
//   if (auto hit = QB_TRY(c->cached(key))) { ... c->unpin(key); }
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/providers/http_policy.h"

namespace qb::modmanager::download {

inline constexpr std::uint64_t kMaxEntryBytes = std::uint64_t{2} << 30;
inline constexpr std::size_t kMaxCacheFiles = 4096;
inline constexpr std::string_view kOwnerLock = "owner.lock";

struct CacheOptions {
  // The cache's folder, held: opened by the caller from a trusted anchor
  // (the folders above may be another account's), and worked in only
  // beneath this handle.
  fs::Dir Root;
  std::uint64_t CacheBytes = 0;  // the byte quota
  // The free bytes of the volume holding Root.
  std::function<Result<std::uint64_t>(const Context&)> AvailableBytes;
  // Required: dates the entries, which are evicted oldest first. Must
  // outlive the cache.
  const Clock* clock = nullptr;
};

// The entry name of an artifact fetched under scope: lower-case hex SHA-256
// of the scope's JSON encoding followed by the artifact's expected digest,
// so bytes are never shared between accounts, instances, source revisions,
// ecosystems, authorisation revisions or contexts.
Result<std::string> cacheKey(const providers::Scope& scope, const domain::Digest& artifact);

// A 64 lower-case hexadecimal name.
bool validEntryName(std::string_view name);
// prefix followed by exactly 26 characters of the RFC 4648 base32 alphabet.
bool generatedName(std::string_view name, std::string_view prefix);

class cache {
 public:
  struct entry {
    std::uint64_t bytes = 0;
    Time created{};
  };
  using Release = std::function<void()>;

  ~cache();

  // Count a use in or out; begin refuses a closed or failed cache.
  Error begin();
  void end();

  // Waits until no other fetch of key runs and claims it; the release
  // wakes the next waiter. The token's error when it ends first.
  Result<Release> lockKey(const Context& ctx, const std::string& key);

  // The entry opened for reading and pinned; nothing on a miss.
  Result<std::optional<fs::File>> cached(const std::string& key);
  void unpin(const std::string& key);
  // Moves a pinned entry that failed verification aside; the caller's pin
  // is dropped in every outcome.
  Error quarantine(const std::string& key);

  // Room for a download (bytes against the quota and one partial file when
  // above zero) and a recovery allowance (against the volume only).
  Error reserve(const Context& ctx, std::uint64_t bytes, std::uint64_t recovery);
  void release(std::uint64_t bytes, std::uint64_t recovery);

  Result<std::pair<fs::File, std::string>> createPart();
  Error discardPart(const std::string& name);
  // An entry or partial file opened for reading.
  Result<fs::File> openRead(const std::string& name) const;
  // The completed partial file as the entry key, opened for reading and
  // pinned; renamed tells whether the partial file is gone.
  struct published {
    std::optional<fs::File> file;
    bool renamed = false;
    Error err;
  };
  published publish(const std::string& name, const std::string& key, std::uint64_t size, std::uint64_t reserved);

  Error close();

  // For tests and the downloader's accounting.
  std::uint64_t used() const;
  std::size_t entryCount() const;
  bool hasEntry(const std::string& name) const;

 private:
  friend Result<std::unique_ptr<cache>> openCache(const CacheOptions& options);
  cache() = default;
  Error load();
  Error makeRoom(std::uint64_t bytes, std::size_t files) REQUIRES(mu_);

  fs::Dir root_;
  fs::File owner_;
  mutable sync::Mutex mu_;
  std::map<std::string, entry> entries_ GUARDED_BY(mu_);
  std::map<std::string, int> pins_ GUARDED_BY(mu_);
  std::map<std::string, sync::Signal> pending_ GUARDED_BY(mu_);
  std::function<Result<std::uint64_t>(const Context&)> available_;
  const Clock* clock_ = nullptr;
  std::uint64_t quota_ = 0;
  std::uint64_t used_ GUARDED_BY(mu_) = 0;
  std::uint64_t reserved_ GUARDED_BY(mu_) = 0;
  std::uint64_t volumeHeld_ GUARDED_BY(mu_) = 0;
  std::int64_t workFiles_ GUARDED_BY(mu_) = 0;
  std::int64_t active_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
};

// ErrInvalidValue for a root that is not absolute and clean; MOD_WRITE_FAILED
// for one that is missing, not a directory or replaced while opened, and
// for a directory holding anything but the format's files;
// MOD_OPERATION_CONFLICT while another cache owns the directory; "mod
// download cache clock is required" without a clock.
Result<std::unique_ptr<cache>> openCache(const CacheOptions& options);

}  // namespace qb::modmanager::download
