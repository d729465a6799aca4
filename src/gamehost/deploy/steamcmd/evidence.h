// What SteamCMD leaves in its tree and the service reads as evidence (the
// content log, an installed app's manifest, cached app information) lies
// where a low-privilege tool account can write. Every such read goes through
// one guarded opener, and the content log is read only from a mark taken
// before the run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::gamehost::steamcmd {

// Opens relative below the held root (reached from a trusted anchor, never
// looked up again by a path): only a regular file reached without links,
// and only when the opened file is the one examined.
Result<fs::File> openSteamEvidenceFile(const fs::Dir& root, std::string_view relative);

// A mark in SteamCMD's content log taken before a run.
struct steamContentLogCursor {
  std::string path;                 // relative to the SteamCMD working directory
  std::optional<fs::FileInfo> info;  // none when the log did not exist yet
  bool valid = false;

  // "COMPLETED" with the build ID when what the run appended shows the
  // app's update completed; else "COMPLETION_MISSING", "UNREADABLE",
  // "REPLACED_OR_TRUNCATED" or "BASELINE_UNAVAILABLE" with no build ID.
  // The log is read beneath the held working folder (the tool's account
  // writes in it; its folder is never looked up by name).
  std::pair<std::string, std::string> completion(const fs::Dir& working_dir, std::string_view app_id) const;
};

// What the content log's text appended by a run shows of the app's update:
// "COMPLETED" with the build ID, "COMPLETION_MISSING" or "UNREADABLE" (a
// line past its limit) with none. A text that starts in the middle of a line
// (a window cut from a longer log) drops that first part line.
std::pair<std::string, std::string> judgeSteamContentLog(std::string_view text, bool starts_mid_line,
                                                         std::string_view app_id);

steamContentLogCursor captureSteamContentLog(const fs::Dir& working_dir, std::string_view log_path);

}  // namespace qb::gamehost::steamcmd
