/*
 * Fixes the service version text at compile time from QB_SERVICE_VERSION.
 */
#include "desktop/service/ipchandler/ipc_handler.h"

namespace qb::desktop::service {

const std::string_view ServiceVersion = QB_SERVICE_VERSION;

}  // namespace qb::desktop::service
