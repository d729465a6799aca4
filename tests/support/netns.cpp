#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/mount_namespace.h"
#include "support/run_command.h"
#include "support/run_mark.h"

namespace qb::test {

std::string EnterNewNetworkNamespace() {
  if (::geteuid() != 0) return "needs root for network namespaces";
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  auto [rc, out] = RunCommand("ip link set lo up");
  if (rc != 0) return "ip link set lo up: " + out;
  return "";
}

TransferDigests TransferOverTCP(const std::string& fromExec, const std::string& toExec, const std::string& address,
                                std::size_t size, const std::filesystem::path& dir) {
  const auto file = dir / "payload";
  const auto got = dir / "received";
  std::filesystem::remove(got);
  (void)RunCommand("head -c " + std::to_string(size) + " /dev/urandom >" + file.string());
  TransferDigests out;
  out.sent = RunCommand("sha256sum " + file.string() + " | cut -d' ' -f1").second;
  if (!out.sent.empty() && out.sent.back() == '\n') out.sent.pop_back();
  (void)RunCommand(toExec +
                   "/usr/bin/python3 -c 'import socket,hashlib\n"
                   "s=socket.socket();s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                   "s.bind((\"" + address + "\",5201));s.listen(1);s.settimeout(20)\n"
                   "c,_=s.accept();c.settimeout(20);h=hashlib.sha256()\n"
                   "while True:\n d=c.recv(65536)\n if not d: break\n h.update(d)\n"
                   "print(h.hexdigest())' >" + got.string() + " 2>&1 &");
  // The listener is up when a connect no longer fails; the sender retries.
  (void)RunCommand(fromExec + "/usr/bin/python3 -c 'import socket,time\n"
                   "for i in range(100):\n"
                   " try:\n  s=socket.create_connection((\"" + address + "\",5201),timeout=20);break\n"
                   " except ConnectionRefusedError: time.sleep(0.05)\n"
                   "s.sendall(open(\"" + file.string() + "\",\"rb\").read());s.close()'");
  for (int i = 0; i < 200 && out.received.size() != 64; ++i) {
    std::ifstream in(got);
    std::getline(in, out.received);
    if (out.received.size() != 64) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return out;
}

std::expected<NetNamespace, std::string> NetNamespace::Make(const std::string& prefix) {
  if (::geteuid() != 0) return std::unexpected("needs root for network namespaces");
  // A name is a bind mount of the namespace below /run/netns, made in a
  // mount namespace of the test program's own (entered once by each thread
  // that makes one; the threads it starts later are inside too): a mount
  // namespace another test made meanwhile would copy it, and the copy keep
  // the network namespace and its links alive after `ip netns del`, a
  // veth's other end under its name included.
  thread_local const std::string own = EnterNewMountNamespace();
  if (!own.empty()) return std::unexpected(own);
  std::string name = prefix + RunMark();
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
