// The content proof of a staged game payload: one lower-case hexadecimal
// SHA-256 that identifies exactly what was staged, and the byte count that
// feeds the payload's disk admission. A full-content proof hashes every
// regular file; a SteamCMD staging is proven by its app manifest, every
// file's name, size and modification time, and the content of its required
// entrypoints. Links and other non-regular entries anywhere in the tree,
// the root included, are refused.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::gamehost::deployment {

inline constexpr std::string_view kProofModeFullContent = "FULL_CONTENT";
inline constexpr std::string_view kProofModeSteamHybrid = "STEAMCMD_HYBRID";
inline constexpr int kContentProofWorkers = 4;

// What the proof reports to the deployment's local progress record. The
// monitor passed to the proofs may be null.
class deploymentProofMonitor {
 public:
  virtual ~deploymentProofMonitor() = default;
  virtual void step(std::string_view name, bool completed) = 0;
  virtual void work(std::int64_t entries, std::int64_t bytes) = 0;
  virtual void totals(std::int64_t entries, std::int64_t bytes, int workers) = 0;
  virtual void setProofMode(std::string_view mode) = 0;
  // Progress of the hashing; its error ends the proof.
  virtual Error observeHash(std::int64_t hashed, std::int64_t total) = 0;
};

struct deploymentTreeEntry {
  std::string path;      // absolute
  std::string relative;  // below the root, "/"-separated
  std::int64_t size = 0;
  std::int64_t modTimeUnixNano = 0;
  crypto::Sha256Digest digest{};
};

struct contentProof {
  std::string proof;
  std::int64_t bytes = 0;
  friend bool operator==(const contentProof&, const contentProof&) = default;
};

using deploymentTreeVisitor = std::function<Error(const deploymentTreeEntry&)>;

// The staged tree at path, opened beneath the held root (the instance's
// storage root or instance root, as the layout's anchor gives it) without
// following a link: what the proofs below walk and hash, from the first
// entry to the last, whatever the path names meanwhile. A link or a
// non-directory at path or on the way is ErrGameDeploymentIdentityMismatch.
Result<fs::Dir> openDeploymentTree(const fs::Dir& root, const std::string& path);

// Walks the tree held as root (root_path names it in the entries' paths);
// the total size of its regular files. The visitor gets each regular file
// with its listed size and modification time.
Result<std::int64_t> walkDeploymentTree(const Context& ctx, const fs::Dir& root, const std::string& root_path,
                                        const deploymentTreeVisitor& visitor, deploymentProofMonitor* monitor);

// The normalised ("/", trimmed), de-duplicated, sorted union.
std::vector<std::string> collectDeploymentEntrypoints(const std::vector<std::vector<std::string>>& lists);

// Hashes entry.relative below root into entry (digest, bytes read); refuses
// a file replaced between examination and opening.
Error hashDeploymentFile(const Context& ctx, const fs::Dir& root, deploymentTreeEntry& entry,
                         const std::function<void(std::int64_t)>& on_chunk);

// The full-content proof, hashed by 1 to 8 workers.
Result<contentProof> stagingContentProofWorkers(const Context& ctx, const fs::Dir& root, const std::string& root_path,
                                                int workers, deploymentProofMonitor* monitor);

// The SteamCMD hybrid proof for app_id (a non-zero 32-bit decimal).
Result<contentProof> steamStagingContentProof(const Context& ctx, const fs::Dir& root, const std::string& root_path,
                                              std::string_view app_id,
                                              const std::vector<std::string>& entrypoints,
                                              deploymentProofMonitor* monitor);

}  // namespace qb::gamehost::deployment
