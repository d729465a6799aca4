/*
 * Reads files of an instance through the inspection port, with a size limit and a SHA-256 taken as
 * the bytes pass, and remembers digests of files already hashed. The activation reader builds on
 * the general file reader, which in turn drains its stream in chunks. The digest cache stands
 * apart: it is guarded by its own mutex and is handed to other code as a pair of lookup and
 * remember callbacks.
 */
#include "desktop/service/workshop/workshop_preflight_files.h"

#include <array>
#include <cstddef>
#include <limits>
#include <tuple>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/ports/streams.h"

namespace qb::desktop::service {

namespace domain = ::qb::modmanager::domain;
namespace ports = ::qb::modmanager::ports;

namespace {

// Puts the conflict code beside the cause, so the caller can test for the code and still see what
// happened.
Error fileConflict(const Error& cause) { return Join(domain::CodeFileConflict.AsError(), cause); }

}  // namespace

// Hashes up to limit bytes and returns how many were read. Reaching the limit is not an error; the
// caller judges the count. The hash is left open for the caller to finish, and after a failure it
// covers only part of the stream.
Result<std::uint64_t> drainWorkshopStream(const Context& ctx, ports::Reader& content, std::uint64_t limit,
                                          crypto::Sha256& hash, std::string* out) {
  std::array<std::byte, 64 * 1024> buf{};
  std::uint64_t n = 0;
  while (n < limit) {
    if (Error e = ctx.Err()) return Fail(e);
    // Keeps the last read within the limit: with 100000 bytes allowed, the first read asks for
    // 65536 and, if that is filled, the second for 34464.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - n));
    Result<std::size_t> got = content.Read(std::span<std::byte>(buf.data(), want));
    if (!got) {
      if (Is(got.error(), ports::ErrEndOfStream)) break;
      return Fail(got.error());
    }
    const auto* data = reinterpret_cast<const char*>(buf.data());
    hash.Update(std::string_view(data, *got));
    if (out) out->append(data, *got);
    n += *got;
  }
  return n;
}

// Returns digest and size in either mode, but the bytes only with retain, so large files can be
// hashed without being held in memory.
Result<workshopInstanceFile> readWorkshopInstanceFile(const Context& ctx, ports::InspectionFiles& files,
                                                      const ports::ManagedPath& target, std::uint64_t limit,
                                                      bool retain) {
  ports::Decimal maximum;
  // Only limits within the signed 64-bit range are turned into a Decimal. Above it the port gets a
  // default one, and the cap below still bounds the read.
  if (limit <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    maximum = QB_TRY(domain::NewDecimal(limit));
  }
  // An error from the port is passed on as it is, without the conflict code;
  // readWorkshopActivation relies on this to recognize a missing file.
  std::unique_ptr<ports::ReadCloser> stream = QB_TRY(files.Read(ctx, target, maximum));
  if (!stream) return Fail(fileConflict(Error::New("inspection port gave no stream")));

  // Read at most limit + 1 bytes: one more than allowed proves the file too
  // large without reading a growing file to its end.
  const std::uint64_t cap = limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
  crypto::Sha256 hash;
  workshopInstanceFile out;
  Result<std::uint64_t> read = drainWorkshopStream(ctx, *stream, cap, hash, retain ? &out.bytes : nullptr);
  const Error readErr = read ? Error() : read.error();
  const std::uint64_t n = read ? *read : 0;
  // Closed before any error is examined, so a failed read does not leave the stream open. A failed
  // close refuses the file even if all bytes arrived.
  const Error closeErr = stream->Close();
  // The caller's end is its own error, not damage of the file.
  if (Error e = ctx.Err()) return Fail(e);
  const Error joined = Join(readErr, closeErr);
  if (joined) return Fail(fileConflict(joined));
  if (n > limit) return Fail(fileConflict(Errorf("%s exceeds %llu bytes", target.Relative.String().c_str(),
                                                 static_cast<unsigned long long>(limit))));
  const crypto::Sha256Digest sum = hash.Final();
  out.digest = domain::Digest(encoding::HexEncode(encoding::ByteView(sum.data(), sum.size())));
  out.size = static_cast<std::int64_t>(n);
  return out;
}

Result<workshopActivationSnapshot> readWorkshopActivation(const Context& ctx, ports::InspectionFiles& files) {
  const ports::ManagedPath target{.Root = ports::RootInstall,
                                  .Relative = domain::RelativePath(std::string(kWorkshopActivationPath))};
  Result<workshopInstanceFile> file = readWorkshopInstanceFile(ctx, files, target, kWorkshopActivationLimit, true);
  if (!file) {
    // An install without the activation file is a normal state and gives a default snapshot. Other
    // errors are passed on, so an unreadable file is not taken for an absent one.
    if (domain::HasCode(file.error(), domain::CodeNotFound)) return workshopActivationSnapshot{};
    return Fail(file.error());
  }
  return workshopActivationSnapshot{.raw = std::move(file->bytes), .hash = file->digest, .exists = true};
}

// The same hex form that readWorkshopInstanceFile produces, so a digest of bytes in memory can be
// compared with one of a file.
domain::Digest workshopDigest(std::string_view raw) {
  return domain::Digest(encoding::HexEncode(crypto::Sha256Sum(raw)));
}

bool workshopPreflightDigestCache::keyLess::operator()(const mm::executor::managedFileKey& a,
                                                      const mm::executor::managedFileKey& b) const {
  // All six fields take part, so a file whose size, times or ACL digest changed no longer finds
  // its old entry and must be hashed again. A field added to the key has to be added on both sides
  // here, or different files would share one entry.
  return std::tie(a.device, a.inode, a.size, a.modifiedNs, a.changedNs, a.aclDigest) <
         std::tie(b.device, b.inode, b.size, b.modifiedNs, b.changedNs, b.aclDigest);
}

std::optional<std::string> workshopPreflightDigestCache::lookup(const mm::executor::managedFileKey& key) const {
  sync::MutexLock lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Returns a copy, since another thread may clear the map once the lock is released.
  return it->second;
}

void workshopPreflightDigestCache::remember(const mm::executor::managedFileKey& key, const std::string& digest) {
  // A malformed digest is dropped silently, so lookup cannot return one.
  if (domain::Digest(digest).Validate()) return;
  sync::MutexLock lock(mu_);
  // A full cache is emptied as a whole instead of tracking which entries are old. This costs only
  // repeated hashing, never a wrong digest.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[key] = digest;
}

std::size_t workshopPreflightDigestCache::size() const {
  sync::MutexLock lock(mu_);
  return entries_.size();
}

mm::executor::managedDigestLookup workshopPreflightDigestCache::lookupFor(
    const std::shared_ptr<workshopPreflightDigestCache>& cache) {
  // The callback holds its own share of the cache and so keeps it alive. Without a cache every
  // lookup is a miss, and the caller needs no special case.
  return [cache](const mm::executor::managedFileKey& key) -> std::optional<std::string> {
    if (!cache) return std::nullopt;
    return cache->lookup(key);
  };
}

mm::executor::managedDigestRemember workshopPreflightDigestCache::rememberFor(
    const std::shared_ptr<workshopPreflightDigestCache>& cache) {
  // The counterpart of lookupFor; without a cache the digest is simply discarded.
  return [cache](const mm::executor::managedFileKey& key, const std::string& digest) {
    if (cache) cache->remember(key, digest);
  };
}

}  // namespace qb::desktop::service
