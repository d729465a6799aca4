// qb-link-racer: the other account of a link race. Run as that account (the
// harness starts it under setpriv), it plants a link to a decoy next to a
// folder and swaps the two names with renameat2(RENAME_EXCHANGE), either at
// once in a loop or after the folder's N-th open (inotify IN_OPEN), so a
// process that reaches the folder by path lands in the decoy part of the
// time. At its bound or on SIGTERM it puts the folder back under its name,
// removes its link and prints how many exchanges it made. With the mode
// "folder" the decoy is a folder of the same parent and is exchanged with
// the folder itself, no link made: a directory put in the folder's place,
// which no check for links can see.
//
//   qb-link-racer FOLDER DECOY MAX_SWAPS AFTER_OPENS PAUSE_US [folder]
//
// Output (stdout): "ready" once the link is in place (and the watch set),
// then "swaps N" at the end; on failure one "error: ..." line and exit 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;

void onTerm(int) { g_stop = 1; }

[[noreturn]] void fail(const std::string& what) {
  std::printf("error: %s: %s\n", what.c_str(), std::strerror(errno));
  std::fflush(stdout);
  std::exit(1);
}

bool exchange(int parent, const std::string& a, const std::string& b) {
  return renameat2(parent, a.c_str(), parent, b.c_str(), RENAME_EXCHANGE) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && !(argc == 7 && std::strcmp(argv[6], "folder") == 0)) {
    std::printf("error: usage: qb-link-racer FOLDER DECOY MAX_SWAPS AFTER_OPENS PAUSE_US [folder]\n");
    return 2;
  }
  const bool in_place = argc == 7;
  const std::string folder = argv[1];
  const std::string decoy = argv[2];
  const uint64_t max_swaps = std::strtoull(argv[3], nullptr, 10);
  const long after_opens = std::strtol(argv[4], nullptr, 10);
  const unsigned long pause_us = std::strtoul(argv[5], nullptr, 10);

  const size_t slash = folder.rfind('/');
  if (slash == std::string::npos || slash + 1 == folder.size()) {
    errno = EINVAL;
    fail("folder " + folder + " is not an absolute path with a name");
  }
  const std::string parent_path = slash == 0 ? "/" : folder.substr(0, slash);
  const std::string leaf = folder.substr(slash + 1);
  std::string link = "." + leaf + ".race-link";
  if (in_place) {
    const size_t at = decoy.rfind('/');
    if (at == std::string::npos || (at == 0 ? std::string("/") : decoy.substr(0, at)) != parent_path) {
      errno = EINVAL;
      fail("decoy " + decoy + " is not a folder beside " + folder);
    }
    link = decoy.substr(at + 1);
  }

  // SIGTERM stays blocked except while waiting (ppoll) and during the swap
  // loop, so that a stop cannot slip in between a check and a blocking wait.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);

  const int parent = open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) fail("open " + parent_path);
  struct stat st {};
  if (fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("stat " + folder);
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    fail(folder);
  }
  if (!in_place) {
    unlinkat(parent, link.c_str(), 0);  // one left by a racer that was killed
    if (symlinkat(decoy.c_str(), parent, link.c_str()) != 0) fail("create link " + parent_path + "/" + link);
  }

  int watch = -1;
  if (after_opens > 0) {
    watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (watch < 0) fail("inotify_init1");
    // Closes are watched only to be ignored: inotify merges an event into
    // the identical one before it while unread, so two opens with a close
    // between them would count as one.
    if (inotify_add_watch(watch, folder.c_str(), IN_OPEN | IN_CLOSE | IN_ONLYDIR | IN_DONT_FOLLOW) < 0) {
      const int saved = errno;
      if (!in_place) unlinkat(parent, link.c_str(), 0);
      errno = saved;
      fail("watch " + folder);
    }
  }
  // Swap once and back before saying ready: a parent the account may not
  // change (sticky, not its own) fails here, visibly, not in the middle.
  if (!exchange(parent, leaf, link) || !exchange(parent, leaf, link)) {
    const int saved = errno;
    if (!in_place) unlinkat(parent, link.c_str(), 0);
    errno = saved;
    fail("exchange " + folder + " and its link");
  }
  std::printf("ready\n");
  std::fflush(stdout);

  sigset_t open_mask;
  sigemptyset(&open_mask);
  if (watch >= 0) {
    // Events of the folder itself have no name; a file opened inside it
    // reports its name and is not counted.
    long opens = 0;
    alignas(struct inotify_event) char buf[4096];
    while (!g_stop && opens < after_opens) {
      struct pollfd p {watch, POLLIN, 0};
      const int n = ppoll(&p, 1, nullptr, &open_mask);
      if (n < 0 && errno != EINTR) fail("wait for opens");
      for (;;) {
        const ssize_t len = read(watch, buf, sizeof buf);
        if (len <= 0) break;
        for (ssize_t off = 0; off < len;) {
          const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
          if ((ev->mask & IN_OPEN) != 0 && ev->len == 0) ++opens;
          off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
      }
    }
  }

  sigprocmask(SIG_UNBLOCK, &term, nullptr);
  uint64_t swaps = 0;
  bool swapped = false;
  while (!g_stop && swaps < max_swaps) {
    if (!exchange(parent, leaf, link)) {
      // Someone removed or replaced one of the two names: say so, then
      // leave things as they are as far as they are ours.
      std::printf("stopped: exchange %s and its link: %s\n", folder.c_str(), std::strerror(errno));
      break;
    }
    swapped = !swapped;
    ++swaps;
    if (pause_us > 0) usleep(static_cast<useconds_t>(pause_us));
  }
  sigprocmask(SIG_BLOCK, &term, nullptr);
  if (swapped && !exchange(parent, leaf, link)) fail("put " + folder + " back");
  if (!in_place) unlinkat(parent, link.c_str(), 0);
  std::printf("swaps %llu\n", static_cast<unsigned long long>(swaps));
  std::fflush(stdout);
  return 0;
}
