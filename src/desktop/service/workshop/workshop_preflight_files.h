// The preflight's reads and digests: it never opens a game file by path,
// only through the instance's read-only inspection port, and it detects
// change by comparing digests taken before and after its checks.
//
//   auto file = QB_TRY(readWorkshopInstanceFile(ctx, files, target, 1 << 20, true));
//   auto activation = QB_TRY(readWorkshopActivation(ctx, files));
//   auto digest = QB_TRY(workshopSnapshotListDigest(binding, principal, grant));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "base/sync/mutex.h"
#include "modmanager/domain/values.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/ports/ports.h"

namespace qb::desktop::service {

namespace mm = ::qb::modmanager;

// The activation file's relative path below INSTALL.
inline constexpr std::string_view kWorkshopActivationPath = "game/Mods/PalModSettings.ini";
// The largest activation file the preflight reads.
inline constexpr std::uint64_t kWorkshopActivationLimit = 1048576;

// One managed file as read: bytes only when kept.
struct workshopInstanceFile {
  std::string bytes;
  mm::domain::Digest digest;
  std::int64_t size = 0;
};

// The activation file at one moment; hash absent when the file is absent.
struct workshopActivationSnapshot {
  std::string raw;
  std::optional<mm::domain::Digest> hash;
  bool exists = false;
  // Unchanged: both hashes absent, or both present and equal.
  bool unchanged(const workshopActivationSnapshot& other) const { return hash == other.hash; }
};

// Reads at most limit bytes of content into hash (and appends them to out
// when given): the count read, or the reader's failure (a context that
// ended stops the read with its error).
Result<std::uint64_t> drainWorkshopStream(const Context& ctx, mm::ports::Reader& content, std::uint64_t limit,
                                          crypto::Sha256& hash, std::string* out);

// Reads target through files, at most limit bytes (exactly limit is
// accepted); keeps the bytes when retain. A port failure is returned as it
// came (an absent file: MOD_NOT_FOUND); a read or close failure, or one byte
// more than limit, is MOD_FILE_CONFLICT joined with it. A context that ended
// during the read fails the read.
Result<workshopInstanceFile> readWorkshopInstanceFile(const Context& ctx, mm::ports::InspectionFiles& files,
                                                      const mm::ports::ManagedPath& target, std::uint64_t limit,
                                                      bool retain);

// The activation file of the install, at most 1 MiB; an absent file is the
// empty snapshot, not an error.
Result<workshopActivationSnapshot> readWorkshopActivation(const Context& ctx, mm::ports::InspectionFiles& files);

// The SHA-256 of raw as 64 lower-case hex digits.
mm::domain::Digest workshopDigest(std::string_view raw);

// The digest of value's compact JSON text; the encoding's failure (an
// absent decimal, an invalid ID) is returned.
template <class T>
Result<mm::domain::Digest> workshopSnapshotDigest(const T& value) {
  std::string text = QB_TRY(json::Marshal(value));
  return workshopDigest(text);
}

// The digest of the JSON array of values, in their order (the baselines
// digest lists of values of different types).
template <class... T>
Result<mm::domain::Digest> workshopSnapshotListDigest(const T&... values) {
  json::Writer w;
  w.BeginArray();
  (json::Encode(w, values), ...);
  w.EndArray();
  std::string text = QB_TRY(w.Finish());
  return workshopDigest(text);
}

// File digests keyed by the file's version (device, inode, size, write
// time, list digest), so unchanged game executables are not hashed again by
// every preflight. At most 4096 entries: a store into a full cache drops
// them all first. Safe from several threads; no lock is held while a file
// is hashed.
class workshopPreflightDigestCache {
 public:
  static constexpr std::size_t kMaxEntries = 4096;

  std::optional<std::string> lookup(const mm::executor::managedFileKey& key) const;
  // Ignores a digest that is not 64 lower-case hex digits.
  void remember(const mm::executor::managedFileKey& key, const std::string& digest);
  std::size_t size() const;

  // The two operations as the inspection port's callbacks; an absent cache
  // gives callbacks that find and keep nothing.
  static mm::executor::managedDigestLookup lookupFor(const std::shared_ptr<workshopPreflightDigestCache>& cache);
  static mm::executor::managedDigestRemember rememberFor(const std::shared_ptr<workshopPreflightDigestCache>& cache);

 private:
  struct keyLess {
    bool operator()(const mm::executor::managedFileKey& a, const mm::executor::managedFileKey& b) const;
  };
  mutable sync::Mutex mu_;
  std::map<mm::executor::managedFileKey, std::string, keyLess> entries_ GUARDED_BY(mu_);
};

}  // namespace qb::desktop::service
