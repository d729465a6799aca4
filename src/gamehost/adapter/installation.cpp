// Installation profiles, the layout contract, the stop profile and the one
// accepted shape of a native mod installer.
#include <algorithm>
#include <set>

#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/manifest_sections.h"
#include "gamehost/adapter/native_mod_installers.h"
#include "gamehost/adapter/validation_primitives.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::adapter {

namespace {

// True when path is root itself or lies inside it. The slash test keeps siblings with a shared
// prefix apart: with root "install/game/save", the path "install/game/save/w1" passes, while
// "install/game/saves" has an 's' at that index and fails. The size test comes first so that the
// index stays inside path.
bool under(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

bool overlapsAny(std::string_view path, const std::vector<MutableRoot>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const MutableRoot& r) { return relativePathsOverlap(path, r.RelativePath); });
}

bool overlapsAny(std::string_view path, const std::vector<std::string>& paths) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return relativePathsOverlap(path, p); });
}

// A STEAMCMD profile must carry no artifact binding and an OFFICIAL_HTTP one between 1 and 16. The
// caller has already refused other providers, so these two cases settle the count. The sets below
// hold views into p's own strings, which outlive them.
Error validateInstallationBindings(const InstallationProfile& p) {
  const std::size_t n = p.ArtifactBindings.size();
  if (n > 16 || (p.Provider == "STEAMCMD" && n != 0) || (p.Provider == "OFFICIAL_HTTP" && n == 0)) {
    return invalid("installation artifact bindings are outside the schema limit");
  }
  std::set<std::string_view> ids;
  std::set<std::string_view> targets;
  for (const InstallationArtifactBinding& b : p.ArtifactBindings) {
    // An insert whose second is false met a value already present, so one condition covers both
    // form and duplicates. Two artifacts may not share an install target even when their
    // identifiers differ.
    if (!matches(Pattern::asciiIdentifierPattern, b.ArtifactID) || !ids.insert(b.ArtifactID).second ||
        !safeRelativePath(b.InstallTarget) || !targets.insert(b.InstallTarget).second) {
      return invalid("installation artifact binding is invalid or duplicated");
    }
  }
  if (p.DependencyBindings.size() > 8) return invalid("installation dependency bindings exceed the schema limit");
  std::set<std::string_view> deps;
  for (const InstallationDependencyBinding& d : p.DependencyBindings) {
    if (!matches(Pattern::asciiIdentifierPattern, d.DependencyID) || !deps.insert(d.DependencyID).second) {
      return invalid("installation dependency binding is invalid or duplicated");
    }
    if (d.JavaMajors.size() > 8) return invalid("installation dependency Java majors exceed the schema limit");
    std::set<std::int64_t> majors;
    for (std::int64_t m : d.JavaMajors) {
      // An empty list of majors passes. Listed values must lie in 1 to 32767 and appear once, so
      // 17 and 21 pass together while 17 and 17 do not.
      if (m < 1 || m > 32767 || !majors.insert(m).second) return invalid("installation dependency Java majors are invalid");
    }
    // An empty entrypoint is accepted and counts as none declared: collectExecutableInstancePaths
    // adds no path for it, and it cannot satisfy a MANAGED_DEPENDENCY process.
    if (!d.ManagedEntrypoint.empty() && !safeRelativePath(d.ManagedEntrypoint)) {
      return invalid("installation dependency entrypoint is not a safe relative path");
    }
  }
  return {};
}

// Duplicates are found by exact text, so "a" and "a/b" may stand side by side in one list. An
// empty list passes.
bool uniqueSafePaths(const std::vector<std::string>& paths) {
  std::set<std::string_view> seen;
  for (const std::string& p : paths) {
    if (!safeRelativePath(p) || !seen.insert(p).second) return false;
  }
  return true;
}

