/*
 * Copies the selected files of archives, or of a walked tree, into numbered slot files under a
 * randomly named directory, and hands them out through a Manifest that owns the directory and its
 * space reservation. Prepare and PrepareTree check their input and then give preparation::run a
 * filler, which calls writeFile and append for each file. run reserves space before it makes the
 * directory, and checks targets and required files after the filler is done. Once the manifest
 * holds the directory, failures go through abandon, which undoes both. SweepTerminal has just
 * names and contents to go by, so its checks must match what stageName and slotPath produce.
 */
#include "modmanager/executor/staging/staging.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/fs/dir_batches.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/streams.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor::staging {

namespace {

Error invalidInput() { return domain::CodeInvalidInput.AsError(); }
Error conflict() { return domain::CodeFileConflict.AsError(); }
Error writeFailed() { return domain::CodeWriteFailed.AsError(); }

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// 26 characters of 5 bits each make 130 random bits.
constexpr std::size_t kNameRandomChars = 26;

// Takes one random byte per character and keeps its low five bits. As 256 is a multiple of 32,
// each letter is equally likely; byte 255, for example, gives index 31, which is '7'.
Result<std::string> stageName() {
  auto bytes = crypto::RandomBytes(kNameRandomChars);
  if (!bytes) return Fail(writeFailed());
  std::string name = "mod-";
  for (std::uint8_t b : *bytes) name.push_back(kBase32[b & 31]);
  return name;
}

// Must stay in step with stageName: 4 + 26 = 30 bytes, with upper-case letters and 2 to 7 after
// the prefix. A name this refuses is never swept.
bool stageDirectoryName(std::string_view name) {
  if (name.size() != 4 + kNameRandomChars || name.substr(0, 4) != "mod-") return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

// "0" to "99999", written canonically.
bool slotName(std::string_view name) {
  // A leading zero is refused because std::to_string writes none, so "007" cannot be a slot. Five
  // digits are enough, as slots end at kMaxStagedFiles - 1 = 99999.
  if (name.empty() || name.size() > 5 || (name.size() > 1 && name[0] == '0')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

fs::RelPath slotPath(int slot) { return fs::RelPath::MustParse(std::to_string(slot)); }

class slotReader final : public ports::ReadCloser {
 public:
  explicit slotReader(fs::File f) : file_(std::move(f)) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override {
    // Answered before the file is asked, since a read of zero bytes is taken below for the end of
    // the stream.
    if (buffer.empty()) return std::size_t{0};
    auto n = file_.Read(std::span<char>(reinterpret_cast<char*>(buffer.data()), buffer.size()));
    if (!n) return Fail(writeFailed());
    if (*n == 0) return Fail(ports::ErrEndOfStream);
    return n;
  }
  Error Close() override { return file_.Close() ? writeFailed() : Error(); }

 private:
  fs::File file_;
};

// Writes into a slot file and a SHA-256 at once, each write bounded by the
// idle time.
class slotWriter final : public ports::Writer {
 public:
  // Keeps references to the context, file and clock, so the writer must not outlive them.
  slotWriter(const Context& ctx, fs::File& file, Duration idle, const Clock& clock)
      : ctx_(ctx), file_(file), idle_(idle), clock_(clock) {}
  Result<std::size_t> Write(std::span<const std::byte> data) override {
    if (Error err = ctx_.Err()) return Fail(err);
    Time start = clock_.Now();
    Error err = file_.Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    // The time is checked after the write returns, so a slow write is failed rather than
    // interrupted. The hash is updated only past this point and covers just the bytes that were
    // written.
    if (err || SaturatingSub(clock_.Now(), start) >= idle_) return Fail(writeFailed());
    hash_.Update(encoding::ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    return data.size();
  }
  // Finalises the hash, so it is called once, after the last write.
  std::string hex() {
    auto d = hash_.Final();
    return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
  }

 private:
  const Context& ctx_;
  fs::File& file_;
  Duration idle_;
  const Clock& clock_;
  crypto::Sha256 hash_;
};

// Lets PrepareTree read a body to its end merely to learn whether it has more bytes.
class discardWriter final : public ports::Writer {
 public:
  Result<std::size_t> Write(std::span<const std::byte> data) override { return data.size(); }
};

Error validateRequest(const Request& r) {
  if (r.Root == nullptr || !r.Root->valid() || !r.Reserve) return invalidInput();
  // Written as a subtraction so that the check itself cannot wrap: the two sizes together must fit
  // in 64 bits. With the largest value and 1, the right side is one less than the maximum and the
  // request is refused.
  if (r.MaxStagedBytes > std::numeric_limits<std::uint64_t>::max() - r.RecoveryBytes) return invalidInput();
  if (r.RequiredFiles.size() > kMaxRequiredFiles) return invalidInput();
  // The reserved paths are checked alone here, so a bad set is reported before any space is
  // reserved or directory made.
  QB_CHECK(managedpaths::ValidatePathTree(r.ReservedTargets, {}));
  for (const auto& [path, owner] : r.RequiredFiles) {
    // ValidatePath and Validate return an Error, so a true result means the value is bad.
    if (managedpaths::ValidatePath(path) || path.Root != ports::RootInstall || owner.Validate()) return invalidInput();
  }
  return {};
}

}  // namespace

// One preparation in progress: the manifest being filled and what it needs.
struct preparation {
  const Context& ctx;
  const Request& request;
  const Clock& clock;
  Manifest manifest;
  // Bytes that may still be staged: starts at MaxStagedBytes and falls by the size of each file
  // once it is written.
  std::uint64_t budget = 0;
  // Open while slots are being written; reset before the directory is removed or shown to
  // VerifyPrepared.
  fs::Dir stage;

  // Writes one slot and returns its SHA-256.
  Result<std::string> writeFile(int slot, std::int64_t size, ports::Reader& body, Duration idle) {
    auto file = stage.CreateFile(slotPath(slot), 0600);
    if (!file) return Fail(writeFailed());
    if (idle <= Duration::zero()) idle = kDefaultWriteIdle;
    slotWriter sink(ctx, *file, idle, clock);
    copyResult copied = copyWithStreamBuffer(sink, body);
    bool flushed = false;
    // A copy that failed or has the wrong length is refused below in any case, so it is not
    // synced.
    if (!copied.err && copied.bytes == static_cast<std::uint64_t>(size)) {
      Time start = clock.Now();
      flushed = !file->Sync() && SaturatingSub(clock.Now(), start) < idle;
    }
    bool closed = !file->Close();
    // The file is closed by now whatever happened, and the order of these checks decides which
    // error is reported. A cancelled context comes first, as it may be what made the copy fail;
    // then the copy's own error, then a wrong length as a conflict, and last a failed sync or
    // close.
    if (Error err = ctx.Err()) return Fail(err);
    if (copied.err) return Fail(copied.err);
    if (copied.bytes != static_cast<std::uint64_t>(size)) return Fail(conflict());
    if (!flushed || !closed) return Fail(writeFailed());
    return sink.hex();
  }

  void append(domain::RelativePath source, ports::ManagedPath target, const domain::PackageIdentity& owner,
              const domain::Digest& artifact, std::string sha, std::int64_t size, int slot) {
    manifest.files_.push_back(
        {File{std::move(source), std::move(target), owner, artifact, domain::Digest(std::move(sha)), size}, slot});
  }

  // The next slot is the number of files appended so far. Each written slot must therefore be
  // appended before another is asked for, or the same number would be used twice.
  int nextSlot() const { return static_cast<int>(manifest.files_.size()); }
  std::size_t count() const { return manifest.files_.size(); }
  // Manifest's default constructor is private and preparation is its friend; Prepare and
  // PrepareTree are not, so they get their empty manifest here.
  static Manifest fresh() { return Manifest(); }

  // Removes what an unfinished preparation made; the error being returned
  // carries a failed removal with it.
  Error abandon(Error err) {
    stage = fs::Dir();
    Error removed = request.Root->RemoveAll(fs::RelPath::MustParse(manifest.directory_));
    // The reservation is released even if the removal failed. Setting closed_ afterwards keeps the
    // manifest's destructor from trying to remove the directory again.
    if (manifest.release_) {
      manifest.release_();
      manifest.release_ = nullptr;
    }
    manifest.closed_ = true;
    return removed ? Join(err, writeFailed()) : err;
  }

  Result<Manifest> run(const std::function<Error()>& filler) {
    if (Error err = ctx.Err()) return Fail(err);
    auto release = request.Reserve(ctx, request.MaxStagedBytes, request.RecoveryBytes);
    if (!release) {
      if (Error err = ctx.Err()) return Fail(err);
      // Failures of Reserve are narrowed to two codes: a conflict stays a conflict, and anything
      // else, such as a plain "disk full" error, becomes a write failure.
      return Fail(domain::HasCode(release.error(), domain::CodeFileConflict) ? conflict() : writeFailed());
    }
    // An empty release function could not be called later, so it counts as a failed reservation.
    if (!*release) return Fail(writeFailed());
    auto name = stageName();
    // The manifest does not hold the reservation yet, so a failure here and in the clone step
    // below has to release it by hand.
    if (!name || request.Root->Mkdir(fs::RelPath::MustParse(*name), 0700)) {
      (*release)();
      return Fail(writeFailed());
    }
    // The manifest gets its own clone of the root, because it may outlive the request and still
    // has to remove its directory.
    manifest.root_ = QB_TRY([&]() -> Result<fs::Dir> {
      auto clone = request.Root->Clone();
      if (!clone) {
        (void)request.Root->Remove(fs::RelPath::MustParse(*name));
        (*release)();
        return Fail(writeFailed());
      }
      return clone;
    }());
    // Once the name and the release function are stored, abandon can undo both, and later failures
    // must go through it.
    manifest.directory_ = *name;
    manifest.release_ = std::move(*release);
    auto opened = request.Root->OpenDir(fs::RelPath::MustParse(*name));
    if (!opened) return Fail(abandon(writeFailed()));
    stage = std::move(*opened);

    if (Error err = filler()) return Fail(abandon(err));

    // Reserved and staged targets go through one check together, so a staged path that equals,
    // contains or lies inside a reserved one fails just like two staged paths that collide.
    std::vector<ports::ManagedPath> targets = request.ReservedTargets;
    for (const auto& f : manifest.files_) targets.push_back(f.file.Target);
    if (Error err = managedpaths::ValidatePathTree(targets, {})) return Fail(abandon(err));

    std::size_t found = 0;
    for (const auto& f : manifest.files_) {
      auto it = request.RequiredFiles.find(f.file.Target);
      // The tree check has ruled out duplicate targets, so a required path is counted at most
      // once, and equal totals mean that all were found. An empty file or one from another package
      // does not count.
      if (it != request.RequiredFiles.end() && it->second == f.file.Owner.PackageRef && f.file.Size > 0) ++found;
    }
    if (found != request.RequiredFiles.size()) return Fail(abandon(conflict()));

    // Sorting moves each file together with its slot number. If "z" and "a" were written to slots
    // 0 and 1, index 0 is afterwards "a" in slot 1. It must follow the last nextSlot call and
    // precede the verifier, which sees the final order.
    std::stable_sort(manifest.files_.begin(), manifest.files_.end(), [](const auto& a, const auto& b) {
      return a.file.Target.Relative.String() < b.file.Target.Relative.String();
    });
    stage = fs::Dir();
    if (request.VerifyPrepared) {
      if (Error err = request.VerifyPrepared(ctx, manifest)) return Fail(abandon(err));
    }
    if (Error err = ctx.Err()) return Fail(abandon(err));
    return std::move(manifest);
  }
};

// Marking the source closed and taking its release function keeps its destructor from removing the
// directory or releasing the space. The directory name is cleared explicitly, as a moved-from
// string has no specified value.
Manifest::Manifest(Manifest&& other) noexcept
    : root_(std::move(other.root_)),
      directory_(std::move(other.directory_)),
      release_(std::exchange(other.release_, nullptr)),
      files_(std::move(other.files_)),
      closed_(std::exchange(other.closed_, true)) {
  other.directory_.clear();
  other.files_.clear();
}

Manifest& Manifest::operator=(Manifest&& other) noexcept {
  // Without this check, assigning a manifest to itself would drop the very stage it should keep.
  if (this != &other) {
    drop();
    root_ = std::move(other.root_);
    directory_ = std::exchange(other.directory_, std::string());
    release_ = std::exchange(other.release_, nullptr);
    files_ = std::exchange(other.files_, {});
    closed_ = std::exchange(other.closed_, true);
  }
  return *this;
}

Manifest::~Manifest() { drop(); }

void Manifest::drop() noexcept {
  // A manifest that never got its directory (a preparation that failed
  // before making it) has nothing to remove.
  if (!closed_ && !directory_.empty() && root_.valid()) (void)Close();
  closed_ = true;
  // A successful Close has already cleared release_, so this call is reached only when the removal
  // failed or was not attempted.
  if (release_) std::exchange(release_, nullptr)();
}

std::vector<File> Manifest::Files() const {
  std::vector<File> out;
  out.reserve(files_.size());
  for (const auto& f : files_) out.push_back(f.file);
  return out;
}

// index is a position in the sorted list, not a slot number; the slot stored beside the file gives
// its name on disk. The reader takes over the opened file.
Result<std::unique_ptr<ports::ReadCloser>> Manifest::Open(std::size_t index) const {
  if (closed_ || index >= files_.size()) return Fail(invalidInput());
  auto dir = root_.OpenDir(fs::RelPath::MustParse(directory_));
  if (!dir) return Fail(writeFailed());
  auto file = dir->OpenFile(slotPath(files_[index].slot));
  if (!file) return Fail(writeFailed());
  return std::unique_ptr<ports::ReadCloser>(new slotReader(std::move(*file)));
}

Error Manifest::Close() {
  if (closed_) return {};
  if (root_.RemoveAll(fs::RelPath::MustParse(directory_))) return writeFailed();
  closed_ = true;
  if (release_) {
    // Taken out of the member before the call, so the reservation cannot be released twice. A
    // failed removal returned earlier and left release_ in place, so the space stays reserved
    // while the files may still be there.
    ReleaseFunc release = std::move(release_);
    release_ = nullptr;
    release();
  }
  return {};
}

Result<Manifest> Prepare(const Context& parent, const Request& request, const Clock& clock) {
  if (request.Packages.empty() || request.Packages.size() > kMaxPackages) return Fail(invalidInput());
  auto [ctx, cancel] = WithTimeout(parent, kPrepareDeadline, clock);
  // QB_CHECK and the loop below return early, so a destructor cancels the context on every way
  // out.
  struct cancelOnReturn {
    CancelFunc& f;
    ~cancelOnReturn() { f(); }
  } guard{cancel};
  QB_CHECK(validateRequest(request));
  // Every package is checked before run starts, so one bad package at the end of the list costs no
  // reservation and no extraction.
  for (const Package& p : request.Packages) {
    if (Error err = ctx.Err()) return Fail(err);
    if (p.Owner.Validate() || p.ArtifactDigest.Validate()) return Fail(invalidInput());
    QB_CHECK(p.Layout.validate());
  }

  preparation prep{ctx, request, clock, preparation::fresh(), request.MaxStagedBytes, {}};
  return prep.run([&]() -> Error {
    for (const Package& p : request.Packages) {
      std::size_t before = prep.count();
      QB_CHECK(modarchive::Walk(
          ctx, p.Input, p.Limits,
          [&](const modarchive::Entry& entry, ports::Reader& body) -> Error {
            auto target = p.Layout.target(entry.Path.String());
            if (!target) return target.error();
            if (!*target) return {};
            // Checked before writing, so a file that does not fit never reaches the disk: with 2
            // bytes of budget left, a 3-byte entry is a conflict. It also keeps the subtraction
            // below from wrapping.
            if (static_cast<std::uint64_t>(entry.Size) > prep.budget || prep.count() >= kMaxStagedFiles) {
              return conflict();
            }
            int slot = prep.nextSlot();
            std::string sha = QB_TRY(prep.writeFile(slot, entry.Size, body, p.Limits.IdleTimeout));
            prep.budget -= static_cast<std::uint64_t>(entry.Size);
            prep.append(entry.Path, **target, p.Owner, p.ArtifactDigest, std::move(sha), entry.Size, slot);
            return {};
          },
          clock));
      // Each package must stage at least one file of its own; files from the others do not make up
      // for it.
      if (prep.count() == before) return conflict();
    }
    return {};
  });
}

Result<Manifest> PrepareTree(const Context& parent, const Request& request, const Tree& tree, const Clock& clock) {
  if (!request.Packages.empty() || !request.VerifyPrepared || !tree.Walk || tree.Owner.Validate() ||
      tree.ArtifactDigest.Validate() || tree.Target.Root != ports::RootInstall ||
      managedpaths::ValidatePath(tree.Target)) {
    return Fail(invalidInput());
  }
  QB_CHECK(validateRequest(request));
  auto [ctx, cancel] = WithTimeout(parent, kPrepareDeadline, clock);
  struct cancelOnReturn {
    CancelFunc& f;
    ~cancelOnReturn() { f(); }
  } guard{cancel};
  const domain::PackageIdentity owner = tree.Owner;

  preparation prep{ctx, request, clock, preparation::fresh(), request.MaxStagedBytes, {}};
  return prep.run([&]() -> Error {
    QB_CHECK(tree.Walk(ctx, [&](const modarchive::Entry& entry, ports::Reader& body) -> Error {
      ports::ManagedPath target{tree.Target.Root, tree.Target.Relative.String() + "/" + entry.Path.String()};
      // A single file is limited by the remaining budget or by 8 GiB, whichever is smaller.
      std::uint64_t cap = std::min<std::uint64_t>(prep.budget, kMaxTreeFileBytes);
      // The entry's path must be valid alone as well as joined to the target, so "../x" is
      // refused. The sign of the size is tested before the cast, which would turn a negative size
      // into a huge one.
      if (managedpaths::ValidatePath({ports::RootTemporary, entry.Path}) || managedpaths::ValidatePath(target) ||
          entry.Size < 0 || static_cast<std::uint64_t>(entry.Size) > cap || prep.count() >= kMaxStagedFiles) {
        return conflict();
      }
      // Both limits read the same body: exact stops at the declared size, and outer allows one
      // byte more to reveal a body that is too long. With 2 declared and "abc" supplied, the slot
      // gets "ab", draining takes "c", and outer has 0 left instead of 1, a conflict. A body that
      // is too short already fails in writeFile.
      limitedReader outer(body, entry.Size + 1);
      limitedReader exact(outer, entry.Size);
      int slot = prep.nextSlot();
      std::string sha = QB_TRY(prep.writeFile(slot, entry.Size, exact, kDefaultWriteIdle));
      discardWriter rest;
      copyResult drained = copyWithStreamBuffer(rest, outer);
      if (drained.err) return drained.err;
      if (outer.left() != 1) return conflict();
      prep.budget -= static_cast<std::uint64_t>(entry.Size);
      prep.append(entry.Path, std::move(target), owner, tree.ArtifactDigest, std::move(sha), entry.Size, slot);
      return {};
    }));
    if (prep.count() == 0) return conflict();
    return {};
  });
}

namespace {

// Empties a stage directory of its slot files; leaves it untouched (and
// answers false) when it holds anything else.
Result<bool> removeSlots(const Context& ctx, const fs::Dir& dir, const fs::FileInfo& identity) {
  // The opened directory has to be the one that was looked up by name; if the two differ, nothing
  // is removed.
  auto info = dir.Info();
  if (!info || !fs::SameFile(*info, identity)) return Fail(writeFailed());
  // One more name than a stage can hold is enough to tell it is not one.
  auto listing = fs::DirBatches::Open(dir);
  if (!listing) return Fail(writeFailed());
  auto entries = listing->Next(kMaxStagedFiles + 1);
  if (!entries) return Fail(writeFailed());
  if (entries->size() > kMaxStagedFiles) return false;
  // All names are checked before the first removal, so a directory with a single foreign entry
  // keeps its valid slot files too.
  for (const auto& e : *entries) {
    if (e.type != fs::FileType::Regular || !slotName(e.name)) return false;
  }
  for (const auto& e : *entries) {
    if (Error err = ctx.Err()) return Fail(err);
    if (dir.Remove(fs::RelPath::MustParse(e.name))) return Fail(writeFailed());
  }
  return true;
}

Result<bool> removePrepared(const Context& ctx, const fs::Dir& root, const std::string& name) {
  fs::RelPath path = fs::RelPath::MustParse(name);
  auto identity = root.Lstat(path);
  if (!identity || identity->type != fs::FileType::Directory) return Fail(writeFailed());
  auto dir = root.OpenDir(path);
  if (!dir) return Fail(writeFailed());
  auto emptied = removeSlots(ctx, *dir, *identity);
  *dir = fs::Dir();
  if (!emptied) return Fail(emptied.error());
  if (!*emptied) return false;
  // Remove goes by name, so the name is looked up again and must still lead to the directory that
  // was just emptied.
  auto again = root.Lstat(path);
  if (!again || again->type != fs::FileType::Directory || !fs::SameFile(*again, *identity)) return Fail(writeFailed());
  if (root.Remove(path)) return Fail(writeFailed());
  return true;
}

}  // namespace

SweepResult SweepTerminal(const Context& ctx, const fs::Dir& root) {
  SweepResult out;
  const Error listed = fs::ForEachEntry(root, kSweepBatch, [&](const fs::DirEntry& e) {
    if (Error err = ctx.Err()) {
      out.Err = err;
      return false;
    }
    // The type comes from the listing entry, so a symbolic link with a fitting name is passed
    // over. Returning true moves on to the next entry; false ends the sweep.
    if (e.type != fs::FileType::Directory || !stageDirectoryName(e.name)) return true;
    auto removed = removePrepared(ctx, root, e.name);
    if (!removed) {
      out.Err = removed.error();
      return false;
    }
    if (*removed) ++out.Removed;
    return true;
  });
  // An error set inside the callback is more exact than a failed listing, so it is kept.
  if (!out.Err && listed) out.Err = writeFailed();
  return out;
}

}  // namespace qb::modmanager::executor::staging
