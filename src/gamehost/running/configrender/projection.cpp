/*
 * Copies rendered configuration files to the places a layout binds them to, and hands each written
 * file on to be shared. Project opens the instance root once and then takes the bindings in order:
 * it finds the profile, checks the target's text with bindingSegments, opens the target's folder,
 * reads the source through readAuthoritative, replaces the target and grants access. Reading and
 * writing both start from that one root handle. The first failure ends the run, and nothing undoes
 * earlier bindings.
 */
#include "gamehost/running/configrender/projection.h"

#include <map>

#include "base/fs/fs.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/configrender/files_internal.h"

namespace qb::gamehost {

namespace {

const Error& projectionFailed() { return ErrConfigProjectionFailed; }

// The binding's target, relative to the instance root, once its text and
// its mutable root are checked.
Result<std::vector<std::string>> bindingSegments(const std::string& rel,
                                                 const std::vector<adapter::MutableRoot>& roots) {
  if (rel.empty() || rel.size() > 512 || rel.front() == '/' || rel.find_first_of("\\:") != std::string::npos) {
    return Fail(Errorf("%w: config binding target is invalid", projectionFailed()));
  }
  std::vector<std::string> segments;
  for (std::size_t i = 0; i <= rel.size();) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string seg = rel.substr(i, j - i);
    // Unlike internal::pathSegments, which drops empty and "." segments, this refuses them, so
    // "a//b" fails here instead of becoming "a/b".
    if (seg.empty() || seg == "." || seg == "..") {
      return Fail(Errorf("%w: config binding target escapes the instance root", projectionFailed()));
    }
    segments.push_back(std::move(seg));
    i = j + 1;
  }
  bool declared = false;
  for (const adapter::MutableRoot& root : roots) {
    const std::string& r = root.RelativePath;
    // The byte after the root must be a slash, else a sibling with a longer name would pass: for
    // the root install/Game/Config, 19 bytes long, byte 19 of install/Game/ConfigX/a.ini is X and
    // the target is refused. A target equal to the root passes here; Project refuses it later if
    // it is a directory.
    if (rel == r || (rel.size() > r.size() && rel.starts_with(r) && rel[r.size()] == '/')) {
      declared = true;
      break;
    }
  }
  if (!declared) return Fail(Errorf("%w: config binding target is not inside a declared mutable root", projectionFailed()));
  return segments;
}

}  // namespace

Result<ConfigProjectionRuntime> NewConfigProjectionRuntime(const runtime::InstancePaths& paths,
                                                           InstanceRootOpener open_root) {
  if (runtime::ValidateInstancePaths(paths)) return Fail(Errorf("%w: instance paths are invalid", projectionFailed()));
  if (!open_root) return Fail(Errorf("%w: no held instance root is composed", projectionFailed()));
  return ConfigProjectionRuntime(paths, std::move(open_root));
}

Result<std::string> ConfigProjectionRuntime::readAuthoritative(const fs::Dir& held, const std::string& relative) const {
  if (relative.empty()) return Fail(Errorf("%w: authoritative config path is empty", projectionFailed()));
  // config/Game.ini and Game.ini name the same file; one leading config/ is dropped, because the
  // config folder is joined on again below.
  std::string rel = relative.starts_with("config/") ? relative.substr(7) : relative;
  // Cleaning comes before the containment check, so config/../save/x is judged as the save/x
  // beside the config folder and refused.
  std::string path = runtime::CleanPath(paths_.Config + "/" + rel);
  auto below = runtime::ManagedRelative(paths_.Config, path);
  if (!below) return Fail(Errorf("%w: authoritative config escapes the config subtree", projectionFailed()));
  std::vector<std::string> segments = internal::pathSegments(*below);
  const Error unsafe = Errorf("%w: authoritative config is unsafe", projectionFailed());
  if (segments.empty()) return Fail(Errorf("%w: authoritative config is missing or not a regular file", projectionFailed()));
  // The walk moves from folder to folder, so it starts on a clone and leaves the caller's root
  // handle for the next binding.
  auto root = held.Clone();
  if (!root) return Fail(unsafe);
  auto config_rel = runtime::ManagedRelative(paths_.Root, paths_.Config);
  if (!config_rel) return Fail(unsafe);
  std::vector<std::string> walk = internal::pathSegments(*config_rel);
  std::size_t config_depth = walk.size();
  walk.insert(walk.end(), segments.begin(), segments.end());
  // Every component below the config folder must exist and none may be a
  // link; the file is then opened beneath the folder that was checked.
  fs::Dir current = std::move(*root);
  // Stops one short of the end, as the last segment is the file. With the config folder at config
  // and the source sub/A.ini, walk is config, sub, A.ini and config_depth is 1: config is just
  // opened, sub is first read for a link, and A.ini is left to the steps after the loop.
  for (std::size_t k = 0; k + 1 < walk.size(); ++k) {
    auto name = fs::RelPath::Parse(walk[k]);
    if (!name) return Fail(unsafe);
    if (k >= config_depth) {
      auto info = current.Lstat(*name);
      if (!info || info->type == fs::FileType::Symlink) return Fail(unsafe);
    }
    auto next = current.OpenDir(*name);
    if (!next) return Fail(unsafe);
    current = std::move(*next);
  }
  auto leaf = fs::RelPath::Parse(walk.back());
  if (!leaf) return Fail(unsafe);
  auto info = current.Lstat(*leaf);
  // A missing file also ends here; the message below is reached by an object that exists but is
  // not a regular file, such as a folder.
  if (!info || info->type == fs::FileType::Symlink) return Fail(unsafe);
  if (info->type != fs::FileType::Regular) {
    return Fail(Errorf("%w: authoritative config is missing or not a regular file", projectionFailed()));
  }
  auto file = current.OpenFile(*leaf);
  if (!file) return Fail(Errorf("%w: %v", projectionFailed(), file.error()));
  auto bytes = file->ReadAll(kMaxAuthoritativeConfigBytes);
  if (!bytes && Is(bytes.error(), fs::ErrTooLarge)) {
    return Fail(Errorf("%w: authoritative config is larger than 16 MiB", projectionFailed()));
  }
  if (!bytes) return Fail(Errorf("%w: %v", projectionFailed(), bytes.error()));
  return std::move(*bytes);
}

