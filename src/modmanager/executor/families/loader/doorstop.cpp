// Doorstop start-up files: extension checks, the Windows proxy and its
// configuration, and the checks before a start.
#include "modmanager/executor/families/loader/doorstop.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/crypto/sha256.h"
#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/families/material.h"
#include "modmanager/executor/streams.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor::families::loader {
namespace {

Error invalidInput() { return domain::CodeInvalidInput.AsError(); }
Error conflict() { return domain::CodeFileConflict.AsError(); }
Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }
// Reports that the previous loader, its extension and the recorded digests in a request don't fit
// together.
Error stale() { return domain::CodePlanStale.AsError(); }

std::string_view lastSegment(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// From the last '.' of the last segment, the dot included.
std::string_view extensionOf(std::string_view path) {
  // Searching only the last segment keeps a dot in a directory name from counting: "a.b/c" has no
  // extension.
  std::string_view segment = lastSegment(path);
  std::size_t dot = segment.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : segment.substr(dot);
}

// A file at the top level gives ".", which join and inside treat as the root, so no path ever
// starts with "./".
std::string directoryOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
}

std::string join(std::string_view directory, std::string_view name) {
  return directory == "." ? std::string(name) : std::string(directory) + "/" + std::string(name);
}

ports::ManagedPath install(std::string relative) {
  return ports::ManagedPath{ports::RootInstall, domain::RelativePath(std::move(relative))};
}

// The assembly as the proxy reads it: relative to the executable's
// directory, with backslashes.
std::string assemblyPath(std::string_view executableDirectory, std::string_view assembly) {
  std::string out(assembly);
  // Drops the directory and its slash: with "Game", the path "Game/BepInEx/x.dll" loses 5
  // characters and ends up as "BepInEx\x.dll". Callers must have checked inside() first, or the
  // cut would land in the wrong place or beyond the end.
  if (executableDirectory != ".") out = out.substr(executableDirectory.size() + 1);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The slash is part of the comparison so that "Game" does not claim "GameData/x.dll".
bool inside(std::string_view directory, std::string_view relative) {
  return directory == "." || relative.starts_with(std::string(directory) + "/");
}

domain::Digest digestOf(std::string_view text) {
  return domain::Digest(encoding::HexEncode(crypto::Sha256Sum(text)));
}

// Exactly n bytes, or MOD_FILE_CONFLICT when the stream ends or stalls first.
Error readExactly(ports::Reader& reader, std::byte* out, std::size_t n) {
  std::size_t have = 0;
  int empty = 0;
  while (have < n) {
    auto got = reader.Read(std::span(out + have, n - have));
    if (!got) return conflict();
    // A read of zero bytes is no failure by itself, but kMaxEmptyReads of them in a row end the
    // loop. Any progress resets the count.
    if (*got == 0) {
      if (++empty >= kMaxEmptyReads) return conflict();
      continue;
    }
    empty = 0;
    have += *got;
  }
  return {};
}

// Assembled byte by byte, so neither alignment nor the byte order of the host matters: the bytes
// 64 86 give 0x8664.
std::uint16_t le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
std::uint32_t le32(const std::byte* p) {
  return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}

// The driver and ABI are tested before the rest, so an unsupported kind reports
// MOD_CAPABILITY_UNAVAILABLE even when its other values are also invalid.
Error validateExtension(const ports::StartupExtension& e, bool onLinux) {
  bool abi = onLinux ? ports::Supported(e.LinuxABI) : ports::Supported(e.WindowsABI);
  if (e.Driver.String() != "DOORSTOP_MONO_V1" || !abi) return unavailable();
  if (e.Validate()) return invalidInput();
  const std::string& library = e.LoaderLibrary.Relative.String();
  const std::string& assembly = e.TargetAssembly.Relative.String();
  // Linux accepts any library name ending in ".so" in either case. Windows demands exactly
  // "winhttp.dll", the name prepareWindows gives the proxy.
  bool names = onLinux ? encoding::ToLowerASCII(extensionOf(library)) == ".so" : lastSegment(library) == "winhttp.dll";
  if (!names || encoding::ToLowerASCII(extensionOf(assembly)) != ".dll") return invalidInput();
  return managedpaths::ValidatePathTree({e.LoaderLibrary, e.TargetAssembly}, {});
}

}  // namespace

