// The retirement of the Workshop disk image older installations kept in the
// mod state folder: detached where it is attached as a loop device, deleted,
// and its emptied folder removed. Nothing that is a link or a mount root is
// entered, detached or removed.
#include "base/fs/fs.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/workshop/workshop_runtime.h"
#include "modmanager/domain/errors.h"
#include "platform/loop_device.h"

namespace qb::desktop::service {

namespace mm = ::qb::modmanager;

namespace {

Error conflict() { return mm::domain::CodeFileConflict.AsError(); }

// ErrNotFound: gone meanwhile; true: a mount root, which is never touched.
Result<bool> mountRoot(const fs::Dir& in, const std::string& name, const std::string& path) {
  return platform::IsMountRootAt(in.fd(), name, path);
}

}  // namespace

Error retireLegacyWorkshopVolume(const Context& ctx, const fs::Dir& root) {
  // Everything below is reached from the held folder, never by its name.
  const fs::Dir* base = &root;
  if (!base->valid()) return mm::domain::CodeCapabilityUnavailable.AsError();
  const fs::RelPath volume = fs::RelPath::MustParse(std::string(kLegacyWorkshopVolumeDir));
  const std::string dir = root.name() + "/" + std::string(kLegacyWorkshopVolumeDir);
  auto info = base->Lstat(volume);
  if (!info) return Is(info.error(), fs::ErrNotFound) ? Error{} : info.error();
  if (info->type != fs::FileType::Directory) return conflict();
  auto mounted = mountRoot(*base, std::string(kLegacyWorkshopVolumeDir), dir);
  if (!mounted) return Is(mounted.error(), fs::ErrNotFound) ? Error{} : mounted.error();
  if (*mounted) return conflict();

  auto folder = base->OpenDir(volume);
  if (!folder) return Is(folder.error(), fs::ErrNotFound) ? Error{} : folder.error();
  const fs::RelPath imageName = fs::RelPath::MustParse(std::string(kLegacyWorkshopImage));
  const std::string image = dir + "/" + std::string(kLegacyWorkshopImage);
  auto imageInfo = folder->Lstat(imageName);
  if (!imageInfo && !Is(imageInfo.error(), fs::ErrNotFound)) return imageInfo.error();
  if (imageInfo) {
    if (imageInfo->type != fs::FileType::Regular) return conflict();
    auto imageMounted = mountRoot(*folder, std::string(kLegacyWorkshopImage), image);
    if (!imageMounted && !Is(imageMounted.error(), fs::ErrNotFound)) return imageMounted.error();
    if (imageMounted) {
      if (*imageMounted) return conflict();
      // The image stays while any device of it is in use.
      if (Error err = platform::DetachLoopImageAt(ctx, folder->fd(), std::string(kLegacyWorkshopImage), image);
          err && !Is(err, fs::ErrNotFound)) {
        return err;
      }
      if (Error err = folder->Remove(imageName); err && !Is(err, fs::ErrNotFound)) return err;
    }
  }

  auto entries = folder->ReadDir();
  if (!entries) return Is(entries.error(), fs::ErrNotFound) ? Error{} : entries.error();
  if (!entries->empty()) return {};
  if (Error err = base->Remove(volume); err && !Is(err, fs::ErrNotFound)) return err;
  return {};
}

void retireLegacyWorkshopVolumeLogged(const Context& ctx, const fs::Dir& root, const log::Logger& logger) {
  Error err = retireLegacyWorkshopVolume(ctx, root);
  if (!err) return;
  logger.Warn("历史工坊虚拟盘清理未完成，不影响新实例工作区运行",
              {{"domain_codes", workshopDomainCodes(err)}, {"error_class", workshopErrorClass(err)}});
}

}  // namespace qb::desktop::service
