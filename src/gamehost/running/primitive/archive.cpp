/*
 * Validates, extracts and activates a ZIP install artifact inside one instance's folders.
 * ExecuteArchive dispatches one action at a time, and the steps share no state in memory:
 * extraction opens and judges the staged file again, and activation finds the extracted tree on
 * disk, so EXTRACT has to succeed before ACTIVATE. Folders are opened from the handle the root
 * opener returns, and files are read, made and renamed relative to such handles, while the string
 * paths serve checks and messages. ErrArchiveUnsafe marks content or paths that break a rule,
 * ErrArchiveFailed marks steps that could not be carried out, and some errors carry both.
 */
#include "gamehost/running/primitive/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "base/archive/archive.h"
#include "base/fs/fs.h"
#include "gamehost/running/runtime/archive_extract.h"
#include "platform/protected_folder.h"

namespace qb::gamehost {

namespace {

// Limits on one archive. The size limit of 32 GiB holds for an entry's compressed and uncompressed
// size alike, the 128 GiB total counts uncompressed bytes only, and the ratio is judged per entry.
constexpr std::uint64_t kMaxEntries = 50000;
constexpr std::uint64_t kMaxEntrySize = 32ULL << 30;
constexpr std::uint64_t kMaxTotalSize = 128ULL << 30;
constexpr std::uint64_t kMaxRatio = 200;

Error osError(std::string_view what, int err) { return Errorf("%s: %s", what, std::strerror(err)); }

bool hasAny(std::string_view text, std::string_view chars) { return text.find_first_of(chars) != std::string_view::npos; }

// Refuses a path with an empty, "." or ".." part. An empty path counts as one empty part and is
// refused too.
bool partsSafe(std::string_view path) {
  std::size_t start = 0;
  // The comparison includes the end so that a trailing slash is seen: for "a/" the second round
  // starts at 2, equal to the size, and finds an empty part. After the last part start is size + 1
  // and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Accepts 1 to 128 bytes without a separator, so the identifier remains a single path segment when
// a folder is put before it and a suffix after it.
Result<std::string> checkedIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 128 || hasAny(id, "/\\?#")) {
    return Fail(Errorf("%w: artifact identifier is unsafe", ErrArchiveUnsafe));
  }
  return std::string(id);
}


struct OpenedArchive {
  // The staged file, held; the readers read it by position, whatever its
  // name names meanwhile. Declared before the readers, which it outlives.
  std::unique_ptr<runtime::HeldArchiveFile> source;
  archive::Reader reader;
  // In the order the scan met them; between 1 and kMaxEntries once openInstallArchive has
  // succeeded.
  std::vector<InstallArchiveEntry> entries;
};

// Reads the central directory of the held file and judges every entry;
// nothing is decompressed.
Result<OpenedArchive> openInstallArchive(const fs::File& file) {
  Result<runtime::HeldArchiveFile> held = runtime::HeldArchiveFile::Of(file);
  if (!held) return Fail(Join(held.error(), ErrArchiveFailed));
  // Kept on the heap because the readers refer to this object: moving the OpenedArchive to the
  // caller moves the pointer and leaves the object at its address.
  auto source = std::make_unique<runtime::HeldArchiveFile>(std::move(*held));
  Result<archive::Reader> reader = archive::Reader::Open(*source, archive::Format::kZip, {.max_entries = kMaxEntries + 1});
  if (!reader) {
    // The reader may report too many entries here or during the walk below; both places turn it
    // into the same message.
    if (Is(reader.error(), archive::ErrTooManyEntries)) {
      return Fail(Errorf("%w: archive entry count is out of bounds", ErrArchiveUnsafe));
    }
    return Fail(Join(reader.error(), ErrArchiveUnsafe));
  }
  // A second reader walks the headers; the first is handed back unread for
  // extraction.
  Result<archive::Reader> scan = archive::Reader::Open(*source, archive::Format::kZip, {.max_entries = kMaxEntries + 1});
  if (!scan) return Fail(Join(scan.error(), ErrArchiveUnsafe));
  std::vector<InstallArchiveEntry> entries;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (;;) {
    Result<std::optional<archive::Entry>> next = scan->Next();
    if (!next) {
      if (Is(next.error(), archive::ErrTooManyEntries)) {
        return Fail(Errorf("%w: archive entry count is out of bounds", ErrArchiveUnsafe));
      }
      return Fail(Join(next.error(), ErrArchiveUnsafe));
    }
    if (!*next) break;
    // Refers into next, which is replaced each round, so whatever must outlast the round is copied
    // into the InstallArchiveEntry.
    const archive::Entry& e = **next;
    // Checked before the entry is judged: with 50000 accepted, the next one is refused whatever it
    // is.
    if (entries.size() >= kMaxEntries) return Fail(Errorf("%w: archive entry count is out of bounds", ErrArchiveUnsafe));
    // A size the reader does not know counts as 0. Extraction then accepts only an empty body,
    // since one byte already differs from the declared 0.
    std::uint64_t usize = e.size.value_or(0);
    std::uint64_t csize = e.compressed_size.value_or(0);
    // The compressed size is bounded only here; validateInstallArchiveEntry bounds the
    // uncompressed one.
    if (usize > kMaxEntrySize || csize > kMaxEntrySize) {
      return Fail(Errorf("%w: archive entry %q exceeds the size limit", ErrArchiveUnsafe, e.name));
    }
    InstallArchiveEntry entry = QB_TRY(validateInstallArchiveEntry(e.name, e.mode, usize, csize));
    // Keyed by the path without its trailing slash, so a folder "d/" and a file "d" collide
    // although their raw names differ.
    if (!seen.insert(entry.RelativePath).second) {
      return Fail(Errorf("%w: archive entry %q is duplicated", ErrArchiveUnsafe, e.name));
    }
    // The sum cannot wrap: the total is at most 128 GiB before the addition and usize at most 32
    // GiB.
    total += usize;
    if (total > kMaxTotalSize) return Fail(Errorf("%w: archive total size exceeds the hard limit", ErrArchiveUnsafe));
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return Fail(Errorf("%w: archive entry count is out of bounds", ErrArchiveUnsafe));
  return OpenedArchive{std::move(source), std::move(*reader), std::move(entries)};
}

// Writes one file entry, never more than its declared size.
Error extractArchiveFile(archive::Reader& reader, const InstallArchiveEntry& entry, const archive::Entry& raw,
                         const fs::Dir& parent, const std::string& name, const std::string& target) {
  // raw comes from the extracting reader and entry from the scan, so both must agree that this is
  // a file.
  if (S_ISDIR(raw.mode)) return Errorf("%w: archive entry %q changed type", ErrArchiveUnsafe, entry.Name);
  // Made new in the held folder of the fresh extraction tree.
  int fd = ::openat(parent.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  // O_EXCL makes an existing name an error. Entries "a/b" and then a file "a" pass the duplicate
  // check, as their paths differ, but "a" is a folder by now and the open fails here.
  if (fd < 0) return Join(osError("create " + target, errno), ErrArchiveFailed);
  // Every failure after the open goes through here, so no partial file keeps its name. The caller
  // builds the error first, which reads errno before close and unlinkat can change it.
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlinkat(parent.fd(), name.c_str(), 0);
    return err;
  };
  // One byte more than declared, so that an oversized body shows itself without being unpacked to
  // its end: with 10 declared, an 11th byte makes copied 11 and the comparison after the loop
  // fails.
  const std::uint64_t limit = static_cast<std::uint64_t>(entry.UncompressedSize) + 1;
  std::uint64_t copied = 0;
  std::vector<std::byte> buf(1 << 16);
  while (copied < limit) {
    // The last read is cut to what the limit leaves: with 70000 bytes declared the limit is 70001,
    // so after a full read of 65536 the next asks for at most 4465.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), limit - copied));
    Result<std::size_t> n = reader.Read(std::span(buf.data(), want));
    if (!n) return fail(Join(n.error(), ErrArchiveFailed));
    if (*n == 0) break;
    const char* p = reinterpret_cast<const char*>(buf.data());
    std::size_t left = *n;
    // write may take fewer bytes than offered, so the rest is offered again until the chunk is
    // out.
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        // Interrupted before anything was written; p and left still hold, and the same bytes are
        // tried again.
        if (errno == EINTR) continue;
        return fail(Join(osError("write " + target, errno), ErrArchiveFailed));
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
    copied += *n;
  }
  // An exact comparison, so a body that ends early is refused as well as one that runs over.
  if (copied != static_cast<std::uint64_t>(entry.UncompressedSize)) {
    return fail(Errorf("%w: archive entry %q expanded beyond its declared size", ErrArchiveUnsafe, entry.Name));
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<InstallArchiveEntry> validateInstallArchiveEntry(std::string_view raw_name, std::uint32_t mode,
                                                        std::uint64_t uncompressed, std::uint64_t compressed) {
  std::string_view rel = raw_name;
  // A single trailing slash is allowed for folders only and is cut off, so the rules below and the
  // duplicate check see "d" for "d/".
  if (raw_name.ends_with("/")) {
    if (!S_ISDIR(mode) || raw_name.ends_with("//")) {
      return Fail(Errorf("%w: archive entry %q has an unsafe name", ErrArchiveUnsafe, raw_name));
    }
    rel.remove_suffix(1);
  }
  // The explicit length 3 keeps the NUL in the set, where a plain literal would end at it. The
  // comparison with the cleaned path refuses "a//b", "./a" and "a/../b", which all change when
  // cleaned.
  if (rel.empty() || rel.size() > 1024 || hasAny(rel, std::string_view("\\\0:", 3)) || rel.starts_with("/") ||
      runtime::CleanPath(rel) != rel) {
    return Fail(Errorf("%w: archive entry %q has an unsafe name", ErrArchiveUnsafe, raw_name));
  }
  // A leading ".." survives cleaning, so "../a" passes the test above and is caught here, with a
  // message of its own.
  if (!partsSafe(rel)) return Fail(Errorf("%w: archive entry %q escapes the staging tree", ErrArchiveUnsafe, raw_name));
  // Only the file type bits count. A mode without any type is refused like a link or a device.
  const std::uint32_t kind = mode & S_IFMT;
  if (kind != S_IFDIR && kind != S_IFREG) {
    return Fail(Errorf("%w: archive entry %q is a link or device", ErrArchiveUnsafe, raw_name));
  }
  if (uncompressed > kMaxEntrySize) {
    return Fail(Errorf("%w: archive entry %q exceeds the size limit", ErrArchiveUnsafe, raw_name));
  }
  // The test for 0 guards the division, which drops the remainder: 1004 bytes from 5 give 200 and
  // pass, 1005 from 5 give 201 and fail.
  if (compressed > 0 && uncompressed / compressed > kMaxRatio) {
    return Fail(Errorf("%w: archive entry %q exceeds the compression ratio limit", ErrArchiveUnsafe, raw_name));
  }
  return InstallArchiveEntry{.Name = std::string(raw_name),
                             .RelativePath = std::string(rel),
                             .Directory = kind == S_IFDIR,
                             .UncompressedSize = static_cast<std::int64_t>(uncompressed),
                             .CompressedSize = static_cast<std::int64_t>(compressed)};
}

Result<fs::Dir> OpenInstanceFolderAt(const fs::Dir& root, std::string_view root_path, const std::string& path,
                                     bool create) {
  const std::string below = QB_TRY(runtime::ManagedRelative(root_path, path));
  // The root itself has no relative part to open, so the caller gets a handle of its own that does
  // not depend on root staying open.
  if (below == ".") return root.Clone();
  const fs::RelPath rel = QB_TRY(fs::RelPath::Parse(below));
  if (create) return root.MkdirAll(rel, 0700);
  return root.OpenDir(rel);
}

Result<fs::Dir> OpenServiceFolderAt(const fs::Dir& root, std::string_view root_path, const std::string& path,
                                    bool create) {
  // Whether the folder was just made or already stood there is not known, so it is judged after
  // opening, through the descriptor the caller will use.
  fs::Dir dir = QB_TRY(OpenInstanceFolderAt(root, root_path, path, create));
  // A folder the service made inside the instance's temporary folder
  // inherits the entries that folder hands down to the game account, held
  // back by the mask of a folder made owner-only: no other account could
  // write in it yet, and they go before it is judged.
  const fs::FileInfo info = QB_TRY(dir.Info());
  // Only a folder this process owns and no group or other may write is changed: 0700 & 022 is 0
  // and qualifies, 0775 & 022 is 020 and does not. Any other folder goes to the check as it is, so
  // a refused one keeps its entries.
  if (info.uid == ::geteuid() && (info.mode & 022) == 0) QB_CHECK(platform::ProtectOpenFolder(dir.fd(), path));
  if (Error err = platform::CheckOwnFolderAt(dir.fd(), "archive folder", path)) {
    return Fail(Errorf("%w: %w", ErrArchiveUnsafe, err));
  }
  return dir;
}

Result<std::unique_ptr<ArchiveRuntime>> ArchiveRuntime::New(const runtime::InstancePaths& paths,
                                                         RootOpener open_root) {
  QB_CHECK(runtime::ValidateManagedPath(paths.Root, paths.Temporary));
  // Calling an empty std::function would throw at the first action, so a missing opener is refused
  // at construction.
  if (!open_root) return Fail(Errorf("%w: no anchor for the instance root %s", ErrArchiveFailed, paths.Root));
  return std::unique_ptr<ArchiveRuntime>(new ArchiveRuntime(paths, std::move(open_root)));
}

// The opener is asked on each call, here and in serviceFolder, so an activation, which needs a
// folder from both, obtains the root twice.
Result<fs::Dir> ArchiveRuntime::instanceFolder(const Context& ctx, const std::string& path, bool create) const {
  const fs::Dir root = QB_TRY(openRoot_(ctx));
  return OpenInstanceFolderAt(root, paths_.Root, path, create);
}

Result<fs::Dir> ArchiveRuntime::serviceFolder(const Context& ctx, const std::string& path, bool create) const {
  const fs::Dir root = QB_TRY(openRoot_(ctx));
  return OpenServiceFolderAt(root, paths_.Root, path, create);
}

// For "server_zip" this gives "{Temporary}/distribution/server_zip.bin". The result is checked
// text; openStagedArchive does the opening through handles.
Result<std::string> ArchiveRuntime::stagedArchiveFile(std::string_view id) const {
  std::string checked = QB_TRY(checkedIdentifier(id));
  std::string path = paths_.Temporary + "/distribution/" + checked + ".bin";
  QB_CHECK(runtime::ValidateManagedPath(paths_.Root, path));
  return path;
}

Result<std::string> ArchiveRuntime::extractionRoot(std::string_view id) const {
  std::string checked = QB_TRY(checkedIdentifier(id));
  std::string path = paths_.Temporary + "/archive/" + checked;
  QB_CHECK(runtime::ValidateManagedPath(paths_.Root, path));
  return path;
}

// Operation names are matched exactly, so "extract" ends in the unsupported error. A context that
// is already done stops the action before any folder is touched.
Error ArchiveRuntime::ExecuteArchive(const Context& ctx, const adapter::ArchiveAction& action) {
  if (Error err = ctx.Err()) return Join(err, ErrArchiveFailed);
  if (action.Operation == "VALIDATE") return validateArchive(ctx, action.Artifact);
  if (action.Operation == "EXTRACT") return extractArchive(ctx, action.Artifact);
  if (action.Operation == "ACTIVATE") return activateArchive(ctx, action.TargetRelativePath, action.Artifact);
  return Errorf("%w: unsupported archive operation %q", ErrArchiveFailed, action.Operation);
}

Result<fs::File> ArchiveRuntime::openStagedArchive(const Context& ctx, std::string_view id) const {
  // The path is used for its check and for the messages below; the file is opened by its name
  // within the folder handle.
  const std::string path = QB_TRY(stagedArchiveFile(id));
  const std::string checked = QB_TRY(checkedIdentifier(id));
  // The instance's account writes its temporary folder: the file is
  // opened beneath the held folder, no link followed, and read only
  // through this descriptor.
  Result<fs::Dir> folder = serviceFolder(ctx, paths_.Temporary + "/distribution", false);
  // ErrArchiveFailed is joined here and below, so a caller matches a refused folder and a missing
  // file by the same error.
  if (!folder) return Fail(Join(Errorf("open install archive %s: %v", path, folder.error()), ErrArchiveFailed));
  Result<fs::File> file = folder->OpenFile(QB_TRY(fs::RelPath::Parse(checked + ".bin")));
  if (!file) return Fail(Join(Errorf("open install archive %s: %v", path, file.error()), ErrArchiveFailed));
  return std::move(*file);
}

Error ArchiveRuntime::validateArchive(const Context& ctx, const adapter::DistributionArtifact& artifact) const {
  fs::File file = QB_TRY(openStagedArchive(ctx, artifact.DistributionArtifactID));
  // Keeps only the outcome; the reader and the entry list are dropped, and a later extraction
  // builds them again.
  return ::qb::basedetail::errorOf(openInstallArchive(file));
}

Error ArchiveRuntime::extractArchive(const Context& ctx, const adapter::DistributionArtifact& artifact) const {
  fs::File staged = QB_TRY(openStagedArchive(ctx, artifact.DistributionArtifactID));
  std::string root = QB_TRY(extractionRoot(artifact.DistributionArtifactID));
  const std::string id = QB_TRY(checkedIdentifier(artifact.DistributionArtifactID));
  const fs::RelPath name = QB_TRY(fs::RelPath::Parse(id));
  // The extraction folder's parent is held for the whole extraction: the
  // tree is cleared, made and filled beneath it, never through a link the
  // instance's account puts in its temporary folder.
  Result<fs::Dir> held = serviceFolder(ctx, paths_.Temporary + "/archive", true);
  if (!held) return Join(held.error(), ErrArchiveFailed);
  const fs::Dir& archives = *held;
  bool ok = false;
  // From here on each return before ok is set removes the tree, including the returns inside
  // QB_TRY and QB_CHECK. The guard is declared after held and before tree and opened, so it runs
  // while the parent folder is still open and after those two are gone.
  struct Cleanup {
    const fs::Dir& archives;
    const fs::RelPath& name;
    bool& ok;
    ~Cleanup() {
      if (!ok) (void)archives.RemoveAll(name);
    }
  } cleanup{archives, name, ok};
  // Leftovers of an earlier extraction go first, so the new tree cannot mix with files the archive
  // does not have.
  if (Error err = archives.RemoveAll(name)) return Join(err, ErrArchiveFailed);
  if (Error err = archives.Mkdir(name, 0700)) return Join(err, ErrArchiveFailed);
  Result<fs::Dir> tree = archives.OpenDir(name);
  if (!tree) return Join(tree.error(), ErrArchiveFailed);
  // All entries are judged before the first is written. On a refusal the guard removes the folder
  // made above, which is still empty.
  OpenedArchive opened = QB_TRY(openInstallArchive(staged));
  std::map<std::string, std::size_t> by_name;
  // Raw names are unique here: equal raw names give equal relative paths, which the scan refused
  // as duplicates.
  for (std::size_t i = 0; i < opened.entries.size(); ++i) by_name[opened.entries[i].Name] = i;
  for (std::size_t done = 0; done < opened.entries.size(); ++done) {
    // Asked between entries, not during the copy of one, so a cancellation waits for the current
    // file to end.
    if (Error err = ctx.Err()) return Join(err, ErrArchiveFailed);
    Result<std::optional<archive::Entry>> next = opened.reader.Next();
    if (!next) return Join(next.error(), ErrArchiveUnsafe);
    // The extracting reader has to deliver as many entries as the scan counted, each under a name
    // the scan accepted; an early end or an unknown name stops the extraction.
    if (!*next) return Errorf("%w: archive content changed during extraction", ErrArchiveUnsafe);
    auto found = by_name.find((*next)->name);
    if (found == by_name.end()) return Errorf("%w: archive content changed during extraction", ErrArchiveUnsafe);
    const InstallArchiveEntry& entry = opened.entries[found->second];
    std::string target = root + "/" + entry.RelativePath;
    QB_CHECK(runtime::ValidateManagedPath(root, target));
    Result<fs::RelPath> rel = fs::RelPath::Parse(entry.RelativePath);
    if (!rel) return Join(rel.error(), ErrArchiveUnsafe);
    if (entry.Directory) {
      // MkdirAll rather than Mkdir, because a file listed earlier may have made the folder
      // already: "bin/server" can come before "bin/".
      if (auto made = tree->MkdirAll(*rel, 0700); !made) return Join(made.error(), ErrArchiveFailed);
      continue;
    }
    // An archive need not list its folders, so a file's parents are made on demand: "bin/server"
    // needs "bin", while "readme.txt" has no parent and goes into the tree itself.
    std::optional<fs::RelPath> parent_rel = rel->Parent();
    Result<fs::Dir> parent = parent_rel ? tree->MkdirAll(*parent_rel, 0700) : tree->Clone();
    if (!parent) return Join(parent.error(), ErrArchiveFailed);
    QB_CHECK(extractArchiveFile(opened.reader, entry, **next, *parent, std::string(rel->Base()), target));
  }
  // Set only after the last entry; from here the guard leaves the tree for activation.
  ok = true;
  return {};
}

// Swaps by rename: an existing target moves to the discard name, the extracted tree takes its
// place, then the old one is deleted. An error from that last deletion comes after the swap, so a
// failed result does not prove that the old tree is still at the target.
Error ArchiveRuntime::activateArchive(const Context& ctx, std::string_view target_relative,
                                      const adapter::DistributionArtifact& artifact) const {
  // "install/../x" cleans to "x" and is refused here. ".." is already clean and falls to the part
  // check that follows.
  if (target_relative.empty() || target_relative.size() > 512 ||
      hasAny(target_relative, std::string_view("\\\0", 2)) || target_relative.starts_with("/") ||
      runtime::CleanPath(target_relative) != target_relative) {
    return Errorf("%w: activation target is not a safe relative path", ErrArchiveUnsafe);
  }
  if (!partsSafe(target_relative)) return Errorf("%w: activation target escapes the instance root", ErrArchiveUnsafe);
  std::string root = QB_TRY(extractionRoot(artifact.DistributionArtifactID));
  const std::string id = QB_TRY(checkedIdentifier(artifact.DistributionArtifactID));
  const fs::RelPath name = QB_TRY(fs::RelPath::Parse(id));
  const fs::RelPath discard = QB_TRY(fs::RelPath::Parse(id + ".discarded"));
  std::string target = paths_.Root + "/" + std::string(target_relative);
  QB_CHECK(runtime::ValidateManagedPath(paths_.Root, target));
  // Both ends are held from the instance root: the extraction tree's
  // folder and the target's parent, each opened beneath it without
  // following a link; the moves are renames between the two.
  Result<fs::Dir> archives = serviceFolder(ctx, paths_.Temporary + "/archive", false);
  // Lstat does not follow a link at the tree's name, so such a link shows as a link and fails the
  // folder test. A folder that could not be opened passes its error on and ends in the same
  // message.
  Result<fs::FileInfo> staged = archives ? archives->Lstat(name) : Result<fs::FileInfo>(Fail(archives.error()));
  if (!staged || staged->type != fs::FileType::Directory) {
    return Errorf("%w: extraction staging is missing; run EXTRACT first", ErrArchiveFailed);
  }
  const fs::RelPath target_rel = QB_TRY(fs::RelPath::Parse(target_relative));
  std::optional<fs::RelPath> parent_rel = target_rel.Parent();
  // For "install/game" this is "{Root}/install", made if missing; for "game" it is the root
  // itself. The parent belongs to the instance, so it is opened without the ownership check of
  // serviceFolder.
  Result<fs::Dir> parent = instanceFolder(ctx, parent_rel ? paths_.Root + "/" + parent_rel->str() : paths_.Root, true);
  if (!parent) {
    if (Is(parent.error(), fs::ErrIsLink)) return Errorf("%w: activation path crosses a symbolic link", ErrArchiveUnsafe);
    return Join(parent.error(), ErrArchiveFailed);
  }
  const fs::RelPath leaf = fs::RelPath::MustParse(target_rel.Base());
  (void)archives->RemoveAll(discard);
  Result<fs::FileInfo> existing = parent->Lstat(leaf);
  // Only a missing target counts as free; any other error means its state is unknown, and nothing
  // is moved.
  if (!existing && !Is(existing.error(), fs::ErrNotFound)) return Join(existing.error(), ErrArchiveFailed);
  if (existing && existing->type == fs::FileType::Symlink) {
    return Errorf("%w: activation path crosses a symbolic link", ErrArchiveUnsafe);
  }
  // Whatever is not a link is set aside, a plain file as well as a folder.
  const bool set_aside = existing.has_value();
  if (set_aside) {
    // NoReplace fails if something still stands at the discard name, which is why that name was
    // cleared first. Until the next rename succeeds, nothing stands at the target.
    if (Error err = parent->Rename(leaf, *archives, discard, fs::RenameMode::NoReplace)) {
      return Join(Errorf("set aside %s: %v", target, err), ErrArchiveFailed);
    }
  }
  if (Error err = archives->Rename(name, *parent, leaf, fs::RenameMode::NoReplace)) {
    // Built before the attempt to put the old tree back, so the caller learns why the activation
    // failed; the outcome of that attempt is not reported.
    Error failed = Join(Errorf("activate %s: %v", target, err), ErrArchiveFailed);
    if (set_aside) (void)archives->Rename(discard, *parent, leaf, fs::RenameMode::NoReplace);
    return failed;
  }
  // The new tree is complete at the target; a partly removed old tree only
  // ever lives at the discard path, never in its place.
  if (Error err = archives->RemoveAll(discard)) return Join(err, ErrArchiveFailed);
  return {};
}

Error rejectSymlinkSegments(const fs::Dir& root, std::string_view root_path, std::string_view target) {
  Result<std::string> rel = runtime::ManagedRelative(root_path, target);
  if (!rel) return Join(rel.error(), ErrArchiveUnsafe);
  // The root itself is not a valid target: at least one part must lie below it.
  if (*rel == ".") return ErrArchiveUnsafe;
  // Each part is looked at beneath the folder before it, from the root held
  // since its identity was checked, so no part is read through a link nor
  // in a tree put at the root's name.
  Result<fs::Dir> held = root.Clone();
  if (!held) return Join(held.error(), ErrArchiveFailed);
  // A handle of its own, because the walk replaces dir with each folder it enters while the
  // caller's root stays as it is.
  fs::Dir dir = std::move(*held);
  const fs::RelPath parts = QB_TRY(fs::RelPath::Parse(*rel));
  const std::vector<std::string_view> segments = parts.Segments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const fs::RelPath name = QB_TRY(fs::RelPath::Parse(segments[i]));
    Result<fs::FileInfo> st = dir.Lstat(name);
    if (!st) {
      // Below a missing part nothing can exist, so no link can follow and the walk ends in
      // success.
      if (Is(st.error(), fs::ErrNotFound)) return {};
      return Join(st.error(), ErrArchiveFailed);
    }
    // Tested before the last-part return, so a link as the final part is refused too. For
    // "install/mods/pack" with mods a link, the walk enters install, refuses mods and does not
    // reach pack.
    if (st->type == fs::FileType::Symlink) return Errorf("%w: activation path crosses a symbolic link", ErrArchiveUnsafe);
    // The last part may be of any kind but a link; only the parts before it must be folders.
    if (i + 1 == segments.size()) return {};
    if (st->type != fs::FileType::Directory) {
      return Join(Errorf("inspect %s: not a directory", std::string(root_path) + "/" + *rel), ErrArchiveFailed);
    }
    Result<fs::Dir> next = dir.OpenDir(name);
    if (!next) return Join(next.error(), ErrArchiveFailed);
    dir = std::move(*next);
  }
  return {};
}

}  // namespace qb::gamehost
