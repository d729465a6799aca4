// The artifact download cache.
#include "modmanager/executor/download/cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/chan/chan.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/lexical.h"
#include "base/json/bind.h"
#include "base/time/clock.h"
#include "modmanager/domain/errors.h"

namespace qb::modmanager::download {
namespace {

// Keeps downloaded artifacts in one locked directory and evicts them to stay within a quota.
// openCache takes the owner lock, then load rebuilds the tables from the directory listing. A
// download reserves room and fills a file from createPart, which publish renames to its key,
// turning the reservation into a pinned entry. Readers get a pinned handle from cached and end
// with unpin or quarantine. The tables and counters share mu_, and used_ must equal the byte sum
// of entries_ for makeRoom to judge space correctly.
Error writeFailed() { return domain::CodeWriteFailed.AsError(); }
Error conflict() { return domain::CodeOperationConflict.AsError(); }
Error fileConflict() { return domain::CodeFileConflict.AsError(); }

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

fs::RelPath name(std::string_view text) { return fs::RelPath::MustParse(text); }

// prefix and 128 random bits as 26 base32 characters, no padding.
Result<std::string> newGeneratedName(std::string_view prefix) {
  encoding::Bytes bits = QB_TRY(crypto::RandomBytes(16));
  std::string out(prefix);
  unsigned buffer = 0;
  int held = 0;
  for (std::uint8_t b : bits) {
    buffer = (buffer << 8) | b;
    held += 8;
    // Emits five bits at a time from the top of the held ones. At most 4 + 8 = 12 bits are
    // pending, so older bits shifted out of buffer no longer matter. 16 bytes give 25 characters
    // and leave 3 bits for the last one.
    while (held >= 5) {
      out += kBase32[(buffer >> (held - 5)) & 31];
      held -= 5;
    }
  }
  out += kBase32[(buffer << (5 - held)) & 31];  // the last 3 bits, zero-padded
  return out;
}

// Reduces a close error to the write failure code, so callers can join it to the error they are
// already returning.
Error closeStorage(fs::File& f) { return f.Close() ? writeFailed() : Error{}; }

}  // namespace

Result<std::string> cacheKey(const providers::Scope& scope, const domain::Digest& artifact) {
  // Both parts are validated before hashing, so a malformed scope or digest never gets a key.
  if (scope.Validate() || artifact.Validate()) return Fail(domain::ErrInvalidValue);
  std::string text = QB_TRY(json::Marshal(scope));
  text += artifact.String();
  return encoding::HexEncode(crypto::Sha256Sum(text));
}

bool validEntryName(std::string_view n) { return encoding::IsSHA256Hex(n); }

bool generatedName(std::string_view n, std::string_view prefix) {
  // The length is checked exactly: a part- name has 5 + 26 = 31 characters.
  if (n.size() != prefix.size() + 26 || n.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(n.begin() + static_cast<std::ptrdiff_t>(prefix.size()), n.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

Result<std::unique_ptr<cache>> openCache(const CacheOptions& options) {
  if (!options.Root.valid()) return Fail(domain::ErrInvalidValue);
  if (options.clock == nullptr) return Fail(Error::New("mod download cache clock is required"));
  // The cache works on its own clone, so its handle does not depend on how long the caller keeps
  // the one in options.
  auto opened = options.Root.Clone();
  if (!opened) return Fail(writeFailed());
  auto self = opened->Info();
  if (!self || self->type != fs::FileType::Directory) return Fail(writeFailed());
  auto out = std::unique_ptr<cache>(new cache());
  out->root_ = std::move(*opened);
  out->quota_ = options.CacheBytes;
  out->available_ = options.AvailableBytes;
  out->clock_ = options.clock;

  // The owner lock: "owner.lock" opened read-write (created when absent,
  // never truncated) and one byte locked exclusively without waiting. The
  // lock belongs to the open file, so a second cache of this process is
  // refused as well as one of another process.
  const fs::RelPath lock = name(kOwnerLock);
  auto found = out->root_.Lstat(lock);
  if (!found && !Is(found.error(), fs::ErrNotFound)) return Fail(writeFailed());
  // Anything but a regular file under the lock's name, such as a symbolic link, is refused before
  // it is opened.
  if (found && found->type != fs::FileType::Regular) return Fail(writeFailed());
  Result<fs::File> owner = found ? out->root_.OpenFile(lock, fs::Access::ReadWrite) : out->root_.CreateFile(lock, 0600);
  // Another process may create the file between Lstat and CreateFile. That is no failure, so the
  // file is opened instead and the lock below decides who owns the directory.
  if (!owner && !found && Is(owner.error(), fs::ErrExists)) owner = out->root_.OpenFile(lock, fs::Access::ReadWrite);
  if (!owner) return Fail(writeFailed());
  auto info = owner->Info();
  // Compares the opened file with the one Lstat saw, so a file swapped in between the two calls is
  // not taken for the lock.
  if (!info || info->type != fs::FileType::Regular || (found && !fs::SameFile(*info, *found))) {
    return Fail(Join(writeFailed(), closeStorage(*owner)));
  }
  // The braces zero the whole structure, which F_OFD_SETLK needs because l_pid must be 0.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  if (::fcntl(owner->fd(), F_OFD_SETLK, &fl) != 0) {
    // Both errno values can mean that someone else holds the lock, which is reported as a
    // conflict; other values count as write failures.
    const bool held = errno == EAGAIN || errno == EACCES;
    return Fail(Join(held ? conflict() : writeFailed(), closeStorage(*owner)));
  }
  out->owner_ = std::move(*owner);
  // Loading waits for the lock, because it deletes leftover part files that could otherwise belong
  // to a running owner.
  if (Error err = out->load(); err) return Fail(Join(err, out->close()));
  return out;
}

cache::~cache() {
  if (!closed_) (void)close();
}

Error cache::load() {
  auto listed = root_.ReadDir();
  // The one extra name allows for the lock file beside the 4096 others.
  if (!listed || listed->size() > kMaxCacheFiles + 1) return writeFailed();
  sync::MutexLock lock(mu_);
  for (const fs::DirEntry& e : *listed) {
    if (e.name == kOwnerLock) continue;
    const bool part = generatedName(e.name, "part-");
    const bool kept = validEntryName(e.name) || generatedName(e.name, "bad-");
    // An unknown name fails the opening instead of being deleted, so a directory with foreign
    // files in it is not cleared out by mistake.
    if (!part && !kept) return writeFailed();
    auto info = root_.Lstat(name(e.name));
    if (!info || info->type != fs::FileType::Regular) return writeFailed();
    if (part || info->size > kMaxEntryBytes) {
      // A download a crashed run left, or a file no entry may be.
      if (root_.Remove(name(e.name))) return writeFailed();
      continue;
    }
    // The modification time stands in for the creation time, so eviction order carries over a
    // restart.
    entries_[e.name] = entry{info->size, info->mtime};
    used_ += info->size;
  }
  // Asks for no new space but still evicts when the files found exceed the quota, for example
  // after it was lowered.
  return makeRoom(0, 0);
}

Error cache::begin() {
  sync::MutexLock lock(mu_);
  if (closed_ || failed_) return writeFailed();
  // While this count is above zero, close refuses, so root_ stays open for the work in progress.
  ++active_;
  return {};
}

void cache::end() {
  sync::MutexLock lock(mu_);
  --active_;
}

// The first caller for a key stores a signal in pending_; later ones wait on it outside mu_ and
// then try again from the top, since another waiter may have claimed the key first.
Result<cache::Release> cache::lockKey(const Context& ctx, const std::string& key) {
  for (;;) {
    sync::Signal wait;
    {
      sync::MutexLock lock(mu_);
      auto it = pending_.find(key);
      if (it == pending_.end()) {
        sync::Signal mine;
        pending_.emplace(key, mine);
        return Release([this, key, mine]() mutable {
          sync::MutexLock inner(mu_);
          // The key is erased before the signal closes, so a woken waiter finds it free. The
          // release must run while the cache still exists, because it captures this.
          pending_.erase(key);
          mine.Close();
        });
      }
      wait = it->second;
    }
    bool ended = false;
    chan::Select(sync::SignalCase(wait), DoneCase(ctx, [&] { ended = true; }));
    if (ended) return Fail(Cause(ctx));
  }
}

Result<fs::File> cache::openRead(const std::string& n) const {
  auto found = root_.Lstat(name(n));
  if (!found || found->type != fs::FileType::Regular) return Fail(writeFailed());
  auto file = root_.OpenFile(name(n), fs::Access::Read);
  if (!file) return Fail(writeFailed());
  auto info = file->Info();
  // The handle must refer to the same file that Lstat examined, otherwise it is closed and the
  // read fails.
  if (!info || !fs::SameFile(*info, *found)) return Fail(Join(writeFailed(), closeStorage(*file)));
  return std::move(*file);
}

Result<std::optional<fs::File>> cache::cached(const std::string& key) {
  sync::MutexLock lock(mu_);
  if (!entries_.contains(key)) return std::optional<fs::File>();
  // A failed open returns here, before the pin is counted, so the caller has nothing to unpin.
  fs::File file = QB_TRY(openRead(key));
  ++pins_[key];
  return std::optional<fs::File>(std::move(file));
}

void cache::unpin(const std::string& key) {
  sync::MutexLock lock(mu_);
  auto it = pins_.find(key);
  // The record is dropped at zero because makeRoom treats the mere presence of a key in pins_ as
  // pinned.
  if (it != pins_.end() && --it->second <= 0) pins_.erase(it);
}

Error cache::quarantine(const std::string& key) {
  sync::MutexLock lock(mu_);
  auto pin = pins_.find(key);
  // The holder count is taken before the caller's own pin is dropped. With two holders it is 2, so
  // the entry stays in place for the other reader and the caller gets a conflict.
  const int holders = pin == pins_.end() ? 0 : pin->second;
  if (pin != pins_.end() && --pin->second <= 0) pins_.erase(pin);
  if (holders != 1) return fileConflict();
  auto recorded = entries_.find(key);
  if (recorded == entries_.end()) return writeFailed();
  auto info = root_.Lstat(name(key));
  if (!info || info->type != fs::FileType::Regular) return writeFailed();
  // A file within the size limit is kept under a bad- name; a larger one is deleted, as load would
  // do with it anyway.
  if (info->size <= kMaxEntryBytes) {
    std::string bad = QB_TRY(newGeneratedName("bad-"));
    if (root_.Rename(name(key), name(bad), fs::RenameMode::NoReplace)) return writeFailed();
    entries_[bad] = entry{info->size, clock_->Now()};
    // Adds the size found on disk, while the subtraction below takes off the recorded size. If 100
    // bytes were recorded and 90 are found, used_ ends 10 lower.
    used_ += info->size;
  } else if (root_.Remove(name(key))) {
    return writeFailed();
  }
  used_ -= recorded->second.bytes;
  entries_.erase(recorded);
  return makeRoom(0, 0);
}

Error cache::makeRoom(std::uint64_t bytes, std::size_t files) {
  auto fits = [&]() REQUIRES(mu_) {
    return used_ + reserved_ + bytes <= quota_ &&
           entries_.size() + static_cast<std::size_t>(workFiles_) + files <= kMaxCacheFiles;
  };
  if (fits()) return {};
  // Reserved bytes cannot be evicted, so when they and the request exceed the quota, it gives up
  // before deleting anything. With a quota of 100, 20 reserved and 70 used, a request for 30
  // passes and needs used_ down to 50.
  if (bytes + reserved_ > quota_) return fileConflict();
  std::vector<std::pair<std::string, entry>> candidates;
  for (const auto& [n, e] : entries_) {
    if (!pins_.contains(n)) candidates.emplace_back(n, e);
  }
  // Quarantined files first, then the oldest.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    const bool badA = a.first.starts_with("bad-"), badB = b.first.starts_with("bad-");
    if (badA != badB) return badA;
    return a.second.created < b.second.created;
  });
  for (const auto& [n, e] : candidates) {
    // The file goes first and the tables follow, so a failed removal leaves the entry counted.
    if (root_.Remove(name(n))) return writeFailed();
    used_ -= e.bytes;
    entries_.erase(n);
    if (fits()) return {};
  }
  // Reached when pinned entries or work files take up the rest; entries evicted on the way stay
  // evicted.
  return fileConflict();
}

Error cache::reserve(const Context& ctx, std::uint64_t bytes, std::uint64_t recovery) {
  sync::MutexLock lock(mu_);
  if (failed_) return writeFailed();
  QB_CHECK(ctx.Err());
  // Eviction runs before the free space is measured, so the space it gains on the volume can
  // count. A recovery-only request, with zero bytes, skips the quota.
  if (bytes > 0) QB_CHECK(makeRoom(bytes, 1));
  Result<std::uint64_t> free = available_ ? available_(ctx) : Result<std::uint64_t>(Fail(writeFailed()));
  QB_CHECK(ctx.Err());
  if (!free) return writeFailed();
  // The sum is formed in 128 bits so that it cannot wrap. Once it is known to be no more than the
  // free space, the 64-bit addition below cannot wrap either.
  const unsigned __int128 wanted = static_cast<unsigned __int128>(volumeHeld_) + bytes + recovery;
  if (static_cast<unsigned __int128>(*free) < wanted) return fileConflict();
  volumeHeld_ += bytes + recovery;
  reserved_ += bytes;
  if (bytes > 0) ++workFiles_;
  return {};
}

void cache::release(std::uint64_t bytes, std::uint64_t recovery) {
  sync::MutexLock lock(mu_);
  // The subtraction stops at zero, since an unsigned counter would otherwise wrap to a huge value
  // and block later reservations.
  volumeHeld_ -= std::min(volumeHeld_, bytes + recovery);
  reserved_ -= std::min(reserved_, bytes);
  if (bytes > 0) --workFiles_;
}

Result<std::pair<fs::File, std::string>> cache::createPart() {
  // Runs without mu_, relying on the random name to keep concurrent downloads apart.
  std::string part = QB_TRY(newGeneratedName("part-"));
  auto file = root_.CreateFile(name(part), 0600);
  if (!file) return Fail(writeFailed());
  return std::pair{std::move(*file), std::move(part)};
}

Error cache::discardPart(const std::string& part) {
  sync::MutexLock lock(mu_);
  auto gone = root_.Remove(name(part));
  if (gone && !Is(gone, fs::ErrNotFound)) {
    // A part file that cannot be removed takes up space no table accounts for, so the cache is
    // marked failed and begin and reserve refuse from then on. A file already gone counts as
    // success.
    failed_ = true;
    return writeFailed();
  }
  return {};
}

cache::published cache::publish(const std::string& part, const std::string& key, std::uint64_t size,
                                std::uint64_t reserved) {
  sync::MutexLock lock(mu_);
  if (entries_.contains(key)) return {std::nullopt, false, conflict()};
  // NoReplace keeps an existing file under the key from being overwritten even if entries_ does
  // not know it.
  if (root_.Rename(name(part), name(key), fs::RenameMode::NoReplace)) return {std::nullopt, false, writeFailed()};
  entries_[key] = entry{size, clock_->Now()};
  used_ += size;
  auto file = openRead(key);
  // The entry is already recorded at this point, so renamed is true, but it has no pin and the
  // reservation is still held.
  if (!file) return {std::nullopt, true, file.error()};
  // The bytes move from reserved to used under one lock, so they are not counted twice. Only the
  // download's share is dropped; a recovery allowance stays held until release.
  volumeHeld_ -= std::min(volumeHeld_, reserved);
  reserved_ -= std::min(reserved_, reserved);
  if (reserved > 0) --workFiles_;
  ++pins_[key];
  return {std::move(*file), true, {}};
}

Error cache::close() {
  sync::MutexLock lock(mu_);
  // Refusing comes before anything is changed, so close can be called again once the work has
  // ended.
  if (active_ > 0) return conflict();
  if (closed_) return {};
  closed_ = true;
  Error err;
  root_ = fs::Dir();  // closing a directory handle cannot fail
  // The lock file is closed after the directory handle, so ownership is given up last.
  if (owner_.valid()) err = Join(err, closeStorage(owner_));
  return err;
}

std::uint64_t cache::used() const {
  sync::MutexLock lock(mu_);
  return used_;
}

std::size_t cache::entryCount() const {
  sync::MutexLock lock(mu_);
  return entries_.size();
}

bool cache::hasEntry(const std::string& n) const {
  sync::MutexLock lock(mu_);
  return entries_.contains(n);
}

}  // namespace qb::modmanager::download
