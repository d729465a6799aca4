// The Workshop tool's settings as the desktop hands them to the assembly's
// options. A plain value: the per-instance workspace hooks it carries stand
// beside the tool in a header of their own, so nothing here pulls the tool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "gamehost/deploy/toolworkspace/workshop_instance_workspace.h"

namespace qb::gamehost::execution {

// What the Workshop SteamCMD tool lent to mod management is built with,
// given to the assembly in its options so the deploy road makes the tool
// once, with signed game distribution, before anything may borrow it.
struct WorkshopToolSettings {
  // The trusted tools (tool identifier to package digest); none: no tool is
  // made, and Workshop preparation refuses.
  std::map<std::string, std::string> Tools;
  // The shared Workshop workspace and its size; empty: none of its own.
  std::string Workspace;
  std::uint64_t WorkspaceBytes = 0;
  // Each instance's own Workshop workspace; absent: every instance uses the
  // shared tool. When given, both of its functions are required.
  std::optional<toolworkspace::WorkshopInstanceWorkspace> Instances;
};

}  // namespace qb::gamehost::execution
