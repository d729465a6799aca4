#include "support/link_race.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace qb::test {

namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";

// Starts argv with its standard output (and, when merge, its standard error)
// on a pipe whose read end is returned, and stdin from stdin_fd (or
// /dev/null). -1 pid on failure, errno set.
std::pair<pid_t, int> spawn(const std::vector<std::string>& args, int stdin_fd, bool merge) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (merge) posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    errno = rc;
    return {-1, -1};
  }
  return {pid, fds[0]};
}

// Reads fd until a line satisfying done, the end, or the deadline.
// Returns false at the deadline.
bool readUntil(int fd, std::string& out, std::chrono::steady_clock::time_point deadline,
               bool (*done)(const std::string&)) {
  char buf[4096];
  while (!done(out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0 ? false : true;
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return true;  // the end
    out.append(buf, static_cast<size_t>(got));
  }
  return true;
}

bool hasReadyOrError(const std::string& out) {
  return out.find("ready\n") != std::string::npos || out.find("error: ") != std::string::npos;
}
bool never(const std::string&) { return false; }

// Runs a tool and returns its exit status and standard output (its standard
// error goes to the test's).
std::pair<int, std::string> runTool(const std::vector<std::string>& args, int stdin_fd = -1) {
  auto [pid, out] = spawn(args, stdin_fd, false);
  if (pid < 0) return {-1, "cannot start " + args[0] + ": " + std::strerror(errno)};
  std::string text;
  readUntil(out, text, std::chrono::steady_clock::now() + std::chrono::minutes(2), never);
  close(out);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// A memory file holding names separated by NUL, positioned at its start, for
// xargs -0 to read as its standard input.
int nameList(const std::vector<std::string>& names) {
  const int fd = memfd_create("qb-tree-names", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::string all;
  for (const auto& n : names) {
    all += n;
    all.push_back('\0');
  }
  size_t off = 0;
  while (off < all.size()) {
    const ssize_t w = write(fd, all.data() + off, all.size() - off);
    if (w <= 0) {
      close(fd);
      return -1;
    }
    off += static_cast<size_t>(w);
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    lines.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// tool run over names by xargs -0, or its failure as an entry of state.
std::pair<bool, std::string> overNames(std::vector<std::string> tool, const std::vector<std::string>& names,
                                       TreeState& state) {
  if (names.empty()) return {true, ""};
  const int list = nameList(names);
  if (list < 0) {
    state.entries["!"] = std::string("name list: ") + std::strerror(errno);
    return {false, ""};
  }
  std::vector<std::string> args = {"/usr/bin/xargs", "-0", "-r"};
  args.insert(args.end(), tool.begin(), tool.end());
  auto [status, out] = runTool(args, list);
  close(list);
  if (status != 0) {
    state.entries["!"] = tool[0] + " failed (" + std::to_string(status) + "): " + out;
    return {false, ""};
  }
  return {true, out};
}

}  // namespace

Result<LinkRacer> LinkRacer::Start(const LinkRaceOptions& options) {
  if (options.folder.empty() || options.folder[0] != '/' || options.decoy.empty()) {
    return Fail(Errorf("link race: folder %q must be absolute and decoy %q given", options.folder, options.decoy));
  }
  if (access(kSetpriv, X_OK) != 0) {
    return Fail(Errorf("link race: %s: %s (util-linux)", kSetpriv, std::strerror(errno)));
  }
  if (access(QB_LINK_RACER, X_OK) != 0) {
    return Fail(Errorf("link race: racer %s: %s", QB_LINK_RACER, std::strerror(errno)));
  }
  std::string folder = options.folder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const std::vector<std::string> args = {
      kSetpriv,
      "--reuid=" + std::to_string(options.uid),
      "--regid=" + std::to_string(options.gid),
      "--clear-groups",
      "--",
      QB_LINK_RACER,
      folder,
      options.decoy,
      std::to_string(options.max_swaps),
      std::to_string(options.after_opens),
      std::to_string(options.pause_us),
  };
  std::vector<std::string> all = args;
  if (options.decoy_in_place) all.emplace_back("folder");
  struct stat original {};
  if (lstat(folder.c_str(), &original) != 0) {
    return Fail(Errorf("link race: %s: %s", folder, std::strerror(errno)));
  }
  auto [pid, out] = spawn(all, -1, true);
  if (pid < 0) return Fail(Errorf("link race: start %s: %s", kSetpriv, std::strerror(errno)));

  LinkRacer racer;
  racer.pid_ = pid;
  racer.out_ = out;
  racer.folder_ = folder;
  const size_t slash = folder.rfind('/');
  racer.link_ = options.decoy_in_place ? options.decoy
                                       : folder.substr(0, slash + 1) + "." + folder.substr(slash + 1) + ".race-link";
  racer.in_place_ = options.decoy_in_place;
  racer.folder_inode_ = original.st_ino;
  const bool in_time = readUntil(out, racer.output_, std::chrono::steady_clock::now() + std::chrono::seconds(20),
                                 hasReadyOrError);
  if (racer.output_.find("ready\n") == std::string::npos) {
    racer.Stop();
    return Fail(Errorf("link race as uid %d on %s: racer did not get ready%s: %s", options.uid, folder,
                       in_time ? "" : " in 20 s", racer.output_));
  }
  return racer;
}

LinkRacer::LinkRacer(LinkRacer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      folder_(std::move(other.folder_)),
      link_(std::move(other.link_)),
      in_place_(other.in_place_),
      folder_inode_(other.folder_inode_),
      output_(std::move(other.output_)),
      swaps_(other.swaps_) {}

LinkRacer& LinkRacer::operator=(LinkRacer&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    folder_ = std::move(other.folder_);
    link_ = std::move(other.link_);
    in_place_ = other.in_place_;
    folder_inode_ = other.folder_inode_;
    output_ = std::move(other.output_);
    swaps_ = other.swaps_;
  }
  return *this;
}

LinkRacer::~LinkRacer() { Stop(); }

size_t LinkRacer::Stop() {
  if (pid_ < 0) return swaps_;
  // The racer is this process's child and stays a zombie until reaped here,
  // so its number cannot have gone to another process.
  kill(pid_, SIGTERM);
  if (!readUntil(out_, output_, std::chrono::steady_clock::now() + std::chrono::seconds(10), never)) {
    kill(pid_, SIGKILL);
  }
  close(out_);
  out_ = -1;
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  const size_t at = output_.rfind("swaps ");
  if (at != std::string::npos) swaps_ = std::strtoull(output_.c_str() + at + 6, nullptr, 10);
  restore();
  return swaps_;
}

// A racer killed in the middle leaves the folder under the link's name:
// swap it back as root and remove the link.
void LinkRacer::restore() {
  if (folder_.empty()) return;
  struct stat at_folder {}, at_link {};
  if (in_place_) {
    // The two folders exchanged an odd number of times: the original is at
    // the decoy's name.
    if (lstat(folder_.c_str(), &at_folder) == 0 && at_folder.st_ino != folder_inode_) {
      renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    }
    return;
  }
  const bool folder_is_link = lstat(folder_.c_str(), &at_folder) == 0 && S_ISLNK(at_folder.st_mode);
  const bool link_is_dir = lstat(link_.c_str(), &at_link) == 0 && S_ISDIR(at_link.st_mode);
  if (folder_is_link && link_is_dir) {
    renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
  }
  if (lstat(link_.c_str(), &at_link) == 0 && S_ISLNK(at_link.st_mode)) unlink(link_.c_str());
}

TreeState SnapshotTree(const std::string& root) {
  TreeState state;
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0) {
    state.entries["."] = errno == ENOENT ? "absent" : std::string("unreadable: ") + std::strerror(errno);
    return state;
  }
  // Names as find lists them (never following a link), with each link's target.
  auto [status, listing] = runTool({"/usr/bin/find", "-P", root, "-printf", "%P\\0%y\\0%l\\0"});
  if (status != 0) {
    state.entries["!"] = "find failed (" + std::to_string(status) + ")";
    return state;
  }
  const auto fields = splitNul(listing);
  struct Item {
    std::string rel, type, target;
  };
  std::vector<Item> items;
  for (size_t i = 0; i + 2 < fields.size(); i += 3) items.push_back({fields[i], fields[i + 1], fields[i + 2]});
  std::vector<std::string> all, regular, not_links;
  for (const auto& item : items) {
    const std::string full = item.rel.empty() ? root : root + "/" + item.rel;
    all.push_back(full);
    if (item.type == "f") regular.push_back(full);
    if (item.type != "l") not_links.push_back(full);
  }
  auto [stat_ok, stats] = overNames({"/usr/bin/stat", "--printf=%F\\0%a\\0%u:%g\\0", "--"}, all, state);
  auto [sum_ok, sums] = overNames({"/usr/bin/sha256sum", "--"}, regular, state);
  auto [acl_ok, acls] = overNames({"/usr/bin/getfacl", "--absolute-names", "-p", "--"}, not_links, state);
  if (!stat_ok || !sum_ok || !acl_ok) return state;

  const auto stat_fields = splitNul(stats);
  std::vector<std::string> digests;
  for (const auto& line : splitLines(sums)) {
    // A name with a backslash or newline makes sha256sum escape it and start
    // the line with a backslash; the digest follows either way.
    const std::string_view l = line;
    digests.emplace_back(l.substr(l.starts_with('\\') ? 1 : 0, 64));
  }
  std::vector<std::string> acl_texts;
  for (const auto& line : splitLines(acls)) {
    if (line.starts_with("# file:")) {
      acl_texts.emplace_back();
    } else if (!line.empty() && line[0] != '#' && !acl_texts.empty()) {
      if (!acl_texts.back().empty()) acl_texts.back() += ',';
      acl_texts.back() += line;
    }
  }
  if (stat_fields.size() != 3 * items.size() || digests.size() != regular.size() ||
      acl_texts.size() != not_links.size()) {
    state.entries["!"] = "tool output does not match the " + std::to_string(items.size()) + " names listed";
    return state;
  }
  size_t next_digest = 0, next_acl = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string type = stat_fields[3 * i];
    for (char& c : type) {
      if (c == ' ') c = '-';
    }
    std::string digest = "-";
    if (items[i].type == "f") digest = digests[next_digest++];
    if (items[i].type == "l") digest = "->" + items[i].target;
    const std::string acl = items[i].type == "l" ? "-" : acl_texts[next_acl++];
    state.entries[items[i].rel.empty() ? "." : items[i].rel] =
        type + " " + stat_fields[3 * i + 1] + " " + stat_fields[3 * i + 2] + " " + digest + " " + acl;
  }
  return state;
}

std::string DiffTrees(const TreeState& before, const TreeState& after) {
  std::string diff;
  auto b = before.entries.begin();
  auto a = after.entries.begin();
  while (b != before.entries.end() || a != after.entries.end()) {
    if (a == after.entries.end() || (b != before.entries.end() && b->first < a->first)) {
      diff += "- " + b->first + ": " + b->second + "\n";
      ++b;
    } else if (b == before.entries.end() || a->first < b->first) {
      diff += "+ " + a->first + ": " + a->second + "\n";
      ++a;
    } else {
      if (a->second != b->second) diff += "~ " + a->first + ": " + b->second + " => " + a->second + "\n";
      ++a;
      ++b;
    }
  }
  return diff;
}

}  // namespace qb::test
