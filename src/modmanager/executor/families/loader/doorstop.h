// The start-up files of the Doorstop loader, which a game on the Mono engine
// starts itself: on Windows a proxy "winhttp.dll" beside the executable reads
// "doorstop_config.ini" to find the assembly to load; on Linux the loader
// library goes into the dynamic linker's preload list and the assembly is
// named in the environment. Here: the checks of a start-up extension per
// system, the preparation of the Windows files at commit time (the install
// must hold exactly what the journal recorded), the check that a staged proxy
// is an x86-64 DLL, and the checks before every start of the game.
//
//   auto env = QB_TRY(loader::LinuxEnvironment(ctx, &startupFiles, committed));
//   // add env to the game's environment after dropping inherited DOORSTOP_* and LD_PRELOAD
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/executor/families/file_reader.h"
#include "modmanager/executor/staging/staging.h"
#include "modmanager/ports/streams.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::executor::families::loader {

inline constexpr std::int64_t kMaxProxyBytes = 16777216;
inline constexpr std::int64_t kMaxConfigBytes = 2048;
inline constexpr std::int64_t kMaxAssemblyBytes = 8589934592;

// What the commit batch knows of a game on Windows.
struct WindowsRequest {
  ports::ManagedPath Executable;  // under INSTALL
  FileReader* Files = nullptr;    // read-only view of the instance's files
  domain::Digest PreviousProxySHA256;   // empty when none is recorded
  domain::Digest PreviousConfigSHA256;  // empty when none is recorded
};

// Where the proxy and its configuration go, what they hold now (empty: must
// be absent) and the configuration the commit writes.
class PreparedWindows {
 public:
  ports::ManagedPath Proxy;
  ports::ManagedPath Config;
  domain::Digest ProxyExpectedSHA256;
  domain::Digest ConfigExpectedSHA256;
  domain::ID ConfigOwner;      // the loader that owns the configuration after the commit
  domain::Digest ConfigSHA256;  // of the rendered text

  // A stream over the text to write; empty when the file already holds it.
  // Closing it does nothing.
  std::unique_ptr<ports::ReadCloser> OpenConfig() const;
  const std::string& configContent() const { return configContent_; }

 private:
  friend Result<PreparedWindows> prepareWindows(const Context&, const WindowsRequest*,
                                                const std::vector<ports::ManagedPath>&, const domain::ID&,
                                                const domain::ID&, const std::optional<ports::StartupExtension>&,
                                                const std::optional<ports::StartupExtension>&, bool);
  std::string configContent_;
};

// The committed start-up facts the game host's process start builds from the
// committed loader state and the recorded digests of the loader's files.
struct CommittedStartup {
  ports::StartupExtension Extension;
  domain::Digest LibrarySHA256;
  domain::Digest AssemblySHA256;
};

// How a Linux host reaches the start-up files of an install: the absolute
// host path of a managed file for the dynamic linker, and reading it by
// handle below the recorded root so its content can be checked.
class StartupFiles {
 public:
  virtual ~StartupFiles() = default;
  virtual Result<std::string> ResolveStartupFile(const Context& ctx, const ports::ManagedPath& path,
                                                 const domain::Digest& expected) = 0;
  virtual Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ports::ManagedPath& path,
                                                          const domain::Decimal& limit) = 0;
};

// "INSTALL", the directory of the loader library, "doorstop_config.ini".
ports::ManagedPath WindowsConfigPath(const ports::StartupExtension& extension);

// Before a start on Windows: the committed extension, the executable and its
// working directory, the rendered configuration against its committed digest
// and the three files against theirs.
Error VerifyWindowsStartup(const Context& ctx, FileReader* files, const CommittedStartup& startup,
                           const ports::ManagedPath& executable, std::string_view workingDirectory, bool enabled,
                           const domain::Digest& configDigest);

// Before a start on Linux: the three environment entries of the committed
// ABI. The loader library is read by handle and checked against its
// committed digest every time, since the dynamic linker loads whatever lies
// at the path.
Result<std::vector<std::string>> LinuxEnvironment(const Context& ctx, StartupFiles* files,
                                                  const CommittedStartup& startup);

// At commit time on Windows.
Result<PreparedWindows> prepareWindows(const Context& ctx, const WindowsRequest* request,
                                       const std::vector<ports::ManagedPath>& reservedTargets,
                                       const domain::ID& loader, const domain::ID& previousLoader,
                                       const std::optional<ports::StartupExtension>& previousExtension,
                                       const std::optional<ports::StartupExtension>& extension, bool enabled);
// The staged proxy must be an x86-64 DLL; the staging area's verification
// callback.
Error verifyStagedWindowsProxy(const Context& ctx, const staging::Manifest& manifest, const ports::ManagedPath& proxy);

Error checkAMD64DLL(ports::Reader& reader, std::uint64_t size);
// The file holds exactly the expected digest, or is absent when none is
// expected.
Error checkStartupFile(const Context& ctx, FileReader* files, const ports::ManagedPath& path,
                       const domain::Digest& expected, std::int64_t maximum);
std::string renderWindowsINI(std::string_view abi, std::string_view assemblyPath, bool enabled);
Error validateWindowsExtension(const ports::StartupExtension& extension);
Error validateLinuxExtension(const ports::StartupExtension& extension);
bool absoluteFile(std::string_view path);

}  // namespace qb::modmanager::executor::families::loader
