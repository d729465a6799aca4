// Port values the journal stores: a file below one of the mod manager's
// managed roots and a loader's start-up extension. Declared here until the
// mod manager's ports package provides them.
#pragma once

#include <string>

#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::journal {

struct ManagedPath {
  std::string Root;  // INSTALL, CONFIG, TEMPORARY or MOD_JOURNAL
  domain::RelativePath Relative;

  // ErrInvalidValue unless the root is known and the path valid.
  Error Validate() const;
  friend bool operator==(const ManagedPath&, const ManagedPath&) = default;
};
QB_JSON_FIELDS(ManagedPath, field("Root", &ManagedPath::Root), field("Relative", &ManagedPath::Relative));

// How a loader is started with the game.
struct StartupExtension {
  std::string Driver;  // DOORSTOP_MONO_V1
  std::string LinuxABI;
  std::string WindowsABI;
  ManagedPath LoaderLibrary;
  ManagedPath TargetAssembly;

  Error Validate() const;
  friend bool operator==(const StartupExtension&, const StartupExtension&) = default;
};
QB_JSON_FIELDS(StartupExtension, field("Driver", &StartupExtension::Driver),
               field("LinuxABI", &StartupExtension::LinuxABI), field("WindowsABI", &StartupExtension::WindowsABI),
               field("LoaderLibrary", &StartupExtension::LoaderLibrary),
               field("TargetAssembly", &StartupExtension::TargetAssembly));

}  // namespace qb::modmanager::journal
