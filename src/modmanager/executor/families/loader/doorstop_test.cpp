#include "modmanager/executor/families/loader/doorstop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/domain_test_codes.h"
#include "modmanager/executor/families/loader/loader_test_pe.h"
#include "modmanager/executor/families/material.h"

namespace qb::modmanager::executor::families::loader {
namespace {

using domain::testutil::code;

domain::Digest sha(std::string_view s) { return domain::Digest(encoding::HexEncode(crypto::Sha256Sum(s))); }

ports::ManagedPath install(std::string relative) {
  return ports::ManagedPath{ports::RootInstall, domain::RelativePath(std::move(relative))};
}

using stream = textStream;
using testutil::peImage;

// The instance's files in memory; what is not there is the bare MOD_NOT_FOUND.
class files final : public FileReader, public StartupFiles {
 public:
  std::map<std::string, std::string> content;
  std::map<std::string, std::string> hostPaths;

  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context&, const ports::ManagedPath& path,
                                                  const domain::Decimal&) override {
    auto it = content.find(path.Relative.String());
    if (it == content.end()) return Fail(domain::CodeNotFound.AsError());
    return std::unique_ptr<ports::ReadCloser>(std::make_unique<stream>(it->second));
  }
  Result<std::string> ResolveStartupFile(const Context&, const ports::ManagedPath& path,
                                         const domain::Digest&) override {
    auto it = hostPaths.find(path.Relative.String());
    if (it != hostPaths.end()) return it->second;
    return "/srv/game/" + path.Relative.String();
  }
};

ports::StartupExtension windowsExtension(std::string library = "Game/winhttp.dll",
                                         std::string assembly = "Game/loader/boot.dll") {
  ports::StartupExtension e;
  e.Driver = "DOORSTOP_MONO_V1";
  e.WindowsABI = "UNIFIED_4";
  e.LoaderLibrary = install(std::move(library));
  e.TargetAssembly = install(std::move(assembly));
  return e;
}

ports::StartupExtension linuxExtension(std::string abi = "UNIFIED_4") {
  ports::StartupExtension e;
  e.Driver = "DOORSTOP_MONO_V1";
  e.LinuxABI = abi;
  e.LoaderLibrary = install("libdoorstop.so");
  e.TargetAssembly = install("BepInEx/core/BepInEx.Preloader.dll");
  return e;
}

TEST(Doorstop, ExtensionChecksPerSystem) {
  EXPECT_EQ(code(validateWindowsExtension(windowsExtension())), "OK");
  EXPECT_EQ(code(validateWindowsExtension(windowsExtension("Game/WinHttp.dll"))), "MOD_INVALID_INPUT");
  EXPECT_EQ(code(validateWindowsExtension(windowsExtension("Game/winhttp.dll", "Game/boot.DLL"))), "OK");
  EXPECT_EQ(code(validateWindowsExtension(windowsExtension("Game/winhttp.dll", "Game/boot.exe"))), "MOD_INVALID_INPUT");
  EXPECT_EQ(code(validateWindowsExtension(linuxExtension())), "MOD_CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(code(validateLinuxExtension(linuxExtension("UNIX_1_5"))), "OK");
  EXPECT_EQ(code(validateLinuxExtension(windowsExtension())), "MOD_CAPABILITY_UNAVAILABLE");
  auto both = linuxExtension();
  both.WindowsABI = "UNIFIED_4";
  EXPECT_EQ(code(validateLinuxExtension(both)), "MOD_INVALID_INPUT");
  auto notSo = linuxExtension();
  notSo.LoaderLibrary = install("libdoorstop.so.1");
  EXPECT_EQ(code(validateLinuxExtension(notSo)), "MOD_INVALID_INPUT");
  auto config = install("Game/winhttp.dll");
  EXPECT_EQ(WindowsConfigPath(windowsExtension()), install("Game/doorstop_config.ini"));
  EXPECT_EQ(WindowsConfigPath(windowsExtension("winhttp.dll", "boot.dll")), install("doorstop_config.ini"));
}

TEST(Doorstop, ConfigurationText) {
  EXPECT_EQ(renderWindowsINI("UNIFIED_4", "loader\\boot.dll", true),
            "[General]\r\nenabled=true\r\ntarget_assembly=loader\\boot.dll\r\n");
  EXPECT_EQ(renderWindowsINI("LEGACY_3", "a.dll", false), "[UnityDoorstop]\r\nenabled=false\r\ntargetAssembly=a.dll\r\n");
}

TEST(Doorstop, PrepareWindowsHoldsTheInstallToTheJournal) {
  const ports::ManagedPath exe = install("Game/Server.EXE");
  const std::vector<ports::ManagedPath> reserved = {exe};
  const std::string text = "[General]\r\nenabled=true\r\ntarget_assembly=loader\\boot.dll\r\n";
  files f;
  WindowsRequest req{exe, &f, "", ""};

  // First install: nothing there yet, the configuration is to be written.
  auto first = prepareWindows(Background(), &req, reserved, "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a71", "", std::nullopt,
                              windowsExtension(), true);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Proxy, install("Game/winhttp.dll"));
  EXPECT_EQ(first->Config, install("Game/doorstop_config.ini"));
  EXPECT_EQ(first->configContent(), text);
  EXPECT_EQ(first->ConfigSHA256, sha(text));
  EXPECT_EQ(first->ConfigOwner.String(), "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a71");

  // A stray proxy where none was recorded.
  f.content["Game/winhttp.dll"] = "MZ";
  EXPECT_EQ(code(prepareWindows(Background(), &req, reserved, "x", "", std::nullopt, windowsExtension(), true)),
            "MOD_FILE_CONFLICT");

  // The previous loader's files are there with their recorded digests and
  // the configuration already holds the text: nothing to write.
  f.content["Game/doorstop_config.ini"] = text;
  WindowsRequest again{exe, &f, sha("MZ"), sha(text)};
  auto same = prepareWindows(Background(), &again, reserved, "x", "prev", windowsExtension(), windowsExtension(), true);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->configContent(), "");
  std::array<std::byte, 4> b{};
  EXPECT_TRUE(Is(same->OpenConfig()->Read(b).error(), ports::ErrEndOfStream));

