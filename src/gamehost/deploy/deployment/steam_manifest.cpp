/*
 * Turns the text of an app manifest into a steamAppManifest or a refusal. The keyvalues parser
 * enforces syntax and size bounds, then parseAppManifest checks the root name, the identifiers and
 * whichever depot table is present. Numbers are validated through decimal() but kept as the text
 * that was written. An incomplete install is not a refusal: it only leaves fullyInstalled false,
 * so the caller has to look at that flag.
 */
#include "gamehost/deploy/deployment/steam_manifest.h"

#include <cstdint>
#include <limits>

#include "gamehost/deploy/deployment/results.h"

namespace qb::gamehost::deployment {

namespace {

constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kMaxKeys = 65536;
constexpr std::size_t kMaxString = 8192;

// The value of an unsigned decimal of digits only; nothing when it has no
// digits, another byte, or does not fit 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned arithmetic wraps silently. With v at
    // 1844674407370955161, a digit of 5 gives exactly the 64-bit maximum and passes, while 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// The dialect of SteamCMD's app manifests: the basic escapes, line
// comments only, keys as written.
keyvalues::Options appManifestSyntax() {
  return keyvalues::Options{.MaxDepth = kMaxDepth, .MaxKeys = kMaxKeys, .MaxString = kMaxString};
}

// Looks only among plain values, so a key that holds a table is reported as missing. The caller's
// predicate decides what is valid.
template <typename Valid>
Result<std::string> leafString(const acfTable& t, const std::string& key, Valid valid) {
  auto it = t.values.find(key);
  if (it == t.values.end() || !valid(it->second)) {
    return Fail(Errorf("%w: appmanifest field %q is missing or invalid", ErrSteamVerifyFailed, key));
  }
  return it->second;
}

}  // namespace

bool validateUint32Decimal(std::string_view text) {
  auto v = decimal(text);
  // Leading zeros are accepted: 0009 counts as 9.
  return v && *v != 0 && *v <= std::numeric_limits<std::uint32_t>::max();
}

bool validateNonZeroUint64Decimal(std::string_view text) {
  auto v = decimal(text);
  return v && *v != 0;
}

bool steamManifestFullyInstalled(const acfTable& root, std::string_view build_id) {
  auto leaf = [&](const char* key) -> const std::string* {
    auto it = root.values.find(key);
    return it == root.values.end() ? nullptr : &it->second;
  };
  const std::string* flags = leaf("StateFlags");
  const std::string* result = leaf("UpdateResult");
  const std::string* target = leaf("TargetBuildID");
  // These three are compared as text, so an UpdateResult of 00 or a target build with an extra
  // leading zero means not fully installed.
  if (!flags || *flags != "4" || !result || *result != "0" || !target || *target != build_id) return false;
  // Counters are compared as numbers, so 0100 equals 100. If either is absent or not a decimal,
  // the pair counts as unequal.
  auto equalCounters = [&](const char* a, const char* b) {
    const std::string* x = leaf(a);
    const std::string* y = leaf(b);
    if (!x || !y) return false;
    auto vx = decimal(*x);
    auto vy = decimal(*y);
    return vx && vy && *vx == *vy;
  };
  return equalCounters("BytesToDownload", "BytesDownloaded") && equalCounters("BytesToStage", "BytesStaged");
}

Result<steamAppManifest> parseAppManifest(std::string_view data) {
  // Exactly 8388608 bytes still pass; an empty file is refused here, before parsing.
  if (data.empty() || data.size() > kMaxAppManifestBytes) {
    return Fail(Errorf("%w: appmanifest size is out of range", ErrSteamVerifyFailed));
  }
  auto parsed = keyvalues::Parse(data, appManifestSyntax());
  if (!parsed) return Fail(Errorf("%w: appmanifest %s", ErrSteamVerifyFailed, parsed.error().Message()));
  if (parsed->RootKey != "AppState") return Fail(Errorf("%w: appmanifest root is invalid", ErrSteamVerifyFailed));
  const std::unique_ptr<acfTable>& root = parsed->Root;

  steamAppManifest out;
  out.appID = QB_TRY(leafString(*root, "appid", validateUint32Decimal));
  out.buildID = QB_TRY(leafString(*root, "buildid", validateNonZeroUint64Decimal));
  // Uses the build id just validated, so the target build is checked against this manifest's own
  // build.
  out.fullyInstalled = steamManifestFullyInstalled(*root, out.buildID);

  auto installed = root->tables.find("InstalledDepots");
  auto mounted = root->tables.find("MountedDepots");
  // Either table alone is fine, and so is neither, which leaves depots empty. Both together are
  // refused rather than merged or ranked.
  if (installed != root->tables.end() && mounted != root->tables.end()) {
    return Fail(Errorf("%w: appmanifest carries both InstalledDepots and MountedDepots", ErrSteamVerifyFailed));
  }
  if (installed != root->tables.end()) {
    const acfTable& t = *installed->second;
    // In this form each depot is a table with its manifest id under "manifest"; other keys in it,
    // such as a size, are ignored.
    if (!t.values.empty()) {
      return Fail(Errorf("%w: installed depots contain unexpected leaf entries", ErrSteamVerifyFailed));
    }
    for (const auto& [depot, sub] : t.tables) {
      auto manifest = sub->values.find("manifest");
      if (!validateUint32Decimal(depot) || manifest == sub->values.end() ||
          !validateNonZeroUint64Decimal(manifest->second)) {
        return Fail(Errorf("%w: installed depot reference is invalid", ErrSteamVerifyFailed));
      }
      out.depots[depot] = manifest->second;
    }
  }
  if (mounted != root->tables.end()) {
    const acfTable& t = *mounted->second;
    // Here the shape is flat: the depot is the key and its manifest id the value, so a nested
    // table is refused.
    if (!t.tables.empty()) {
      return Fail(Errorf("%w: mounted depots contain unexpected tables", ErrSteamVerifyFailed));
    }
    for (const auto& [depot, manifest] : t.values) {
      if (!validateUint32Decimal(depot) || !validateNonZeroUint64Decimal(manifest)) {
        return Fail(Errorf("%w: mounted depot reference is invalid", ErrSteamVerifyFailed));
      }
      out.depots[depot] = manifest;
    }
  }
  return out;
}

}  // namespace qb::gamehost::deployment
