#include "gamehost/deploy/deployment/installation_copy.h"

#include <array>

#include "base/fs/fs.h"
#include "base/fs/rel_path.h"
#include "gamehost/deploy/deployment/errors.h"

namespace qb::gamehost::deployment {

namespace {

Error invalidSource() {
  return Errorf("%w: installation copy source is invalid or exceeds its budget", ErrGameDeploymentGuards);
}

bool usableSource(const fs::FileInfo& info, std::int64_t remaining) {
  return info.type == fs::FileType::Regular && info.size > 0 && info.size <= static_cast<std::uint64_t>(remaining);
}

}  // namespace

Error prepareInstallationFiles(const Context& ctx, const fs::Dir& staging,
                               const std::vector<InstallationFileCopy>& copies, std::int64_t budget) {
  if (copies.empty()) return {};
  if (copies.size() > kMaxInstallationCopies || budget <= 0) {
    return Errorf("%w: invalid installation copy budget", ErrGameDeploymentGuards);
  }
  std::int64_t remaining = budget;
  for (const auto& copy : copies) {
    if (ctx.Err()) return Cause(ctx);
    remaining -= QB_TRY(copyInstallationFile(ctx, staging, copy.SourceRelativePath, copy.TargetRelativePath,
                                             remaining));
  }
  return {};
}

Result<std::int64_t> copyInstallationFile(const Context& ctx, const fs::Dir& root, const std::string& source,
                                          const std::string& target, std::int64_t remaining) {
  // Relative paths checked segment by segment, resolved beneath the staging
  // handle with every link on the way refused.
  const fs::RelPath source_path = QB_TRY(fs::RelPath::Parse(source));
  const fs::RelPath target_path = QB_TRY(fs::RelPath::Parse(target));

  auto examined = root.Lstat(source_path);
  if (!examined) {
    if (Is(examined.error(), fs::ErrIsLink)) return Fail(examined.error());
    return Fail(Join(invalidSource(), examined.error()));
  }
  if (!usableSource(*examined, remaining)) return Fail(invalidSource());
  fs::File in = QB_TRY(root.OpenFile(source_path));
  auto close_in = [&](Error err) { return Join(err, in.Close()); };
  auto opened = in.Info();
  if (!opened) return Fail(close_in(opened.error()));
  if (!usableSource(*opened, remaining) || !fs::SameFile(*opened, *examined)) return Fail(close_in(invalidSource()));

  auto present = root.Lstat(target_path);
  if (!present && !Is(present.error(), fs::ErrNotFound)) return Fail(close_in(present.error()));
  if (present && (present->type != fs::FileType::Regular || fs::SameFile(*present, *opened))) {
    return Fail(close_in(
        Errorf("%w: installation copy target is not an independent regular file", ErrGameDeploymentGuards)));
  }

  const std::uint32_t mode = 0600 | (opened->mode & 0100);
  auto staged = root.CreateAtomic(target_path, fs::WriteOptions{.mode = mode});
  if (!staged) return Fail(close_in(staged.error()));
  // Read at most one byte past the examined size, so a growing source shows.
  const std::uint64_t limit = opened->size + 1;
  std::uint64_t copied = 0;
  Error copy_error;
  std::array<char, 64 * 1024> buf{};
  while (copied < limit) {
    if (ctx.Err()) {
      copy_error = Cause(ctx);
      break;
    }
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), limit - copied));
    auto n = in.Read(std::span<char>(buf.data(), want));
    if (!n) {
      copy_error = n.error();
      break;
    }
    if (*n == 0) break;
    if (Error err = staged->Write(std::string_view(buf.data(), *n)); err) {
      copy_error = err;
      break;
    }
    copied += *n;
  }
  if (copy_error) return Fail(close_in(Join(copy_error, staged->Abort())));
  auto after = in.Info();
  if (!after) return Fail(close_in(Join(after.error(), staged->Abort())));
  if (copied != opened->size || after->size != opened->size || after->mtime != opened->mtime) {
    return Fail(close_in(
        Join(Errorf("%w: installation copy source changed", ErrGameDeploymentIdentityMismatch), staged->Abort())));
  }
  if (ctx.Err()) return Fail(close_in(Join(Cause(ctx), staged->Abort())));
  if (Error err = staged->Commit(); err) return Fail(close_in(err));
  if (Error err = in.Close(); err) return Fail(err);
  return static_cast<std::int64_t>(copied);
}

}  // namespace qb::gamehost::deployment
