// The marker parser of mod-load observation.
#include "gamehost/modexecution/load_observation.h"

#include <set>

#include "base/encoding/base64.h"

namespace qb::gamehost::modexecution {

std::map<std::string, std::string> modLoadStates(const modmanager::journal::ActualSet& set,
                                                 const console::Page& page) {
  std::map<std::string, std::string> states;
  for (const auto& item : set.Items) states[item.Package.Identity.PackageRef.String()] = "NOT_CHECKED";
  bool loaderEnabled = false;
  if (set.Loader) {
    for (const auto& item : set.Items) {
      if (item.Package.Identity.PackageRef == set.Loader->PackageRef && item.Package.Enabled) loaderEnabled = true;
    }
  }
  if (!loaderEnabled) return states;

  std::map<std::string, std::string> owners;  // marker key -> package reference
  std::set<std::string> ambiguous;
  for (const auto& item : set.Items) {
    if (!item.Package.Enabled) continue;
    const std::string ref = item.Package.Identity.PackageRef.String();
    states[ref] = "UNKNOWN";
    const auto& identity = item.Package.Identity.RuntimeIdentity;
    const auto& version = item.Package.InstalledVersion;
    if (!identity || !version) continue;
    const std::string key =
        encoding::RawURLEncoding.Encode(*identity) + " " + version->ContentSHA256.String();
    if (!owners.emplace(key, ref).second) ambiguous.insert(key);
  }

  std::map<std::string, std::string> run;
  std::set<std::string> conflicting;
  for (const auto& entry : page.Entries) {
    if (entry.Gap || entry.Source != "STDOUT") continue;
    std::string_view text = entry.Text;
    if (!text.starts_with(kModLoadMarker)) continue;
    text.remove_prefix(kModLoadMarker.size());
    const auto first = text.find(' ');
    if (first == std::string_view::npos) continue;
    const std::string_view identity = text.substr(0, first);
    const std::string_view rest = text.substr(first + 1);
    const auto second = rest.find(' ');
    if (second == std::string_view::npos) continue;
    const std::string_view digest = rest.substr(0, second);
    const std::string_view state = rest.substr(second + 1);
    if (state != "LOADED" && state != "FAILED") continue;
    const std::string key = std::string(identity) + " " + std::string(digest);
    auto owner = owners.find(key);
    if (owner == owners.end() || ambiguous.contains(key)) continue;
    const std::string& ref = owner->second;
    if (conflicting.contains(ref)) continue;
    auto [seen, fresh] = run.emplace(ref, std::string(state));
    if (!fresh && seen->second != state) {
      seen->second = "UNKNOWN";
      conflicting.insert(ref);
    }
  }
  for (const auto& [ref, state] : run) states[ref] = state;
  return states;
}

}  // namespace qb::gamehost::modexecution
