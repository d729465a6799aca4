// The staging area: turns mod packages into verified files on disk before
// anything in a game install is touched. One preparation makes a fresh stage
// directory under the staging root, writes every selected file into a
// numbered slot while hashing it, checks that the install targets collide
// neither with each other nor with reserved paths and that every required
// file is there, lets the caller verify the result, and hands back a Manifest.
// Closing the manifest removes the stage directory and gives back its space.
//
//   Manifest m = QB_TRY(staging::Prepare(ctx, request));
//   for (std::size_t i = 0; i < m.Files().size(); ++i) { auto r = QB_TRY(m.Open(i)); ... }
//   QB_CHECK(m.Close());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/values.h"
#include "modmanager/executor/archive/walker.h"
#include "modmanager/executor/staging/layout.h"
#include "modmanager/ports/streams.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::executor::staging {

inline constexpr std::size_t kMaxPackages = 100000;
inline constexpr std::size_t kMaxStagedFiles = 100000;
inline constexpr std::size_t kMaxRequiredFiles = 100000;
inline constexpr std::int64_t kMaxTreeFileBytes = std::int64_t{8} << 30;
inline constexpr Duration kPrepareDeadline = std::chrono::hours(2);
inline constexpr Duration kDefaultWriteIdle = std::chrono::seconds(120);

struct Package {
  domain::PackageIdentity Owner;
  domain::Digest ArtifactDigest;
  modarchive::Input Input;
  staging::Layout Layout;
  modarchive::Limits Limits;  // its IdleTimeout also bounds each write
};

class Manifest;

// Gives back the space of one reservation.
using ReleaseFunc = std::function<void()>;
using ReserveFunc =
    std::function<Result<ReleaseFunc>(const Context& ctx, std::uint64_t stagedBytes, std::uint64_t recoveryBytes)>;
using VerifyFunc = std::function<Error(const Context& ctx, const Manifest& manifest)>;

struct Request {
  const fs::Dir* Root = nullptr;  // the staging root
  std::vector<Package> Packages;
  // Install paths no staged file may take, lie inside or contain.
  std::vector<ports::ManagedPath> ReservedTargets;
  // Install files that must be staged, non-empty, by the named package.
  std::map<ports::ManagedPath, domain::ID> RequiredFiles;
  VerifyFunc VerifyPrepared;  // required by PrepareTree
  std::uint64_t MaxStagedBytes = 0;
  std::uint64_t RecoveryBytes = 0;  // passed to Reserve only
  ReserveFunc Reserve;
};

// An unpacked directory tree, staged under one install directory.
struct Tree {
  domain::PackageIdentity Owner;
  domain::Digest ArtifactDigest;
  ports::ManagedPath Target;  // an INSTALL directory
  std::function<Error(const Context& ctx, const modarchive::Visitor& visit)> Walk;
};

struct File {
  domain::RelativePath Source;
  ports::ManagedPath Target;
  domain::PackageIdentity Owner;
  domain::Digest ArtifactDigest;
  domain::Digest SHA256;
  std::int64_t Size = 0;
  friend bool operator==(const File&, const File&) = default;
};

// The staged files of one preparation. Open until Close succeeds; while open
// its stage directory exists and its reservation is held. One thread at a
// time. Dropping an open manifest closes it: the directory is removed (one
// that cannot be is left for SweepTerminal) and the reservation released
// either way. A moved-from manifest is closed and owns nothing.
class Manifest {
 public:
  Manifest(Manifest&& other) noexcept;
  Manifest& operator=(Manifest&& other) noexcept;
  ~Manifest();
  Manifest(const Manifest&) = delete;
  Manifest& operator=(const Manifest&) = delete;

  // Copies of the staged files, sorted by Target.Relative in byte order.
  std::vector<File> Files() const;
  // The staged bytes of Files()[index]; read and close failures are
  // MOD_WRITE_FAILED.
  Result<std::unique_ptr<ports::ReadCloser>> Open(std::size_t index) const;
  // Removes the stage directory, then releases the reservation. A failed
  // removal leaves the manifest open for another try; a second Close after
  // success does nothing.
  Error Close();

 private:
  friend struct preparation;
  Manifest() = default;
  // Close, releasing the reservation even when the removal fails.
  void drop() noexcept;

  struct preparedFile {
    File file;
    int slot = 0;
  };
  fs::Dir root_;
  std::string directory_;
  ReleaseFunc release_;
  std::vector<preparedFile> files_;
  bool closed_ = false;
};

// The preparation's deadline and its reads' idle bounds run on clock.
Result<Manifest> Prepare(const Context& parent, const Request& request, const Clock& clock);
Result<Manifest> PrepareTree(const Context& parent, const Request& request, const Tree& tree, const Clock& clock);

// The sweeps of leftover stage directories read their folders this many
// names at a time, so a folder with very many entries is never held whole.
inline constexpr std::size_t kSweepBatch = 64;

struct SweepResult {
  int Removed = 0;
  Error Err;
};
// Removes the stage directories that earlier runs left under the staging
// root; only directories of exactly the shape this area makes (a
// "mod-" + 26 base32 name holding slot files and nothing else) are touched.
// Run it only when no preparation or open manifest can use the root.
SweepResult SweepTerminal(const Context& ctx, const fs::Dir& root);

}  // namespace qb::modmanager::executor::staging
