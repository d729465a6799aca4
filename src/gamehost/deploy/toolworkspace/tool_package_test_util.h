// The SteamCMD tool package the tool tests install: the fake SteamCMD packed
// as a real package is, with what the distribution says of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "gamehost/adapter/distribution/tool_package.h"
#include "support/read_file.h"
#include "support/run_command.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/temp_dir.h"

namespace qb::gamehost::toolworkspace::testutil {

struct SteamCmdTestPackage {
  std::string archive;                // the tarball's bytes
  distribution::ToolPackageV1 pack;   // the package record naming them
};

// Packs the fake SteamCMD that plays transcript into storage (its files
// below "pkgsrc", the tarball as "steamcmd_linux.tar.gz") as the package
// whose identifier is 64 times id; nothing, with the test failed, when that
// fails.
inline std::optional<SteamCmdTestPackage> MakeSteamCmdTestPackage(const test::TempDir& storage,
                                                                  const std::string& transcript, char id = 'b') {
  const std::string tgz = storage.File("steamcmd_linux.tar.gz");
  const std::string refused = test::MakeSteamCmdPackage(storage.File("pkgsrc"), transcript, tgz);
  if (!refused.empty()) {
    ADD_FAILURE() << "packing the fake SteamCMD: " << refused;
    return std::nullopt;
  }
  auto [rc, sum] = test::RunCommand("sha256sum " + tgz);
  if (rc != 0) {
    ADD_FAILURE() << "sha256sum " << tgz << ": " << sum;
    return std::nullopt;
  }
  SteamCmdTestPackage made;
  made.archive = test::ReadFile(tgz);
  made.pack = {.PackageID = std::string(64, id), .Tool = "STEAMCMD", .PlatformID = "ubuntu-amd64",
               .Version = "1715811393", .URL = "https://downloads.example/steamcmd_linux.tar.gz",
               .ArchiveFormat = "TAR_GZ", .SizeBytes = static_cast<std::int64_t>(made.archive.size()),
               .SHA256 = sum.substr(0, 64), .Entrypoint = "steamcmd.sh", .NativeSelfUpdatePolicy = "AUTHORIZED"};
  return made;
}

}  // namespace qb::gamehost::toolworkspace::testutil