// The configuration lies beside the loader library; a library at the top level gives plain
// "doorstop_config.ini".
ports::ManagedPath WindowsConfigPath(const ports::StartupExtension& extension) {
  return install(join(directoryOf(extension.LoaderLibrary.Relative.String()), "doorstop_config.ini"));
}

Error validateWindowsExtension(const ports::StartupExtension& extension) { return validateExtension(extension, false); }
Error validateLinuxExtension(const ports::StartupExtension& extension) { return validateExtension(extension, true); }

bool absoluteFile(std::string_view path) { return cleanAbsolutePath(path); }

// The result must stay the same byte for byte for the same arguments. VerifyWindowsStartup renders
// it again and compares digests, so changing a key, the order or a line ending would make
// configurations already committed fail that check. Only LEGACY_3 selects the old section and key
// names.
std::string renderWindowsINI(std::string_view abi, std::string_view assembly, bool enabled) {
  const bool legacy = abi == "LEGACY_3";
  std::string out = legacy ? "[UnityDoorstop]\r\n" : "[General]\r\n";
  out += enabled ? "enabled=true\r\n" : "enabled=false\r\n";
  out += legacy ? "targetAssembly=" : "target_assembly=";
  out += assembly;
  out += "\r\n";
  return out;
}

std::unique_ptr<ports::ReadCloser> PreparedWindows::OpenConfig() const {
  return std::make_unique<textStream>(configContent_);
}

// Holds one managed file to its recorded state. An empty expected digest means the file must be
// absent; otherwise its content must hash to that digest within maximum bytes. Every stream that
// was opened is closed before returning.
Error checkStartupFile(const Context& ctx, FileReader* files, const ports::ManagedPath& path,
                       const domain::Digest& expected, std::int64_t maximum) {
  if (ctx.Err()) return ctx.Err();
  auto limit = domain::NewDecimal(static_cast<std::uint64_t>(maximum));
  if (!limit) return invalidInput();
  auto opened = files->Read(ctx, path, *limit);
  if (!opened) {
    // Only the bare code counts as absence. A failure that merely wraps MOD_NOT_FOUND is passed
    // on, or a broken read could pass for a file that was never there.
    if (isBareCode(opened.error(), domain::CodeNotFound)) {
      return expected.empty() ? ctx.Err() : conflict();
    }
    return opened.error();
  }
  if (*opened == nullptr) return domain::CodeWriteFailed.AsError();
  ports::ReadCloser& stream = **opened;
  // A file exists where none should. The conflict comes first in the joined error, and a failed
  // close or an ended context is kept with it.
  if (expected.empty()) return Join(conflict(), stream.Close(), ctx.Err());
  auto digested = digestStream(ctx, stream, maximum);
  // Closed before the digest result is looked at, so the failure paths below cannot leak the
  // stream.
  Error closeErr = stream.Close();
  if (!digested) {
    // More bytes than the maximum is a file that is not the one recorded.
    if (domain::HasCode(digested.error(), domain::CodeFileConflict) && !closeErr && !ctx.Err()) return conflict();
    return Join(digested.error(), closeErr, ctx.Err());
  }
  if (closeErr || ctx.Err()) return Join(closeErr, ctx.Err());
  if (*digested != expected) return conflict();
  return {};
}

