#include "e2e/executables.h"

#include <string>

#include "support/system_program_copy.h"

namespace qb::e2e {

// The service runs its own executable as a program of the system's (the
// SteamCMD and console helpers): from a build tree another account owns,
// a copy of its.
const char* ServiceExecutable() {
  static const std::string path = test::SystemProgramCopy(QB_SERVICE_EXECUTABLE);
  return path.c_str();
}
const char* IPCClientExecutable() { return QB_IPC_CLIENT_EXECUTABLE; }
const char* ServiceUnitTemplate() { return QB_SERVICE_UNIT_TEMPLATE; }
const char* ServiceManPage() { return QB_SERVICE_MAN_PAGE; }
const char* LogrotateConfig() { return QB_LOGROTATE_CONFIG; }
const char* PackageScripts() { return QB_PACKAGE_SCRIPTS; }

}  // namespace qb::e2e
