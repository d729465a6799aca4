// The short-lived registry of storage-root candidates: a migration never
// takes a free-form path, only a directory that this process examined and
// registered within the last 600 s, named by an ID and a revision. The
// registry lives in memory; after a restart no candidate resolves.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace qb::gamehost::storageroot {

struct StorageRootCandidate {
  std::string Path;
  std::string Identity;
  std::uint64_t Revision = 0;
  Time ExpiresAt{};
};

struct RegisteredCandidate {
  std::string ID;  // "cand-<n>"
  std::uint64_t Revision = 0;
};

class CandidateRegistry {
 public:
  explicit CandidateRegistry(const Clock& clock, Duration ttl = std::chrono::seconds(600)) : clock_(clock), ttl_(ttl) {}

  // The live entry of the same path and identity (its expiry not extended),
  // else a new one under the next number. Expired entries are dropped.
  RegisteredCandidate Register(const std::string& path, const std::string& identity);
  // The entry of that ID at exactly that revision, up to and including its
  // expiry instant.
  std::optional<StorageRootCandidate> Resolve(const std::string& id, std::uint64_t revision) const;

 private:
  const Clock& clock_;
  const Duration ttl_;
  mutable sync::Mutex mu_;
  std::uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<std::string, StorageRootCandidate> candidates_ GUARDED_BY(mu_);
};

}  // namespace qb::gamehost::storageroot
