/*
 * Issues and resolves candidate IDs under one mutex, with the counter next_ giving both the ID's
 * number and the revision.
 */
#include "gamehost/data/storageroot/candidates.h"

namespace qb::gamehost::storageroot {

RegisteredCandidate CandidateRegistry::Register(const std::string& path, const std::string& identity) {
  sync::MutexLock lock(mu_);
  const Time now = clock_.Now();
  // At the exact expiry instant Register already drops an entry that Resolve would still return:
  // registered at 0 s with a 600 s lifetime, it resolves at 600 s unless a Register call comes
  // first.
  std::erase_if(candidates_, [&](const auto& entry) { return entry.second.ExpiresAt <= now; });
  for (const auto& [id, c] : candidates_) {
    if (c.Path == path && c.Identity == identity && c.ExpiresAt > now) return {id, c.Revision};
  }
  ++next_;
  std::string id = "cand-" + std::to_string(next_);
  candidates_[id] = StorageRootCandidate{path, identity, next_, now + ttl_};
  return {std::move(id), next_};
}

std::optional<StorageRootCandidate> CandidateRegistry::Resolve(const std::string& id, std::uint64_t revision) const {
  sync::MutexLock lock(mu_);
  auto it = candidates_.find(id);
  if (it == candidates_.end() || it->second.Revision != revision || clock_.Now() > it->second.ExpiresAt) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace qb::gamehost::storageroot
