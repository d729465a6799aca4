// ARK native mods: the requested IDs, the server's directories and the check
// that its own installer delivered every mod.
#include "gamehost/execution/process/native_ark_mods.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <string_view>

#include "base/fs/fs.h"
#include "base/fs/rel_path.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/installation.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/deploy/toolworkspace/native_seed.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::execution {
namespace {

// Bytes allowed in each of the two ID texts on its own, not in both together.
constexpr std::size_t kMaxModIDText = 16384;

// Null stands for both a missing key and a value that is not text, so callers can't tell the two
// apart. The pointer leads into values and is good only while that map stays unchanged.
const std::string* textValue(const adapter::ConfigValues& values, std::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

// Returns a narrower view of the same characters, so the text behind it must outlive the result.
std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only, no sign, no leading zero, non-zero, within 64 bits.
bool canonicalModID(std::string_view s) {
  // Refusing a leading zero leaves one spelling per ID: with "007" let in beside "7", the
  // duplicate check, which compares text, would take one mod for two.
  if (s.empty() || s.front() == '0') return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // An overflow shows up in ec: 18446744073709551615 passes, 18446744073709551616 is refused.
  // Comparing end makes sure the whole text was consumed.
  return ec == std::errc() && end == s.data() + s.size() && v != 0;
}

// Takes one ID per line and adds it to out in the order first met. Sharing seen between calls is
// what removes duplicates across two texts. A comma is no separator here, so "1,2" on one line is
// refused. On an error out may already hold the earlier IDs.
Error appendIDs(std::string_view text, std::vector<std::string>& out, std::set<std::string, std::less<>>& seen) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view piece = trimmed(text.substr(0, end));
    // The last line has no newline after it; the rest then becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.empty()) continue;
    if (!canonicalModID(piece)) return ErrNativeModIDsInvalid;
    if (seen.insert(std::string(piece)).second) out.emplace_back(piece);
  }
  return {};
}

// The install directory, opened beneath the held instance root without
// following a link (the parent of a custom root is a user's, who may put
// another real folder at the root's name), so that the folders walked
// below it are the install's.
Result<fs::Dir> openInstall(const fs::Dir& root, const runtime::InstancePaths& paths) {
  // The steps run inside a lambda so that a failure of any of them leaves through the one wrapping
  // below, which names the install path.
  auto opened = [&]() -> Result<fs::Dir> {
    std::string rel = QB_TRY(runtime::ManagedRelative(paths.Root, paths.Install));
    // A relative path of "." would make the mod folders land directly in the instance root, so it
    // is an error rather than a handle to the root.
    if (rel == ".") return Fail(Error::New("the install directory is the instance root"));
    return root.OpenDir(QB_TRY(fs::RelPath::Parse(rel)));
  }();
  if (!opened) return Fail(Errorf("open install directory %s: %w", paths.Install, opened.error()));
  return opened;
}

// Opens (or with create, makes owner-only) each component of relative
// below dir, refusing a component that is a link or not a directory.
Result<fs::Dir> walkDirectories(const Context& ctx, fs::Dir dir, std::string_view relative, bool create) {
  fs::RelPath path = QB_TRY(fs::RelPath::Parse(relative));
  for (std::string_view segment : path.Segments()) {
    QB_CHECK(ctx.Err());
    fs::RelPath name = QB_TRY(fs::RelPath::Parse(segment));
    // Lstat describes the entry itself and not what a link points to, which the link check below
    // depends on.
    Result<fs::FileInfo> info = dir.Lstat(name);
    if (!info) {
      // Only a missing entry leads to creation; another failure, such as a denied access, is
      // returned even when create is set.
      if (!create || !Is(info.error(), fs::ErrNotFound)) return Fail(info.error());
      QB_CHECK(dir.Mkdir(name, 0700));
      // The entry is read again after Mkdir, so a folder just made goes through the same type
      // checks as one that was already there.
      info = QB_TRY(dir.Lstat(name));
    }
    if (info->type == fs::FileType::Symlink) return Fail(fs::ErrIsLink);
    if (info->type != fs::FileType::Directory) return Fail(fs::ErrNotDir);
    // Each component is opened from the handle of the one before it, not from a path joined anew,
    // so the walk stays below the folders already checked.
    dir = QB_TRY(dir.OpenDir(name));
  }
  return dir;
}

