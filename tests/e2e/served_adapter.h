// The fixture adapter manifest (the Valheim test manifest, in a form this
// node runs without signed game distribution) and its release evidence,
// served by a road's control server at the service API's adapter routes.
// The manifest is made for Ubuntu, so the road's service must see the
// machine as one (the os-release overlay of ServeOn).
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "e2e/service_roads.h"
#include "gamehost/adapter/manifest_test_util.h"

namespace qb::e2e {

inline constexpr std::string_view kAdapterMediaType = "application/vnd.quillbrook.game-adapter+json";

struct ServedAdapter {
  gamehost::adapter::testutil::SignedManifest manifest;
  std::string evidence;
  std::string bundlePath;
  std::string evidencePath;

  // Signs the manifest with the road's adapter key, makes it the road's
  // adapter revision, overlays /etc/os-release and serves both routes.
  void ServeOn(ControlRoad& road, const test::TempDir& dir, std::vector<FileOverlay>& overlays) {
    std::ofstream(dir.File("os-release")) << "ID=ubuntu\nVERSION_ID=\"24.04\"\n";
    overlays.push_back({dir.File("os-release"), "/etc/os-release"});
    json::Value body = gamehost::adapter::testutil::Parse(gamehost::adapter::testutil::kManifestBody);
    gamehost::adapter::testutil::ToLegacyMinor(body, 6);
    gamehost::adapter::testutil::Put(body, "signing_key_id", json::Value::String("adapter-1"));
    manifest = gamehost::adapter::testutil::Sign(std::move(body), road.signers.at("adapter"));
    road.adapterRevision = manifest.revision;
    evidence = std::string(R"({"capability_evidence":[{"capability":"PLAYER_COUNT","content_sha256":")") +
               std::string(gamehost::adapter::testutil::kCapabilityContentSHA256) + R"(","evidence_id":")" +
               std::string(gamehost::adapter::testutil::kCapabilityEvidenceID) +
               R"(","game_id":"valheim","observed_at":"2026-11-02T08:00:00Z","official_source_id":"valve_a2s"}],)" +
               R"("release_evidence":{"game_id":"valheim","platform_ids":["ubuntu-amd64","windows-amd64"]},)" +
               R"("release_evidence_id":")" + std::string(gamehost::adapter::testutil::kEvidenceID) + R"("})";
    bundlePath = "/game-host/v1/adapters/revisions/" + manifest.revision + "/bundle";
    evidencePath = "/game-host/v1/adapters/revisions/" + manifest.revision + "/evidence";
    Routes(road);
  }

  void Routes(ControlRoad& road) const {
    road.server->Route(bundlePath, [payload = manifest.payload, tag = "\"" + manifest.revision + "\""](
                                       test::WebSocketSession& s) {
      s.Respond(200, payload, {{"Content-Type", std::string(kAdapterMediaType)}, {"ETag", tag}});
    });
    const std::string tag = "\"" + encoding::HexEncode(crypto::Sha256Sum(evidence)) + "\"";
    road.server->Route(evidencePath, [body = evidence, tag](test::WebSocketSession& s) {
      s.Respond(200, body, {{"Content-Type", "application/json"}, {"ETag", tag}});
    });
  }

  void RoutesDown(ControlRoad& road) const {
    for (const std::string& path : {bundlePath, evidencePath}) {
      road.server->Route(path, [](test::WebSocketSession& s) { s.Respond(503, "unavailable"); });
    }
  }
};

}  // namespace qb::e2e
