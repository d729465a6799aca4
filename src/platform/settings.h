// The platform layer's settings, read from the environment in this one place.
//
//   QUILLBROOK_PROGRAMDATA        the folder of machine-wide data (default /var/lib)
//   QUILLBROOK_PIPE_DIR           the folder of the local sockets (default /run/quillbrook)
//   QUILLBROOK_SERVICE_HOST       "console" runs the service in the console host
//   QUILLBROOK_ARCHIVE_THREADS    the threads that compress a backup archive and
//                                 inflate a ZIP being extracted (a restore, an
//                                 install), 1 to 256 (default:
//                                 the processors the service may run on, less
//                                 one, which a game server running beside a
//                                 scheduled backup keeps; at least 1)
//   JOURNAL_STREAM                set by systemd when standard error is a stream
//                                 of its journal ("device:inode" of that stream)
//   QUILLBROOK_FOREGROUND_UID     development and tests only: the user taken as
//                                 the one at the console, in place of logind's
//                                 active seat ("none" for nobody)
//   QUILLBROOK_TEST_API_ORIGIN    tests only, and only in a service built with
//   QUILLBROOK_TEST_API_ROOT_CA   QB_SERVICE_TEST_OVERRIDES: the device API's
//   QUILLBROOK_TEST_CONTROL_URL   origin, a PEM file of the roots it is trusted
//                                 under, and the control channel's websocket URL
//   QUILLBROOK_TEST_SNAPSHOT_ROOT_KEY  tests only, likewise: the network
//                                 snapshot's root public key (unpadded URL-safe base64)
//   QUILLBROOK_TEST_NAME_SERVERS  tests only, likewise: the name servers the
//                                 tunnel engine looks relay and STUN hosts up
//                                 in, "address:port" separated by commas
//   QUILLBROOK_TEST_DEPLOYMENT_ARTIFACT_ROOT_CA  tests only, likewise: a PEM
//                                 file of the roots a loopback mirror of signed
//                                 game release artifacts is trusted under
//   QUILLBROOK_TEST_DEPLOYMENT_KILL_AT  tests only, likewise: a point of the
//                                 game deployment ("phase:VERIFYING",
//                                 "step:PLACE_PAYLOAD") at which the service
//                                 kills itself with SIGKILL once it is
//                                 committed, for the crash roads
//   QUILLBROOK_TEST_MOD_SOURCE_ROOT_CA  tests only, likewise: a PEM file of
//   QUILLBROOK_TEST_MOD_SOURCE_HOSTS    the roots loopback fakes of mod sources
//                                 are trusted under, and "host=port" pairs
//                                 separated by commas: each host name resolves
//                                 to 127.0.0.1 and its port 443 goes to port
//                                 (release sources, mirrors and the game host's
//                                 own mod channel alike)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace qb::platform {

// The folder settings, cleaned: each must be an absolute path below the
// file-system root, since the service makes folders of its own in it; any
// other value is refused with a message that names the setting.
Result<std::string> MachineDataDir();
Result<std::string> LocalSocketDir();

enum class ServiceHostKind {
  kNone,     // started by hand, outside any service manager
  kSystemd,  // started by systemd (NOTIFY_SOCKET or INVOCATION_ID)
  kConsole,  // the development console host
};
ServiceHostKind DetectServiceHost();

// Whether standard error is connected to systemd's journal: JOURNAL_STREAM
// names the device and inode of the very descriptor 2 is (a stream inherited
// by a child whose standard error was redirected elsewhere does not count).
bool StandardErrorIsJournal();
// The same, refusing a QUILLBROOK_SERVICE_HOST other than "console" rather
// than ignoring a misspelt request for the console host.
Result<ServiceHostKind> ServiceHostFromEnvironment();