// Checks what a layout shows by itself. Config bindings are only counted here, because the render
// profiles they name and the executables they must avoid are known only to validateLayoutContract.
Error validateInstallationLayoutShape(const InstallationLayout& l) {
  if (l.MutableRoots.size() > 16 || l.SaveRoots.size() > 16 || l.LogRoots.size() > 16 || l.ConfigBindings.size() > 64) {
    return invalid("installation layout exceeds the schema limit");
  }
  std::set<std::string_view> seen;
  for (const MutableRoot& r : l.MutableRoots) {
    if (!safeRelativePath(r.RelativePath) || !seen.insert(r.RelativePath).second ||
        !oneOf(r.Purpose, {"DATA", "CONFIG_EFFECTIVE", "LOG", "CACHE"})) {
      return invalid("installation mutable root is invalid");
    }
  }
  // Each pair is compared once, at most 120 comparisons for 16 roots. Keeping the roots apart
  // means that a path lies inside one root at most, so its Purpose is never ambiguous.
  for (std::size_t i = 0; i < l.MutableRoots.size(); ++i) {
    for (std::size_t j = i + 1; j < l.MutableRoots.size(); ++j) {
      if (relativePathsOverlap(l.MutableRoots[i].RelativePath, l.MutableRoots[j].RelativePath)) {
        return invalid("installation mutable roots overlap");
      }
    }
  }
  // The two lists are checked separately, so a path found in both still passes at this point.
  // validateLayoutContract later refuses a save root that overlaps a log root.
  if (!uniqueSafePaths(l.SaveRoots) || !uniqueSafePaths(l.LogRoots)) {
    return invalid("installation save or log roots are invalid");
  }
  return {};
}

Error validateInstallationPreparation(std::int64_t minor, const InstallationProfile& p) {
  // Returning before the minor is tested lets a manifest below minor 13 pass as long as it uses
  // neither declaration.
  if (p.EntrypointArgv.empty() && p.FileCopies.empty()) return {};
  if (minor < 13 || p.GameEntrypoint.empty() || p.EntrypointArgv.size() > 16 || p.FileCopies.size() > 16) {
    return invalid("installation preparation requires minor 13 and bounded declarations with a game entrypoint");
  }
  for (const std::string& a : p.EntrypointArgv) {
    // The separate emptiness test refuses an empty argument whatever safeArgvFragment says of it.
    if (a.empty() || !safeArgvFragment(a)) return invalid("installation entrypoint argument is invalid");
  }
  std::set<std::string_view> targets;
  const std::vector<MutableRoot>& roots = p.Layout.MutableRoots;
  for (const InstallationFileCopy& c : p.FileCopies) {
    const std::string& s = c.SourceRelativePath;
    const std::string& t = c.TargetRelativePath;
    // Both ends of a copy must sit below "game/", and no two copies may write the same target.
    // Sources are not held to be unique, so one file may be copied to two places.
    if (!safeRelativePath(s) || !safeRelativePath(t) || !s.starts_with("game/") || !t.starts_with("game/") ||
        relativePathsOverlap(s, t) || !targets.insert(t).second) {
      return invalid("installation file copy paths are invalid or duplicated");
    }
    // Copy paths are relative to the installation while mutable roots are relative to the
    // instance, so the prefix is needed before they can be compared: "game/lib/a.so" is tested as
    // "install/game/lib/a.so". Without it, a copy inside a mutable root would go unnoticed.
    if (overlapsAny("install/" + s, roots) || overlapsAny("install/" + t, roots)) {
      return invalid("installation file copies must exclude mutable data");
    }
    // Keeps the result independent of the order in which copies are made. With copies from
    // "game/a" to "game/b" and from "game/b" to "game/c", the first target is the second source,
    // so the profile is refused. The loop also meets c itself; the inequality test lets its own
    // target through, and equal targets of two different copies were already caught by the set.
    for (const InstallationFileCopy& other : p.FileCopies) {
      if (relativePathsOverlap(t, other.SourceRelativePath) ||
          (relativePathsOverlap(t, other.TargetRelativePath) && t != other.TargetRelativePath)) {
        return invalid("installation file copies must not overlap or form a chain");
      }
    }
    // Both paths are relative to the installation here, so no prefix is added.
    if (relativePathsOverlap(t, p.GameEntrypoint)) return invalid("installation file copy must not replace the game entrypoint");
  }
  return {};
}