// Checks the headers of a 64-bit Windows DLL while reading strictly forwards, since the reader
// offers no seek. Size is the full length of the file and is used to see that the headers fit in
// it. Closing the stream is left to the caller.
Error checkAMD64DLL(ports::Reader& reader, std::uint64_t size) {
  std::array<std::byte, 64> dos{};
  if (Error err = readExactly(reader, dos.data(), dos.size())) return err;
  if (dos[0] != std::byte{'M'} || dos[1] != std::byte{'Z'}) return conflict();
  // The field at offset 60 locates the PE header. A value below 64 would point into bytes already
  // read and make the subtraction below wrap; the upper bound of 1 MiB limits how much is skipped.
  std::uint64_t header = le32(dos.data() + 60);
  if (header < 64 || header > 1048576 || size < header + 26) return conflict();
  std::array<std::byte, 4096> skip{};
  // Discards the bytes up to the header in blocks: for a header at 10000, 9936 bytes go as 4096,
  // 4096 and 1744.
  for (std::uint64_t left = header - 64; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, skip.size()));
    if (Error err = readExactly(reader, skip.data(), n)) return err;
    left -= n;
  }
  // Covers the 4-byte signature, the 20-byte file header and the first 2 bytes of the optional
  // header, which tell its format.
  std::array<std::byte, 26> pe{};
  if (Error err = readExactly(reader, pe.data(), pe.size())) return err;
  if (pe[0] != std::byte{'P'} || pe[1] != std::byte{'E'} || pe[2] != std::byte{0} || pe[3] != std::byte{0}) {
    return conflict();
  }
  std::uint64_t sections = le16(pe.data() + 6);
  if (sections < 1 || sections > 96) return conflict();
  std::uint64_t optional = le16(pe.data() + 20);
  // The signature and file header take 24 bytes and each section entry 40. With the header at 128,
  // an optional header of 240 and 3 sections, the file needs at least 128 + 240 + 120 + 24 = 512
  // bytes.
  if (optional < 112 || size < header + optional + 40 * sections + 24) return conflict();
  // The two bits mark an executable image and a DLL; both must be set.
  std::uint16_t characteristics = le16(pe.data() + 22);
  if ((characteristics & 0x0002) == 0 || (characteristics & 0x2000) == 0) return conflict();
  // The architecture is tested last, so a damaged file is a conflict while a well-formed DLL for
  // another machine is MOD_CAPABILITY_UNAVAILABLE.
  if (le16(pe.data() + 4) != 0x8664 || le16(pe.data() + 24) != 0x020B) return unavailable();
  return {};
}

// Finds the staged file whose target is the proxy and checks its headers. A manifest without such
// a file is a conflict, so the proxy can't be missing unnoticed.
Error verifyStagedWindowsProxy(const Context& ctx, const staging::Manifest& manifest, const ports::ManagedPath& proxy) {
  std::vector<staging::File> files = manifest.Files();
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].Target != proxy) continue;
    // Tested before the cast to unsigned below, where a negative size would turn into a huge one.
    if (files[i].Size > kMaxProxyBytes || files[i].Size < 0) return conflict();
    auto opened = manifest.Open(i);
    if (!opened) return opened.error();
    Error check = checkAMD64DLL(**opened, static_cast<std::uint64_t>(files[i].Size));
    // The stream is closed even when the check failed, and both errors are reported.
    return Join(check, (*opened)->Close(), ctx.Err());
  }
  return conflict();
}