// Joins the two errors so that a caller can match the general "incomplete" error and still see the
// cause.
Error incomplete(const Error& cause) { return Join(ErrNativeModInstallIncomplete, cause); }

// One mod inside the opened mods directory.
Error verifyNativeARKModFiles(const fs::Dir& mods, const std::string& id) {
  fs::RelPath directory = QB_TRY(fs::RelPath::Parse(id));
  fs::RelPath marker = QB_TRY(fs::RelPath::Parse(id + ".mod"));
  // If the folder or its ".mod" file is missing, the plain Lstat error leaves here; the calling
  // function adds the incomplete error to it.
  fs::FileInfo dirInfo = QB_TRY(mods.Lstat(directory));
  fs::FileInfo markerInfo = QB_TRY(mods.Lstat(marker));
  if (dirInfo.type != fs::FileType::Directory) return ErrNativeModInstallIncomplete;
  // An existing but empty marker counts as not delivered, as does a mod folder without entries
  // further down.
  if (markerInfo.type != fs::FileType::Regular || markerInfo.size == 0) return ErrNativeModInstallIncomplete;
  fs::Dir opened = QB_TRY(mods.OpenDir(directory));
  std::vector<fs::DirEntry> entries = QB_TRY(opened.ReadDir());
  if (entries.empty()) return ErrNativeModInstallIncomplete;
  return {};
}

}  // namespace

// Merges the load list with the installer list, load list first. With "111,222" to load and "222"
// and "333" on the installer's lines, the result is 111, 222, 333. No IDs at all gives an empty
// list, not an error.
Result<std::vector<std::string>> nativeARKModIDs(const adapter::ConfigValues& values) {
  const std::string* load = textValue(values, "cli_gamemodids");
  // The second key is read only when the first is absent or has no characters. A first value of
  // blanks alone still wins and yields no IDs.
  if (load == nullptr || load->empty()) load = textValue(values, "server_settings_activemods");
  const std::string* installer = textValue(values, "mod_installer_modids");
  const std::string loadText = load != nullptr ? *load : std::string();
  const std::string installerText = installer != nullptr ? *installer : std::string();
  if (loadText.size() > kMaxModIDText || installerText.size() > kMaxModIDText) return Fail(ErrNativeModIDsInvalid);
  std::string loadLines = loadText;
  // Only the load list may separate IDs by commas; turning them into newlines lets both texts
  // share one parser.
  std::replace(loadLines.begin(), loadLines.end(), ',', '\n');
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  QB_CHECK(appendIDs(loadLines, out, seen));
  QB_CHECK(appendIDs(installerText, out, seen));
  return out;
}

// Succeeds without touching the disk when no adapter is loaded, no profile is selected or the
// profile has no native mod installer.
Error ensureNativeModDirectories(const Context& ctx, const adapter::Loaded* loaded, const fs::Dir& root,
                                 const runtime::InstancePaths& paths) {
  if (loaded == nullptr) return {};
  std::optional<adapter::InstallationProfile> profile = loaded->SelectedInstallationProfile();
  if (!profile || !profile->NativeModInstaller) return {};
  return createNativeModDirectories(ctx, root, paths);
}

// Can be repeated: folders that exist are opened and checked, and only missing ones are made. A
// failure on the second directory leaves the first in place.
Error createNativeModDirectories(const Context& ctx, const fs::Dir& root, const runtime::InstancePaths& paths) {
  for (std::string_view relative : {kNativeSteamCMDDirectory, kNativeModsDirectory}) {
    QB_CHECK(ctx.Err());
    // Opened anew on each pass because the walk below takes the handle over.
    fs::Dir install = QB_TRY(openInstall(root, paths));
    Result<fs::Dir> made = walkDirectories(ctx, std::move(install), relative, true);
    if (!made) return made.error();
  }
  return {};
}