Error validateInstallationEnvironment(std::int64_t minor, const InstallationProfile& p, const PlatformsByID& platforms) {
  // The minor, entrypoint and platform conditions bind only a profile that declares a variable.
  if (p.EntrypointEnvironment.empty()) return {};
  if (minor < 15 || p.GameEntrypoint.empty() || p.EntrypointEnvironment.size() > 4) {
    return invalid("installation entrypoint environment requires minor 15 and a bounded declaration with a game entrypoint");
  }
  std::set<std::string_view> names;
  for (const InstallationEnvironmentVariable& v : p.EntrypointEnvironment) {
    // The one managed variable and the family whose platforms may use it.
    if (v.Name != "LD_LIBRARY_PATH" || !names.insert(v.Name).second) {
      return invalid("installation entrypoint environment variable is not allowed or duplicated");
    }
    for (const std::string& id : p.PlatformIDs) {
      auto it = platforms.find(id);
      // Every platform of the profile must belong to the Ubuntu family, so a profile that mixes
      // families cannot use the variable at all. The end test guards the dereference after it.
      if (it == platforms.end() || it->second->OSFamily != hostplatform::kOSFamilyUbuntu) {
        return invalid("installation entrypoint environment variable does not apply to the declared platform");
      }
    }
    if (v.GameDirectories.empty() || v.GameDirectories.size() > 8) {
      return invalid("installation entrypoint environment directories are outside the schema limit");
    }
    std::set<std::string_view> dirs;
    for (const std::string& d : v.GameDirectories) {
      if (!safeRelativePath(d) || !d.starts_with("game/") || !dirs.insert(d).second) {
        return invalid("installation entrypoint environment directory is unsafe or duplicated");
      }
      // The directories are relative to the installation, so they take the "install/" prefix
      // before they meet the mutable roots. Keeping them apart stops the entrypoint's library path
      // from naming a directory declared as writable.
      if (overlapsAny("install/" + d, p.Layout.MutableRoots)) {
        return invalid("installation entrypoint environment directory must exclude mutable data");
      }
    }
  }
  return {};
}

// Accepts the bytes from 0x21 to 0x7E, which leaves out the space, control characters and anything
// beyond ASCII. Empty text passes, so callers that need a word must test for emptiness themselves.
bool printableWord(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '!' && c <= '~'; });
}

}  // namespace

// Ties an optional mod installer to one fixed row of supported values. It reads the layout and
// entrypoint of p, so it runs after those have passed their own checks in
// validateInstallationProfiles.
Error validateNativeModInstaller(const Manifest& m, const InstallationProfile& p) {
  if (!p.NativeModInstaller) return {};
  const NativeModInstaller& n = *p.NativeModInstaller;
  const NativeModInstallerKind* row = NativeModInstallerOf(n.Kind);
  // The null test must stay first, because the other conditions read the row. The platform list is
  // compared as a whole: a profile that names the row's platform and a second one is refused.
  if (row == nullptr || m.AdapterProtocolVersion.Minor < row->MinimumMinor || m.GameID != row->GameID ||
      p.Provider != row->Provider || p.PlatformIDs != std::vector<std::string>{std::string(row->PlatformID)} ||
      p.GameEntrypoint != row->GameEntrypoint) {
    return invalid("native mod installer requires the supported Linux installation profile");
  }
  // The switch must be a boolean that is not secret, and some process started through the
  // installation entrypoint must turn that same field into the row's launch flag. A field without
  // the flag, or a flag tied to another field, fails.
  bool field = std::any_of(m.ConfigurationSchema.Fields.begin(), m.ConfigurationSchema.Fields.end(), [&](const Field& f) {
    return f.FieldID == n.EnabledFieldID && f.ValueKind == "BOOLEAN" && !f.Secret;
  });
  bool flag = std::any_of(m.ProcessProfiles.begin(), m.ProcessProfiles.end(), [&](const ProcessProfile& pp) {
    return pp.ExecutableBinding && pp.ExecutableBinding->Kind == "INSTALLATION_ENTRYPOINT" &&
           std::any_of(pp.Argv.begin(), pp.Argv.end(), [&](const ArgvToken& t) {
             return t.Kind == "FIELD_FLAG" && t.FieldID == n.EnabledFieldID && t.Value == row->LaunchFlag;
           });
  });
  if (!field || !flag) return invalid("native mod installer must bind its boolean launch flag");
  auto root = [&](std::string_view path, std::string_view purpose) {
    return std::any_of(p.Layout.MutableRoots.begin(), p.Layout.MutableRoots.end(), [&](const MutableRoot& r) {
      // The row's directories are relative to the installation, so the eight characters of
      // "install/" are cut off before the comparison: "install/game/x" is compared as "game/x".
      // The prefix test also keeps substr within the string. The match is exact, so a mutable root
      // on a parent directory does not count.
      return r.RelativePath.starts_with("install/") && r.RelativePath.substr(8) == path && r.Purpose == purpose;
    });
  };
  if (!root(row->ToolDirectory, "CACHE") || !root(row->ModsDirectory, "DATA")) {
    return invalid("native mod installer requires exact writable tool and mod roots");
  }
  return {};
}

