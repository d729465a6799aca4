/*
 * Parses the text of several /proc files into owned strings and numbers. Line-based text goes
 * through eachLine and is then cut into words or fields, whose numbers must be whole to count.
 * Stat text is not cut into lines, because a command name may hold line feeds. No state is kept
 * between calls. Unusable stat text is an error, while the other parsers pass over what does not
 * fit and may return an empty result.
 */
#include "platform/proc_text.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>

namespace qb::platform {
namespace {

// The whole text must be one number: from_chars stops at the first stray character, so "-1x" ends
// short and gives nothing. Blanks, a plus sign, a minus for an unsigned type and values too large
// for T fail too.
template <typename T>
std::optional<T> number(std::string_view text, int base = 10) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// The words of a line, split at spaces and tabs.
std::vector<std::string_view> words(std::string_view line) {
  // The views point into the caller's bytes and must not outlive them. A line feed is no separator
  // here, so text not yet cut into lines keeps it inside a word.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    out.push_back(line.substr(start, end - start));
    at = end;
  }
  return out;
}

// Calls each(line) for every line of text, without its line feed.
template <typename F>
void eachLine(std::string_view text, F&& each) {
  // A last line without a line feed is still handed over. The callback returns false to stop
  // early.
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!each(line)) return;
  }
}

std::vector<unsigned> ids(std::string_view value) {
  std::vector<unsigned> out;
  for (std::string_view w : words(value)) {
    auto id = number<unsigned>(w);
    // One bad word drops the whole list, since skipping it would shift the later ids into the
    // wrong places.
    if (!id) return {};
    out.push_back(*id);
  }
  return out;
}

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view text) {
  const Error malformed = Error::New("malformed process status");
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return Fail(malformed);
  ProcStat st;
  st.Name = std::string(text.substr(open + 1, close - open - 1));
  // Fields 3 on, the first at index 0.
  std::vector<std::string_view> f = words(text.substr(close + 1));
  // A field's index is its number less 3: user time, field 14, is f[11], and the start time, field
  // 22, is f[19]. Hence at least 20 words.
  if (f.size() < 20 || f[0].size() != 1) return Fail(malformed);
  st.State = f[0][0];
  auto ppid = number<pid_t>(f[1]);
  auto pgrp = number<pid_t>(f[2]);
  auto session = number<pid_t>(f[3]);
  auto utime = number<std::uint64_t>(f[11]);
  auto stime = number<std::uint64_t>(f[12]);
  // The children's times are signed in the kernel's text.
  auto cutime = number<std::int64_t>(f[13]);
  auto cstime = number<std::int64_t>(f[14]);
  auto start = number<std::uint64_t>(f[19]);
  if (!ppid || !pgrp || !session || !utime || !stime || !cutime || !cstime || !start) return Fail(malformed);
  st.PPID = *ppid;
  st.PGRP = *pgrp;
  st.Session = *session;
  st.UTime = *utime;
  st.STime = *stime;
  // Negative counts become 0 first, as the cast would wrap -2 to nearly 2^64.
  st.CUTime = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *cutime));
  st.CSTime = static_cast<std::uint64_t>(std::max<std::int64_t>(0, *cstime));
  st.StartTime = *start;
  return st;
}

ProcStatus ParseProcStatus(std::string_view text) {
  ProcStatus out;
  eachLine(text, [&](std::string_view line) {
    // The key ends at the first colon, so a process named "Uid: 0" still gives the key "Name" and
    // supplies no ids.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::string_view key = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);
    if (key == "Uid") out.UIDs = ids(value);
    if (key == "Gid") out.GIDs = ids(value);
    if (key == "Groups") out.Groups = ids(value);
    return true;
  });
  return out;
}

std::optional<pid_t> ParseFdinfoPid(std::string_view text) {
  std::optional<pid_t> pid;
  eachLine(text, [&](std::string_view line) {
    if (!line.starts_with("Pid:")) return true;
    const std::vector<std::string_view> w = words(line.substr(4));
    // The first "Pid:" line decides, even when its value is unusable and the pid stays empty.
    if (w.size() == 1) pid = number<pid_t>(w[0]);
    return false;
  });
  return pid;
}

std::vector<std::string> ParseMappedFiles(std::string_view text, std::size_t max) {
  std::vector<std::string> out;
  eachLine(text, [&](std::string_view line) {
    if (out.size() >= max) return false;
    // address perms offset dev inode pathname: the path starts at the first
    // "/" after the inode and runs to the end of the line (it may hold
    // spaces of its own).
    std::size_t at = 0;
    std::string_view inode;
    for (int field = 0; field < 5; ++field) {
      const std::size_t start = line.find_first_not_of(' ', at);
      if (start == std::string_view::npos) return true;
      at = std::min(line.find(' ', start), line.size());
      inode = line.substr(start, at - start);
    }
    // Inode 0 means no file backs the mapping, whatever name follows it.
    if (inode == "0") return true;
    const std::size_t slash = line.find('/', at);
    if (slash == std::string_view::npos) return true;
    const std::string_view path = line.substr(slash);
    if (path.ends_with(" (deleted)")) return true;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.emplace_back(path);
    return true;
  });
  return out;
}

std::optional<pid_t> ParseFlockHolder(std::string_view text, dev_t dev, ino_t ino) {
  std::optional<pid_t> holder;
  eachLine(text, [&](std::string_view line) {
    const std::vector<std::string_view> f = words(line);
    // A waiter's line has "->" after the number; such a line never matches.
    if (f.size() < 6 || f[1] != "FLOCK") return true;
    // In "fd:01:131090" the colons are at 2 and 5, which gives major 0xfd, minor 0x01 and inode
    // 131090.
    const std::string_view id = f[5];
    const std::size_t c1 = id.find(':');
    const std::size_t c2 = c1 == std::string_view::npos ? c1 : id.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return true;
    auto major_ = number<unsigned long long>(id.substr(0, c1), 16);
    auto minor_ = number<unsigned long long>(id.substr(c1 + 1, c2 - c1 - 1), 16);
    auto inode = number<unsigned long long>(id.substr(c2 + 1));
    if (!major_ || !minor_ || !inode || *major_ != major(dev) || *minor_ != minor(dev) || *inode != ino) return true;
    auto pid = number<pid_t>(f[4]);
    // A matching line without a positive pid does not end the search, as a later line may name the
    // holder.
    if (!pid || *pid <= 0) return true;
    holder = *pid;
    return false;
  });
  return holder;
}

}  // namespace qb::platform
