// The exit statuses of the service's process. 0 is a clean stop (or an
// answered --help or --version); 1 is a failure that a later start may not
// meet (a full disk, a data root another service holds, a component that
// failed while running). The others name refusals that starting the service
// again cannot mend: the unit lists them in RestartPreventExitStatus=, so
// systemd leaves it failed with the cause in its status line instead of
// starting it again every few seconds. The numbers are those of sysexits.h,
// which systemd shows by name ("65/DATAERR").
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace qb::cmd::service {

// An argument the executable does not take.
inline constexpr int kExitUsage = 64;
// Stored state the service will not use as it is, or a folder of its own
// that another account may change (ExitStatusTable names each cause). It
// stays refused until the operator restores, moves or corrects it (or the
// clock).
inline constexpr int kExitDataRefused = 65;
// A setting of the service's environment, or a settings file it reads,
// refused.
inline constexpr int kExitConfigRefused = 78;

// A log folder or log file of the data root that is a symbolic link: the
// service writes its log only where it stands in the data root, and the
// same link is refused again at every start.
inline const Error ErrServiceLogLinked = Error::New("service log refused: a symbolic link in its place");

// What one exit status means and what ends the service with it: the one
// list --help prints, and that the manual page, the unit's comment and the
// README give in the same words (held to it by a test).
struct ExitStatusCauses {
  int status = 0;
  std::string_view meaning;
  std::vector<std::string_view> causes;
  // systemd does not start the service again after it
  // (RestartPreventExitStatus=).
  bool final = false;
};
std::span<const ExitStatusCauses> ExitStatusTable();

// The status as a document lists it: "65 stored state refused: a corrupt
// game host journal; ...", the causes in their order.
std::string ExitStatusLine(const ExitStatusCauses& entry);

// The exit status of a start that failed in `phase` with `err`.
int startRefusalExitStatus(std::string_view phase, const Error& err);

// Whether the process ends with `status` as it is (else with 1).
bool isServiceExitStatus(int status);

}  // namespace qb::cmd::service