// Checks the profiles and indexes them by identifier. The map holds pointers into m, so m must
// stay alive and unchanged in place for as long as the result is used.
Result<InstallationProfilesByID> validateInstallationProfiles(const Manifest& m, const PlatformsByID& platforms) {
  const std::int64_t minor = m.AdapterProtocolVersion.Minor;
  // The raw document tells an absent key from an empty list; the record only
  // keeps the list, so an empty list below minor 7 is caught by the raw
  // shape check before this runs.
  if (minor < 7) {
    if (!m.InstallationProfiles.empty() || m.StopProfile) {
      return Fail(invalid("installation profiles require protocol minor 7"));
    }
    // The empty map makes validateLayoutContract return at once, so older manifests skip the
    // layout rules.
    return InstallationProfilesByID{};
  }
  if (!m.DistributionArtifacts.empty()) {
    return Fail(invalid("minor 7 manifests must not carry legacy distribution artifacts"));
  }
  if (m.InstallationProfiles.empty() || m.InstallationProfiles.size() > 32) {
    return Fail(invalid("installation profile count is outside the schema limit"));
  }
  InstallationProfilesByID out;
  std::set<std::string_view> claimed;
  for (const InstallationProfile& p : m.InstallationProfiles) {
    // "SELECTED_PLATFORM" is reserved and cannot name a profile. From here on Provider is one of
    // two known values, which validateInstallationBindings relies on.
    if (!matches(Pattern::asciiIdentifierPattern, p.ProfileID) || p.ProfileID == "SELECTED_PLATFORM" ||
        !safeOfficialSourceID(p.SourceID) || !oneOf(p.Provider, {"STEAMCMD", "OFFICIAL_HTTP"}) ||
        !matches(Pattern::asciiIdentifierPattern, p.CompatibilityProfileID) || p.UpdatePolicy != "MANUAL_FORWARD_ONLY") {
      return Fail(invalid("installation profile header is invalid"));
    }
    if (out.contains(p.ProfileID)) return Fail(invalid("installation profile identifiers are duplicated"));
    if (p.PlatformIDs.empty() || p.PlatformIDs.size() > 32) {
      return Fail(invalid("installation profile platform set is invalid"));
    }
    for (const std::string& id : p.PlatformIDs) {
      if (!platforms.contains(id)) return Fail(invalid("installation profile references an unknown platform"));
      // The set spans all profiles, so a platform belongs to one profile at most, and a repeat
      // within one profile is refused too. Loaded::SelectedInstallationProfile depends on this
      // when it takes the first match.
      if (!claimed.insert(id).second) return Fail(invalid("installation profiles must not share a platform"));
    }
    QB_CHECK(validateInstallationBindings(p));
    // Checked ahead of the preparation step, which compares copy targets with this path.
    if (!p.GameEntrypoint.empty() && (minor < 9 || !safeRelativePath(p.GameEntrypoint))) {
      return Fail(invalid("platform game entrypoint requires minor 9 and a safe path"));
    }
    // The layout goes first because the three checks after it compare paths with its mutable
    // roots.
    QB_CHECK(validateInstallationLayoutShape(p.Layout));
    QB_CHECK(validateInstallationPreparation(minor, p));
    QB_CHECK(validateInstallationEnvironment(minor, p, platforms));
    QB_CHECK(validateNativeModInstaller(m, p));
    out.emplace(p.ProfileID, &p);
  }
  return out;
}

