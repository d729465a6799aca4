/*
 * Forks, lets the body run in the child and gathers its text over a pipe and its status from
 * waitpid. The mount namespace variant wraps the body, and relies on report ending the child so
 * that the body does not run after a failed setup.
 */
#include "support/child_report.h"

#include <sys/wait.h>
#include <unistd.h>

#include "support/mount_namespace.h"

namespace qb::test {

bool ChildReport::Ended() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

ChildReport RunInChild(const std::function<void(const EndChild&)>& body) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {-1, "pipe failed"};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {-1, "fork failed"};
  }
  if (pid == 0) {
    ::close(pipefd[0]);
    body([&](const std::string& text, int code) {
      (void)!::write(pipefd[1], text.data(), text.size());
      ::_exit(code);
    });
    ::_exit(99);
  }
  ::close(pipefd[1]);
  ChildReport out;
  char buf[512];
  // Read to end of file before waiting: a child whose text overfills the pipe would block in write
  // and never exit.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  if (::waitpid(pid, &out.status, 0) != pid) out.status = -1;
  return out;
}

ChildReport RunInMountNamespace(const std::function<void(const EndChild&)>& body) {
  return RunInChild([&](const EndChild& report) {
    if (std::string why = EnterNewMountNamespace(); !why.empty()) report("mount namespace failed: " + why, 10);
    body(report);
  });
}

}  // namespace qb::test
