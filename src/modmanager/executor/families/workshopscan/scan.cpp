#include "modmanager/executor/families/workshopscan/scan.h"

#include <fcntl.h>

#include <algorithm>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_walk.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor::workshopscan {

namespace {

Error conflict() { return domain::CodeFileConflict.AsError(); }

}  // namespace

Result<std::size_t> contentReader::Read(std::span<std::byte> buffer) {
  QB_CHECK(ctx_.Err());
  const auto started = std::chrono::steady_clock::now();
  auto n = file_.Read(buffer);
  // Bytes read after the context ended are dropped.
  QB_CHECK(ctx_.Err());
  if (std::chrono::steady_clock::now() - started >= kMaxReadDuration) return Fail(conflict());
  if (!n) {
    if (Is(n.error(), ports::ErrEndOfStream)) return n;
    return Fail(conflict());
  }
  return n;
}

Result<managedFile> openDirectory(int root, std::string_view path) {
  const int dup = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(conflict());
  managedFile at(dup);
  std::size_t start = 0;
  while (start <= path.size() && !path.empty()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto entry = openManagedEntry(at.fd(), path.substr(start, end - start));
    if (!entry || !entry->directory) return Fail(conflict());
    managedObjectInfo info = managedObject(entry->file.fd(), true);
    if (info.err) return Fail(conflict());
    at = std::move(entry->file);
    start = end + 1;
  }
  return at;
}

Result<openedRegular> openRegular(int dirfd, std::string_view name) {
  // openManagedEntry looks before it opens and refuses an object that
  // changed in between.
  auto entry = openManagedEntry(dirfd, name);
  if (!entry || entry->directory) return Fail(conflict());
  managedObjectInfo info = managedObject(entry->file.fd(), false);
  if (info.err) return Fail(conflict());
  return openedRegular{std::move(entry->file), info.status.size};
}

Error scanContent(const Context& ctx, int root, std::string_view path, const modarchive::Visitor& visit) {
  managedFile top = QB_TRY(openDirectory(root, path));
  // The inventory's walk: valid managed names, no case twins within one
  // directory, nothing through a link, every entry charged to the budget.
  // A scan path of its own is used as the walk's prefix and cut off again.
  const std::string prefix = "scan";
  std::vector<ports::ManagedPath> files;
  std::vector<ports::ManagedPath> directories;
  inventoryOpen open = [&](int dirfd, std::string_view name, const ports::ManagedPath& full) -> Result<managedEntry> {
    QB_CHECK(ctx.Err());
    const std::string relative = full.Relative.String().substr(prefix.size() + 1);
    ports::ManagedPath below{ports::RootTemporary, relative};
    auto entry = openManagedEntry(dirfd, name);
    if (!entry) return Fail(conflict());
    if (entry->directory) {
      if (static_cast<std::size_t>(std::count(relative.begin(), relative.end(), '/')) + 1 > kMaxScanDepth) {
        return Fail(conflict());
      }
      if (managedObject(entry->file.fd(), true).err) return Fail(conflict());
      directories.push_back(below);
      return entry;
    }
    // Files are opened again by the file step, which proves the object the
    // same and single-linked.
    (void)entry->file.close();
    openedRegular file = QB_TRY(openRegular(dirfd, name));
    files.push_back(below);
    modarchive::Entry visited{domain::RelativePath(relative), file.size};
    contentReader reader(ctx, file.file.fd());
    Error result = visit(visited, reader);
    if (Error closed = file.file.close()) return Fail(Join(result, conflict()));
    if (result) return Fail(result);
    return managedEntry{};
  };
  std::int64_t remaining = static_cast<std::int64_t>(kMaxScanEntries) + 1;
  std::vector<ports::ManagedPath> walked;
  Error err = walkInventory(ctx, top.fd(), ports::ManagedPath{ports::RootTemporary, prefix}, true, remaining, open,
                            walked);
  (void)top.close();
  QB_CHECK(err);
  return managedpaths::ValidatePathTree(files, directories);
}

Result<std::string> readManifest(const Context& ctx, int root, std::string_view app) {
  QB_CHECK(ctx.Err());
  managedFile workshop = QB_TRY(openDirectory(root, "steamapps/workshop"));
  auto read = [&]() -> Result<std::string> {
    openedRegular file = QB_TRY(openRegular(workshop.fd(), "appworkshop_" + std::string(app) + ".acf"));
    contentReader reader(ctx, file.file.fd());
    std::string out;
    std::byte buffer[65536];
    Error err;
    while (out.size() <= kMaxManifestBytes) {
      auto n = reader.Read(buffer);
      if (!n) {
        if (!Is(n.error(), ports::ErrEndOfStream)) err = n.error();
        break;
      }
      if (*n == 0) break;
      out.append(reinterpret_cast<const char*>(buffer), std::min(*n, kMaxManifestBytes + 1 - out.size()));
    }
    Error closed = file.file.close();
    QB_CHECK(ctx.Err());
    if (err || closed || out.size() > kMaxManifestBytes) return Fail(conflict());
    return out;
  };
  auto result = read();
  if (Error closed = workshop.close()) return Fail(Join(result ? Error() : result.error(), conflict()));
  return result;
}

}  // namespace qb::modmanager::executor::workshopscan
