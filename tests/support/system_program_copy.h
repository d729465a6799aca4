// A fixture program (the fake SteamCMD, the SteamCMD helper host) where the
// service runs it as a program of the system's installation. The service
// runs such a program only when it and every folder above it are root's
// (or the service's) and writable by no one else; a build tree in a
// contributor's home is not, and the service rightly refuses it there. So
// the tests run a copy of the program's bytes placed in a folder of this
// process's own, made for it.
//
//   std::string fake = qb::test::SystemProgramCopy(QB_FAKE_STEAMCMD);
#pragma once

#include <string>

namespace qb::test {

// path itself when the service would run the program where it lies (a
// build tree of root's); else the path of a copy, made once per process in
// a folder of this process's user, mode 0755 (readable by the accounts the
// tools run as, writable by no one else) below $TMPDIR (or /tmp), and
// removed when the process that made it exits. Throws std::runtime_error
// when the copy cannot be made, failing the test.
std::string SystemProgramCopy(const std::string& path);

}  // namespace qb::test
