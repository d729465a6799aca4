#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/run_command.h"

namespace qb::test {

std::string EnterNewNetworkNamespace() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  auto [rc, out] = RunCommand("ip link set lo up");
  if (rc != 0) return "ip link set lo up: " + out;
  return "";
}

std::expected<NetNamespace, std::string> NetNamespace::Make(const std::string& prefix) {
  if (::geteuid() != 0) return std::unexpected("needs root for network namespaces");
  std::string name = prefix + std::to_string(::getpid());
  auto [rc, out] = RunCommand("ip netns add " + name + " && ip -n " + name + " link set lo up");
  if (rc != 0) {
    (void)RunCommand("ip netns del " + name);
    return std::unexpected("cannot make a network namespace: " + out);
  }
  return NetNamespace(name);
}

NetNamespace::~NetNamespace() {
  if (!name_.empty()) (void)RunCommand("ip netns del " + name_);
}

int NetNamespace::enter() const {
  int saved = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (saved < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot enter network namespace %s\n", name_.c_str());
    std::abort();
  }
  ::close(target);
  return saved;
}

void NetNamespace::leave(int saved) {
  if (::setns(saved, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "cannot return to the original network namespace\n");
    std::abort();
  }
  ::close(saved);
}

}  // namespace qb::test