  // A configuration of 2049 bytes is refused; 2048 with its digest passes.
  f.content["Game/doorstop_config.ini"] = std::string(2049, 'x');
  WindowsRequest big{exe, &f, sha("MZ"), sha(std::string(2049, 'x'))};
  EXPECT_EQ(code(prepareWindows(Background(), &big, reserved, "x", "prev", windowsExtension(), windowsExtension(), true)),
            "MOD_FILE_CONFLICT");
  f.content["Game/doorstop_config.ini"] = std::string(2048, 'x');
  WindowsRequest fits{exe, &f, sha("MZ"), sha(std::string(2048, 'x'))};
  EXPECT_EQ(code(prepareWindows(Background(), &fits, reserved, "x", "prev", windowsExtension(), windowsExtension(), true)),
            "OK");

  // Executable at the install root.
  files root;
  WindowsRequest atRoot{install("Server.exe"), &root, "", ""};
  auto r = prepareWindows(Background(), &atRoot, {install("Server.exe")}, "x", "", std::nullopt,
                          windowsExtension("winhttp.dll", "loader/boot.dll"), false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Config, install("doorstop_config.ini"));
  EXPECT_EQ(r->configContent(), "[General]\r\nenabled=false\r\ntarget_assembly=loader\\boot.dll\r\n");

  EXPECT_EQ(code(prepareWindows(Background(), &req, reserved, "x", "", std::nullopt,
                                windowsExtension("Game/winhttp.dll", "Other/boot.dll"), true)),
            "MOD_FILE_CONFLICT");
  EXPECT_EQ(code(prepareWindows(Background(), &req, {}, "x", "", std::nullopt, windowsExtension(), true)),
            "MOD_INVALID_INPUT");
  EXPECT_EQ(code(prepareWindows(Background(), nullptr, reserved, "x", "", std::nullopt, windowsExtension(), true)),
            "MOD_CAPABILITY_UNAVAILABLE");
  // A previous loader without its recorded digests.
  EXPECT_EQ(code(prepareWindows(Background(), &req, reserved, "x", "prev", windowsExtension(), windowsExtension(), true)),
            "MOD_PLAN_STALE");
}

TEST(Doorstop, StagedProxyMustBeAnAMD64DLL) {
  struct row {
    std::string name, image, want;
  };
  std::vector<row> rows = {
      {"x86-64 DLL", peImage(128, 0x8664, 0x2022), "OK"},
      {"32-bit x86", peImage(128, 0x014C, 0x2102, 0x010B), "MOD_CAPABILITY_UNAVAILABLE"},
      {"header offset 63", peImage(63, 0x8664, 0x2022), "MOD_FILE_CONFLICT"},
      {"header offset 1048577", peImage(1048577, 0x8664, 0x2022), "MOD_FILE_CONFLICT"},
      {"not a DLL", peImage(128, 0x8664, 0x0022), "MOD_FILE_CONFLICT"},
      {"not executable", peImage(128, 0x8664, 0x2020), "MOD_FILE_CONFLICT"},
      {"no MZ", "ZM" + peImage(128, 0x8664, 0x2022).substr(2), "MOD_FILE_CONFLICT"},
      {"truncated", peImage(128, 0x8664, 0x2022).substr(0, 140), "MOD_FILE_CONFLICT"},
  };
  for (const row& r : rows) {
    stream s(r.image);
    EXPECT_EQ(code(checkAMD64DLL(s, r.image.size())), r.want) << r.name;
  }
}

