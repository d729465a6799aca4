/*
 * Supplies the small helpers that the commit, resume and rollback code share. Command bytes become
 * hex digests, errors become faults fit for a receipt, and paths are checked before files are
 * read. The helpers keep no state of their own; readOnlyFiles applies officialTarget first and
 * only then passes the read on to the files it wraps.
 */
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::commit {

Digest commandDigest(encoding::ByteView bytes) {
  crypto::Sha256Digest d = crypto::Sha256Sum(bytes);
  return Digest(encoding::HexEncode(encoding::ByteView(d.data(), d.size())));
}

Digest commandDigest(std::string_view bytes) { return commandDigest(encoding::AsBytes(bytes)); }

// An error without a code, or with one that NewModError refuses, is recorded as a write failure,
// so a caller always gets a value back.
domain::ModError failure(const Error& err, const ID& correlation) {
  domain::ErrorCode code = domain::CodeOf(err);
  if (!code.empty()) {
    Result<domain::ModError> fault = domain::NewModError(code, correlation);
    if (fault) return *fault;
  }
  Result<domain::ModError> fallback = domain::NewModError(domain::CodeWriteFailed, correlation);
  return fallback ? *fallback : domain::ModError{};
}

bool officialTarget(const ManagedPath& target) {
  if (target.Root != ports::RootInstall && target.Root != ports::RootConfig) return false;
  // ValidatePath returns an error, so an empty result means the path is valid.
  return !managedpaths::ValidatePath(target);
}

Result<std::unique_ptr<ports::ReadCloser>> readOnlyFiles::Read(const Context& ctx, const ManagedPath& target,
                                                               const Decimal& maximum) const {
  if (!officialTarget(target)) return Fail(domain::CodeInvalidInput.AsError());
  return files_.Read(ctx, target, maximum);
}

bool contentRule::allows(const ManagedPath& target) const {
  if (target.Root != prefix.Root) return false;
  const std::string& t = target.Relative.String();
  const std::string& p = prefix.Relative.String();
  if (!descendants && t == p) return true;
  // The slash test keeps siblings out: with prefix "mods/pkg", "mods/pkg/a" passes, "mods/pkg-1/a"
  // fails on the '-' at index 8, and "mods/pkg/" is too short.
  return t.size() > p.size() + 1 && t.starts_with(p) && t[p.size()] == '/';
}

std::pair<Context, CancelFunc> detached(const Context& ctx, const qb::Clock& clock) {
  // Drops the caller's cancellation but sets a limit of its own, so closing work can finish after
  // the caller gave up without running on forever.
  return WithTimeout(WithoutCancel(ctx), kDetachedLimit, clock);
}

journal::ActualSet emptyBaseline(const ID& instance, Time at) {
  journal::ActualSet set;
  set.InstanceID = instance;
  set.Generation = *domain::NewDecimal(0);
  set.Consistency = "CONSISTENT";
  set.ObservedAt = at;
  return set;
}

}  // namespace qb::modmanager::commit
