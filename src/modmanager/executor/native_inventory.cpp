// Inventories of native outputs with each object's fact, under the rules of
// the mutable scopes (where game-written objects may be, how deep, with
// which extensions, how many and how large per package), and the whole read
// of one registered output file.
#include <algorithm>
#include <map>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/file_errors.h"
#include "modmanager/executor/native_internal.h"
#include "modmanager/executor/streams.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor {

using namespace native;
using ports::ManagedPath;

namespace {

// Saturates at zero because the operands are unsigned: with a limit of 10 and 12 bytes already
// counted, a plain subtraction would wrap to a huge remaining budget instead of none.
std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Result<std::vector<NativeEntry>> NativeFiles::Inventory(const Context& ctx, const ManagedPath& scope) {
  sync::MutexLock lock(mu_);
  return inventoryWithOptions(ctx, scope, true, true);
}

// Keeps the digests but drops depth, extension and quota rules, so objects that break them are
// still listed. An unregistered object outside every mutable scope remains a conflict.
Result<std::vector<NativeEntry>> NativeFiles::InventoryForUpgradeSnapshot(const Context& ctx, const ManagedPath& scope) {
  sync::MutexLock lock(mu_);
  return inventoryWithOptions(ctx, scope, true, false);
}

Result<std::vector<NativeEntry>> NativeFiles::InventoryUncheckedMutable(const Context& ctx, const ManagedPath& scope) {
  sync::MutexLock lock(mu_);
  return inventoryWithOptions(ctx, scope, false, false);
}

// Opens the scope root, then lets walkInventory call judge on what lies below it. An absent root
// gives an empty list, not an error, once its chain passes the check. The entries are returned
// only if both the walk and the close succeed.
Result<std::vector<NativeEntry>> NativeFiles::inventoryWithOptions(const Context& ctx, const ManagedPath& scope,
                                                                   bool withDigest, bool enforce) {
  opened root = QB_TRY(openSharedWithOptions(ctx, scope, false, withDigest));
  std::vector<NativeEntry> entries;
  auto run = [&]() -> Error {
    if (!root.present()) return mapped(root.chain.check(ctx));
    entries.push_back({scope, root.fact});
    std::uint64_t bytes = static_cast<std::uint64_t>(root.fact.Size);
    std::map<std::string, std::uint64_t> filesByPackage, bytesByPackage;
    const std::uint64_t device = root.chain.root.device;

    // Decides whether one entry may be there, opens it and records its fact. The byte total and
    // the per-package counters are captured by reference, so each verdict depends on the entries
    // judged before it.
    auto judge = [&](int dirfd, std::string_view name,
                     const ManagedPath& path) REQUIRES(mu_) -> Result<managedEntry> {
      auto registered = paths_.find(path);
      const managedpaths::NativeMutableScope* s = matchingMutableScope(path);
      std::uint64_t maxFileBytes = minus(options_.MaxBytes, bytes);
      bool dynamic = false;
      std::optional<bool> kind;
      if (registered != paths_.end()) {
        // A registered file that is also in dynamicFiles_ still has to meet the depth, extension
        // and quota rules of its scope. Registered directories and other registered files skip
        // them.
        dynamic = enforce && !registered->second && dynamicFiles_.contains(path);
        if (dynamic) {
          if (s == nullptr) return Fail(fileConflict("MUTABLE_PATH_CONFLICT"));
          const std::string& key = s->PackageRef.String();
          if (managedpaths::MutableScopeRelativeDepth(s->Root.Relative.String(), path.Relative.String(), false).first >
              s->MaxDepth) {
            return Fail(fileConflict("MUTABLE_DEPTH_EXCEEDED"));
          }
          if (!nativeformat::MatchesMutableExtension(path.Relative.String(), s->AllowedExtensions)) {
            return Fail(fileConflict("MUTABLE_EXTENSION_DENIED"));
          }
          if (filesByPackage[key] >= s->MaxFiles) return Fail(fileConflict("MUTABLE_QUOTA_FILES_EXCEEDED"));
          // The tighter of two remainders wins: with 20 bytes left for the whole inventory and 100
          // - 70 = 30 left for the package, this file may have at most 20.
          maxFileBytes = std::min(maxFileBytes, minus(s->MaxBytes, bytesByPackage[key]));
        }
        // Without the rules, the game may have changed the kind of what it
        // may write.
        if (enforce || s == nullptr) kind = registered->second;
      } else if (s == nullptr) {
        return Fail(fileConflict("MUTABLE_PATH_CONFLICT"));
      }
      // For an unregistered object the kind is still unset here, so it must be opened before its
      // rules can be applied: depth is measured differently for a directory, and extension and
      // file quota concern files alone.
      managedFile file = QB_TRY(openChild(dirfd, name, kind, false));
      platform::HandleStatus st = QB_TRY(platform::StatHandle(file.fd()));
      const bool directory = st.kind == platform::HandleKind::Directory;
      const bool unregistered = registered == paths_.end();
      if (unregistered && enforce) {
        const std::string& key = s->PackageRef.String();
        if (managedpaths::MutableScopeRelativeDepth(s->Root.Relative.String(), path.Relative.String(), directory)
                .first > s->MaxDepth) {
          return Fail(fileConflict("MUTABLE_DEPTH_EXCEEDED"));
        }
        if (!directory) {
          if (!nativeformat::MatchesMutableExtension(path.Relative.String(), s->AllowedExtensions)) {
            return Fail(fileConflict("MUTABLE_EXTENSION_DENIED"));
          }
          if (filesByPackage[key] >= s->MaxFiles) return Fail(fileConflict("MUTABLE_QUOTA_FILES_EXCEEDED"));
          maxFileBytes = std::min(maxFileBytes, minus(s->MaxBytes, bytesByPackage[key]));
        }
      }
      const bool diagnostic = dynamic || (unregistered && !directory);
      managedpaths::NativeFact fact = QB_TRY(factWithCap(ctx, file.fd(), directory, withDigest && !directory, enforce,
                                                         enforce ? maxFileBytes : options_.MaxBytes, diagnostic));
      // An object on another device than the root, such as a mount inside the tree, is refused.
      if (fact.VolumeSerial != device) return Fail(conflict());
      if (enforce && !directory) {
        // Counted only after the fact was obtained. Every file adds to the overall total, but only
        // dynamic and unregistered ones use up their package's quota; a plain registered file of
        // 50 bytes leaves the package counters as they were.
        bytes += static_cast<std::uint64_t>(fact.Size);
        if (dynamic || unregistered) {
          filesByPackage[s->PackageRef.String()] += 1;
          bytesByPackage[s->PackageRef.String()] += static_cast<std::uint64_t>(fact.Size);
        }
      }
      entries.push_back({path, fact});
      return managedEntry{std::move(file), directory};
    };
    std::int64_t remaining = options_.MaxEntries;
    std::vector<ManagedPath> files;
    QB_CHECK(mapped(walkInventory(ctx, root.file.fd(), scope, root.fact.Directory, remaining, judge, files)));
    // Gives callers an order that does not depend on the directory listing. A directory precedes
    // its content, though not always directly: "a", "a.txt", "a/b", since '.' sorts before '/'.
    std::sort(entries.begin(), entries.end(), [](const NativeEntry& a, const NativeEntry& b) {
      return a.Target.Relative.String() < b.Target.Relative.String();
    });
    return mapped(root.chain.check(ctx));
  };
  Error err = Join(run(), root.close());
  if (err) return Fail(err);
  return entries;
}

// Returns the content only if it matches the fact taken at opening. The maximum must be positive
// and within options_.MaxBytes, and a target registered as a directory is refused before anything
// is opened.
Result<std::string> NativeFiles::Read(const Context& ctx, const ManagedPath& target, std::int64_t maximum) {
  sync::MutexLock lock(mu_);
  auto registered = paths_.find(target);
  if (maximum <= 0 || static_cast<std::uint64_t>(maximum) > options_.MaxBytes ||
      (registered != paths_.end() && registered->second)) {
    return Fail(invalid());
  }
  opened object = QB_TRY(openSharedWithOptions(ctx, target, false, true));
  std::string bytes;
  auto run = [&]() -> Error {
    if (!object.present()) return domain::CodeNotFound.AsError();
    if (object.fact.Size > maximum) return conflict();
    fdReader source(object.file.fd());
    // One byte above the maximum lets growth show: with a maximum of 10, a file that grows from 10
    // to 15 bytes during the read yields 11, which fails the size comparison below instead of
    // passing as a cut-off 10.
    limitedReader bounded(source, maximum + 1);
    std::array<std::byte, 65536> buffer{};
    while (true) {
      QB_CHECK(ctx.Err());
      auto n = bounded.Read(buffer);
      if (!n) {
        if (Is(n.error(), ports::ErrEndOfStream)) break;
        return mapped(n.error());
      }
      bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    auto after = factWithOptions(ctx, object.file.fd(), false, true);
    // Comparing the two facts alone would miss content that changed during the read and was then
    // put back, so the bytes actually read are hashed as well.
    const domain::Digest sum = nativeformat::Digest(bytes);
    if (!after || !(*after == object.fact) || bytes.size() != static_cast<std::uint64_t>(object.fact.Size) ||
        sum != object.fact.SHA256) {
      return Join(conflict(), after ? Error() : mapped(after.error()));
    }
    return mapped(object.chain.check(ctx));
  };
  Error err = Join(run(), object.close());
  if (err) return Fail(err);
  return bytes;
}

}  // namespace qb::modmanager::executor
