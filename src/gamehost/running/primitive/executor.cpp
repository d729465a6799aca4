/*
 * Routes typed plan actions to a bound runtime, builds the process description for a START action,
 * and maps a layout's relative roots to absolute paths. Execute and ProcessSpec are separate ways
 * in: Execute refuses a process action, and ProcessSpec builds its spec without calling the
 * runtime. Process paths are joined as text first and then validated against a root. Layout paths
 * get the same text check, then a walk through real folders starting at an open directory handle,
 * so their answer depends on what is on disk as well as on the string.
 */
#include "gamehost/running/primitive/executor.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/fs/fs.h"
#include "gamehost/running/primitive/archive.h"

namespace qb::gamehost {

namespace {

// Inclusive limit on one argument, not on their sum: 32768 bytes pass and 32769 are refused.
constexpr std::size_t kMaxArgumentBytes = 32768;

// The empty test comes first because front() on an empty view is undefined; an empty path counts
// as not absolute.
bool absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// root joined with a "/"-separated relative path; the managed path check
// then refuses anything that is not the clean form inside its root.
std::string join(std::string_view root, std::string_view relative) {
  std::string out(root);
  // Adds the slash only where it is lacking: "/srv/i" and "/srv/i/" both give "/srv/i/a" for "a".
  if (out.empty() || out.back() != '/') out += '/';
  out += relative;
  return out;
}

// Yields the joined path, or the validation failure as it came, which callers pass on instead of
// ErrPrimitiveUnavailable.
Result<std::string> inside(std::string_view root, std::string_view relative) {
  std::string path = join(root, relative);
  QB_CHECK(runtime::ValidateManagedPath(root, path));
  return path;
}

bool managedName(std::string_view name) {
  for (std::string_view n : kManagedEnvironmentNames) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

Error PrimitiveExecutor::Execute(const Context& ctx, const adapter::Action& action) const {
  PrimitiveRuntime& rt = runtime_;
  // The branch is picked at compile time for each kind the action can hold. A kind with no branch
  // of its own ends in the last else and is refused without reaching the runtime.
  return std::visit(
      [&](const auto& a) -> Error {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, adapter::ArchiveAction>) {
          return rt.ExecuteArchive(ctx, a);
        } else if constexpr (std::is_same_v<T, adapter::DistributionAction>) {
          return rt.ExecuteDistribution(ctx, a);
        } else if constexpr (std::is_same_v<T, adapter::ModAction>) {
          return rt.ExecuteMod(ctx, a);
        } else if constexpr (std::is_same_v<T, adapter::PlayerAction>) {
          return rt.ExecutePlayer(ctx, a);
        } else if constexpr (std::is_same_v<T, adapter::SaveAction>) {
          return rt.ExecuteSave(ctx, a);
        } else if constexpr (std::is_same_v<T, adapter::HealthQueryAction>) {
          Result<HealthQueryFields> r = rt.QueryHealth(ctx, a);
          return r ? Error{} : r.error();
        } else if constexpr (std::is_same_v<T, adapter::ConfigRenderAction>) {
          return rt.RenderConfig(ctx, a);
        } else if constexpr (std::is_same_v<T, adapter::ProcessAction>) {
          return Errorf("%w: process action requires ProcessSupervisor", ErrPrimitiveUnavailable);
        } else {
          return ErrPrimitiveUnavailable;
        }
      },
      action.kind());
}

Result<runtime::ProcessSpec> PrimitiveExecutor::ProcessSpec(const runtime::InstancePaths& paths,
                                                            const adapter::ProcessAction& action) const {
  // Absolute paths must be refused before the join, which would otherwise put the root in front of
  // them and hide that they were absolute.
  if (action.Operation != "START" || action.GracefulStopTimeoutSeconds < 30 ||
      action.GracefulStopTimeoutSeconds > 600 || absolute(action.ExecutableRelativePath) ||
      absolute(action.WorkingDirectoryRelativePath)) {
    return Fail(ErrPrimitiveUnavailable);
  }
  runtime::ProcessSpec spec;
  std::string executable = join(paths.Root, action.ExecutableRelativePath);
  // Joined to Root but checked against Install, so the relative path has to name the install
  // folder itself: "install/game/server" fits, while "save/x" lies under Root and is still
  // refused.
  QB_CHECK(runtime::ValidateManagedPath(paths.Install, executable));
  std::string working = join(paths.Root, action.WorkingDirectoryRelativePath);
  QB_CHECK(runtime::ValidateManagedPath(paths.Root, working));
  std::vector<std::string> args = action.Argv;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The key is a position in Argv, and the fragment replaces whatever text stood there. With
    // base "/i/install", path "game/worlds", prefix "-world=" and suffix ".db", the argument
    // becomes "-world=/i/install/game/worlds.db".
    if (auto it = action.InstallManagedArgv.find(i); it != action.InstallManagedArgv.end()) {
      const adapter::ManagedArgvFragment& f = it->second;
      const std::string& base = f.InstanceRoot ? paths.Root : paths.Install;
      std::string resolved = QB_TRY(inside(base, f.InstallRelativePath));
      args[i] = f.Prefix + resolved + f.Suffix;
    }
    // Measured after the replacement, so the resolved path, prefix and suffix count towards the
    // limit.
    if (args[i].size() > kMaxArgumentBytes) return Fail(ErrPrimitiveUnavailable);
  }
  spec.Environment = QB_TRY(managedProcessEnvironment(paths.Install, action.InstallManagedEnvironment));
  spec.Executable = std::move(executable);
  spec.Arguments = std::move(args);
  spec.WorkingDirectory = std::move(working);
  spec.GracefulStopTimeout = std::chrono::seconds(action.GracefulStopTimeoutSeconds);
  return spec;
}

Result<std::vector<std::string>> managedProcessEnvironment(
    std::string_view installDir, const std::vector<adapter::ManagedEnvironmentVariable>& variables) {
  std::vector<std::string> out;
  for (const adapter::ManagedEnvironmentVariable& v : variables) {
    if (!managedName(v.Name) || v.InstallRelativePaths.empty()) return Fail(ErrPrimitiveUnavailable);
    std::string value;
    for (const std::string& rel : v.InstallRelativePaths) {
      if (absolute(rel)) return Fail(ErrPrimitiveUnavailable);
      std::string path = QB_TRY(inside(installDir, rel));
      // ":" separates the entries of a Linux search path.
      if (path.find(':') != std::string::npos || path.find('\0') != std::string::npos) {
        return Fail(ErrPrimitiveUnavailable);
      }
      // Added between entries only. A leading or trailing ":" would make an empty entry, which the
      // Linux loader reads as the current directory.
      if (!value.empty()) value += ':';
      value += path;
    }
    out.push_back(v.Name + "=" + value);
  }
  return out;
}

Result<std::string> ManagedGameLayout::resolveLayoutPath(const fs::Dir& held, std::string_view relative) const {
  if (relative.empty() || relative.size() > 512 || relative.front() == '/' ||
      relative.find('\\') != std::string_view::npos || relative.find(':') != std::string_view::npos) {
    return Fail(ErrUnsafeStorageRoot);
  }
  std::size_t start = 0;
  while (true) {
    std::size_t slash = relative.find('/', start);
    // For "install/saves" the first slash is at 7, giving "install"; start moves to 8 and the
    // rest, "saves", is the last segment. A trailing slash leaves an empty segment, which is
    // refused.
    std::string_view segment = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return Fail(ErrUnsafeStorageRoot);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string path = join(root_, relative);
  if (runtime::ValidateManagedPath(root_, path)) return Fail(ErrUnsafeStorageRoot);
  // Each part is looked at beneath the folder before it, from the root held
  // since the anchor checked its identity: a link anywhere is refused, a
  // missing last part is a root the game makes later.
  Result<fs::Dir> at = held.Clone();
  if (!at) return Fail(Join(ErrUnsafeStorageRoot, at.error()));
  fs::Dir dir = std::move(*at);
  const fs::RelPath rel = QB_TRY(fs::RelPath::Parse(relative));
  const std::vector<std::string_view> segments = rel.Segments();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const fs::RelPath name = QB_TRY(fs::RelPath::Parse(segments[i]));
    // Lstat describes a link itself, not its target, so a link fails the Directory test below even
    // when it points to a folder.
    Result<fs::FileInfo> st = dir.Lstat(name);
    if (!st) {
      if (!Is(st.error(), fs::ErrNotFound)) return Fail(Errorf("inspect layout path %q: %v", path, st.error()));
      // With "install/cache", a missing "cache" is accepted, but a missing "install" is refused.
      if (i + 1 == segments.size()) return path;
      return Fail(ErrUnsafeStorageRoot);
    }
    if (st->type != fs::FileType::Directory) return Fail(ErrUnsafeStorageRoot);
    if (i + 1 == segments.size()) return path;
    Result<fs::Dir> next = dir.OpenDir(name);
    if (!next) return Fail(Join(ErrUnsafeStorageRoot, next.error()));
    dir = std::move(*next);
  }
  return path;
}

Result<ManagedGameLayout> ResolveManagedGameLayout(const fs::Dir& held, std::string_view root,
                                                   const adapter::InstallationLayout& layout) {
  if (!runtime::CanonicalAbsolute(root) || !held.valid()) return Fail(ErrUnsafeStorageRoot);
  ManagedGameLayout out;
  // Must be set before the loops, since resolveLayoutPath reads root_ for the join and the check.
  out.root_ = std::string(root);
  for (const adapter::MutableRoot& m : layout.MutableRoots) {
    out.mutableRoots_.push_back(QB_TRY(out.resolveLayoutPath(held, m.RelativePath)));
  }
  for (const std::string& s : layout.SaveRoots) out.saveRoots_.push_back(QB_TRY(out.resolveLayoutPath(held, s)));
  for (const std::string& l : layout.LogRoots) out.logRoots_.push_back(QB_TRY(out.resolveLayoutPath(held, l)));
  return out;
}

}  // namespace qb::gamehost
