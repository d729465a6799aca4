#include "support/account_child.h"

#include <grp.h>
#include <mqueue.h>
#include <sys/mman.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "support/run_command.h"

namespace qb::test {

ChildReport RunAsAccount(uid_t uid, gid_t gid, const std::function<std::string()>& body) {
  return RunInChild([&](const EndChild& report) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      report(std::string("switch to the account: ") + std::strerror(errno), 10);
    }
    report(body(), 0);
  });
}

AccountLeftovers::~AccountLeftovers() {
  for (key_t key : keys) {
    const std::string k = std::to_string(key);
    RunCommand("ipcrm -M " + k + " -Q " + k + " -S " + k + " 2>/dev/null");
  }
  for (const std::string& name : names) {
    ::mq_unlink(name.c_str());
    ::shm_unlink(name.c_str());
  }
  for (const std::string& account : accounts) RunCommand("userdel " + account + " 2>/dev/null");
}

Result<SegmentHolder> SegmentHolder::Attach(int id) {
  int attached[2], release[2];
  if (::pipe(attached) != 0) return Fail(Errorf("pipe: %s", std::strerror(errno)));
  if (::pipe(release) != 0) {
    ::close(attached[0]);
    ::close(attached[1]);
    return Fail(Errorf("pipe: %s", std::strerror(errno)));
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(attached[0]);
    ::close(release[1]);
    const bool at = ::shmat(id, nullptr, SHM_RDONLY) != reinterpret_cast<void*>(-1);
    (void)!::write(attached[1], at ? "a" : "-", 1);
    // Until the test closes its end.
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(attached[1]);
  ::close(release[0]);
  SegmentHolder holder;
  holder.pid_ = pid;
  holder.release_ = release[1];
  if (pid < 0) {
    ::close(attached[0]);
    return Fail(Errorf("fork: %s", std::strerror(errno)));
  }
  char byte = 0;
  const bool read = ::read(attached[0], &byte, 1) == 1;
  ::close(attached[0]);
  if (!read || byte != 'a') return Fail(Errorf("the holder could not attach segment %d", static_cast<long long>(id)));
  return holder;
}

SegmentHolder::SegmentHolder(SegmentHolder&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), release_(std::exchange(other.release_, -1)) {}

SegmentHolder::~SegmentHolder() { Release(); }

void SegmentHolder::Release() {
  if (release_ >= 0) ::close(std::exchange(release_, -1));
  if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
}

}  // namespace qb::test
