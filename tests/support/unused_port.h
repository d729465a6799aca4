// A port for a test's server to listen on later, after the test has handed
// it to the code under test.
//
//   const std::uint16_t port = qb::test::UnusedPort();
//
// A port the kernel picks for a socket bound to port 0 comes from its
// ephemeral range, the range it also gives every outgoing connection: once
// such a socket is closed, any test's connection on this machine may take
// the port as its source before the server binds it, and the server's start
// fails with the address in use. These ports come from below that range,
// so no outgoing connection takes them; the random start keeps test
// programs that run side by side apart.
#pragma once

#include <cstdint>

namespace qb::test {

// A port below the ephemeral range that neither a TCP nor a UDP socket of
// any address uses now, never the same twice in one process. Aborts the
// test program when none is found.
std::uint16_t UnusedPort();

}  // namespace qb::test