// Gathers the instance paths of executables that data and configuration must stay clear of, and
// refuses process profiles whose executable cannot be resolved. An entrypoint "game/server" is
// listed as "install/game/server".
Result<std::vector<std::string>> collectExecutableInstancePaths(const InstallationProfilesByID& installation,
                                                                const ProcessProfilesByID& processes) {
  std::vector<std::string> out;
  auto add = [&](std::string path) {
    // Drops repeats and keeps the order of first appearance.
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  };
  for (const auto& [_, p] : installation) {
    if (!p->GameEntrypoint.empty()) add("install/" + p->GameEntrypoint);
    for (const InstallationDependencyBinding& d : p->DependencyBindings) {
      if (!d.ManagedEntrypoint.empty()) add("install/" + d.ManagedEntrypoint);
    }
  }
  for (const auto& [_, pp] : processes) {
    if (!pp->ExecutableRelativePath.empty()) {
      // This path is added without a prefix, unlike the entrypoints above, and it takes
      // precedence: a binding on the same profile is then not examined.
      add(pp->ExecutableRelativePath);
      continue;
    }
    if (!pp->ExecutableBinding) return Fail(invalid("process profile lacks an executable source"));
    const ExecutableBinding& b = *pp->ExecutableBinding;
    if (b.Kind == "GAME_FILE") {
      if (!safeRelativePath(b.GameFilePath)) return Fail(invalid("managed game executable path is invalid"));
      add("install/" + b.GameFilePath);
    } else if (b.Kind == "MANAGED_DEPENDENCY") {
      // Nothing is added here, since the first loop has already listed every managed entrypoint.
      // What remains is to prove that some profile declares a non-empty one for this dependency.
      bool declared = false;
      for (const auto& [__, p] : installation) {
        for (const InstallationDependencyBinding& d : p->DependencyBindings) {
          declared = declared || (d.DependencyID == b.DependencyID && !d.ManagedEntrypoint.empty());
        }
      }
      if (!declared) return Fail(invalid("managed dependency executable lacks a declared entrypoint"));
    } else if (b.Kind == "INSTALLATION_ENTRYPOINT") {
      // An installation entrypoint is needed in every profile, not just in one, because the
      // process may run on any of their platforms. The paths themselves were listed by the first
      // loop.
      for (const auto& [__, p] : installation) {
        if (p->GameEntrypoint.empty()) return Fail(invalid("platform executable binding lacks an installation entrypoint"));
      }
    } else {
      return Fail(invalid("executable binding kind is unknown"));
    }
  }
  return out;
}

// Compares each layout with the render and process profiles. The executables come from all
// installation profiles together, so a layout must also avoid entrypoints that only another
// profile declares.
Error validateLayoutContract(const InstallationProfilesByID& installation, const RenderProfilesByID& renders,
                             const ProcessProfilesByID& processes) {
  if (installation.empty()) return {};
  std::vector<std::string> executables = QB_TRY(collectExecutableInstancePaths(installation, processes));
  for (const auto& [_, p] : installation) {
    const InstallationLayout& l = p->Layout;
    for (const InstallationFileCopy& c : p->FileCopies) {
      if (overlapsAny("install/" + c.TargetRelativePath, executables)) {
        return invalid("installation file copy must not replace a process entrypoint");
      }
    }
    for (const auto& [__, r] : renders) {
      for (const ConfigRenderMapping& m : r->Mappings) {
        if (!m.ManagedPathSource) continue;
        const std::string& path = m.ManagedPathSource->InstanceRelativePath;
        // The managed path must lie inside both a save root and a mutable root of this profile.
        // The test has a direction: a root placed below the path does not help.
        bool save = std::any_of(l.SaveRoots.begin(), l.SaveRoots.end(), [&](const std::string& s) { return under(path, s); });
        bool writable = std::any_of(l.MutableRoots.begin(), l.MutableRoots.end(),
                                    [&](const MutableRoot& root) { return under(path, root.RelativePath); });
        if (!save || !writable) return invalid("managed save path must be writable on every installation platform");
      }
    }
    for (const MutableRoot& root : l.MutableRoots) {
      if (overlapsAny(root.RelativePath, executables)) return invalid("installation mutable root covers an executable entrypoint");
    }
    // The set starts afresh for each installation profile, so two profiles may bind the same
    // target while one profile may not bind it twice.
    std::set<std::string_view> targets;
    for (const ConfigBinding& b : l.ConfigBindings) {
      if (!matches(Pattern::asciiIdentifierPattern, b.RenderProfileID) || !safeRelativePath(b.TargetRelativePath) ||
          !targets.insert(b.TargetRelativePath).second) {
        return invalid("installation config binding is invalid or duplicated");
      }
      if (!renders.contains(b.RenderProfileID)) return invalid("installation config binding references an unknown render profile");
      bool inRoot = std::any_of(l.MutableRoots.begin(), l.MutableRoots.end(),
                                [&](const MutableRoot& root) { return under(b.TargetRelativePath, root.RelativePath); });
      if (!inRoot) return invalid("installation config binding must target a declared mutable root");
      if (overlapsAny(b.TargetRelativePath, executables)) return invalid("installation config binding covers an executable entrypoint");
    }
    for (const std::string& s : l.SaveRoots) {
      for (const MutableRoot& root : l.MutableRoots) {
        // A save root may overlap a DATA or CACHE root, and a managed save path needs a mutable
        // root around it. Configuration and log roots are ruled out, so neither kind of file ends
        // up among the saves.
        if ((root.Purpose == "CONFIG_EFFECTIVE" || root.Purpose == "LOG") && relativePathsOverlap(s, root.RelativePath)) {
          return invalid("installation save roots must exclude configuration and log roots");
        }
      }
      if (overlapsAny(s, l.LogRoots)) return invalid("installation save roots must exclude log roots");
    }
  }
  return {};
}