namespace {

using lifecycle::ErrInstallNotReady;

// Creates nothing, so the directory must have been made beforehand, as createNativeModDirectories
// does.
Result<fs::Dir> openNativeSteamCMDDirectory(const Context& ctx, const fs::Dir& root,
                                            const runtime::InstancePaths& paths) {
  fs::Dir install = QB_TRY(openInstall(root, paths));
  return walkDirectories(ctx, std::move(install), kNativeSteamCMDDirectory, false);
}

// The instance's READY installation, its activated deployment and the
// receipt that deployment recorded, all naming the same build; the
// receipt's runtime packages.
Result<std::vector<std::string>> recordedRuntimePackages(const Context& ctx, Journal& journal,
                                                         std::string_view game_id, std::string_view profile_id,
                                                         std::string_view instance_id) {
  // The evidence is followed in a chain: the installation fact names its last operation, that
  // operation's record holds the receipt, and the receipt lists the packages. Each link is
  // compared with the one before it, so a package list left by another build or instance is not
  // used.
  deployment::LoadedInstallationFact loadedFact =
      QB_TRY(deployment::LoadGameInstallationFact(journal, ctx, instance_id));
  // An instance with no installation fact reports unavailable tools; a fact that is there but
  // doesn't fit reports an install that is not ready.
  if (!loadedFact.found) return Fail(tools::ErrToolsUnavailable);
  const deployment::GameInstallationFact& fact = loadedFact.fact;
  if (fact.State != deployment::kInstallationReady || fact.GameID != game_id || fact.ProfileID != profile_id ||
      fact.ContentProofSHA256.empty()) {
    return Fail(ErrInstallNotReady);
  }
  deployment::LoadedGameDeployment loadedRecord =
      QB_TRY(deployment::LoadGameDeployment(journal, ctx, fact.LastOperationID));
  const deployment::GameDeploymentRecord& record = loadedRecord.record;
  if (!loadedRecord.found || !record.Activated || !record.ReceiptRecorded || record.InstanceID != instance_id ||
      record.GameID != fact.GameID || record.ReleaseID != fact.InstalledReleaseID ||
      record.PlatformID != hostplatform::kPlatformUbuntuAMD64 || record.ContentProofSHA256 != fact.ContentProofSHA256) {
    return Fail(ErrInstallNotReady);
  }
  const std::string json(record.ReceiptJSON.begin(), record.ReceiptJSON.end());
  Result<deployment::GameInstallReceipt> receipt = deployment::DecodeGameInstallReceipt(json);
  // A receipt that can't be decoded is treated like one that disagrees, so the decoder's own error
  // is not passed on.
  if (!receipt || receipt->OperationID != fact.LastOperationID || receipt->InstanceID != instance_id ||
      receipt->GameID != fact.GameID || receipt->ReleaseID != fact.InstalledReleaseID ||
      receipt->ProfileID != fact.ProfileID || receipt->ContentProofSHA256 != fact.ContentProofSHA256 ||
      receipt->SourceRevision != record.SourceRevision) {
    return Fail(ErrInstallNotReady);
  }
  return receipt->RuntimePackageIDs;
}

}  // namespace

Error PrepareNativeModInstaller(const Context& ctx, const NativeModInstallerTools& parts, std::string_view instance_id,
                                const adapter::Loaded& loaded, bool enabled, const fs::Dir& root,
                                const runtime::InstancePaths& paths) {
  // Runs before the enabled check, so the directories are made even when seeding is off. Seeding
  // opens the SteamCMD directory without creating it and relies on this step.
  QB_CHECK(ensureNativeModDirectories(ctx, &loaded, root, paths));
  if (!enabled) return {};
  const std::optional<adapter::InstallationProfile> profile = loaded.SelectedInstallationProfile();
  if (!profile) return ErrInstallNotReady;
  return seedNativeSteamCMDForInstance(ctx, parts, instance_id, loaded.verifiedManifest().GameID, profile->ProfileID,
                                       root, paths);
}