// Plans the proxy and configuration next to the executable without writing anything. It first
// checks the request itself, then that the previous state is consistent, then that the files on
// disk match that state, and only then renders the new configuration. A request without an
// extension passes the same checks but gets no new configuration.
Result<PreparedWindows> prepareWindows(const Context& ctx, const WindowsRequest* request,
                                       const std::vector<ports::ManagedPath>& reservedTargets,
                                       const domain::ID& loader, const domain::ID& previousLoader,
                                       const std::optional<ports::StartupExtension>& previousExtension,
                                       const std::optional<ports::StartupExtension>& extension, bool enabled) {
  if (request == nullptr || request->Files == nullptr) return Fail(unavailable());
  const ports::ManagedPath& executable = request->Executable;
  // The executable must be an .exe below the install root and among the reserved targets.
  if (executable.Root != ports::RootInstall || managedpaths::ValidatePath(executable) ||
      encoding::ToLowerASCII(extensionOf(executable.Relative.String())) != ".exe" ||
      std::find(reservedTargets.begin(), reservedTargets.end(), executable) == reservedTargets.end()) {
    return Fail(invalidInput());
  }
  const std::string directory = directoryOf(executable.Relative.String());
  PreparedWindows out;
  out.Proxy = install(join(directory, "winhttp.dll"));
  out.Config = install(join(directory, "doorstop_config.ini"));
  out.ProxyExpectedSHA256 = request->PreviousProxySHA256;
  out.ConfigExpectedSHA256 = request->PreviousConfigSHA256;
  // The extension has to use the proxy beside this executable, and its assembly must lie below the
  // same directory because the configuration names it relative to there.
  if (extension &&
      (extension->LoaderLibrary != out.Proxy || !inside(directory, extension->TargetAssembly.Relative.String()))) {
    return Fail(conflict());
  }
  QB_CHECK(managedpaths::ValidatePathTree({executable, out.Proxy, out.Config}, {}));
  // Previous state is all or nothing. With a previous loader, its extension must be valid and use
  // this same proxy path, and both digests must be present; without one, the extension and both
  // digests must be empty. A mix of the two is stale.
  if (!previousLoader.empty()) {
    if (!previousExtension || validateWindowsExtension(*previousExtension) ||
        previousExtension->LoaderLibrary != out.Proxy || out.ProxyExpectedSHA256.Validate() ||
        out.ConfigExpectedSHA256.Validate()) {
      return Fail(stale());
    }
  } else if (previousExtension || !out.ProxyExpectedSHA256.empty() || !out.ConfigExpectedSHA256.empty()) {
    return Fail(stale());
  }
  // Empty expected digests reach these checks on a first installation, and then they require that
  // neither file exists yet.
  QB_CHECK(checkStartupFile(ctx, request->Files, out.Proxy, out.ProxyExpectedSHA256, kMaxProxyBytes));
  QB_CHECK(checkStartupFile(ctx, request->Files, out.Config, out.ConfigExpectedSHA256, kMaxConfigBytes));
  if (extension) {
    std::string text = renderWindowsINI(extension->WindowsABI.String(),
                                        assemblyPath(directory, extension->TargetAssembly.Relative.String()), enabled);
    out.ConfigOwner = loader;
    out.ConfigSHA256 = digestOf(text);
    // The check above proved that the file on disk has the expected digest. When the new text
    // hashes to the same value the file already holds it, and no content is kept for writing.
    if (out.ConfigSHA256 != out.ConfigExpectedSHA256) out.configContent_ = std::move(text);
  }
  if (ctx.Err()) return Fail(ctx.Err());
  return out;
}

// Confirms just before a start that the proxy, assembly and configuration are still the committed
// ones. Everything that follows from the arguments is checked first, and the files are read only
// after that.
Error VerifyWindowsStartup(const Context& ctx, FileReader* files, const CommittedStartup& startup,
                           const ports::ManagedPath& executable, std::string_view workingDirectory, bool enabled,
                           const domain::Digest& configDigest) {
  const ports::StartupExtension& e = startup.Extension;
  QB_CHECK(validateWindowsExtension(e));
  // The working directory must equal the executable's own directory, which is "." for an
  // executable at the top level.
  if (files == nullptr || executable.Root != ports::RootInstall || managedpaths::ValidatePath(executable) ||
      encoding::ToLowerASCII(extensionOf(executable.Relative.String())) != ".exe" ||
      directoryOf(executable.Relative.String()) != workingDirectory) {
    return conflict();
  }
  const std::string directory = directoryOf(executable.Relative.String());
  if (e.LoaderLibrary.Relative.String() != join(directory, "winhttp.dll") ||
      !inside(directory, e.TargetAssembly.Relative.String())) {
    return conflict();
  }
  const ports::ManagedPath config = WindowsConfigPath(e);
  QB_CHECK(managedpaths::ValidatePathTree({executable, e.LoaderLibrary, e.TargetAssembly, config}, {}));
  std::string text =
      renderWindowsINI(e.WindowsABI.String(), assemblyPath(directory, e.TargetAssembly.Relative.String()), enabled);
  // The digests must be valid here because checkStartupFile reads an empty one as "must be absent"
  // and would accept a missing library or assembly.
  if (digestOf(text) != configDigest || startup.LibrarySHA256.Validate() || startup.AssemblySHA256.Validate()) {
    return conflict();
  }
  QB_CHECK(checkStartupFile(ctx, files, e.LoaderLibrary, startup.LibrarySHA256, kMaxProxyBytes));
  QB_CHECK(checkStartupFile(ctx, files, e.TargetAssembly, startup.AssemblySHA256, kMaxAssemblyBytes));
  return checkStartupFile(ctx, files, config, configDigest, kMaxConfigBytes);
}

