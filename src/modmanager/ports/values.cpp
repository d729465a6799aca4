/*
 * Checks the values that cross the ports in layers: a path tests its root before its relative
 * part, and a start-up extension builds on the path and ABI checks.
 */
#include "modmanager/ports/values.h"

namespace qb::modmanager::ports {

Error ManagedPath::Validate() const {
  if (!Root.Known()) return domain::ErrInvalidValue;
  return Relative.Validate();
}

bool Supported(const LinuxDoorstopABI& abi) { return abi.Known(); }
bool Supported(const WindowsDoorstopABI& abi) { return abi.Known(); }

Error StartupExtension::Validate() const {
  if (Driver != "DOORSTOP_MONO_V1") return domain::ErrInvalidValue;
  if (LoaderLibrary.Root != RootInstall || TargetAssembly.Root != RootInstall) return domain::ErrInvalidValue;
  if (LoaderLibrary.Validate() || TargetAssembly.Validate()) return domain::ErrInvalidValue;
  if (!LinuxABI.String().empty() && !Supported(LinuxABI)) return domain::ErrInvalidValue;
  if (!WindowsABI.String().empty() && !Supported(WindowsABI)) return domain::ErrInvalidValue;
  // A set ABI is already known to be supported here, so this rejects only the pair, such as
  // UNIX_1_5 with LEGACY_3.
  if (!LinuxABI.String().empty() && !WindowsABI.String().empty()) return domain::ErrInvalidValue;
  return {};
}

}  // namespace qb::modmanager::ports