// Length and spacing are judged on the full command, before any space is removed: 64 bytes at
// most, no space at either end and no two in a row.
bool validRCONStopCommand(std::string_view command, std::int64_t minor) {
  if (command.empty() || command.size() > 64 || command.front() == ' ' || command.back() == ' ' ||
      command.find("  ") != std::string_view::npos) {
    return false;
  }
  std::string rest(command);
  // From minor 18 a command may hold several words. "save all" becomes "saveall" and passes there,
  // while under minor 17 the space stays and printableWord refuses it. Tabs and line breaks are
  // not erased, so they fail under every minor.
  if (minor >= 18) std::erase(rest, ' ');
  return !rest.empty() && rest.size() <= 64 && printableWord(rest);
}

// Accepts a missing profile. OS_SIGNAL and STDIN_LINE must leave the fields of the other
// mechanisms empty, so a profile cannot describe two ways of stopping.
Error validateStopProfile(const std::optional<StopProfile>& stop, std::int64_t minor, const PortsByID& ports,
                          const FieldsByID& fields, const PlatformsByID& platforms) {
  if (!stop) return {};
  const StopProfile& s = *stop;
  if (minor < 7) return invalid("stop profile requires protocol minor 7");
  // The flag records that the key was present, so an override map that is given but empty is
  // refused instead of passing as absent.
  if (s.StdinEncodingGiven || !s.StdinEncodingByPlatform.empty()) {
    if (s.Mechanism != "STDIN_LINE" || minor < 11 || s.StdinEncodingByPlatform.empty() ||
        s.StdinEncodingByPlatform.size() > 32) {
      return invalid("stdin encoding overrides require protocol minor 11 and a bounded stdin profile");
    }
    for (const auto& [platform, encoding] : s.StdinEncodingByPlatform) {
      if (!platforms.contains(platform) || (encoding != "UTF8" && encoding != "UTF16LE")) {
        return invalid("stdin encoding must reference a declared platform and supported encoding");
      }
    }
  }
  // Shared by the signal and stdin mechanisms; SOURCE_RCON has its own upper bound of 900 seconds.
  const bool timeout600 = s.TimeoutSeconds >= 30 && s.TimeoutSeconds <= 600;
  if (s.Mechanism == "OS_SIGNAL") {
    if (!oneOf(s.Signal, {"SIGTERM", "SIGINT"}) || !s.Line.empty() || !s.PortID.empty() || !s.CredentialField.empty() ||
        !s.Commands.empty() || !timeout600) {
      return invalid("OS signal stop profile is invalid");
    }
    return {};
  }
  if (s.Mechanism == "STDIN_LINE") {
    // printableWord admits no space, so the line is a single word: "stop" passes and "save all"
    // does not.
    if (s.Line.empty() || s.Line.size() > 128 || !printableWord(s.Line) || !s.Signal.empty() || !s.PortID.empty() ||
        !s.CredentialField.empty() || !s.Commands.empty() || !timeout600) {
      return invalid("stdin line stop profile is invalid");
    }
    return {};
  }
  if (s.Mechanism == "SOURCE_RCON") {
    auto port = ports.find(s.PortID);
    auto field = fields.find(s.CredentialField);
    // The end tests come before the dereferences they guard. The port must be TCP, and the
    // credential must refer to a field marked secret.
    if (port == ports.end() || port->second->Protocol != "TCP" || field == fields.end() || !field->second->Secret ||
        s.Commands.empty() || s.Commands.size() > 8 || s.TimeoutSeconds < 30 || s.TimeoutSeconds > 900) {
      return invalid("source RCON stop profile is invalid");
    }
    for (const std::string& c : s.Commands) {
      if (!validRCONStopCommand(c, minor)) return invalid("source RCON stop commands are invalid");
    }
    return {};
  }
  return invalid("stop mechanism is unknown");
}

}  // namespace qb::gamehost::adapter
