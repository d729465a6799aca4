// The service log: the one structured JSON logger of the service process,
// writing every record to `logs/service.log` under the program root and to
// standard error. Crash reports land in the same file after the last record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error/error.h"
#include "base/log/log.h"

namespace qb::cmd::service {

// A service.log larger than this is started afresh when the service starts;
// a file of exactly this size is kept and appended to.
inline constexpr int64_t serviceLogCutBytes = 8'388'608;

struct ServiceLog {
  log::Logger logger;
  // The one knob of the log's verbosity (INFO at start); support mode lowers
  // and restores it.
  std::shared_ptr<log::LevelVar> level;
};

// Creates `logs` (0700) under programRoot and opens service.log (0600,
// appending), cutting it first when it outgrew serviceLogCutBytes, or else
// back to its last whole line when it ends torn (NUL bytes or half a record,
// as a power cut leaves it; one warning says how much went), and routes the
// process's crash output to it.
Result<ServiceLog> newServiceLogger(const std::string& programRoot);

// The service's standard error as a log destination: with the journal's
// priority prefix on each record when standard error is systemd's journal.
std::shared_ptr<log::Writer> serviceStderrWriter();

}  // namespace qb::cmd::service
