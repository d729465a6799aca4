#include "support/mapping_child.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qb::test {

MappingChild::MappingChild(const MappingChildOptions& options) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  // Everything the child needs is prepared before the fork: after it only
  // async-signal-safe calls run.
  const char* map = options.MapFile.empty() ? nullptr : options.MapFile.c_str();
  const bool drop = options.Uid.has_value();
  const unsigned uid = options.Uid.value_or(0);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    if (map != nullptr) {
      int fd = ::open(map, O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::mmap(nullptr, 1, PROT_READ, MAP_PRIVATE, fd, 0) == MAP_FAILED) ::_exit(100);
    }
    if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(101);
    char ok = 1;
    if (::write(fds[1], &ok, 1) != 1) ::_exit(102);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  if (pid_ > 0) {
    char ok = 0;
    ready_ = ::read(fds[0], &ok, 1) == 1 && ok == 1;
  }
  ::close(fds[0]);
}

MappingChild::~MappingChild() { Kill(); }

void MappingChild::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace qb::test
