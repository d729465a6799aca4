#include "modmanager/wire/features.h"

#include <algorithm>

#include "base/strings/strings.h"
#include "modmanager/wire/internal.h"

namespace qb::modmanager::wire {

const std::vector<std::string>& KnownFamilies() {
  static const std::vector<std::string> names = {"DIRECTORY_PACKAGE_V1", "STRUCTURED_ACTIVATION_V1",
                                                 "RUNTIME_CONTENT_V1", "LOADER_PLUGIN_V1", "NATIVE_SYNC_V1"};
  return names;
}

const std::vector<std::string>& KnownDrivers() {
  static const std::vector<std::string> names = {"STRUCTURED_FILE_V1", "DOORSTOP_MONO_V1", "STEAM_WORKSHOP_V1",
                                                 "PALWORLD_WORKSHOP_V1", "INI_REPEAT_V1"};
  return names;
}

bool validSet(const std::vector<std::string>& list, const std::vector<std::string>& names) {
  if (list.size() > names.size()) return false;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!strings::Contains(names, *it) || std::find(list.begin(), it, *it) != it) return false;
  }
  return true;
}

Error Features::Validate() const {
  if (!validSet(Families, KnownFamilies()) || !validSet(Drivers, KnownDrivers())) return CapabilityUnavailable;
  if (!Management && (!Families.empty() || !Drivers.empty() || NativeApplication || DirectoryExactFiles ||
                      WorkshopAcquisition || WorkshopCheckProgress || DynamicCOSMirror || WorkshopMutableData)) {
    return CapabilityUnavailable;
  }
  if (NativeFirstInstall && !(NativeApplication && DirectoryExactFiles)) return CapabilityUnavailable;
  if ((WorkshopCheckProgress || WorkshopDiagnostics) && !WorkshopAcquisition) return CapabilityUnavailable;
  if (WorkshopMutableData && !(NativeApplication && WorkshopAcquisition)) return CapabilityUnavailable;
  return {};
}

Error requireFeatures(std::uint32_t minor, const std::vector<std::string>& families,
                      const std::vector<std::string>& drivers, const Features& features) {
  if (minor < 32 || features.Validate() || !features.Management) return CapabilityUnavailable;
  for (const std::string& f : families) {
    if (!strings::Contains(features.Families, f)) return CapabilityUnavailable;
  }
  for (const std::string& d : drivers) {
    if (!strings::Contains(features.Drivers, d)) return CapabilityUnavailable;
  }
  return {};
}

Error RequireAcquisition(std::uint32_t minor, const Features& features) {
  if (minor < 33 || features.Validate() || !features.Management || !features.WorkshopAcquisition) {
    return CapabilityUnavailable;
  }
  return {};
}

}  // namespace qb::modmanager::wire
