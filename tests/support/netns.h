// Named network namespaces for tests that need several hosts on one machine
// (a tunnel and its peer, a client behind a NAT router and a server): each
// is made with `ip netns add` in a mount namespace of the test program's own
// (entered by the thread's first Make: use it on that thread or on threads
// started after), joined to others by veth pairs the test makes,
// and deleted with everything in it when the object goes.
//
//   auto ns = NetNamespace::Make("qbwga");          // name: prefix + RunMark()
//   if (!ns) GTEST_SKIP() << ns.error();
//   RunCommand(ns->Exec() + "ping -c 1 10.0.0.2");
//   auto sock = ns->Within([] { return socket(...); });  // made inside it
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

namespace qb::test {

// Moves the calling thread (call it before the test starts threads) into a
// new, unnamed network namespace with its loopback up, for tests whose
// every call, tool and thread must run inside one (the namespace goes with
// the process). Returns "" on success, else why it cannot, for GTEST_SKIP.
std::string EnterNewNetworkNamespace();

// Sends size random bytes over TCP from one namespace to a listener at
// address:5201 in another (each given by its command prefix, "" for the
// caller's own) and returns the SHA-256 of what was sent and of what
// arrived, as lower-case hex; work files go into dir.
struct TransferDigests {
  std::string sent;
  std::string received;
};
TransferDigests TransferOverTCP(const std::string& fromExec, const std::string& toExec, const std::string& address,
                                std::size_t size, const std::filesystem::path& dir);

class NetNamespace {
 public:
  // A fresh namespace with its loopback up, or why there is none (not
  // root, no `ip`), for GTEST_SKIP.
  static std::expected<NetNamespace, std::string> Make(const std::string& prefix);
  ~NetNamespace();
  NetNamespace(NetNamespace&& other) noexcept : name_(std::exchange(other.name_, "")) {}
  NetNamespace& operator=(NetNamespace&&) = delete;
  NetNamespace(const NetNamespace&) = delete;

  const std::string& Name() const { return name_; }
  // The prefix of a command line run inside: "ip netns exec <name> ".
  std::string Exec() const { return "ip netns exec " + name_ + " "; }
  // The option that points `ip` at the namespace: "-n <name>".
  std::string Ip() const { return "ip -n " + name_ + " "; }

  // Runs f on the calling thread inside the namespace and returns to the
  // original one; sockets and devices f makes stay inside.
  template <typename F>
  auto Within(F&& f) const {
    int saved = enter();
    struct Back {
      int fd;
      ~Back() { leave(fd); }
    } back{saved};
    return f();
  }

 private:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {}
  int enter() const;
  static void leave(int saved);
  std::string name_;
};

}  // namespace qb::test
