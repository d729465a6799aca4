#include "gamehost/data/backup/save_set.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>

#include "base/archive/archive.h"
#include "base/crypto/sha256.h"
#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "gamehost/data/backup/errors.h"
#include "gamehost/data/backup/path_parts.h"
#include "platform/settings.h"

namespace qb::gamehost::backup {

using detail::limitsOf;

namespace {

constexpr std::size_t kCopyChunk = 64 * 1024;

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view e = path.substr(start, slash - start);
    if (!e.empty() && e != ".") out.push_back(e);
    start = slash + 1;
  }
  return out;
}

bool isAbsolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

// A drive letter or a UNC prefix: a volume name on the game host's original
// platform, never part of a portable relative path.
bool hasVolumeName(std::string_view p) {
  return (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) || p.starts_with("//");
}

// The lexical path from root to target, elements compared without regard to
// letter case; none when only one of the two is absolute.
std::optional<std::string> relativePath(std::string_view root, std::string_view target) {
  if (isAbsolute(root) != isAbsolute(target)) return std::nullopt;
  const std::string r = runtime::CleanPath(root);
  const std::string t = runtime::CleanPath(target);
  auto re = elements(r);
  auto te = elements(t);
  std::size_t common = 0;
  while (common < re.size() && common < te.size() && encoding::EqualFoldASCII(re[common], te[common])) common++;
  // A relative root that climbs ("..") further than the target cannot be
  // left lexically.
  for (std::size_t i = common; i < re.size(); ++i) {
    if (re[i] == "..") return std::nullopt;
  }
  std::string out;
  for (std::size_t i = common; i < re.size(); ++i) out += out.empty() ? ".." : "/..";
  for (std::size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? std::string(".") : out;
}

Error unsafe(std::string_view what) { return Errorf("%w: %s", ErrUnsafeSaveSet, what); }

std::string joinPath(std::string_view root, std::string_view rel) {
  std::string out;
  out.reserve(root.size() + 1 + rel.size());
  out += root;
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

// The sources' paths seen so far, without regard to letter case, as an
// open-addressed table of the low half of each folded path's hash and the
// source that has it: nothing is copied or allocated per file, which a set
// of folded paths did, at about a fifth of a large tree's measurement, and
// eight bytes a slot keep the table, whose every probe lands somewhere new,
// in half the cache that a full hash and index took.
class foldedPaths {
 public:
  // The source for which same(index) holds among those recorded with hash,
  // or none; then index is recorded for hash.
  template <class Same>
  std::optional<std::size_t> insert(std::uint64_t hash, std::uint32_t index, const Same& same) {
    if ((used_ + 1) * 2 > slots_.size()) grow();
    const auto tag = static_cast<std::uint32_t>(hash);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      slot& s = slots_[i];
      if (s.index == kEmpty) {
        s = {tag, index};
        ++used_;
        return std::nullopt;
      }
      // Another path whose hash shares the low half goes on probing.
      if (s.tag == tag && same(s.index)) return s.index;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  struct slot {
    std::uint32_t tag = 0;
    std::uint32_t index = kEmpty;
  };
  void grow() {
    std::vector<slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 1024 : old.size() * 2, slot{});
    const std::size_t mask = slots_.size() - 1;
    for (const slot& s : old) {
      if (s.index == kEmpty) continue;
      std::size_t i = s.tag & mask;
      while (slots_[i].index != kEmpty) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }
  std::vector<slot> slots_;
  std::size_t used_ = 0;
};

struct collector {
  std::shared_ptr<const fs::Dir> held;  // the root every source is opened beneath
  std::vector<archiveSource> sources;
  foldedPaths seen;
  std::uint64_t total = 0;
  std::string clean_root;  // the instance root, when it is in cleaned form
};

// The path from root to absolute, as relativePath computes it; a path that
// is root, a "/" and a safe relative rest is that rest, which saves the
// element by element comparison.
std::optional<std::string> relativeToRoot(const collector& c, const std::string& root, const std::string& absolute) {
  if (!root.empty() && root == c.clean_root && root.back() != '/' && absolute.size() > root.size() + 1 &&
      absolute.starts_with(root) && absolute[root.size()] == '/') {
    std::string rest = absolute.substr(root.size() + 1);
    if (safeRelative(rest)) return rest;
  }
  return relativePath(root, absolute);
}

Error escaped() { return unsafe("save file escaped the instance root"); }

// Whether a source's path equals rel without regard to letter case; the
// next source's index must fit the table's.
bool seenFolded(collector& c, std::string_view rel) {
  return c.seen
      .insert(encoding::HashFoldASCII(rel), static_cast<std::uint32_t>(c.sources.size()),
              [&](std::uint32_t i) { return encoding::EqualFoldASCII(c.sources[i].archivePath, rel); })
      .has_value();
}

// rel is the file's path from root, already found safe.
Error appendArchiveSource(collector& c, const std::string& root, std::string rel, const fs::FileInfo& info,
                          std::int64_t max_entries, std::uint64_t max_bytes) {
  if (c.sources.size() >= UINT32_MAX) return unsafe("save set size overflow");
  if (seenFolded(c, rel)) return unsafe("save set contains overlapping entries");
  if (info.links != 1) return unsafe("save set contains a hard link");
  const std::uint64_t size = info.size;
  if (size > static_cast<std::uint64_t>(INT64_MAX) || static_cast<std::int64_t>(c.sources.size()) >= max_entries ||
      size > max_bytes || max_bytes - size < c.total) {
    return unsafe("save set size overflow");
  }
  c.total += size;
  c.sources.push_back({root, std::move(rel), static_cast<std::int64_t>(size), c.held});
  return {};
}

Result<fs::RelPath> relOf(std::string_view path) { return fs::RelPath::Parse(path); }

Error collectTree(const Context& ctx, collector& c, const fs::Dir& root_dir, const std::string& root,
                  const std::string& entry_rel, const SaveAction& action, const std::vector<std::string>& excluded) {
  fs::Dir tree = QB_TRY(root_dir.OpenDir(QB_TRY(relOf(entry_rel))));
  const auto& v = action.Profile.Validation;
  const bool clean_root = root == c.clean_root;
  return tree.WalkWithInfo([&](const fs::WalkEntry& e, const fs::FileInfo& info) -> Error {
    QB_CHECK(ctx.Err());
    if (info.type == fs::FileType::Symlink) return unsafe("save tree contains a link");
    if (info.type == fs::FileType::Directory) return {};
    if (info.type != fs::FileType::Regular) return unsafe("save tree contains a non-regular entry");
    std::string rel;
    rel.reserve(entry_rel.size() + 1 + e.path.str().size());
    rel.append(entry_rel).append("/").append(e.path.str());
    if (excludedPath(rel, excluded)) return unsafe("save tree overlaps excluded configuration");
    if (clean_root) {
      // Below a clean root, a walked file's path from the root is the save
      // entry's, found safe, and the names the walk checked, of which only
      // a backslash could make it unsafe.
      if (e.path.str().find('\\') != std::string::npos) return escaped();
    } else {
      auto from_root = relativeToRoot(c, root, joinPath(root, rel));
      if (!from_root || !safeRelative(*from_root)) return escaped();
      rel = std::move(*from_root);
    }
    return appendArchiveSource(c, root, std::move(rel), info, v.MaxEntries,
                               static_cast<std::uint64_t>(v.MaxTotalUncompressedBytes));
  });
}

class fileCloser {
 public:
  explicit fileCloser(fs::File& f) : f_(f) {}
  ~fileCloser() {
    if (f_.valid()) (void)f_.Close();
  }

 private:
  fs::File& f_;
};

// An entry the ratio rule refuses compresses to at most a hundredth of its
// file, so up to this many compressed bytes are held back from the archive
// until they show the rule kept: files up to about 1.6 GB are deflated once.
constexpr std::uint64_t kHeldDeflateBytes = std::uint64_t{16} << 20;

// The method for a file too large to hold a hundredth of: deflate unless
// that would take the entry past the compression ratio the archive's
// validation allows, measured by a deflate pass of its own. The file is read
// once more to measure; what is then written is checked to be the same file
// of the same size, and a change in between is caught by the validation of
// the finished archive.
Result<archive::Method> entryMethod(const Context& ctx, const fs::Dir& root, const fs::RelPath& rel,
                                    const fs::FileInfo& expected) {
  if (expected.size == 0) return archive::Method::kDeflate;
  auto opened = root.OpenFile(rel);
  if (!opened) return Fail(Wrap(opened.error(), "open save file: %w"));
  fs::File file = std::move(*opened);
  auto info = file.Info();
  if (!info || !fs::SameFile(*info, expected) || info->size != expected.size) {
    return Fail(unsafe("save file changed before archive"));
  }
  archive::DeflateMeter meter;
  std::array<char, kCopyChunk> buf;
  std::uint64_t read = 0;
  while (true) {
    if (Error err = ctx.Err(); err) return Fail(Wrap(err, "measure save file: %w"));
    auto n = file.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return Fail(Wrap(n.error(), "measure save file: %w"));
    if (*n == 0) break;
    read += *n;
    if (Error err = meter.Write(std::string_view(buf.data(), *n)); err) return Fail(err);
  }
  if (read != expected.size) return Fail(unsafe("save file changed before archive"));
  const std::uint64_t deflated = QB_TRY(meter.Finish());
  return runtime::ZIPCompressionRatioAllowed(expected.size, deflated) ? archive::Method::kDeflate
                                                                       : archive::Method::kStore;
}

// Copies exactly size bytes of the open file into the open entry of zip
// (a ZipWriter or a ParallelZipWriter).
template <class Zip>
Error copyIntoEntry(const Context& ctx, Zip& zip, fs::File& file, std::uint64_t size) {
  std::array<char, kCopyChunk> buf;
  std::uint64_t left = size;
  while (left > 0) {
    if (Error err = ctx.Err(); err) return Wrap(err, "copy save file into backup ZIP: %w");
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto n = file.Read(std::span<char>(buf.data(), want));
    if (!n) return Wrap(n.error(), "copy save file into backup ZIP: %w");
    if (*n == 0) return Errorf("copy save file into backup ZIP: %s", "short read");
    if (Error err = zip.Write(std::string_view(buf.data(), *n)); err) {
      return Wrap(err, "copy save file into backup ZIP: %w");
    }
    left -= *n;
  }
  return {};
}

// After the file's collected bytes were read: no further byte, and its
// name still the same single-linked regular file of that size.
Error checkReadWhole(fs::File& file, const fs::Dir& root, const fs::RelPath& rel, const fs::FileInfo& info) {
  std::array<char, 1> one;
  auto extra = file.Read(std::span<char>(one.data(), one.size()));
  if (!extra || *extra != 0) return unsafe("save file changed during archive");
  auto again = root.Lstat(rel);
  if (!again || again->type != fs::FileType::Regular || !fs::SameFile(*again, info) || again->size != info.size) {
    return unsafe("save file changed during archive");
  }
  if (again->links != 1) return unsafe("save file link count changed during archive");
  return {};
}

// Closes the file; a failure to close counts only when nothing failed.
Error closeAfter(fs::File& file, Error result) {
  Error closed = file.valid() ? file.Close() : Error();
  if (result) return result;
  return Wrap(closed, "close save file: %w");
}

// The entry the ratio rule refused, taken back and written again stored,
// from the file opened anew and proven the same.
Error storeInstead(const Context& ctx, archive::ZipWriter& zip, const fs::Dir& root, const fs::RelPath& rel,
                   const fs::FileInfo& info, archive::FileHeader header) {
  if (Error err = zip.DropLastFile(); err) return Wrap(err, "create backup ZIP entry: %w");
  auto again = root.OpenFile(rel);
  if (!again) return Wrap(again.error(), "open save file: %w");
  fs::File file = std::move(*again);
  Error result = [&]() -> Error {
    auto same = file.Info();
    if (!same || !fs::SameFile(*same, info) || same->size != info.size) {
      return unsafe("save file changed during archive");
    }
    header.method = archive::Method::kStore;
    header.hold = 0;
    header.encoded = false;
    if (Error err = zip.BeginFile(header); err) return Wrap(err, "create backup ZIP entry: %w");
    QB_CHECK(copyIntoEntry(ctx, zip, file, info.size));
    if (auto ended = zip.EndFile(); !ended) return Wrap(ended.error(), "copy save file into backup ZIP: %w");
    return checkReadWhole(file, root, rel, info);
  }();
  return closeAfter(file, std::move(result));
}

// Adds one save file to the archive, proving it did not change meanwhile.
// Entries are deflated unless that would take them past the compression
// ratio the archive's validation allows: long zero runs in a save deflate to
// about 1000:1, and a backup that its own validation refuses is no backup.
// The file is read once, here, and deflated on the writer's threads with its
// compressed bytes held back; the rare entry the rule refuses is then taken
// back and written again stored, once it is in the archive.
Error writeArchiveFile(const Context& ctx, archive::ParallelZipWriter& zip, const archiveSource& source) {
  // Opened beneath the handle the file was found through: the root's path
  // may name another folder by now.
  if (source.held == nullptr) return unsafe("save file has no held instance root");
  std::shared_ptr<const fs::Dir> held = source.held;
  const fs::Dir& root = *held;
  const fs::RelPath rel = QB_TRY(relOf(source.archivePath));
  auto opened = root.OpenFile(rel);
  if (!opened) return Wrap(opened.error(), "open save file: %w");
  fs::File file = std::move(*opened);
  const std::uint64_t size = static_cast<std::uint64_t>(source.size);
  archive::FileHeader header;
  fs::FileInfo info;
  Error result = [&]() -> Error {
    auto status = file.Info();
    if (!status || status->type != fs::FileType::Regular || status->size != size) {
      return unsafe("save file changed before archive");
    }
    info = *status;
    const std::uint64_t refusable = size / runtime::kMaximumZIPCompressionRatio + 1;
    const bool hold = refusable <= kHeldDeflateBytes;
    archive::Method method = archive::Method::kDeflate;
    if (!hold) method = QB_TRY(entryMethod(ctx, root, rel, info));
    header = {.name = source.archivePath,
              .mode = 0600,
              .method = method,
              .mtime = info.mtime,
              .hold = hold && size > 0 ? refusable : 0};
    if (Error err = zip.BeginFile(header, size); err) return Wrap(err, "create backup ZIP entry: %w");
    QB_CHECK(copyIntoEntry(ctx, zip, file, size));
    return checkReadWhole(file, root, rel, info);
  }();
  QB_CHECK(closeAfter(file, std::move(result)));
  Error ended = zip.EndFile([&ctx, held, rel, info, header](archive::ZipWriter& w, std::uint64_t stored) -> Error {
    if (header.method != archive::Method::kDeflate || runtime::ZIPCompressionRatioAllowed(info.size, stored)) {
      return {};
    }
    return storeInstead(ctx, w, *held, rel, info, header);
  });
  if (ended) return Wrap(ended, "copy save file into backup ZIP: %w");
  return {};
}

Error writeSources(const Context& ctx, archive::ZipWriter& zip, const std::vector<archiveSource>& sources,
                   const ArchiveWriteOptions& options) {
  std::size_t threads = options.threads;
  if (threads == 0) threads = QB_TRY(platform::ArchiveThreads());
  archive::ParallelZipWriter writer(zip, {.threads = threads, .deflate = options.deflate});
  for (const auto& s : sources) {
    QB_CHECK(ctx.Err());
    QB_CHECK(writeArchiveFile(ctx, writer, s));
  }
  if (Error err = writer.Flush(); err) return Wrap(err, "copy save file into backup ZIP: %w");
  return {};
}

}  // namespace

bool safeRelative(std::string_view p) {
  if (p.empty() || p == "." || isAbsolute(p) || hasVolumeName(p) || p.find('\\') != std::string_view::npos) {
    return false;
  }
  if (p == ".." || p.starts_with("../")) return false;
  return runtime::CleanPath(p) == p;
}

bool isWithinRelative(std::string_view root, std::string_view candidate) {
  auto rel = relativePath(root, candidate);
  return rel && *rel != ".." && !rel->starts_with("../") && !isAbsolute(*rel);
}

bool excludedPath(std::string_view candidate, const std::vector<std::string>& excluded) {
  return std::any_of(excluded.begin(), excluded.end(), [&](const std::string& e) {
    return isWithinRelative(e, candidate) || isWithinRelative(candidate, e);
  });
}

Result<CollectedSaveSet> collectArchiveSources(const Context& ctx, const InstanceTree& tree,
                                               const runtime::InstancePaths& paths, const SaveAction& action) {
  QB_CHECK(runtime::ValidateInstancePaths(paths));
  if (tree.root() != paths.Root) return Fail(unsafe("held instance root is not the save's root"));
  const auto& profile = action.Profile;
  const auto& v = profile.Validation;
  if (profile.RestoreScope != "SAME_INSTANCE" || v.ArchiveFormat != "ZIP" || !v.ForbidLinksAndDevices ||
      !v.ExcludeConfiguration || !v.ExcludeSecrets || v.MaxEntries <= 0 || v.MaxTotalUncompressedBytes <= 0 ||
      profile.SaveSet.empty()) {
    return Fail(unsafe("save profile safety boundary is incomplete"));
  }
  auto save_tree = relativePath(paths.Root, paths.Save);
  if (!save_tree || !safeRelative(*save_tree)) return Fail(unsafe("save root is invalid"));
  std::vector<std::string> layout_roots, excluded;
  for (const auto& r : action.SaveRoots) {
    if (!safeRelative(r)) return Fail(unsafe("layout save root is invalid"));
    layout_roots.push_back(runtime::CleanPath(r));
  }
  for (const auto& e : action.ExcludedRelativePaths) {
    if (!safeRelative(e)) return Fail(unsafe("excluded path is invalid"));
    excluded.push_back(runtime::CleanPath(e));
  }

  const fs::Dir& root_dir = tree.dir();
  collector c;
  c.held = tree.shared();
  if (runtime::CleanPath(paths.Root) == paths.Root) c.clean_root = paths.Root;
  for (const auto& entry : profile.SaveSet) {
    QB_CHECK(ctx.Err());
    const std::string& rel = entry.RelativePath;
    if (!safeRelative(rel) || excludedPath(rel, excluded)) {
      return Fail(unsafe("save entry is outside the dedicated save tree"));
    }
    if (!layout_roots.empty()) {
      if (std::none_of(layout_roots.begin(), layout_roots.end(),
                       [&](const std::string& r) { return isWithinRelative(r, rel); })) {
        return Fail(unsafe("save entry is outside the declared layout save roots"));
      }
    } else if (!isWithinRelative(*save_tree, rel)) {
      return Fail(unsafe("save entry is outside the dedicated save tree"));
    }
    const std::string absolute = joinPath(paths.Root, rel);
    QB_CHECK(runtime::ValidateManagedPath(paths.Root, absolute));
    auto info = root_dir.Lstat(QB_TRY(relOf(rel)));
    if (!info) return Fail(Wrap(info.error(), "inspect save set entry: %w"));
    if (entry.Kind == "FILE") {
      if (entry.Recursive || info->type != fs::FileType::Regular) {
        return Fail(unsafe("declared save file has an unsafe type"));
      }
      auto rel_root = relativeToRoot(c, paths.Root, absolute);
      if (!rel_root || !safeRelative(*rel_root)) return Fail(escaped());
      QB_CHECK(appendArchiveSource(c, paths.Root, std::move(*rel_root), *info, v.MaxEntries,
                                   static_cast<std::uint64_t>(v.MaxTotalUncompressedBytes)));
    } else if (entry.Kind == "DIRECTORY") {
      if (!entry.Recursive || info->type != fs::FileType::Directory) {
        return Fail(unsafe("declared save directory has an unsafe type"));
      }
      QB_CHECK(collectTree(ctx, c, root_dir, paths.Root, rel, action, excluded));
    } else {
      return Fail(unsafe("save entry kind is unknown"));
    }
  }
  if (static_cast<std::int64_t>(c.sources.size()) > v.MaxEntries ||
      c.total > static_cast<std::uint64_t>(v.MaxTotalUncompressedBytes)) {
    return Fail(unsafe("save set exceeds adapter archive limits"));
  }
  // A walk lists each directory sorted by name, so the order is mostly
  // right already.
  auto byPath = [](const archiveSource& a, const archiveSource& b) { return a.archivePath < b.archivePath; };
  if (!std::is_sorted(c.sources.begin(), c.sources.end(), byPath)) std::sort(c.sources.begin(), c.sources.end(), byPath);
  return CollectedSaveSet{std::move(c.sources), c.total};
}

Result<std::int64_t> writeArchive(const Context& ctx, const fs::Dir& parent, const std::string& staging_leaf,
                                  const std::vector<archiveSource>& sources, const ArchiveWriteOptions& options) {
  const fs::RelPath leaf = QB_TRY(relOf(staging_leaf));
  if (!leaf.IsSingleSegment()) return Fail(Errorf("%w: backup staging name is not a name", ErrRepositoryAuthorization));
  auto created = parent.CreateFile(leaf, 0600);
  if (!created) return Fail(Wrap(created.error(), "create backup staging file: %w"));
  fs::File file = std::move(*created);
  bool committed = false;
  auto result = [&]() -> Result<std::int64_t> {
    archive::ZipWriter zip([&](std::span<const std::byte> data) {
      return file.Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    });
    if (Error err = writeSources(ctx, zip, sources, options); err) {
      (void)zip.Finish();
      return Fail(err);
    }
    if (Error err = zip.Finish(); err) return Fail(Wrap(err, "finalize backup ZIP: %w"));
    if (Error err = file.Sync(); err) return Fail(Wrap(err, "sync backup staging file: %w"));
    auto info = file.Info();
    if (!info) return Fail(Wrap(info.error(), "inspect backup staging file: %w"));
    if (info->type != fs::FileType::Regular) {
      return Fail(Errorf("inspect backup staging file: %s", "not a regular file"));
    }
    if (Error err = file.Close(); err) return Fail(Wrap(err, "close backup staging file before validation: %w"));
    committed = true;
    return static_cast<std::int64_t>(info->size);
  }();
  if (!committed) {
    Error closed;
    if (file.valid()) closed = file.Close();
    (void)parent.Remove(leaf);
    if (result && closed) return Fail(Wrap(closed, "close backup staging file: %w"));
  }
  return result;
}

Error WriteSaveSetArchive(const Context& ctx, const ArchiveSink& sink, const InstanceTree& tree,
                          const runtime::InstancePaths& paths, const SaveAction& action,
                          const ArchiveWriteOptions& options) {
  CollectedSaveSet set = QB_TRY(collectArchiveSources(ctx, tree, paths, action));
  archive::ZipWriter zip(sink);
  if (Error err = writeSources(ctx, zip, set.sources, options); err) {
    (void)zip.Finish();
    return err;
  }
  return zip.Finish();
}

Result<ValidatedArchive> validateArchiveStructure(const fs::File& file, const runtime::ArchiveLimits& limits) {
  auto info = file.Info();
  if (!info || info->type != fs::FileType::Regular || info->size < 1) {
    return Fail(Errorf("%w: backup ZIP is not a regular file", ErrBackupIntegrity));
  }
  // The structure and the digest are read from this one file, by position.
  runtime::ArchiveManifest manifest = QB_TRY(runtime::ValidateZIP(file, limits));
  return ValidatedArchive{manifest, "", static_cast<std::int64_t>(info->size)};
}

Error checkArchiveDigest(const fs::File& file, ValidatedArchive& valid, std::string_view expected_sha256) {
  auto info = file.Info();
  if (!info || info->type != fs::FileType::Regular || static_cast<std::int64_t>(info->size) != valid.size) {
    return ErrBackupIntegrity;
  }
  auto source = runtime::HeldArchiveFile::Of(file);
  if (!source) return source.error();
  crypto::Sha256 hash;
  std::array<std::byte, kCopyChunk> buf;
  std::uint64_t at = 0;
  while (at < info->size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(info->size - at, buf.size()));
    auto n = source->ReadAt(at, std::span<std::byte>(buf.data(), want));
    if (!n) return Wrap(n.error(), "hash backup ZIP: %w");
    if (*n == 0) return Errorf("hash backup ZIP: %s", "short read");
    hash.Update(std::string_view(reinterpret_cast<const char*>(buf.data()), *n));
    at += *n;
  }
  auto extra = source->ReadAt(at, std::span<std::byte>(buf.data(), 1));
  if (!extra || *extra != 0) return ErrBackupIntegrity;
  auto again = file.Info();
  if (!again || again->size != info->size || !fs::SameFile(*again, *info)) return ErrBackupIntegrity;
  std::string digest = encoding::HexEncode(hash.Final());
  if (!expected_sha256.empty() && digest != expected_sha256) return ErrBackupIntegrity;
  valid.sha256 = std::move(digest);
  return {};
}

Result<ValidatedArchive> validateArchiveFile(const fs::File& file, std::string_view expected_sha256,
                                             const runtime::ArchiveLimits& limits) {
  // The digest first: an archive lies in a folder its owner may write, and
  // one changed since its backup is refused before its central directory is
  // parsed or any entry of it is read.
  auto info = file.Info();
  if (!info || info->type != fs::FileType::Regular || info->size < 1) {
    return Fail(Errorf("%w: backup ZIP is not a regular file", ErrBackupIntegrity));
  }
  ValidatedArchive digested{.size = static_cast<std::int64_t>(info->size)};
  QB_CHECK(checkArchiveDigest(file, digested, expected_sha256));
  ValidatedArchive valid = QB_TRY(validateArchiveStructure(file, limits));
  if (valid.size != digested.size) return Fail(ErrBackupIntegrity);
  valid.sha256 = std::move(digested.sha256);
  return valid;
}

Result<ValidatedArchive> validateArchiveFile(const fs::Dir& dir, const std::string& rel_text,
                                             std::string_view expected_sha256, const runtime::ArchiveLimits& limits) {
  const fs::RelPath rel = QB_TRY(relOf(rel_text));
  auto opened = dir.OpenFile(rel);
  if (!opened) return Fail(Wrap(opened.error(), "open backup ZIP: %w"));
  fs::File file = std::move(*opened);
  fileCloser closer(file);
  ValidatedArchive valid = QB_TRY(validateArchiveFile(file, expected_sha256, limits));
  auto info = file.Info();
  auto named = dir.Lstat(rel);
  if (!info || !named || !fs::SameFile(*named, *info)) return Fail(ErrBackupIntegrity);
  return valid;
}

Error validateArchiveSaveSet(const fs::File& file, std::int64_t size, const runtime::InstancePaths& paths,
                             const SaveAction& action) {
  (void)paths;
  auto source = runtime::HeldArchiveFile::Of(file);
  if (!source || size <= 0 || source->Size() != static_cast<std::uint64_t>(size)) return ErrBackupIntegrity;
  auto reader = archive::Reader::Open(*source, archive::Format::kZip,
                                      {.max_entries = static_cast<std::uint64_t>(runtime::kArchiveEntryCeiling)});
  if (!reader) return ErrBackupIntegrity;
  std::vector<std::string> allowed, excluded;
  for (const auto& e : action.Profile.SaveSet) {
    std::string clean = runtime::CleanPath(e.RelativePath);
    if (!safeRelative(clean)) return ErrUnsafeSaveSet;
    allowed.push_back(std::move(clean));
  }
  for (const auto& e : action.ExcludedRelativePaths) excluded.push_back(runtime::CleanPath(e));
  while (true) {
    auto entry = reader->Next();
    if (!entry) return ErrBackupIntegrity;
    if (!*entry) break;
    std::string_view raw = (*entry)->name;
    if (raw.ends_with('/')) raw.remove_suffix(1);
    if (raw.find('\\') != std::string_view::npos || isAbsolute(raw) || hasVolumeName(raw)) return ErrUnsafeSaveSet;
    const std::string name = runtime::CleanPath(raw);
    const bool inside = std::any_of(allowed.begin(), allowed.end(),
                                    [&](const std::string& root) { return isWithinRelative(root, name); });
    if (!inside || excludedPath(name, excluded)) return ErrUnsafeSaveSet;
  }
  return {};
}

namespace {

// Creates rel and its missing parents below the open root, each a real
// directory; dir ends as the handle on rel.
Error ensureBelow(fs::Dir& dir, const std::string& rel) {
  for (std::string_view element : elements(rel)) {
    const fs::RelPath name = QB_TRY(relOf(element));
    if (Error err = dir.Mkdir(name, 0700); err && !Is(err, fs::ErrExists)) {
      return Wrap(err, "create backup directory: %w");
    }
    auto info = dir.Lstat(name);
    if (!info || info->type != fs::FileType::Directory) {
      return Errorf("%w: backup directory is unsafe", ErrRepositoryAuthorization);
    }
    auto next = dir.OpenDir(name);
    if (!next) return Errorf("%w: backup directory is unsafe", ErrRepositoryAuthorization);
    dir = std::move(*next);
  }
  return {};
}

}  // namespace

Result<fs::Dir> ensureDirectory(const fs::Dir& root, const std::string& root_path, const std::string& target) {
  QB_CHECK(runtime::ValidateManagedPath(root_path, target));
  const std::string rel = QB_TRY(runtime::ManagedRelative(root_path, target));
  fs::Dir dir = QB_TRY(root.Clone());
  QB_CHECK(ensureBelow(dir, rel));
  return dir;
}

Error ensureDirectory(const InstanceTree& tree, const std::string& target) {
  QB_CHECK(runtime::ValidateManagedPath(tree.root(), target));
  const std::string rel = QB_TRY(tree.Relative(target));
  fs::Dir dir = QB_TRY(tree.dir().Clone());
  return ensureBelow(dir, rel);
}

std::string operationPathToken(std::string_view operation_id) {
  const auto digest = crypto::Sha256Sum(operation_id);
  return encoding::HexEncode(encoding::ByteView(digest.data(), 12));
}

Result<bool> fileHasMultipleLinks(const fs::Dir& dir, const std::string& rel) {
  fs::FileInfo info = QB_TRY(dir.Lstat(QB_TRY(relOf(rel))));
  return info.links > 1;
}

}  // namespace qb::gamehost::backup
