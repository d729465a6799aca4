#include "gamehost/running/runtime/archive_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/archive/archive.h"
#include "base/fs/fs.h"
#include "base/sync/mutex.h"
#include "base/sync/task_runner.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "platform/directory_chain.h"
#include "platform/file_handle.h"
#include "platform/settings.h"

namespace qb::gamehost::runtime {
namespace {

constexpr std::size_t kMaximumEntryName = 4096;
constexpr int kMaximumLinkPasses = 8;
constexpr std::size_t kCopyBuffer = 64 * 1024;
// The chunks in which extracted data goes to the writing threads, and how
// many may wait for them: 4 MiB held at the most.
constexpr std::size_t kWriteChunk = 256 * 1024;
constexpr std::size_t kWriteChunks = 16;
constexpr std::size_t kWriterThreads = 2;

Error archiveFailure(std::string_view op, Error cause = {}) { return NewFailure(kUnsafeArchive, op, std::move(cause)); }
Error pathFailure(std::string_view op, Error cause = {}) { return NewFailure(kUnsafeManagedPath, op, std::move(cause)); }

Result<std::int64_t> entryLimit(const ArchiveLimits& limits, std::string_view op) {
  std::int64_t limit = limits.MaximumEntries == 0 ? kArchiveEntryCeiling : limits.MaximumEntries;
  if (limit < 0 || limit > kArchiveEntryCeiling) return Fail(archiveFailure(op));
  return limit;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A name element Windows can hold: no reserved device name, no trailing dot
// or space, none of the characters its file systems refuse.
bool portableArchiveSegment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  if (seg.back() == '.' || seg.back() == ' ') return false;
  std::string stem = lower(seg.substr(0, seg.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return false;
  if (stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9') {
    return false;
  }
  for (char c : seg) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool allSegmentsPortable(std::string_view name) {
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = name.find('/', start);
    if (!portableArchiveSegment(name.substr(start, slash == std::string_view::npos ? slash : slash - start))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool climbs(std::string_view cleaned) { return cleaned == "." || cleaned == ".." || cleaned.starts_with("../"); }

std::string parentOf(std::string_view rel) {
  std::size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(rel.substr(0, slash));
}

std::string joinRel(std::string_view dir, std::string_view more) {
  if (dir.empty() || dir == ".") return std::string(more);
  return std::string(dir) + "/" + std::string(more);
}

std::string fileLine(std::string_view rel, std::uint64_t size) {
  return std::string(rel) + "\n" + std::to_string(size) + "\n";
}

crypto::Sha256Digest digestLines(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  crypto::Sha256 h;
  for (const std::string& line : lines) h.Update(line);
  return h.Final();
}

// The canonical name of a ZIP entry, or the refusal.
Result<std::string> validateZIPEntry(const archive::Entry& entry) {
  const std::string& name = entry.name;
  auto bad = [] { return Fail(archiveFailure("validate_zip_entry_path")); };
  if (name.empty() || name.size() > kMaximumEntryName) return bad();
  if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return bad();
  if (name.front() == '/') return bad();
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return bad();
  std::string cleaned = CleanPath(name);
  if (climbs(cleaned)) return bad();
  std::string_view trimmed = name;
  if (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (cleaned != trimmed || !allSegmentsPortable(cleaned)) return bad();
  if (entry.type != archive::EntryType::kFile && entry.type != archive::EntryType::kDirectory) {
    return Fail(archiveFailure("validate_zip_entry_type"));
  }
  return cleaned;
}

Result<fs::RelPath> relPath(std::string_view rel, std::string_view op, ErrorCode code) {
  auto p = fs::RelPath::Parse(rel);
  if (!p) return Fail(NewFailure(code, op, p.error()));
  return *p;
}

// The staging root, opened: canonical, an existing directory reached from
// the file system root without a link (it lies in a folder the game's or the
// tool's account writes), and empty. Everything is extracted beneath this
// handle.
Result<fs::Dir> openEmptyStaging(const std::string& root, std::string_view kind) {
  if (!CanonicalAbsolute(root)) return Fail(pathFailure("validate_" + std::string(kind) + "_staging"));
  auto chain = platform::OpenDirectoryChain(root, platform::ChainAccess::Readable);
  if (!chain) return Fail(pathFailure("inspect_" + std::string(kind) + "_staging", chain.error()));
  auto dir = chain->OpenDir();
  if (!dir) return Fail(pathFailure("inspect_" + std::string(kind) + "_staging", dir.error()));
  auto entries = dir->ReadDir();
  if (!entries) return Fail(pathFailure("verify_empty_" + std::string(kind) + "_staging", entries.error()));
  if (!entries->empty()) return Fail(pathFailure("verify_empty_" + std::string(kind) + "_staging"));
  return std::move(*dir);
}

// Creates every missing directory from the staging root down to rel, each
// owner-only, refusing anything on the way that is not a plain directory.
Error secureMkdirAll(const fs::Dir& root, const std::string& root_path, std::string_view rel) {
  if (rel.empty() || rel == ".") return ValidateManagedPath(root_path, root_path);
  QB_CHECK(ValidateManagedPath(root_path, joinRel(root_path, rel)));
  std::string so_far;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
    so_far = joinRel(so_far, rel.substr(start, end - start));
    auto p = fs::RelPath::Parse(so_far);
    if (!p) return pathFailure("create_zip_directory", p.error());
    if (Error err = root.Mkdir(*p, 0700); err && !Is(err, fs::ErrExists)) {
      return pathFailure("create_zip_directory", err);
    }
    auto info = root.Lstat(*p);
    if (!info) return pathFailure("inspect_zip_directory", info.error());
    if (info->type != fs::FileType::Directory) return pathFailure("inspect_zip_directory");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

// The directories an extraction has made or found sound, so that the files
// of one folder have it checked once: each file is still created through a
// resolution beneath the root that refuses every link.
class knownDirectories {
 public:
  Error Ensure(const fs::Dir& root, const std::string& root_path, const std::string& rel) {
    if (known_.contains(rel)) return {};
    QB_CHECK(secureMkdirAll(root, root_path, rel));
    known_.insert(rel);
    return {};
  }

 private:
  std::set<std::string> known_;
};

// Every file taken from the archive reaches stable storage before the
// extraction reports success, and so before a caller puts the staged tree in
// place of a live one: one flush of the staging file system after the last
// write, not one per file, which would wait for the disk once per entry
// while nothing else proceeds. The flush also carries the directories
// created. The copies made for links are written before it and so are
// flushed too.
Error syncStaging(const fs::Dir& root, std::string_view op) {
  if (Error err = platform::SyncFileSystem(root.fd())) return archiveFailure(op, err);
  return {};
}

// Creates and writes the extracted files on threads of their own while the
// archive is still being inflated, which alone takes a thread; each file's
// creation and chunks go, in order, to one writer (files alternate between
// writers), and each file's writeback is started as its last chunk is
// written, so that the disk works during the extraction and the flush
// after it finds little left. A file that cannot be created, written or
// closed fails the extraction, reported by Finish (the first in archive
// order when several fail), and one that was created is removed; the files
// after it may be written meanwhile, as a failed extraction's staging tree
// is discarded whole.
class fileWriters {
 public:
  // The operation names of a file's failures.
  struct ops {
    std::string_view create;
    std::string_view write;
    std::string_view close;
  };
  struct pending {
    fs::RelPath target;
    ops names;
    std::size_t writer = 0;
    // Touched by its writer only, until Finish.
    fs::File file;
    bool created = false;
    Error failed;
  };
  using Handle = pending*;

  explicit fileWriters(const fs::Dir& root) : root_(root) {
    for (std::size_t i = 0; i < kWriterThreads; ++i) runners_.push_back(std::make_unique<sync::TaskRunner>(1));
    for (std::size_t i = 0; i < kWriteChunks; ++i) {
      chunks_.push_back(std::make_unique<char[]>(kWriteChunk));
      free_.push_back(chunks_.back().get());
    }
  }
  ~fileWriters() { (void)Finish(); }
  fileWriters(const fileWriters&) = delete;
  fileWriters& operator=(const fileWriters&) = delete;

  // A new file at target (owner-only), created by its writer; its parent
  // directory must exist.
  Handle Begin(const fs::RelPath& target, ops names) {
    auto p = std::make_unique<pending>(pending{target, names, files_ % runners_.size()});
    ++files_;
    Handle h = p.get();
    open_.push_back(std::move(p));
    post(h, [this, h] {
      auto file = root_.CreateFile(h->target, 0600);
      if (!file) {
        h->failed = pathFailure(h->names.create, file.error());
        return;
      }
      h->file = std::move(*file);
      h->created = true;
    });
    return h;
  }

  // A chunk of kWriteChunk bytes to fill, waiting while every chunk is
  // queued; it goes back with Write or Return.
  char* Chunk() {
    sync::UniqueLock lock(mu_);
    returned_.Wait(lock, [&]() REQUIRES(mu_) { return !free_.empty(); });
    char* c = free_.back();
    free_.pop_back();
    return c;
  }
  void Return(char* chunk) {
    {
      sync::MutexLock lock(mu_);
      free_.push_back(chunk);
    }
    returned_.NotifyOne();
  }

  // Queues size bytes of chunk for the file.
  void Write(Handle h, char* chunk, std::size_t size) {
    post(h, [this, h, chunk, size] {
      write(h, chunk, size);
      Return(chunk);
    });
  }

  // The file is complete with its last chunk (none when chunk is null),
  // handed over with it so that a small file costs its writer one wake-up:
  // it is written, its writeback started and it is closed.
  void End(Handle h, char* chunk, std::size_t size) {
    post(h, [this, h, chunk, size] {
      if (chunk != nullptr) {
        write(h, chunk, size);
        Return(chunk);
      }
      if (!h->failed) (void)platform::StartWriteback(h->file.fd());
      if (h->created) {
        Error closed = h->file.Close();
        if (!h->failed && closed) h->failed = archiveFailure(h->names.close, closed);
      }
      if (h->failed) failed_.store(true, std::memory_order_release);
    });
  }

  // The caller gave up on the file: closed and removed, unreported.
  void Abandon(Handle h) {
    post(h, [this, h] {
      if (!h->created) return;
      (void)h->file.Close();
      (void)root_.Remove(h->target);
      h->created = false;
      h->failed = Error();
    });
  }

  // Whether a file has failed so far (its failure comes from Finish).
  bool Failed() const { return failed_.load(std::memory_order_acquire); }

  // Waits for every queued chunk; the first failure, its file removed.
  Error Finish() {
    for (auto& r : runners_) r->Close();
    Error first;
    for (const auto& p : open_) {
      if (!p->failed) continue;
      if (p->created) (void)root_.Remove(p->target);
      if (!first) first = p->failed;
    }
    open_.clear();
    return first;
  }

 private:
  void post(Handle h, std::function<void()> f) { (void)runners_[h->writer]->Post(std::move(f)); }
  void write(Handle h, const char* chunk, std::size_t size) {
    if (h->failed) return;
    if (Error err = h->file.Write(std::string_view(chunk, size))) h->failed = archiveFailure(h->names.write, err);
  }

  const fs::Dir& root_;
  std::vector<std::unique_ptr<char[]>> chunks_;
  sync::Mutex mu_;
  sync::CondVar returned_;
  std::vector<char*> free_ GUARDED_BY(mu_);
  // The calling thread's own; the writers see only the handles posted to them.
  std::vector<std::unique_ptr<pending>> open_;  // in archive order
  std::size_t files_ = 0;
  std::atomic<bool> failed_{false};
  std::vector<std::unique_ptr<sync::TaskRunner>> runners_;
};

Result<std::size_t> readEntry(archive::Reader& reader, std::span<char> buf) {
  return reader.Read(std::as_writable_bytes(buf));
}

// An entry's data handed to its writer but for the last chunk, which goes
// with the end of the file.
struct queuedData {
  std::uint64_t total = 0;
  char* tail = nullptr;
  std::size_t tail_size = 0;
};

// Hands up to `size` bytes of the entry's data to the file's writer, in
// chunks, keeping back the last; fewer when the entry ends first.
Result<queuedData> queueEntryData(archive::Reader& reader, fileWriters& writers, fileWriters::Handle h,
                                  std::uint64_t size, std::string_view op) {
  queuedData q;
  bool ended = false;
  while (q.total < size && !ended) {
    char* chunk = writers.Chunk();
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - q.total, kWriteChunk));
    std::size_t filled = 0;
    while (filled < want) {
      auto n = readEntry(reader, std::span(chunk + filled, want - filled));
      if (!n) {
        writers.Return(chunk);
        if (q.tail != nullptr) writers.Return(q.tail);
        return Fail(archiveFailure(op, n.error()));
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    if (filled == 0) {
      writers.Return(chunk);
      break;
    }
    if (q.tail != nullptr) writers.Write(h, q.tail, q.tail_size);
    q.tail = chunk;
    q.tail_size = filled;
    q.total += filled;
  }
  return q;
}

// Ends the file of an entry whose data was queued: with its last chunk when
// read is no failure, else the file is given up and removed.
Error endQueuedFile(fileWriters& writers, fileWriters::Handle h, const queuedData& q, Error read) {
  if (read) {
    if (q.tail != nullptr) writers.Return(q.tail);
    writers.Abandon(h);
    return read;
  }
  writers.End(h, q.tail, q.tail_size);
  return {};
}

// Whether the entry has data left after what was read: a reader failure,
// or a byte more than declared, is op's failure.
Error verifyEntryEnd(archive::Reader& reader, std::string_view op) {
  char extra[1];
  auto more = readEntry(reader, std::span(extra, 1));
  if (!more) return archiveFailure(op, more.error());
  if (*more != 0) return archiveFailure(op);
  return {};
}

Result<archive::Reader> openedArchive(Result<archive::Reader> reader, std::string_view op,
                                      std::string_view count_op) {
  if (!reader) {
    if (Is(reader.error(), archive::ErrTooManyEntries)) return Fail(archiveFailure(count_op, reader.error()));
    return Fail(archiveFailure(op, reader.error()));
  }
  return std::move(*reader);
}

Result<archive::Reader> openArchive(const std::string& path, archive::Format format, archive::Limits limits,
                                    std::string_view op, std::string_view count_op) {
  auto reader = archive::Reader::OpenFile(path, format, std::move(limits));
  return openedArchive(std::move(reader), op, count_op);
}

Result<archive::Reader> openArchive(archive::Source& source, archive::Format format, archive::Limits limits,
                                    std::string_view op, std::string_view count_op) {
  return openedArchive(archive::Reader::Open(source, format, std::move(limits)), op, count_op);
}

// --- tar ---

Result<std::string> canonicalTarName(std::string_view name) {
  if (name.empty() || name.front() == '/') return Fail(archiveFailure("reject_tar_absolute"));
  if (name.starts_with("./")) name.remove_prefix(2);
  if (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name == ".") return Fail(archiveFailure("reject_tar_root_entry"));
  if (name.find('\\') != std::string_view::npos) return Fail(archiveFailure("reject_tar_backslash"));
  if (!allSegmentsPortable(name)) return Fail(archiveFailure("reject_tar_segment"));
  return CleanPath(name);
}

bool safeTarLinkTarget(std::string_view name, std::string_view link) {
  return !climbs(CleanPath(joinRel(parentOf(name), link)));
}

Error extractTarRegularFile(archive::Reader& reader, const fs::RelPath& target, std::optional<std::uint64_t> declared,
                            const ArchiveLimits& limits, ArchiveManifest& manifest, fileWriters& writers) {
  if (!declared || *declared > limits.MaximumExpandedBytes - manifest.ExpandedBytes) {
    return archiveFailure("tar_expansion_budget");
  }
  fileWriters::Handle h = writers.Begin(target, {"create_tar_file", "extract_tar_entry", "sync_tar_file"});
  queuedData q;
  Error read = [&]() -> Error {
    q = QB_TRY(queueEntryData(reader, writers, h, *declared, "extract_tar_entry"));
    if (q.total != *declared) return archiveFailure("extract_tar_entry");
    // One byte beyond the declared size shows an entry that is longer.
    return verifyEntryEnd(reader, "extract_tar_entry");
  }();
  QB_CHECK(endQueuedFile(writers, h, q, std::move(read)));
  manifest.ExpandedBytes += *declared;
  ++manifest.Entries;
  return {};
}

struct tarLink {
  std::string path;    // canonical name below the staging root
  std::string target;  // the link text as stored
};

// Copies src to a new file dst below root; the bytes copied, or the failure
// (create_op for the creation, copy_op for the copy and close).
Result<std::uint64_t> copyOne(const fs::Dir& root, const fs::RelPath& src, const fs::RelPath& dst,
                              std::string_view open_op, std::string_view copy_op) {
  auto in = root.OpenFile(src);
  if (!in) return Fail(archiveFailure(open_op, in.error()));
  auto out = root.CreateFile(dst, 0600);
  if (!out) return Fail(pathFailure("create_tar_link_file", out.error()));
  std::uint64_t copied = 0;
  Error err = [&]() -> Error {
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
      auto n = in->Read(buf);
      if (!n) return n.error();
      if (*n == 0) return {};
      if (Error w = out->Write(std::string_view(buf.data(), *n))) return w;
      copied += *n;
    }
  }();
  Error closed = out->Close();
  if (!err) err = closed;
  if (err) {
    (void)root.Remove(dst);
    return Fail(archiveFailure(copy_op, err));
  }
  return copied;
}

Error copyFileCounted(const fs::Dir& root, const std::string& root_path, const std::string& src,
                      const std::string& dst, const ArchiveLimits& limits, ArchiveManifest& manifest,
                      std::int64_t max_entries) {
  if (manifest.Entries >= max_entries) return archiveFailure("tar_link_entry_budget");
  fs::RelPath s = QB_TRY(relPath(src, "stat_tar_link_source", kUnsafeArchive));
  fs::RelPath d = QB_TRY(relPath(dst, "create_tar_link_file", kUnsafeManagedPath));
  auto info = root.Lstat(s);
  if (!info) return archiveFailure("stat_tar_link_source", info.error());
  if (info->type != fs::FileType::Regular) return archiveFailure("stat_tar_link_source");
  if (info->size > limits.MaximumExpandedBytes - manifest.ExpandedBytes) return archiveFailure("tar_link_budget");
  QB_CHECK(secureMkdirAll(root, root_path, parentOf(dst)));
  std::uint64_t copied = QB_TRY(copyOne(root, s, d, "open_tar_link_source", "copy_tar_link_file"));
  manifest.ExpandedBytes += copied;
  ++manifest.Entries;
  return {};
}

// Copies the directory tree at src to dst, counting each directory and file
// once against the manifest's budget.
Error copyTreeCounted(const fs::Dir& root, const std::string& root_path, const std::string& src,
                      const std::string& dst, const ArchiveLimits& limits, ArchiveManifest& manifest,
                      std::int64_t max_entries) {
  fs::RelPath s = QB_TRY(relPath(src, "stat_tar_link_target", kUnsafeArchive));
  auto source = root.OpenDir(s);
  if (!source) return archiveFailure("stat_tar_link_target", source.error());
  // The listing is taken before copying, so the copy never walks into itself.
  std::vector<fs::WalkEntry> elements;
  if (Error err = source->Walk([&](const fs::WalkEntry& e) -> Error {
        elements.push_back(e);
        return {};
      })) {
    return err;
  }
  std::int64_t entries = 0;
  std::uint64_t bytes = 0;
  auto budget = [&]() -> Error {
    if (manifest.Entries + entries >= max_entries) return archiveFailure("tar_link_entry_budget");
    return {};
  };
  QB_CHECK(budget());
  QB_CHECK(secureMkdirAll(root, root_path, dst));
  ++entries;
  for (const fs::WalkEntry& e : elements) {
    QB_CHECK(budget());
    std::string from = joinRel(src, e.path.str());
    std::string to = joinRel(dst, e.path.str());
    if (e.type == fs::FileType::Directory) {
      QB_CHECK(secureMkdirAll(root, root_path, to));
      ++entries;
      continue;
    }
    if (e.type != fs::FileType::Regular) return archiveFailure("reject_tar_link_tree_entry");
    fs::RelPath f = QB_TRY(relPath(from, "copy_tar_link_tree", kUnsafeArchive));
    fs::RelPath t = QB_TRY(relPath(to, "create_tar_link_file", kUnsafeManagedPath));
    auto info = root.Lstat(f);
    if (!info) return info.error();
    if (info->size > limits.MaximumExpandedBytes - manifest.ExpandedBytes - bytes) {
      return archiveFailure("tar_link_budget");
    }
    QB_CHECK(secureMkdirAll(root, root_path, parentOf(to)));
    std::uint64_t copied = QB_TRY(copyOne(root, f, t, "open_tar_link_source", "copy_tar_link_tree"));
    bytes += copied;
    ++entries;
  }
  manifest.Entries += entries;
  manifest.ExpandedBytes += bytes;
  return {};
}

Error materializeTarLinks(const fs::Dir& root, const std::string& root_path, std::vector<tarLink> pending,
                          const ArchiveLimits& limits, ArchiveManifest& manifest, std::int64_t max_entries) {
  for (int pass = 0;; ++pass) {
    if (pending.empty()) return {};
    if (pass >= kMaximumLinkPasses) return archiveFailure("tar_link_chain_or_cycle");
    std::vector<tarLink> next;
    for (const tarLink& link : pending) {
      std::string target = CleanPath(joinRel(parentOf(link.path), link.target));
      if (climbs(target) || target.starts_with('/')) return archiveFailure("tar_link_escapes_staging");
      fs::RelPath t = QB_TRY(relPath(target, "tar_link_escapes_staging", kUnsafeArchive));
      auto info = root.Lstat(t);
      if (!info) {
        if (Is(info.error(), fs::ErrNotFound)) {
          next.push_back(link);
          continue;
        }
        return archiveFailure("stat_tar_link_target", info.error());
      }
      if (info->type == fs::FileType::Directory) {
        if (link.path == target || link.path.starts_with(target + "/")) return archiveFailure("tar_link_cycle");
        QB_CHECK(copyTreeCounted(root, root_path, target, link.path, limits, manifest, max_entries));
      } else {
        QB_CHECK(copyFileCounted(root, root_path, target, link.path, limits, manifest, max_entries));
      }
    }
    if (!next.empty() && next.size() == pending.size()) return archiveFailure("tar_link_target_missing");
    pending = std::move(next);
  }
}

}  // namespace

// A file of the tree that cannot be listed or read fails the digest: a
// manifest that left it out would vouch for a tree it never saw.
Result<crypto::Sha256Digest> stagingManifestDigest(const fs::Dir& root) {
  std::vector<std::string> lines;
  Error walked = root.WalkWithInfo([&](const fs::WalkEntry& e, const fs::FileInfo& info) -> Error {
    if (e.type == fs::FileType::Directory) return {};
    lines.push_back(fileLine(e.path.str(), info.size));
    return {};
  });
  if (walked) return Fail(pathFailure("digest_tar_manifest", walked));
  return digestLines(std::move(lines));
}

namespace {

// The extraction of the open archive into the open, empty staging root;
// staging_root is its path, for the names' containment checks alone.
Result<ArchiveManifest> extractTarGzInto(archive::Reader reader, const ArchiveLimits& limits, const fs::Dir& root,
                                         const std::string& staging_root, bool resolve_links) {
  std::int64_t max_entries = QB_TRY(entryLimit(limits, "validate_targz_limits"));

  ArchiveManifest manifest;
  std::vector<tarLink> links;
  knownDirectories dirs;
  fileWriters writers(root);
  for (;;) {
    if (writers.Failed()) return Fail(writers.Finish());
    auto next = reader.Next();
    if (!next) return Fail(archiveFailure("read_tar_header", next.error()));
    if (!*next) break;
    const archive::Entry& entry = **next;
    // Link headers count too: they are only materialised after the last
    // header, and an archive of nothing but links must not pass unbounded.
    if (manifest.Entries + static_cast<std::int64_t>(links.size()) >= max_entries) {
      return Fail(archiveFailure("count_tar_entries"));
    }
    std::string name = QB_TRY(canonicalTarName(entry.name));
    QB_CHECK(ValidateManagedPath(staging_root, joinRel(staging_root, name)));
    switch (entry.type) {
      case archive::EntryType::kFile: {
        QB_CHECK(dirs.Ensure(root, staging_root, parentOf(name)));
        fs::RelPath target = QB_TRY(relPath(name, "create_tar_file", kUnsafeManagedPath));
        QB_CHECK(extractTarRegularFile(reader, target, entry.size, limits, manifest, writers));
        break;
      }
      case archive::EntryType::kDirectory:
        QB_CHECK(dirs.Ensure(root, staging_root, name));
        ++manifest.Entries;
        break;
      case archive::EntryType::kSymlink: {
        if (!resolve_links) return Fail(archiveFailure("reject_tar_entry_type"));
        const std::string& text = entry.link_target;
        if (text.empty() || text.front() == '/' || text.find('\\') != std::string::npos ||
            text.find('\0') != std::string::npos || !safeTarLinkTarget(name, text)) {
          return Fail(archiveFailure("reject_tar_link_target"));
        }
        links.push_back(tarLink{name, text});
        break;
      }
      default:
        return Fail(archiveFailure("reject_tar_entry_type"));
    }
  }
  // The links are copied from what the writers wrote.
  QB_CHECK(writers.Finish());
  if (resolve_links) QB_CHECK(materializeTarLinks(root, staging_root, std::move(links), limits, manifest, max_entries));
  if (manifest.Entries == 0) return Fail(archiveFailure("empty_tar_archive"));
  QB_CHECK(syncStaging(root, "sync_tar_file"));
  manifest.FileManifestSHA256 = QB_TRY(stagingManifestDigest(root));
  return manifest;
}

Result<ArchiveManifest> extractTarGz(const std::string& archive_path, const ArchiveLimits& limits,
                                     const std::string& staging_root, bool resolve_links) {
  if (archive_path.empty() || limits.MaximumExpandedBytes == 0) return Fail(archiveFailure("validate_targz_input"));
  fs::Dir root = QB_TRY(openEmptyStaging(staging_root, "targz"));
  archive::Reader reader = QB_TRY(openArchive(archive_path, archive::Format::kTarGzip, {}, "open_gzip", "open_gzip"));
  return extractTarGzInto(std::move(reader), limits, root, staging_root, resolve_links);
}

Result<ArchiveManifest> extractHeldTarGz(const fs::File& archive, const ArchiveLimits& limits,
                                         const fs::Dir& staging, const std::string& staging_root,
                                         bool resolve_links) {
  if (!archive.valid() || limits.MaximumExpandedBytes == 0) return Fail(archiveFailure("validate_targz_input"));
  if (!CanonicalAbsolute(staging_root)) return Fail(pathFailure("validate_targz_staging"));
  auto entries = staging.ReadDir();
  if (!entries) return Fail(pathFailure("verify_empty_targz_staging", entries.error()));
  if (!entries->empty()) return Fail(pathFailure("verify_empty_targz_staging"));
  auto reader = archive::Reader::OpenDescriptor(archive.fd(), archive::Format::kTarGzip);
  if (!reader) return Fail(archiveFailure("open_gzip", reader.error()));
  return extractTarGzInto(std::move(*reader), limits, staging, staging_root, resolve_links);
}

}  // namespace

bool ZIPCompressionRatioAllowed(std::uint64_t declared, std::uint64_t compressed) {
  if (declared == 0) return true;
  if (compressed == 0) return false;
  const std::uint64_t quotient = declared / kMaximumZIPCompressionRatio;
  return quotient < compressed || (quotient == compressed && declared % kMaximumZIPCompressionRatio == 0);
}

namespace {

// Up to out.size() bytes at offset of the open file, fewer only at its end.
Result<std::size_t> readArchiveAt(int fd, std::uint64_t offset, std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read archive: %s", std::strerror(errno)));
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// The archive file, opened once and read at positions by every extracting
// thread at once (pread), each through a reader of its own.
class sharedArchive final : public archive::Source {
 public:
  // The path forms' archive, opened by path once: it is validated and
  // extracted through this one descriptor.
  static Result<std::unique_ptr<sharedArchive>> Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(archiveFailure("open_zip", Errorf("open %q: %s", path, std::strerror(errno))));
    std::unique_ptr<sharedArchive> a(new sharedArchive(fd));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Fail(archiveFailure("open_zip"));
    a->size_ = static_cast<std::uint64_t>(st.st_size);
    return a;
  }
  ~sharedArchive() override { ::close(fd_); }
  sharedArchive(const sharedArchive&) = delete;
  sharedArchive& operator=(const sharedArchive&) = delete;

  std::uint64_t Size() const override { return size_; }
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> out) override {
    return readArchiveAt(fd_, offset, out);
  }

 private:
  explicit sharedArchive(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t size_ = 0;
};

}  // namespace

Result<HeldArchiveFile> HeldArchiveFile::Of(const fs::File& file) {
  if (!file.valid()) return Fail(archiveFailure("open_held_archive"));
  auto info = file.Info();
  if (!info) return Fail(archiveFailure("open_held_archive", info.error()));
  if (info->type != fs::FileType::Regular) return Fail(archiveFailure("open_held_archive"));
  return HeldArchiveFile(file.fd(), info->size);
}

Result<std::size_t> HeldArchiveFile::ReadAt(std::uint64_t offset, std::span<std::byte> out) {
  return readArchiveAt(fd_, offset, out);
}

namespace {

// An archive's manifest with the reader that validated it, walked to its
// end: an extraction goes on with it (Seek) rather than opening and
// checking the archive again.
struct validatedZIP {
  ArchiveManifest manifest;
  archive::Reader reader;
};

// The central directory's walk of ValidateZIP, over the reader that open
// gives for the entry limit.
Result<validatedZIP> validateZIPEntries(std::uint64_t size, const ArchiveLimits& limits,
                                        const std::function<Result<archive::Reader>(archive::Limits)>& open) {
  if (size == 0 || limits.MaximumExpandedBytes == 0) return Fail(archiveFailure("validate_zip"));
  std::int64_t max_entries = QB_TRY(entryLimit(limits, "validate_zip_limits"));
  archive::Reader reader = QB_TRY(open({.max_entries = static_cast<std::uint64_t>(max_entries)}));
  ArchiveManifest manifest;
  std::set<std::string> seen;
  std::vector<std::string> lines;
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      if (Is(next.error(), archive::ErrTooManyEntries)) return Fail(archiveFailure("count_zip_entries", next.error()));
      return Fail(archiveFailure("open_zip", next.error()));
    }
    if (!*next) break;
    const archive::Entry& entry = **next;
    std::string name = QB_TRY(validateZIPEntry(entry));
    if (!seen.insert(lower(name)).second) return Fail(archiveFailure("reject_duplicate_zip_entry"));
    ++manifest.Entries;
    if (entry.type == archive::EntryType::kDirectory) continue;
    std::uint64_t declared = entry.size.value_or(std::numeric_limits<std::uint64_t>::max());
    if (declared >= (std::uint64_t{1} << 63) || declared > limits.MaximumExpandedBytes - manifest.ExpandedBytes) {
      return Fail(archiveFailure("limit_zip_expanded_size"));
    }
    if (!ZIPCompressionRatioAllowed(declared, entry.compressed_size.value_or(0))) {
      return Fail(archiveFailure("limit_zip_compression_ratio"));
    }
    manifest.ExpandedBytes += declared;
    lines.push_back(fileLine(name, declared));
  }
  manifest.FileManifestSHA256 = digestLines(std::move(lines));
  return validatedZIP{manifest, std::move(reader)};
}

}  // namespace

namespace {

Result<validatedZIP> validateZIPReader(archive::Source& source, const ArchiveLimits& limits) {
  return validateZIPEntries(source.Size(), limits, [&](archive::Limits l) {
    return openArchive(source, archive::Format::kZip, std::move(l), "open_zip", "count_zip_entries");
  });
}

Result<ArchiveManifest> validateZIPSource(archive::Source& source, const ArchiveLimits& limits) {
  validatedZIP valid = QB_TRY(validateZIPReader(source, limits));
  return valid.manifest;
}

// The path forms' archive: opened once, validated and extracted through
// that descriptor.
Result<std::unique_ptr<sharedArchive>> openPathArchive(const std::string& archive_path) {
  if (archive_path.empty()) return Fail(archiveFailure("validate_zip"));
  auto source = sharedArchive::Open(archive_path);
  if (!source) return Fail(archiveFailure("validate_zip", source.error()));
  return std::move(*source);
}

}  // namespace

Result<ArchiveManifest> ValidateZIP(const std::string& archive_path, const ArchiveLimits& limits) {
  std::unique_ptr<sharedArchive> source = QB_TRY(openPathArchive(archive_path));
  return validateZIPSource(*source, limits);
}

Result<ArchiveManifest> ValidateZIP(const fs::File& archive, const ArchiveLimits& limits) {
  HeldArchiveFile source = QB_TRY(HeldArchiveFile::Of(archive));
  return validateZIPSource(source, limits);
}

namespace {

// Files of at least this size are extracted before the others.
constexpr std::uint64_t kLargeFile = std::uint64_t{4} << 20;

// The bytes of a file after which its writeback is started again.
constexpr std::uint64_t kWritebackEvery = std::uint64_t{8} << 20;

// A file entry to extract: its place in the central directory, its
// canonical name and declared size.
struct zipFile {
  std::uint64_t index = 0;
  std::string name;
  std::uint64_t size = 0;
  fs::RelPath target;
};

// Inflates one entry into a new file: created owner-only, written in
// chunks, its writeback started, closed; removed when anything fails.
Error extractZIPFile(archive::Reader& reader, const fs::Dir& root, const zipFile& f, std::vector<char>& buf) {
  auto created = root.CreateFile(f.target, 0600);
  if (!created) return pathFailure("create_zip_file", created.error());
  fs::File file = std::move(*created);
  Error err = [&]() -> Error {
    std::uint64_t total = 0;
    while (total < f.size) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(f.size - total, buf.size()));
      std::size_t filled = 0;
      while (filled < want) {
        auto n = readEntry(reader, std::span(buf.data() + filled, want - filled));
        if (!n) return archiveFailure("extract_zip_entry", n.error());
        if (*n == 0) break;
        filled += *n;
      }
      if (filled == 0) break;
      if (Error w = file.Write(std::string_view(buf.data(), filled))) return archiveFailure("extract_zip_entry", w);
      // A large file's writeback starts as it is written, not after its
      // last byte, so that the flush at the end finds it on the disk.
      if (total / kWritebackEvery != (total + filled) / kWritebackEvery) (void)platform::StartWriteback(file.fd());
      total += filled;
      if (filled < want) break;
    }
    if (total != f.size) return archiveFailure("extract_zip_entry");
    QB_CHECK(verifyEntryEnd(reader, "verify_zip_entry_length"));
    (void)platform::StartWriteback(file.fd());
    return {};
  }();
  Error closed = file.Close();
  if (!err && closed) err = archiveFailure("close_zip_file", closed);
  if (err) (void)root.Remove(f.target);
  return err;
}

// The extraction into the open, empty staging root; staging_root is its
// path, for the names' containment checks. The manifest is the one
// ValidateZIP gave for the archive.
//
// The folders are made first, on the calling thread, in one pass over the
// central directory; then the files are inflated and written by several
// threads, each through a reader of its own over the one open archive,
// each taking the next file not yet taken: the large files first, largest
// first, then the rest in archive order. A large file is one thread's (a
// deflate stream inflates in order) while the others go on with the rest,
// and begun first it ends about when they do. A file once taken is
// completed or failed; a thread's first failure stops
// the others after their current file; the failure reported is the first
// in archive order. Everything written is flushed by one syncfs at the end.
Result<ArchiveManifest> extractZIPInto(validatedZIP valid, const fs::Dir& root, const std::string& staging_root,
                                       bool walk_path) {
  std::vector<zipFile> files;
  // The validation's reader walks the archive again for the folders, and
  // the extracting threads' readers are its others: its opening checked
  // every record and local header once for all of them.
  archive::Reader& first = valid.reader;
  const ArchiveManifest& manifest = valid.manifest;
  {
    archive::Reader& reader = first;
    if (Error err = reader.Seek(0)) return Fail(archiveFailure("open_zip_entry", err));
    knownDirectories dirs;
    for (std::uint64_t index = 0;; ++index) {
      auto next = reader.Next();
      if (!next) return Fail(archiveFailure("open_zip_entry", next.error()));
      if (!*next) break;
      const archive::Entry& entry = **next;
      std::string name = QB_TRY(validateZIPEntry(entry));
      QB_CHECK(ValidateManagedPath(staging_root, joinRel(staging_root, name)));
      if (entry.type == archive::EntryType::kDirectory) {
        QB_CHECK(dirs.Ensure(root, staging_root, name));
        continue;
      }
      QB_CHECK(dirs.Ensure(root, staging_root, parentOf(name)));
      if (walk_path) QB_CHECK(RejectManagedSymlinkPath(staging_root, parentOf(joinRel(staging_root, name)), false));
      fs::RelPath target = QB_TRY(relPath(name, "create_zip_file", kUnsafeManagedPath));
      files.push_back({index, std::move(name), entry.size.value_or(0), std::move(target)});
    }
  }

  auto threads = platform::ArchiveThreads();
  if (!threads) return Fail(archiveFailure("extract_zip_threads", threads.error()));
  const std::size_t workers = std::max<std::size_t>(1, std::min(*threads, files.size()));
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return files[i].size >= kLargeFile; });
  const auto large_end = std::find_if(order.begin(), order.end(), [&](std::size_t i) { return files[i].size < kLargeFile; });
  std::stable_sort(order.begin(), large_end, [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
  std::atomic<std::size_t> next_file{0};
  std::atomic<bool> stop{false};
  std::vector<Error> failures(files.size());
  std::vector<Error> opened(workers);
  auto work = [&](std::size_t w) {
    auto reader = first.Another();
    if (!reader) {
      opened[w] = reader.error();
      stop.store(true);
      return;
    }
    std::vector<char> buf(kWriteChunk);
    for (;;) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::size_t taken = next_file.fetch_add(1);
      if (taken >= files.size()) return;
      const std::size_t k = order[taken];
      const zipFile& f = files[k];
      Error err = [&]() -> Error {
        if (Error seek = reader->Seek(f.index)) return archiveFailure("open_zip_entry", seek);
        auto next = reader->Next();
        if (!next) return archiveFailure("open_zip_entry", next.error());
        if (!*next || CleanPath((*next)->name) != f.name) return archiveFailure("open_zip_entry");
        return extractZIPFile(*reader, root, f, buf);
      }();
      if (err) {
        failures[k] = std::move(err);
        stop.store(true);
        return;
      }
    }
  };
  {
    std::vector<std::jthread> pool;
    for (std::size_t w = 1; w < workers; ++w) pool.emplace_back(work, w);
    work(0);
  }
  for (Error& err : failures) {
    if (err) return Fail(std::move(err));
  }
  for (Error& err : opened) {
    if (err) return Fail(std::move(err));
  }
  QB_CHECK(syncStaging(root, "sync_zip_file"));
  return manifest;
}

}  // namespace

Result<ArchiveManifest> ExtractZIPToStaging(const std::string& archive_path, const ArchiveLimits& limits,
                                            const std::string& staging_root) {
  std::unique_ptr<sharedArchive> source = QB_TRY(openPathArchive(archive_path));
  validatedZIP valid = QB_TRY(validateZIPReader(*source, limits));
  fs::Dir root = QB_TRY(openEmptyStaging(staging_root, "zip"));
  return extractZIPInto(std::move(valid), root, staging_root, true);
}

Result<ArchiveManifest> ExtractZIPToStaging(const std::string& archive_path, const ArchiveLimits& limits,
                                            const fs::Dir& staging, const std::string& staging_root) {
  std::unique_ptr<sharedArchive> source = QB_TRY(openPathArchive(archive_path));
  validatedZIP valid = QB_TRY(validateZIPReader(*source, limits));
  if (!CanonicalAbsolute(staging_root)) return Fail(pathFailure("validate_zip_staging"));
  auto entries = staging.ReadDir();
  if (!entries) return Fail(pathFailure("verify_empty_zip_staging", entries.error()));
  if (!entries->empty()) return Fail(pathFailure("verify_empty_zip_staging"));
  // Every file and folder is made beneath the handle, no link followed:
  // the path is not walked again.
  return extractZIPInto(std::move(valid), staging, staging_root, false);
}

Result<ArchiveManifest> ExtractZIPToStaging(const fs::File& archive, const ArchiveLimits& limits,
                                            const fs::Dir& staging, const std::string& staging_root) {
  // The archive validated is the one extracted: the held file, read by
  // position, through the reader that validated it.
  HeldArchiveFile source = QB_TRY(HeldArchiveFile::Of(archive));
  validatedZIP valid = QB_TRY(validateZIPReader(source, limits));
  if (!CanonicalAbsolute(staging_root)) return Fail(pathFailure("validate_zip_staging"));
  auto entries = staging.ReadDir();
  if (!entries) return Fail(pathFailure("verify_empty_zip_staging", entries.error()));
  if (!entries->empty()) return Fail(pathFailure("verify_empty_zip_staging"));
  return extractZIPInto(std::move(valid), staging, staging_root, false);
}

Result<ArchiveManifest> ExtractTarGzToStaging(const std::string& archive_path, const ArchiveLimits& limits,
                                              const std::string& staging_root) {
  return extractTarGz(archive_path, limits, staging_root, false);
}

Result<ArchiveManifest> ExtractTarGzMaterializingLinks(const std::string& archive_path, const ArchiveLimits& limits,
                                                       const std::string& staging_root) {
  return extractTarGz(archive_path, limits, staging_root, true);
}

Result<ArchiveManifest> ExtractTarGzToStaging(const fs::File& archive, const ArchiveLimits& limits,
                                              const fs::Dir& staging, const std::string& staging_root) {
  return extractHeldTarGz(archive, limits, staging, staging_root, false);
}

Result<ArchiveManifest> ExtractTarGzMaterializingLinks(const fs::File& archive, const ArchiveLimits& limits,
                                                       const fs::Dir& staging, const std::string& staging_root) {
  return extractHeldTarGz(archive, limits, staging, staging_root, true);
}

}  // namespace qb::gamehost::runtime
