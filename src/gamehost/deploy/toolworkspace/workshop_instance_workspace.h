// The hooks through which the Workshop tool keeps a workspace among one
// instance's private directories, apart from the tool itself
// (workshop_tool.h) so that the settings that carry them are plain values
// whose includers need nothing of the tool.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"

namespace qb::gamehost::toolworkspace {

// Reserves bytes of free space on the volume of path until the release
// function is called.
using WorkshopReservePath = std::function<Result<std::function<void()>>(const Context& ctx, const std::string& path,
                                                                        std::uint64_t bytes)>;

// A Workshop workspace kept among one instance's private directories.
struct WorkshopInstanceDir {
  std::string workspace;  // the instance's Workshop workspace directory
  std::string root;       // the instance's private root, whose volume holds the reservation
};

// The two hooks of the per-instance Workshop workspaces, which the local mod
// management supplies: ResolveDir finds (creating it when missing) an
// instance's workspace; ReservePath holds space on a path's volume.
struct WorkshopInstanceWorkspace {
  std::function<Result<WorkshopInstanceDir>(const Context& ctx, std::string_view instance)> ResolveDir;
  WorkshopReservePath ReservePath;

  bool Installed() const { return static_cast<bool>(ResolveDir) && static_cast<bool>(ReservePath); }
};

}  // namespace qb::gamehost::toolworkspace
