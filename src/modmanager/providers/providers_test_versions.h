// Package versions for tests: the identity of one package and its version
// as the providers' read model carries it, changed one field at a time.
#pragma once

#include <string>

#include "modmanager/domain/package.h"

namespace qb::modmanager::providers::testutil {

inline const char* kPackageRef = "01890f4e-3c2a-7b1d-8e4f-0123456789ab";
inline const char* kOtherRef = "01890f4e-3c2a-7b1d-8e4f-0123456789ac";
inline const char* kSourceID = "01890f4e-3c2a-7b1d-9e4f-0123456789ab";

inline std::string VersionJSON(const std::string& ref = kPackageRef, const std::string& version = "1.0.0") {
  return R"({"identity":{"package_ref":")" + ref + R"(","source_id":")" + std::string(kSourceID) +
         R"(","ecosystem_id":"palworld","package_id":"pkg-)" + ref.substr(34) +
         R"(","runtime_identity":null},"version_id":")" + version +
         R"(","display_version":"1.0","release_channel":"STABLE","dependency_edges":[],)"
         R"("compatibility":{"installability":"INSTALLABLE","runtime":"VERIFIED","client_requirement":"NONE","issues":[]},)"
         R"("download_identity":null,"published_at":"2026-01-02T03:04:05Z","size_bytes":"10","publisher_signature":null})";
}

inline domain::PackageIdentity Identity(const std::string& ref = kPackageRef) {
  domain::PackageIdentity id;
  id.PackageRef = ref;
  id.SourceID = kSourceID;
  id.EcosystemID = "palworld";
  id.PackageID = "pkg-" + ref.substr(34);
  return id;
}

}  // namespace qb::modmanager::providers::testutil
