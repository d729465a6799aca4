/*
 * Judges one fixed directory on each listed volume as a new storage root and answers a query with
 * those that pass. Evaluation goes from checks of the path alone to opening, listing and a trial
 * write, and stops at the first blocker, so a refused path is never created. A candidate that
 * passes is registered under the identity of the directory handle that was checked, and the ID and
 * revision from that registration go into the answer. The query reads the storage-root row on each
 * call and offers nothing while a migration or its cleanup is under way.
 */
#include "gamehost/execution/data/storage_root_candidates.h"
#include "base/log/log.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/fs/lexical.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/data/storageroot/candidates.h"
#include "gamehost/data/storageroot/relocation.h"

namespace qb::gamehost::execution::data {
namespace {

namespace fsys = std::filesystem;

// The names a candidate may already hold: what an earlier migration into it
// left behind.
bool leftByMigration(const std::string& name) {
  // The staging directory is not among the managed trees, so it is compared on its own.
  if (name == storageroot::kMigrationStaging) return true;
  const std::vector<std::string> trees = storageroot::StorageRootManagedTopLevels();
  return std::find(trees.begin(), trees.end(), name) != trees.end();
}

}  // namespace

std::array<std::uint8_t, 32> storageRootVolumeDigest(const StorageRootVolume& volume) {
  crypto::Sha256 h;
  h.Update(std::string_view("quillbrook/storageroot/volume/v1\n"));
  h.Update(volume.VolumeIdentity);
  // The separator keeps the two fields apart: "ab" with "c" and "a" with "bc" would otherwise hash
  // alike. The length is given because a view made from the bare literal would be empty.
  h.Update(std::string_view("\0", 1));
  h.Update(volume.Filesystem);
  return h.Final();
}

Error probeDirectoryWritable(const fs::Dir& dir) {
  // Eight random bytes make 16 hex digits, so that two probes in one directory do not meet on a
  // name.
  encoding::Bytes random = QB_TRY(crypto::RandomBytes(8));
  const fs::RelPath name = QB_TRY(fs::RelPath::Parse(".qb-candidate-probe-" + encoding::HexEncode(random)));
  fs::File file = QB_TRY(dir.CreateFile(name, 0600));
  Error closed = file.Close();
  // Runs even when the close failed, so that no probe is left to make the directory look occupied;
  // either error is reported.
  Error removed = dir.Remove(name);
  return Join(closed, removed);
}

storagerootquery::Candidate DataRoad::EvaluateStorageRootCandidate(const Context& ctx, const StorageRootState& row,
                                                                   const StorageRootVolume& volume) {
  const std::string path = (fsys::path(volume.VolumeRoot) / std::string(kStorageRootCandidateDirectory)).string();
  std::vector<std::string> blockers;
  // Declared outside the chain below, because the listing, the trial write and the identity must
  // all use this one handle.
  Result<fs::Dir> held = Fail(fs::ErrNotFound);
  auto pathBlocker = [&]() -> std::string {
    if (!fs::IsCleanAbsolute(path) || path == "/" || path == volume.VolumeRoot) return "UNSAFE_PATH";
    std::error_code ec;
    // Looks at the last component without following it. A path that does not exist yet is no link
    // and passes.
    if (fsys::is_symlink(fsys::symlink_status(path, ec))) return "UNSAFE_PATH";
    // Tested before the overlap, so that the root in use gets its own code.
    if (path == row.Path) return "CURRENT_ROOT";
    std::vector<std::string> roots = {row.Path};
    if (auto service = host_.environment().ServiceLayout(); service != nullptr)
      roots.push_back(service->RootIdentity().first);
    for (const std::string& root : roots) {
      // Nesting is refused both ways. With the current root at /v/QuillBrookGameHost/inner, the
      // candidate /v/QuillBrookGameHost would contain the tree to be moved.
      if (!root.empty() && (fs::LexicallyInside(root, path) || fs::LexicallyInside(path, root))) return "OVERLAPS_EXISTING_ROOT";
    }
    return "";
  };
  if (std::string blocker = pathBlocker(); !blocker.empty()) {
    blockers.push_back(std::move(blocker));
  } else if (ctx.Err()) {
    blockers.push_back("NOT_WRITABLE");
  } else if (held = OpenPlainDirectory(path, true); !held) {
    // A volume's root may be a folder its user can write: the candidate is
    // made and opened below it by handle, never through a link, and what is
    // checked and registered below is that one folder.
    blockers.push_back(Is(held.error(), ErrUnsafeStorageRoot) ? "UNSAFE_PATH" : "NOT_WRITABLE");
  } else if (auto entries = held->ReadDir(); !entries) {
    blockers.push_back("NOT_WRITABLE");
  } else if (std::any_of(entries->begin(), entries->end(),
                         [](const fs::DirEntry& e) { return !leftByMigration(e.name); })) {
    blockers.push_back("NOT_EMPTY");
  } else if (probeDirectoryWritable(*held)) {
    blockers.push_back("NOT_WRITABLE");
  }
  std::sort(blockers.begin(), blockers.end());
  storagerootquery::Candidate c;
  c.DisplayPathSummary = path;
  c.VolumeIdentityDigest = storageRootVolumeDigest(volume);
  c.Filesystem = volume.Filesystem;
  c.TotalBytes = volume.TotalBytes;
  c.AvailableBytes = volume.AvailableBytes;
  c.BlockerCodes = blockers;
  c.Safe = blockers.empty();
  if (c.Safe) {
    auto identity = DirectoryIdentityOf(*held);
    if (!identity) {
      c.Safe = false;
      // A directory without a readable identity cannot be registered, so it is turned back into a
      // refused candidate.
      c.BlockerCodes = {"UNSAFE_PATH"};
    } else {
      storageroot::RegisteredCandidate registered = storageCandidates_->Register(path, *identity);
      c.CandidateID = registered.ID;
      c.CandidateRevision = registered.Revision;
    }
  }
  return c;
}

Result<StorageRootCandidateQuery> DataRoad::StorageRootCandidates(std::string_view host_id) {
  if (storageCandidates_ == nullptr || host_id.empty()) return Fail(ErrStorageRootCandidatesUnavailable);
  // An empty function tells the caller that there is no query to offer, which is distinct from the
  // error above.
  if (volumes_ == nullptr) return StorageRootCandidateQuery{};
  return StorageRootCandidateQuery([this](const Context& ctx, const storagerootquery::Request& request)
                                       -> Result<storagerootquery::Response> {
    storagerootquery::Response unavailable{.RequestID = request.RequestID, .Status = "UNAVAILABLE"};
    auto row = LoadStorageRootState(host_.journal(), ctx);
    if (!row || row->State == StorageRootMigrating || row->State == StorageRootCleanupRequired) return unavailable;
    auto volumes = volumes_->ListStorageRootVolumes(ctx);
    if (!volumes) return unavailable;
    storagerootquery::Response out{.RequestID = request.RequestID, .Status = "OK", .ObservedAt = host_.clock().Now()};
    for (const StorageRootVolume& volume : *volumes) {
      storagerootquery::Candidate c = EvaluateStorageRootCandidate(ctx, *row, volume);
      // The answer carries what a CHANGE_STORAGE_ROOT can name: the wire
      // requires an ID and a revision of every candidate, and an unsafe one
      // has neither. Its blockers stay in the node's log.
      if (!c.Safe) {
        std::string codes;
        for (const std::string& code : c.BlockerCodes) codes += (codes.empty() ? "" : ",") + code;
        host_.logger().Info("storage root candidate refused", {{"path", c.DisplayPathSummary}, {"blockers", codes}});
        continue;
      }
      out.Candidates.push_back(std::move(c));
    }
    // Sorted before the cut, so which candidates remain depends on their paths and not on the
    // order in which the volumes were listed.
    std::sort(out.Candidates.begin(), out.Candidates.end(),
              [](const auto& a, const auto& b) { return a.DisplayPathSummary < b.DisplayPathSummary; });
    if (out.Candidates.size() > storagerootquery::MaxCandidates) out.Candidates.resize(storagerootquery::MaxCandidates);
    return out;
  });
}

}  // namespace qb::gamehost::execution::data
