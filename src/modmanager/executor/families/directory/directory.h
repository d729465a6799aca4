// The directory package family: mods that are plain sets of files. Each
// package's artifact (an archive or one raw file) is mapped into the install
// by the staging layout its signed family material describes; all packages
// of one commit are staged together into one stage directory. The result is
// what the commit batch folds into its transaction: the staged files, a way
// to open each, the packages that require each package, and a Close that
// removes the stage directory.
//
//   directory::Prepared p = QB_TRY(directory::Prepare(ctx, request, clock));
//   for (std::size_t i = 0; i < p.Files().size(); ++i) { auto r = QB_TRY(p.Open(i)); ... }
//   QB_CHECK(p.Close());
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/values.h"
#include "modmanager/executor/archive/walker.h"
#include "modmanager/executor/staging/layout.h"
#include "modmanager/executor/staging/staging.h"

namespace qb::modmanager::executor::families::directory {

inline constexpr std::size_t kMaxPackages = 500;
inline constexpr std::uint64_t kMaxStagedBytes = 8589934592;
// Dependent references over all packages of one request.
inline constexpr std::size_t kMaxDependents = 2500;

struct Package {
  domain::PackageIdentity Owner;
  domain::Digest ArtifactDigest;
  modarchive::Input Input;
  std::string Family;  // the package's family material document, as signed
  modarchive::Limits Limits;
  std::vector<domain::ID> RequiredBy;  // references of the packages that require this one
  // When present, replaces the material's strip prefix; empty: the archive root.
  std::optional<domain::RelativePath> StripPrefix;
};

struct Request {
  const fs::Dir* Root = nullptr;  // the staging root
  std::vector<Package> Packages;  // 1 to 500
  std::uint64_t MaxStagedBytes = 0;
  std::uint64_t RecoveryBytes = 0;
  staging::ReserveFunc Reserve;
  staging::VerifyFunc VerifyPrepared;  // optional
};

// The staged packages. One thread at a time.
class Prepared {
 public:
  Prepared(staging::Manifest manifest, std::map<std::string, std::vector<domain::ID>> requiredBy)
      : manifest_(std::move(manifest)), requiredBy_(std::move(requiredBy)) {}

  std::vector<staging::File> Files() const { return manifest_.Files(); }
  Result<std::unique_ptr<ports::ReadCloser>> Open(std::size_t index) const { return manifest_.Open(index); }
  Error Close() { return manifest_.Close(); }
  // A copy of the package's dependents in byte order; empty for a package
  // without any or outside the request.
  std::vector<domain::ID> RequiredBy(const domain::ID& ref) const;

 private:
  staging::Manifest manifest_;
  std::map<std::string, std::vector<domain::ID>> requiredBy_;
};

// The staging layout of a DIRECTORY_PACKAGE_V1 material: MOD_INVALID_INPUT
// when it fails its schema or cannot be decoded, MOD_CAPABILITY_UNAVAILABLE
// for another family's material. The layout's own rules are checked by
// staging.
Result<staging::Layout> DecodeLayout(std::string_view material);

// Checks every package, then stages them all. Nothing is staged before every
// package passed; a failed staging has removed its stage directory.
// Its deadline and the staging run on clock.
Result<Prepared> Prepare(const Context& parent, const Request& request, const Clock& clock);

}  // namespace qb::modmanager::executor::families::directory
