#include "support/creation_racer.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qb::test {
namespace {

// The child's loop: only system calls and fixed buffers, as after a fork of
// a process with threads.
[[noreturn]] void race(const CreationRaceOptions& o, int stop, int ready, int result) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(o.gid, o.gid, o.gid) != 0 || ::setresuid(o.uid, o.uid, o.uid) != 0) {
    ::_exit(3);
  }
  const int folder = ::open(o.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  if (folder < 0 || watch < 0 || ::inotify_add_watch(watch, o.folder.c_str(), IN_CREATE | IN_ONLYDIR) < 0) ::_exit(4);
  const char go = 1;
  if (::write(ready, &go, 1) != 1) ::_exit(5);
  std::size_t swaps = 0;
  alignas(inotify_event) char buf[8192];
  char aside[512];
  pollfd fds[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
  while (swaps < o.max_swaps) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(watch, buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (e->len == 0 || (e->mask & IN_ISDIR) == 0) continue;
      const std::size_t len = std::strlen(e->name);
      if (len + 32 > sizeof aside || std::strncmp(e->name, o.prefix.c_str(), o.prefix.size()) != 0) continue;
      if (len >= 7 && std::strcmp(e->name + len - 7, ".theirs") == 0) continue;  // its own
      // A folder of its own at the name (made before, then exchanged in
      // one step), the created one moved aside.
      std::memcpy(aside, e->name, len);
      std::memcpy(aside + len, ".theirs", 8);
      if (::mkdirat(folder, aside, 0755) != 0) continue;
      if (::renameat2(folder, aside, folder, e->name, RENAME_EXCHANGE) == 0) ++swaps;
    }
  }
  (void)::write(result, &swaps, sizeof swaps);
  ::_exit(0);
}

}  // namespace

CreationRacer::CreationRacer(CreationRacer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stop_(std::exchange(other.stop_, -1)),
      result_(std::exchange(other.result_, -1)) {}

CreationRacer& CreationRacer::operator=(CreationRacer&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    stop_ = std::exchange(other.stop_, -1);
    result_ = std::exchange(other.result_, -1);
  }
  return *this;
}

CreationRacer::~CreationRacer() { Stop(); }

Result<CreationRacer> CreationRacer::Start(const CreationRaceOptions& options) {
  int stop[2], ready[2], result[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return Fail(Error::New("racer pipe"));
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) return Fail(Error::New("racer pipe"));
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::New("fork racer"));
  if (pid == 0) race(options, stop[0], ready[1], result[1]);
  ::close(stop[0]);
  ::close(ready[1]);
  ::close(result[1]);
  CreationRacer racer;
  racer.pid_ = pid;
  racer.stop_ = stop[1];
  racer.result_ = result[0];
  char go = 0;
  const ssize_t got = ::read(ready[0], &go, 1);
  ::close(ready[0]);
  if (got != 1) {
    racer.Stop();
    return Fail(Error::New("the racer did not start (can the account reach the folder?)"));
  }
  return racer;
}

std::size_t CreationRacer::Stop() {
  if (pid_ < 0) return 0;
  const char stop = 1;
  (void)::write(stop_, &stop, 1);
  std::size_t swaps = 0;
  if (::read(result_, &swaps, sizeof swaps) != static_cast<ssize_t>(sizeof swaps)) swaps = 0;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(stop_);
  ::close(result_);
  pid_ = stop_ = result_ = -1;
  return swaps;
}

}  // namespace qb::test
