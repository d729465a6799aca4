/*
 * Reads the app manifest of an installed Steam app and checks depots against a frozen list. The
 * app id is validated before it becomes part of a file name, the file is read up to a fixed bound,
 * and the bytes go to parseAppManifest, whose depots map has the form compareSteamDepots takes.
 * Failed opens and reads wrap ErrSteamVerifyFailed, while depot differences wrap
 * ErrSteamTargetDrifted, which lets a caller tell unreadable evidence from wrong content.
 */
#include "gamehost/deploy/deployment/steam_install_check.h"

#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/steamcmd/evidence.h"

namespace qb::gamehost::deployment {

namespace {
constexpr std::uint64_t kAppManifestReadLimit = kMaxAppManifestBytes + 1;
}  // namespace

namespace {

Result<std::string> readManifestFile(Result<fs::File> file) {
  if (!file) return Fail(Errorf("%w: appmanifest is unreadable: %v", ErrSteamVerifyFailed, file.error()));
  std::string bytes;
  std::vector<char> buf(64 * 1024);
  Error read_error;
  while (bytes.size() < kAppManifestReadLimit) {
    // After 128 full reads of 65536 bytes, want is 1, so the total cannot pass 8388609.
    const size_t want = std::min<std::uint64_t>(buf.size(), kAppManifestReadLimit - bytes.size());
    auto n = file->Read(std::span<char>(buf.data(), want));
    if (!n) {
      read_error = n.error();
      break;
    }
    if (*n == 0) break;
    bytes.append(buf.data(), *n);
  }
  // A failed close discards the bytes too, even when every read succeeded.
  read_error = Join(read_error, file->Close());
  if (read_error) return Fail(Errorf("%w: appmanifest is unreadable: %v", ErrSteamVerifyFailed, read_error));
  return bytes;
}

std::string manifestName(std::string_view app_id) { return "steamapps/appmanifest_" + std::string(app_id) + ".acf"; }

}  // namespace

Result<std::string> readSteamAppManifestBytes(const fs::Dir& game_dir, std::string_view app_id) {
  // Digits only, so no slash or dot can enter the path through the id.
  if (!validateUint32Decimal(app_id)) return Fail(ErrSteamVerifyFailed);
  return readManifestFile(steamcmd::openSteamEvidenceFile(game_dir, manifestName(app_id)));
}

Result<steamAppManifest> readSteamAppManifest(const fs::Dir& game_dir, std::string_view app_id) {
  const std::string bytes = QB_TRY(readSteamAppManifestBytes(game_dir, app_id));
  return parseAppManifest(bytes);
}

Error compareSteamDepots(const std::map<std::string, std::string>& installed,
                         const std::vector<distribution::SteamDepotReference>& frozen) {
  if (installed.size() != frozen.size()) {
    return Errorf("%w: installed depot count %d differs from frozen set of %d", steamcmd::ErrSteamTargetDrifted,
                  installed.size(), frozen.size());
  }
  for (const auto& depot : frozen) {
    auto it = installed.find(depot.DepotID);
    if (it == installed.end()) {
      return Errorf("%w: frozen depot %s is not installed", steamcmd::ErrSteamTargetDrifted, depot.DepotID);
    }
    // Compared as text: 07 would not match 7.
    if (it->second != depot.ManifestID) {
      return Errorf("%w: depot %s serves manifest %s instead of %s", steamcmd::ErrSteamTargetDrifted, depot.DepotID,
                    it->second, depot.ManifestID);
    }
  }
  return {};
}

}  // namespace qb::gamehost::deployment