namespace {

// Reads for the start check of a Linux host come from its StartupFiles.
class startupReader final : public FileReader {
 public:
  // Adapts StartupFiles to the FileReader that checkStartupFile takes. It keeps only a reference,
  // so the files must outlive it.
  explicit startupReader(StartupFiles& files) : files_(files) {}
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ports::ManagedPath& path,
                                                  const domain::Decimal& limit) override {
    return files_.Read(ctx, path, limit);
  }

 private:
  StartupFiles& files_;
};

bool preloadSafe(std::string_view path) {
  // The preload list is split at ':' and white space; '$' expands tokens.
  if (path.find(':') != std::string_view::npos || path.find('$') != std::string_view::npos) return false;
  // Decoding to code points lets white space outside ASCII be found too; a path that is not valid
  // UTF-8 is refused.
  auto runes = encoding::DecodeUTF8(path);
  if (!runes) return false;
  return std::none_of(runes->begin(), runes->end(), [](char32_t r) { return encoding::IsSpace(r); });
}

}  // namespace

// Returns the variables that make the dynamic linker load the library and tell it which assembly
// to run. Both files are resolved to absolute paths first, and no variables are returned unless
// every check passed.
Result<std::vector<std::string>> LinuxEnvironment(const Context& ctx, StartupFiles* files,
                                                  const CommittedStartup& startup) {
  if (ctx.Err()) return Fail(ctx.Err());
  const ports::StartupExtension& e = startup.Extension;
  QB_CHECK(validateLinuxExtension(e));
  if (files == nullptr || startup.LibrarySHA256.Validate() || startup.AssemblySHA256.Validate()) {
    return Fail(invalidInput());
  }
  std::string library = QB_TRY(files->ResolveStartupFile(ctx, e.LoaderLibrary, startup.LibrarySHA256));
  if (!absoluteFile(library) || !preloadSafe(library)) return Fail(conflict());
  std::string assembly = QB_TRY(files->ResolveStartupFile(ctx, e.TargetAssembly, startup.AssemblySHA256));
  // The assembly skips the preload check because it goes into a variable of its own and never into
  // LD_PRELOAD.
  if (!absoluteFile(assembly) || assembly == library) return Fail(conflict());
  // The dynamic linker maps whatever lies at the path into the game: read the
  // library by handle and hold it to its committed digest on every start.
  startupReader reader(*files);
  QB_CHECK(checkStartupFile(ctx, &reader, e.LoaderLibrary, startup.LibrarySHA256, kMaxProxyBytes));
  if (ctx.Err()) return Fail(ctx.Err());
  // The two ABIs use different names for the same pair of settings, and the enabled value differs
  // as well: "TRUE" here, "1" for UNIFIED_4.
  if (e.LinuxABI.String() == "UNIX_1_5") {
    return std::vector<std::string>{"DOORSTOP_ENABLE=TRUE", "DOORSTOP_INVOKE_DLL_PATH=" + assembly,
                                    "LD_PRELOAD=" + library};
  }
  if (e.LinuxABI.String() == "UNIFIED_4") {
    return std::vector<std::string>{"DOORSTOP_ENABLED=1", "DOORSTOP_TARGET_ASSEMBLY=" + assembly,
                                    "LD_PRELOAD=" + library};
  }
  // An ABI that passed validation but has no variables above ends here, so a start never goes
  // ahead with an incomplete environment.
  return Fail(unavailable());
}

}  // namespace qb::modmanager::executor::families::loader
