#include "gamehost/deploy/steamcmd/evidence.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/encoding/utf8.h"
#include "base/fs/rel_path.h"

namespace qb::gamehost::steamcmd {

namespace {

constexpr std::uint64_t kContentLogWindow = 1 << 20;
constexpr size_t kMaxLogLine = 64 * 1024;

const RE2& linePattern() {
  static const RE2 re(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*)$)");
  return re;
}
const RE2& buildPattern() {
  static const RE2 re(R"(^finished update, \d+ mounted depots \(BuildID (\d+)\) : )");
  return re;
}
const RE2& successPattern() {
  static const RE2 re(R"(^scheduler finished : removed from schedule \(result No Error, state 0x[0-9a-fA-F]+\)$)");
  return re;
}

bool nonZeroUint64(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size() && v != 0;
}

// Reads exactly n bytes from the file's current position onward; fewer
// when the file ends first.
Result<std::string> readSpan(fs::File& file, std::uint64_t skip, std::uint64_t n) {
  std::vector<char> buf(64 * 1024);
  while (skip > 0) {
    auto got = QB_TRY(file.Read(std::span<char>(buf.data(), std::min<std::uint64_t>(buf.size(), skip))));
    if (got == 0) return std::string();
    skip -= got;
  }
  std::string out;
  while (out.size() < n) {
    auto got = QB_TRY(file.Read(std::span<char>(buf.data(), std::min<std::uint64_t>(buf.size(), n - out.size()))));
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  return out;
}

}  // namespace

Result<fs::File> openSteamEvidenceFile(const fs::Dir& dir, std::string_view relative) {
  fs::RelPath path = QB_TRY(fs::RelPath::Parse(relative));
  fs::FileInfo examined = QB_TRY(dir.Lstat(path));
  if (examined.type != fs::FileType::Regular) return Fail(Error::New("steam evidence is not a regular file"));
  fs::File file = QB_TRY(dir.OpenFile(path));
  auto opened = file.Info();
  if (!opened || opened->type != fs::FileType::Regular || !fs::SameFile(*opened, examined)) {
    (void)file.Close();
    return Fail(Error::New("steam evidence changed while opening"));
  }
  return file;
}

steamContentLogCursor captureSteamContentLog(const fs::Dir& working_dir, std::string_view log_path) {
  steamContentLogCursor cursor{.path = std::string(log_path)};
  auto file = openSteamEvidenceFile(working_dir, log_path);
  if (!file) {
    cursor.valid = Is(file.error(), fs::ErrNotFound);
    return cursor;
  }
  auto info = file->Info();
  (void)file->Close();
  if (info) {
    cursor.info = *info;
    cursor.valid = true;
  }
  return cursor;
}

std::pair<std::string, std::string> judgeSteamContentLog(std::string_view text, bool starts_mid_line,
                                                         std::string_view app_id) {
  std::string_view rest = text;
  if (starts_mid_line) {
    const size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  const std::string prefix = "AppID " + std::string(app_id) + " ";
  bool fully_installed = false;
  std::string build_id;
  std::string last_event;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (raw.size() > kMaxLogLine) return {"UNREADABLE", ""};
    const std::string_view line = encoding::TrimSpace(raw);
    std::string event_text;
    if (!RE2::FullMatch(line, linePattern(), &event_text) || !std::string_view(event_text).starts_with(prefix)) {
      continue;
    }
    const std::string event = event_text.substr(prefix.size());
    last_event = event;
    if (event.starts_with("update started")) {
      fully_installed = false;
      build_id.clear();
    }
    std::string build;
    if (RE2::PartialMatch(event, buildPattern(), &build) && nonZeroUint64(build)) build_id = build;
    if (event.starts_with("state changed :")) fully_installed = event == "state changed : Fully Installed,";
  }
  if (!build_id.empty() && fully_installed && RE2::FullMatch(last_event, successPattern())) {
    return {"COMPLETED", build_id};
  }
  return {"COMPLETION_MISSING", ""};
}

std::pair<std::string, std::string> steamContentLogCursor::completion(const fs::Dir& working_dir,
                                                                      std::string_view app_id) const {
  if (!valid) return {"BASELINE_UNAVAILABLE", ""};
  auto file = openSteamEvidenceFile(working_dir, path);
  if (!file) return {"UNREADABLE", ""};
  auto now = file->Info();
  if (!now) return {"UNREADABLE", ""};
  std::uint64_t offset = 0;
  if (info) {
    if (!fs::SameFile(*info, *now) || now->size < info->size) return {"REPLACED_OR_TRUNCATED", ""};
    offset = info->size;
  }
  const std::uint64_t start = std::max(now->size > kContentLogWindow ? now->size - kContentLogWindow : 0, offset);
  auto text = readSpan(*file, start, now->size - start);
  (void)file->Close();
  if (!text) return {"UNREADABLE", ""};
  return judgeSteamContentLog(*text, start > offset, app_id);
}

}  // namespace qb::gamehost::steamcmd
