// The paths of the programs the end-to-end tests start. They live in one
// source file, so that the build tree's path is part of that one object and
// not of every test's (and of its compiler-cache key).
#pragma once

namespace qb::e2e {

const char* ServiceExecutable();
const char* IPCClientExecutable();
// The service's systemd unit as the source tree holds it (its restrictions
// are read from there).
const char* ServiceUnitTemplate();
// The service's manual page as the source tree holds it.
const char* ServiceManPage();
// The package's logrotate file as the source tree holds it.
const char* LogrotateConfig();
// The folder of the package's maintainer scripts (postrm, prerm, postinst)
// as the source tree holds it.
const char* PackageScripts();

}  // namespace qb::e2e