// The foreground override, when set: a uid, or nullopt inside for "none".
// A value that is neither a user ID nor "none" is refused, and so is 0:
// root is the system account here, which the service never serves as the
// desktop user, so with it nobody would be served.
struct ForegroundOverride {
  std::optional<unsigned> uid;
};
Result<std::optional<ForegroundOverride>> ForegroundUserOverride();

// The archive threads setting; a value that is not a number from 1 to 256
// is refused.
Result<std::size_t> ArchiveThreads();

// Every setting of the service's own above (the service host, the folders,
// the foreground override, the archive threads), each refusal joined, so that a start refuses
// bad settings rather than run with a default in their place.
Error CheckServiceSettings();

// Takes out of the process's environment what a library would read there to
// write the service's secrets in the clear: SSLKEYLOGFILE, where libcurl
// would log every TLS session's keys (the device API's, the control
// channel's, the downloads'). Called first, before any thread or library
// reads the environment; the other variables libraries read are documented
// in docs/configuration.md.
void DropSecretLoggingSettings();

// The device API of a test in place of the built-in one: set when
// QUILLBROOK_TEST_API_ORIGIN is. The caller decides whether its build honours
// it.
struct TestServiceAPI {
  std::string origin;
  std::string rootCAFile;  // empty: the system's roots
  std::string controlURL;  // empty: derived from the origin
};
std::optional<TestServiceAPI> TestServiceAPIOverride();

// The local game host trust configuration of a test (padded standard
// base64, the form of the build setting) in place of the built-in one: set
// when QUILLBROOK_TEST_GAMEHOST_TRUST_CONFIG is. The caller decides whether
// its build honours it.
std::optional<std::string> TestGameHostTrustConfigOverride();

// The network snapshot root public key of a test (the form of the build
// setting) in place of the built-in one: set when
// QUILLBROOK_TEST_SNAPSHOT_ROOT_KEY is. The caller decides whether its build
// honours it.
std::optional<std::string> TestSnapshotRootKeyOverride();

// The name servers of a test ("address:port" each) in place of resolv.conf's
// for the tunnel engine's lookups: set when QUILLBROOK_TEST_NAME_SERVERS is.
// The caller decides whether its build honours it.
std::optional<std::vector<std::string>> TestNameServersOverride();

// The PEM file of the roots of a test's release artifact mirror, which the
// game deployment then trusts, loopback addresses included: set when
// QUILLBROOK_TEST_DEPLOYMENT_ARTIFACT_ROOT_CA is. The caller decides whether
// its build honours it.
std::optional<std::string> TestDeploymentArtifactRootCAOverride();

// The deployment point ("<kind>:<name>") at which a crash test's service
// kills itself: set when QUILLBROOK_TEST_DEPLOYMENT_KILL_AT is. The caller
// decides whether its build honours it.
std::optional<std::string> TestDeploymentKillPointOverride();

// The SHA-256 of a test's stand-in Palworld server executable, which native
// deployments are then held to: set when QUILLBROOK_TEST_PALWORLD_SERVER_SHA256
// is. The caller decides whether its build honours it.
std::optional<std::string> TestPalworldServerSHA256Override();

// The mod commit point ("write:<n>", "rename:<n>") at which a crash test's
// service kills itself: set when QUILLBROOK_TEST_MOD_COMMIT_KILL_AT is. The
// caller decides whether its build honours it, and refuses a malformed one.
std::optional<std::string> TestModCommitKillPointOverride();

// The loopback fakes of mod sources of a test: set when
// QUILLBROOK_TEST_MOD_SOURCE_ROOT_CA is. The caller decides whether its
// build honours it.
struct TestModSourceNetwork {
  std::string rootCAFile;
  std::map<std::string, uint16_t> hosts;
};
std::optional<TestModSourceNetwork> TestModSourceNetworkOverride();

// The full path of the running executable.
Result<std::string> ExecutablePath();

// The operating-system names peers expect on the wire. They name the
// original platform because the server contract allows no other value yet.
const char* OperatingSystemWireName();  // "Windows"

}  // namespace qb::platform
