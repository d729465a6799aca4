/*
 * Builds the mods road by keeping references to the host and the other roads' ports, so these must
 * outlive it.
 */
#include "gamehost/execution/mods/mod_handlers.h"

namespace qb::gamehost::execution::mods {

ModsRoad::ModsRoad(Host& host, InstanceControl& instances, SafetyBackups& safety,
                   std::shared_ptr<const http::Client> test_mod_channel)
    : host_(host),
      instances_(instances),
      safety_(safety),
      testModChannelClient_(std::move(test_mod_channel)) {}

}  // namespace qb::gamehost::execution::mods
