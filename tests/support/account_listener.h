// A TCP listener of another account, for tests of what the service sends to
// a loopback port: a child process that drops to an unprivileged uid, listens
// on 127.0.0.1 (or the dual-stack "::") on the port asked for or one the
// system picks, and reports how many bytes reached it. The child may be put
// into a resource group before it drops its rights. Needs root.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "base/error/error.h"
#include "platform/resource_group.h"

namespace qb::test {

class AccountListener {
 public:
  struct Options {
    std::uint16_t Port = 0;  // 0: one the system picks
    bool DualStack = false;  // listen on "::" with IPv4 mapped in
    // Accept the connections that come (each read to its end), or leave
    // them queued, never accepted.
    bool Accepts = true;
    // At most this many connections are accepted before the count is told.
    int Connections = 1;
    platform::ResourceGroup* Group = nullptr;
  };
  AccountListener(unsigned uid, Options options);
  ~AccountListener();  // kills and reaps the child
  AccountListener(const AccountListener&) = delete;
  AccountListener& operator=(const AccountListener&) = delete;

  pid_t pid() const { return pid_; }
  // 0 when the child could not listen.
  std::uint16_t port() const { return port_; }
  // Whether the child was put into the group.
  const Error& added() const { return added_; }
  // Connections accepted so far and bytes read from them, without waiting.
  struct Tally {
    int Connections = 0;
    long Bytes = 0;
  };
  Tally Received();
  // The bytes read from the next connection accepted, once it ended; -1 when
  // the child went first.
  long NextConnectionBytes();

 private:
  pid_t pid_ = -1;
  int fromChild_ = -1;
  std::uint16_t port_ = 0;
  Error added_;
  Tally tally_;
};

}  // namespace qb::test