// Picks the one SteamCMD package out of the instance's recorded runtime packages, has it prepared,
// then seeds it into the server's own directory. The first failure ends the work, and the target
// directory is opened only after the package is prepared.
Error seedNativeSteamCMDForInstance(const Context& ctx, const NativeModInstallerTools& parts,
                                    std::string_view instance_id, std::string_view game_id,
                                    std::string_view profile_id, const fs::Dir& root,
                                    const runtime::InstancePaths& paths) {
  if (parts.journal == nullptr || parts.tools == nullptr || !parts.resolveToolPackage) {
    return tools::ErrToolsUnavailable;
  }
  if (instance_id.empty()) return ErrInstallNotReady;
  std::vector<std::string> packages =
      QB_TRY(recordedRuntimePackages(ctx, *parts.journal, game_id, profile_id, instance_id));

  std::optional<distribution::ToolPackageV1> selected;
  for (const std::string& id : packages) {
    // Every recorded ID is resolved before its tool is known, so a failure on a package of another
    // tool also stops the seeding.
    distribution::ToolPackageV1 pack = QB_TRY(parts.resolveToolPackage(ctx, id));
    if (pack.Tool != "STEAMCMD") continue;
    // A second SteamCMD package is refused instead of ignored, since nothing here could decide
    // between the two. The platform, the entrypoint and the self-update policy must match as well.
    if (selected || pack.PlatformID != hostplatform::kPlatformUbuntuAMD64 ||
        pack.Entrypoint != toolworkspace::kNativeSteamCMDWrapper || pack.NativeSelfUpdatePolicy != "AUTHORIZED") {
      return Errorf("%w: SteamCMD package %s for the server's own installer", tools::ErrToolPlatformMismatch,
                    pack.PackageID);
    }
    selected = std::move(pack);
  }
  if (!selected) return tools::ErrToolsUnavailable;
  QB_CHECK(parts.tools->PreparePackage(ctx, *selected));
  fs::Dir steamcmd = QB_TRY(openNativeSteamCMDDirectory(ctx, root, paths));
  return parts.tools->SeedNativeSteamCMD(ctx, *selected, steamcmd);
}

Error prepareNativeSteamCMDEntrypointsBelow(const Context& ctx, const fs::Dir& root,
                                            const runtime::InstancePaths& paths) {
  fs::Dir steamcmd = QB_TRY(openNativeSteamCMDDirectory(ctx, root, paths));
  return toolworkspace::prepareNativeSteamCMDEntrypoints(steamcmd);
}

// Checks the requested mods against the disk and stops at the first one that fails. An empty list
// succeeds without opening the install, so a server without mods needs no mods directory.
Error verifyNativeARKModInstallation(const Context& ctx, const fs::Dir& root, const runtime::InstancePaths& paths,
                                     const std::vector<std::string>& ids) {
  QB_CHECK(ctx.Err());
  if (ids.empty()) return {};
  Result<fs::Dir> install = openInstall(root, paths);
  if (!install) return incomplete(install.error());
  Result<fs::Dir> mods = walkDirectories(ctx, std::move(*install), kNativeModsDirectory, false);
  // A cancelled walk says nothing about the mods, so cancellation is passed on as it is and not
  // reported as an incomplete install.
  if (!mods) return Is(mods.error(), ErrCanceled) ? mods.error() : incomplete(mods.error());
  for (const std::string& id : ids) {
    QB_CHECK(ctx.Err());
    // The ID becomes a folder name and a file name below. Checking it here keeps separators and
    // dots out, whatever list the caller passes.
    if (!canonicalModID(id)) return ErrNativeModIDsInvalid;
    if (Error err = verifyNativeARKModFiles(*mods, id); err) {
      // An error that already matches incomplete is returned unchanged, which avoids joining the
      // same error twice.
      return Is(err, ErrNativeModInstallIncomplete) ? err : incomplete(err);
    }
  }
  // A cancellation that arrives during the last mod is still reported instead of success.
  return ctx.Err();
}

}  // namespace qb::gamehost::execution
