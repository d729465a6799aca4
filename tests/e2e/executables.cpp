#include "e2e/executables.h"

namespace qb::e2e {

const char* ServiceExecutable() { return QB_SERVICE_EXECUTABLE; }
const char* IPCClientExecutable() { return QB_IPC_CLIENT_EXECUTABLE; }
const char* ServiceUnitTemplate() { return QB_SERVICE_UNIT_TEMPLATE; }

}  // namespace qb::e2e