Error ConfigProjectionRuntime::Project(const Context& ctx, const std::vector<adapter::ConfigRenderProfile>& profiles,
                                       runtime::LayoutAccessControl* access, const adapter::InstallationLayout& layout,
                                       const runtime::InstanceIdentity& identity) const {
  if (layout.ConfigBindings.empty()) return {};
  if (access == nullptr) return Errorf("%w: layout access control is required for config bindings", projectionFailed());
  std::map<std::string, std::string> targets;
  // If two profiles share an ID, the later one's path wins.
  for (const adapter::ConfigRenderProfile& p : profiles) targets[p.RenderProfileID] = p.TargetRelativePath;
  const internal::DirectoryWords words{&projectionFailed(), "projection directory escapes the instance root",
                                     "projection directory contains a non-directory component"};
  // Held for every binding: the files are read and written beneath the
  // anchor, whatever the root's path names meanwhile.
  if (Error err = ctx.Err(); err) return Errorf("%w: %v", projectionFailed(), err);
  Result<fs::Dir> root = open_root_(ctx);
  if (!root) return Errorf("%w: open the instance root: %v", projectionFailed(), root.error());
  for (const adapter::ConfigBinding& binding : layout.ConfigBindings) {
    if (Error err = ctx.Err(); err) return Errorf("%w: %v", projectionFailed(), err);
    auto profile = targets.find(binding.RenderProfileID);
    if (profile == targets.end()) {
      return Errorf("%w: config binding %q references an unknown render profile", projectionFailed(), binding.RenderProfileID);
    }
    std::vector<std::string> segments = QB_TRY(bindingSegments(binding.TargetRelativePath, layout.MutableRoots));
    std::string target = paths_.Root + "/" + binding.TargetRelativePath;
    if (runtime::ValidateManagedPath(paths_.Root, target)) {
      return Errorf("%w: config binding target escapes the instance root", projectionFailed());
    }
    std::string leaf = segments.back();
    segments.pop_back();
    // The folder is made before the source is read, so a refused source can leave new empty
    // folders behind.
    fs::Dir parent = QB_TRY(internal::ensureDirectoryBeneath(*root, segments, 0750, words));
    auto info = parent.Lstat(fs::RelPath::MustParse(leaf));
    // Lstat reports a link as a link, so one at the target is refused even when it points to a
    // regular file. A target that does not exist yet yields no info and passes.
    if (info && info->type != fs::FileType::Regular) {
      return Errorf("%w: config binding target exists and is not a regular file", projectionFailed());
    }
    std::string bytes = QB_TRY(readAuthoritative(*root, profile->second));
    if (before_write_) before_write_();
    fs::File written = QB_TRY(internal::atomicReplaceHeld(parent, leaf, bytes, ".config-project-", 0640, projectionFailed()));
    // The grant needs the descriptor still open, hence the close after it. The rename has already
    // happened, so a refused grant leaves the new contents at the target.
    if (Error err = access->ShareManagedFile(ctx, identity, written.fd(), target); err) {
      return Errorf("%w: %v", projectionFailed(), err);
    }
    if (Error err = written.Close(); err) return Errorf("%w: %v", projectionFailed(), err);
  }
  return {};
}

}  // namespace qb::gamehost
