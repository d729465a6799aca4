// The SteamCMD runs of one app_update: at most three runs of the process.
// A run that tried a direct connection and never got past login falls back
// once, at once, to the default connection; a run that failed because Steam
// had no configuration for the app is repeated once after 5 s so SteamCMD
// refreshes its metadata. Every other outcome ends the call. Each run gets a
// fresh output parser, writes its tool-phase records, may confirm a
// completion from the content log, and is judged by evaluateSteamRun.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/records.h"
#include "gamehost/deploy/steamcmd/output_parser.h"
#include "gamehost/deploy/steamcmd/runner.h"

namespace qb::gamehost::steamcmd {

// The provider's side of the runs; a hook that is empty is skipped.
struct steamInstallHooks {
  SteamCmdRunner* runner = nullptr;
  // Each progress sample, phases included; an error stops the run.
  std::function<Error(const steamProgress&)> observe;
  // Before the configuration retry, with its attempt number (2).
  std::function<Error(int)> onRetry;
  // The run's working folder (spec.WorkingDirectory), held: the content log
  // is read beneath it. None: the log is never read and a recovered run
  // finds no baseline ("BASELINE_UNAVAILABLE").
  const fs::Dir* workingDirectory = nullptr;
  // The program every attempt runs, held from the workspace it was placed
  // in; the runner refuses a run without it.
  const ::qb::platform::HeldProgram* program = nullptr;
  // The folder the run installs into, held: its "+force_install_dir"
  // names it by the descriptor handed on (platform::kHandedToolInstallFd).
  const fs::Dir* installFolder = nullptr;
  const Clock* clock = nullptr;  // required
};

struct steamInstallResult {
  // The parser of the last run; none when the call ended at the start of an
  // attempt or the attempts ran out.
  std::unique_ptr<steamOutputParser> parser;
  Error err;
};

// True when the chain holds a run failure not of a failed start, whose
// hints hold both "APP_CONFIGURATION_MISSING" and "APP_INSTALL_FAILED".
bool steamConfigurationMissing(const Error& err);

// content_log_path is relative to spec.WorkingDirectory, read beneath
// hooks.workingDirectory.
steamInstallResult runInstall(const Context& ctx, const steamInstallHooks& hooks, const std::string& app_id,
                              const std::string& content_log_path, std::function<void(std::int64_t)> progress,
                              const runtime::InstanceIdentity& identity, runtime::ProcessSpec spec);

}  // namespace qb::gamehost::steamcmd
