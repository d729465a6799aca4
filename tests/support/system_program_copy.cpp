#include "support/system_program_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "base/context/context.h"
#include "base/sync/mutex.h"
#include "platform/held_program.h"

namespace qb::test {

namespace {

std::string failure(const std::string& what, const std::string& path) {
  return "copy a fixture program: " + what + " " + path + ": " + std::strerror(errno);
}

struct Copies {
  sync::Mutex mu;
  std::string folder GUARDED_BY(mu);
  pid_t owner GUARDED_BY(mu) = 0;  // the process that made the folder: a forked child leaves it be
  std::map<std::string, std::string> made GUARDED_BY(mu);
};

Copies& copies() {
  // Never destroyed: a child that exits through exit() must not touch it.
  static Copies* all = new Copies;
  return *all;
}

void removeFolder() {
  Copies& c = copies();
  // At exit a lock still taken stays taken (a thread copying a program as
  // the process ends, or in a forked child one of the parent's that held it
  // at the fork): its folder is left rather than the exit hung.
  sync::UniqueLock lock(c.mu, std::defer_lock);
  if (!lock.TryLock()) return;
  if (!c.folder.empty() && ::getpid() == c.owner) {
    std::error_code ec;
    std::filesystem::remove_all(c.folder, ec);
  }
}

std::string makeFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qb-programs-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error(failure("make a folder like", tmpl));
  // mkdtemp makes it 0700; the tool accounts must reach what lies in it.
  if (::chmod(tmpl.c_str(), 0755) != 0) throw std::runtime_error(failure("open to tools", tmpl));
  return tmpl;
}

void copyBytes(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error(failure("open", from));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (out < 0) {
    ::close(in);
    throw std::runtime_error(failure("create", to));
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    bool ok = n > 0;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += ok ? w : 0;
    }
    if (!ok) {
      const std::string message = failure("copy", from);
      ::close(in);
      ::close(out);
      throw std::runtime_error(message);
    }
  }
  ::close(in);
  // Written in full before anyone may run it: an executable still open for
  // writing is refused by exec (ETXTBSY).
  const bool done = ::fchmod(out, 0755) == 0 && ::close(out) == 0;
  if (!done) throw std::runtime_error(failure("finish", to));
}

}  // namespace

std::string SystemProgramCopy(const std::string& path) {
  Copies& c = copies();
  sync::MutexLock lock(c.mu);
  if (auto it = c.made.find(path); it != c.made.end()) return it->second;
  // A build tree of root's holds programs the service runs where they lie,
  // by its own judgement: no copy (the service executable is some 170 MB).
  if (platform::OpenSystemProgram(Background(), path)) {
    c.made.emplace(path, path);
    return path;
  }
  if (c.folder.empty() || c.owner != ::getpid()) {
    c.folder = makeFolder();
    c.owner = ::getpid();
    c.made.clear();
    static const bool registered = std::atexit(removeFolder) == 0;
    (void)registered;
  }
  // One folder per program, so each keeps its own name (its argv[0] and
  // what a script finds as $0).
  const std::string folder = c.folder + "/" + std::to_string(c.made.size());
  if (::mkdir(folder.c_str(), 0755) != 0 || ::chmod(folder.c_str(), 0755) != 0) {
    throw std::runtime_error(failure("make", folder));
  }
  const std::string copy = folder + "/" + std::filesystem::path(path).filename().string();
  copyBytes(path, copy);
  c.made.emplace(path, copy);
  return copy;
}

}  // namespace qb::test