TEST(Doorstop, WindowsStartCheck) {
  const ports::ManagedPath exe = install("Game/Server.exe");
  const std::string on = "[General]\r\nenabled=true\r\ntarget_assembly=loader\\boot.dll\r\n";
  files f;
  f.content = {{"Game/winhttp.dll", "proxy"}, {"Game/loader/boot.dll", "asm"}, {"Game/doorstop_config.ini", on}};
  CommittedStartup startup{windowsExtension(), sha("proxy"), sha("asm")};
  EXPECT_EQ(code(VerifyWindowsStartup(Background(), &f, startup, exe, "Game", true, sha(on))), "OK");
  // Disabled, while the committed configuration still enables it.
  EXPECT_EQ(code(VerifyWindowsStartup(Background(), &f, startup, exe, "Game", false, sha(on))), "MOD_FILE_CONFLICT");
  EXPECT_EQ(code(VerifyWindowsStartup(Background(), &f, startup, exe, "Game/bin", true, sha(on))), "MOD_FILE_CONFLICT");
  f.content["Game/loader/boot.dll"] = "changed";
  EXPECT_EQ(code(VerifyWindowsStartup(Background(), &f, startup, exe, "Game", true, sha(on))), "MOD_FILE_CONFLICT");
  CommittedStartup outside{windowsExtension("Game/winhttp.dll", "Other/boot.dll"), sha("proxy"), sha("asm")};
  EXPECT_EQ(code(VerifyWindowsStartup(Background(), &f, outside, exe, "Game", true, sha(on))), "MOD_FILE_CONFLICT");
}

TEST(Doorstop, LinuxEnvironmentChecksTheLibraryEveryTime) {
  files f;
  f.content = {{"libdoorstop.so", "ELF library"}};
  CommittedStartup startup{linuxExtension(), sha("ELF library"), sha("assembly")};
  auto env = LinuxEnvironment(Background(), &f, startup);
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_EQ(*env, (std::vector<std::string>{"DOORSTOP_ENABLED=1",
                                            "DOORSTOP_TARGET_ASSEMBLY=/srv/game/BepInEx/core/BepInEx.Preloader.dll",
                                            "LD_PRELOAD=/srv/game/libdoorstop.so"}));
  CommittedStartup legacy{linuxExtension("UNIX_1_5"), sha("ELF library"), sha("assembly")};
  EXPECT_EQ((*LinuxEnvironment(Background(), &f, legacy))[0], "DOORSTOP_ENABLE=TRUE");

  // The library was swapped after the commit: the game is not started with it.
  f.content["libdoorstop.so"] = "something else";
  EXPECT_EQ(code(LinuxEnvironment(Background(), &f, startup)), "MOD_FILE_CONFLICT");
  f.content.erase("libdoorstop.so");
  EXPECT_EQ(code(LinuxEnvironment(Background(), &f, startup)), "MOD_FILE_CONFLICT");
  f.content["libdoorstop.so"] = "ELF library";

  for (std::string bad : {"/srv/my game/libdoorstop.so", "/srv/a:b/libdoorstop.so", "/srv/$LIB/libdoorstop.so",
                          "relative/libdoorstop.so", "/srv/./libdoorstop.so"}) {
    f.hostPaths["libdoorstop.so"] = bad;
    EXPECT_EQ(code(LinuxEnvironment(Background(), &f, startup)), "MOD_FILE_CONFLICT") << bad;
  }
  f.hostPaths["libdoorstop.so"] = "/srv/game/BepInEx/core/BepInEx.Preloader.dll";
  EXPECT_EQ(code(LinuxEnvironment(Background(), &f, startup)), "MOD_FILE_CONFLICT");
  f.hostPaths.clear();
  EXPECT_EQ(code(LinuxEnvironment(Background(), nullptr, startup)), "MOD_INVALID_INPUT");
  CommittedStartup noDigest{linuxExtension(), "", sha("assembly")};
  EXPECT_EQ(code(LinuxEnvironment(Background(), &f, noDigest)), "MOD_INVALID_INPUT");
}

TEST(Doorstop, AbsoluteFiles) {
  EXPECT_TRUE(absoluteFile("/a/b.so"));
  for (std::string bad : {"/", "a/b", "/a//b", "/a/", "/a/../b", "/a/\x01"}) EXPECT_FALSE(absoluteFile(bad)) << bad;
}

}  // namespace
}  // namespace qb::modmanager::executor::families::loader
