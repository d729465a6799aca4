// The tests' way into an assembly: the host and the roads it owns, which the
// product reaches only through what the assembly hands each part when it
// builds it (and the desktop through desktop_faces.h). Included by tests
// only.
//
//   data::DataRoad& data = AssemblyForTests::Data(*assembly);
#pragma once

#include "gamehost/execution/assembly.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/maintenance_confirmation.h"
#include "gamehost/execution/mods/mod_handlers.h"
#include "gamehost/execution/observe/observe_handlers.h"
#include "gamehost/execution/running/running_handlers.h"

namespace qb::gamehost::execution {

struct AssemblyForTests {
  static Host& SharedHost(const Assembly& a) { return a.host_; }
  static running::RunningRoad& Running(Assembly& a) { return *a.running_; }
  static data::DataRoad& Data(Assembly& a) { return *a.data_; }
  static deploy::DeployRoad& Deploy(Assembly& a) { return *a.deploy_; }
  static observe::ObserveRoad& Observe(Assembly& a) { return *a.observe_; }
  static mods::ModsRoad& Mods(Assembly& a) { return *a.mods_; }
  // What the assembly's RESTART_INSTANCE, UPDATE_INSTANCE and CONFIRM act on.
  static ManualMaintenance Maintenance(Assembly& a) { return a.manualMaintenanceParts(); }
};

}  // namespace qb::gamehost::execution
