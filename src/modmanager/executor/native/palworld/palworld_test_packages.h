// The packages of the Palworld model's tests: a catalogue package
// "BetterChat" (one Lua script, its Info.json, the install record and one
// settings file the game may write), written out as its integration
// document declares it, with the digests the document must carry computed
// from the Part's own text formats, and what its deployment leaves behind.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/executor/native/palworld/internal.h"
#include "modmanager/integration/integration_test_documents.h"

namespace qb::modmanager::executor::native::palworld::testutil {

using integration::testdocs::Edit;

inline std::string sha(std::string_view text) {
  const crypto::Sha256Digest d = crypto::Sha256Sum(text);
  return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
}

inline const std::string kSource = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a71";
inline const std::string kPackageRef = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a72";
inline const std::string kContent = std::string(64, '6');
inline const std::string kScript = "print('chat')";
inline const std::string kInfo =
    R"({"ModName": "Chat", "PackageName": "BetterChat", "Thumbnail": "t.png", "Version": "1.2.0",
 "DebugMode": false, "MinRevision": 0, "Author": "me", "Dependencies": [], "Tags": [],
 "InstallRule": [{"Type": "Lua", "IsServer": true, "Targets": ["./Scripts"]}]})";
inline const std::string kPrefix = "game/Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts";
inline const std::string kManaged = "game/Mods/ManagedMods/BetterChat";
inline const std::string kSettings = "game/Mods/NativeMods/UE4SS/Mods/BetterChat/settings.json";

// The tree digest as the Part spells it: "path\tsize\tdigest\n" per file in
// ascending byte order of paths, then SHA-256 of the text.
inline std::string treeSHA(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end());
  std::string text;
  for (const auto& [path, content] : files) {
    text += path + "\t" + std::to_string(content.size()) + "\t" + sha(content) + "\n";
  }
  return sha(text);
}

inline const std::vector<std::pair<std::string, std::string>> kTree = {{"Info.json", kInfo},
                                                                      {"Scripts/main.lua", kScript}};

// The integration document of the package: the catalogue qualification
// with its native package and the output profile it refers to.
inline std::string catalogueDocument() {
  return R"({"integration_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a70",
  "native_deployment": {"driver": "PALWORLD_WORKSHOP_V1", "mode": "ON_USER_START"},
  "catalog_qualifications": [{"source_ref": {"id": ")" + kSource + R"(", "revision": "1"},
    "version_id": "v1.2.0", "content_sha256": ")" + kContent + R"(", "package_ref": ")" + kPackageRef + R"(",
    "content_revision": "abc123",
    "native_package": {"source_directory_id": "1", "info_sha256": ")" + sha(kInfo) + R"(",
      "package_tree_sha256": ")" + treeSHA(kTree) + R"(",
      "package_name": "BetterChat", "package_version": "1.2.0", "min_revision": "0", "server_rule_types": ["Lua"],
      "dependency_bindings": [], "output_profile_ref": "betterchat-1", "shared_enablement_bindings": []}}],
  "output_profiles": [{"ref": "betterchat-1", "package_name": "BetterChat",
    "rules": [{"type": "Lua", "source_target": "./Scripts", "destination_prefix": ")" + kPrefix + R"("}],
    "immutable_files": [{"relative_path": ")" + kPrefix + R"(/main.lua", "size_bytes": ")" +
         std::to_string(kScript.size()) + R"(", "sha256": ")" + sha(kScript) + R"("}],
    "generated_controls": [{"kind": "MANAGED_INFO_EXACT", "relative_path": ")" + kManaged + R"(/Info.json"},
                           {"kind": "INSTALL_MANIFEST_SIX_FIELDS", "relative_path": ")" + kManaged + R"(/InstallManifest.json"}],
    "mutable_paths": [")" + kSettings + R"("],
    "limits": {"max_output_bytes": "4096", "max_output_files": "3", "max_mutable_bytes": "100"}}]})";
}

// What Describe is asked: the package as staged, qualified as the document's
// catalogue lookup would find it.
struct catalogueCase {
  material m;
  Request r;
};

inline catalogueCase catalogue(const std::string& doc = catalogueDocument()) {
  catalogueCase c;
  c.m.kind = "integration";
  c.m.encoded = doc;
  integration::CatalogQualification q;
  q.PackageRef = domain::ID(kPackageRef);
  q.ContentSHA256 = domain::Digest(kContent);
  q.ContentRevision = "abc123";
  c.m.qualification = q;
  c.r.Source = {domain::ID(kSource), *domain::NewDecimal(1)};
  c.r.Identity = {domain::ID(kPackageRef), domain::ID(kSource), "palworld-ue4ss", "owner/BetterChat", std::nullopt};
  c.r.Version = {"v1.2.0", domain::Digest(kContent)};
  c.r.ContentRevision = "abc123";
  c.r.InfoBytes = kInfo;
  for (const auto& [path, content] : kTree) c.r.Files.push_back({domain::RelativePath(path), content.size(), sha(content)});
  return c;
}

inline Description betterChat() {
  catalogueCase c = catalogue();
  Result<Description> d = describe(c.m, c.r);
  EXPECT_TRUE(d) << d.error().Message();
  return d ? *d : Description();
}

// The install record the deployment of BetterChat writes.
inline std::string installManifest(std::string files = R"(["Mods/NativeMods/UE4SS/Mods/BetterChat/Scripts/main.lua",
    "Mods/ManagedMods/BetterChat/Info.json"])",
                                   std::string dirs = R"(["Mods/ManagedMods/BetterChat"])") {
  return R"({"Files": )" + files + R"(, "Dirs": )" + dirs +
         R"(, "Backups": [], "WorkshopId": 1, "LastInstallTimeUtc": "2026-03-01T10:00:00Z",
    "LastWorkshopUpdateTimeUtc": "2026-02-01T09:30:00.25Z"})";
}

// What a run of BetterChat leaves: its script, the copied Info.json and the
// install record, with the two controls' bytes.
inline Observation deployed() {
  Observation o;
  const std::string manifest = installManifest();
  o.Files = {{domain::RelativePath(kPrefix + "/main.lua"), kScript.size(), sha(kScript)},
             {domain::RelativePath(kManaged + "/Info.json"), kInfo.size(), sha(kInfo)},
             {domain::RelativePath(kManaged + "/InstallManifest.json"), manifest.size(), sha(manifest)}};
  o.Controls = {{kManaged + "/Info.json", kInfo}, {kManaged + "/InstallManifest.json", manifest}};
  return o;
}

}  // namespace qb::modmanager::executor::native::palworld::testutil
