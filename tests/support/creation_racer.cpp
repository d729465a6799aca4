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
bool writeWhole(const char* path, int flags, const std::string& content) {
  const int fd = ::open(path, flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) return false;
  const bool wrote = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  return wrote;
}

// One rewrite of the file, by its path as the account sees it: in place
// where the file lets it write, else a file of its own renamed over the
// name (what write on the folder alone allows). True when it landed.
bool rewriteOnce(const std::string& path, const std::string& aside, const std::string& content) {
  if (writeWhole(path.c_str(), O_CREAT | O_TRUNC, content)) return true;
  return writeWhole(aside.c_str(), O_CREAT | O_TRUNC, content) && ::rename(aside.c_str(), path.c_str()) == 0;
}

// Its own file, made aside to be renamed over the name.
bool isTheirs(const char* name) {
  const std::size_t len = std::strlen(name);
  return len >= 7 && std::strcmp(name + len - 7, ".theirs") == 0;
}

// Hands each event of the watch to on_event until stop is written or
// on_event returns false.
template <typename OnEvent>
void eachEvent(int watch, int stop, OnEvent&& on_event) {
  alignas(inotify_event) char buf[8192];
  pollfd fds[2] = {{watch, POLLIN, 0}, {stop, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      if (!on_event(*e)) return;
    }
  }
}

[[noreturn]] void rewriteRace(const CreationRaceOptions& o, const std::string& path, const std::string& aside,
                              int watch, int stop, int ready, int result) {
  const char first = rewriteOnce(path, aside, o.rewrite_with) ? 1 : 2;
  if (::write(ready, &first, 1) != 1) ::_exit(5);
  std::size_t landed = 0, events = 0;
  if (o.max_swaps > 0) {
    eachEvent(watch, stop, [&](const inotify_event& e) {
      // Its own rename is not the service's work.
      if (e.len != 0 && isTheirs(e.name)) return true;
      if (rewriteOnce(path, aside, o.rewrite_with)) ++landed;
      return ++events < o.max_swaps;
    });
  }
  (void)::write(result, &landed, sizeof landed);
  ::_exit(0);
}

[[noreturn]] void race(const CreationRaceOptions& o, const std::string& rewrite_path,
                       const std::string& rewrite_aside, int stop, int ready, int result) {
  if (::setgroups(o.groups.size(), o.groups.data()) != 0 || ::setresgid(o.gid, o.gid, o.gid) != 0 ||
      ::setresuid(o.uid, o.uid, o.uid) != 0) {
    ::_exit(3);
  }
  const bool rewriting = !o.rewrite.empty();
  const int folder = ::open(o.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int watch = ::inotify_init1(IN_CLOEXEC);
  const std::uint32_t events = rewriting ? IN_CREATE | IN_ATTRIB : IN_CREATE | IN_ONLYDIR;
  if (folder < 0 || watch < 0 || ::inotify_add_watch(watch, o.folder.c_str(), events) < 0) ::_exit(4);
  if (rewriting) rewriteRace(o, rewrite_path, rewrite_aside, watch, stop, ready, result);
  const char go = 1;
  if (::write(ready, &go, 1) != 1) ::_exit(5);
  std::size_t swaps = 0;
  char aside[512];
  if (o.max_swaps > 0) {
    eachEvent(watch, stop, [&](const inotify_event& e) {
      if (e.len == 0 || (e.mask & IN_ISDIR) == 0) return true;
      const std::size_t len = std::strlen(e.name);
      if (len + 32 > sizeof aside || std::strncmp(e.name, o.prefix.c_str(), o.prefix.size()) != 0) return true;
      if (isTheirs(e.name)) return true;  // its own
      // A folder of its own at the name (made before, then exchanged in
      // one step), the created one moved aside.
      std::memcpy(aside, e.name, len);
      std::memcpy(aside + len, ".theirs", 8);
      if (::mkdirat(folder, aside, 0755) != 0) return true;
      if (::renameat2(folder, aside, folder, e.name, RENAME_EXCHANGE) == 0) ++swaps;
      return swaps < o.max_swaps;
    });
  }
  (void)::write(result, &swaps, sizeof swaps);
  ::_exit(0);
}

}  // namespace

CreationRacer::CreationRacer(CreationRacer&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), stop_(std::exchange(other.stop_, -1)),
      result_(std::exchange(other.result_, -1)), first_landed_(other.first_landed_) {}

CreationRacer& CreationRacer::operator=(CreationRacer&& other) noexcept {
  if (this != &other) {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    stop_ = std::exchange(other.stop_, -1);
    result_ = std::exchange(other.result_, -1);
    first_landed_ = other.first_landed_;
  }
  return *this;
}

CreationRacer::~CreationRacer() { Stop(); }

Result<CreationRacer> CreationRacer::Start(const CreationRaceOptions& options) {
  int stop[2], ready[2], result[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return Fail(Error::New("racer pipe"));
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(result, O_CLOEXEC) != 0) return Fail(Error::New("racer pipe"));
  // Built before the fork: the child only makes system calls.
  const std::string rewrite_path = options.rewrite.empty() ? std::string() : options.folder + "/" + options.rewrite;
  const std::string rewrite_aside = rewrite_path + ".theirs";
  const pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::New("fork racer"));
  if (pid == 0) race(options, rewrite_path, rewrite_aside, stop[0], ready[1], result[1]);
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
  racer.first_landed_ = go == 1;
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
