// A real local game host runtime with a trust configuration, and the mod
// manager's state opened below its root from runtime settings written
// there first: the set-up the local mod management tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/context/context.h"
#include "base/json/bind.h"
#include "base/time/format.h"
#include "desktop/service/gamehost/gamehost_runtime_test_util.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "modmanager/providers/releases/config.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/modplan/signed_release_plan.h"

namespace qb::desktop::service {

// A runtime settings document that passes every rule of the format: one
// release source, and the Workshop tools with their workspace when given
// (a JSON object of tool ID to digest); indent goes after the opening brace.
inline std::string testModRuntimeSettings(const std::string& scope, const std::string& trust,
                                          const std::string& tools = "", const std::string& indent = "") {
  using namespace modmanager::releases;
  MappingConfig c;
  c.Version = 1;
  c.Scope = scope;
  c.Trust.text = trust;
  SourceMapping release;
  release.ID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a01";
  release.Revision = modmanager::domain::NewDecimal(3).value();
  release.Format = "ZIP";
  Version v;
  const std::string digest(64, 'a');
  v.ID = "https:mod-1:" + digest;
  v.ArtifactID = "mod-1";
  v.DisplayVersion = "1.0";
  v.Channel = "STABLE";
  v.PublishedAt = ParseRFC3339("2026-01-02T03:04:05Z").value();
  v.Size = 42;
  v.SHA256 = digest;
  v.License = "MIT";
  v.LicenseEvidence = "https://releases.example/LICENSE";
  v.DownloadURL = "https://releases.example/mod-1.zip";
  v.HTTPS = HTTPSDescriptor{"https://releases.example/mod-1.json", digest};
  modmanager::domain::PackageIdentity id{.PackageRef = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a02",
                                         .SourceID = release.ID,
                                         .EcosystemID = "palworld",
                                         .PackageID = "mod"};
  release.Packages.push_back({id, "Mod", "Someone", "", {v}});
  c.Sources.push_back(release);
  if (!tools.empty()) {
    c.WorkshopTools = json::Unmarshal<std::map<std::string, std::string>>(tools).value();
    c.WorkshopWorkspace = "/srv/ws";
    c.WorkshopWorkspaceBytes = std::uint64_t{64} << 20;
  }
  std::string text = json::Marshal(c).value();
  if (!indent.empty()) text = "{" + indent + text.substr(1);
  return text;
}

// A host trust of one record: the signing tests' key for mod plans.
inline std::string testModTrust() {
  return R"({"schema_version":1,"records":[)" +
         test::ModTrustRecord(modmanager::signing::PurposePlan, modmanager::signing::testutil::kKeyID, "",
                              modmanager::signing::testutil::Key(), Time(std::chrono::system_clock::now())) +
         "]}";
}

struct localModsFixture : runtimeFixture {
  test::TestCA ca;
  OpenedLocalGameHost host;
  OpenedLocalModManagement mods;

  void openHost() {
    auto o = open({trustConfig(ca)});
    ASSERT_TRUE(o) << o.error().Message();
    host = std::move(*o);
  }
  // Puts the settings into the mod state folder, made private when absent.
  void writeModSettings(const std::string& text) {
    std::filesystem::create_directories(stateRoot());
    ASSERT_EQ(::chmod(stateRoot().c_str(), 0700), 0);
    const std::string path = (stateRoot() / "runtime.json").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  void openAll() {
    ASSERT_NO_FATAL_FAILURE(openHost());
    ASSERT_NO_FATAL_FAILURE(writeModSettings(testModRuntimeSettings("PRODUCTION", testModTrust())));
    auto m = OpenLocalModManagement(Background(), host.runtime->ServiceLayout(), host.runtime->clock());
    ASSERT_TRUE(m) << m.error().Message();
    mods = std::move(*m);
    ASSERT_EQ(mods.Options.size(), 1u);
  }
  void closeAll() {
    if (mods.Close) EXPECT_FALSE(mods.Close());
    host.runtime.reset();
    if (host.close) EXPECT_FALSE(host.close());
  }
  std::filesystem::path stateRoot() const { return std::filesystem::path(root) / "state" / "modmanager"; }
};

}  // namespace qb::desktop::service
