// The signed fixture adapters of the execution tests, loaded for an Ubuntu
// node with the registries the fixture's evidence and key need.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "gamehost/adapter/load.h"
#include "gamehost/adapter/manifest_test_util.h"

namespace qb::gamehost::adapter::testutil {

class FixtureAdapterLoader {
 public:
  // Loads payload, signed by key, for the set purpose with the primitive
  // capabilities given.
  Result<adapter::Loaded> Load(const std::string& payload, const test::CliEd25519Key& key,
                               std::set<std::string> primitives) {
    return Load(payload, key.PublicKey(), std::move(primitives));
  }
  // The same with the signer's public key alone (a process that did not sign).
  Result<adapter::Loaded> Load(const std::string& payload, const std::array<std::uint8_t, 32>& public_key,
                               std::set<std::string> primitives) {
    keyring_.keys[std::string(adapter::testutil::kSigningKeyID)] = {public_key.begin(), public_key.end()};
    evidence_.entries[std::string(adapter::testutil::kEvidenceID)] = {"valheim", {"windows-amd64", "ubuntu-amd64"}};
    capabilities_.entries[std::string(adapter::testutil::kCapabilityEvidenceID)] = {
        "valheim", "PLAYER_COUNT", "valve_a2s", std::string(adapter::testutil::kCapabilityContentSHA256),
        "2026-11-02T08:00:00Z"};
    adapter::LoadOptions o;
    o.Purpose = purpose_;
    o.Node.NodeVersion = "0.2.0";
    o.Node.OSFamily = "UBUNTU";
    o.Node.OSRelease = "24.04";
    o.Node.Architecture = "AMD64";
    o.Node.PrimitiveCapabilities = std::move(primitives);
    o.Keyring = &keyring_;
    o.Evidence = &evidence_;
    o.CapabilityEvidence = &capabilities_;
    return adapter::Load(payload, o);
  }

  // Official evidence of one more capability, for a declaration that names
  // evidence_id.
  void AddCapabilityEvidence(const std::string& evidence_id, std::string capability) {
    capabilities_.entries[evidence_id] = {"valheim", std::move(capability), "valve_a2s",
                                          std::string(adapter::testutil::kCapabilityContentSHA256),
                                          "2026-11-02T08:00:00Z"};
  }
  // The purpose of the loads that follow (creation by default).
  void SetPurpose(adapter::LoadPurpose purpose) { purpose_ = purpose; }

 private:
  adapter::LoadPurpose purpose_ = adapter::PurposeCreate;
  adapter::testutil::FakeKeyring keyring_;
  adapter::testutil::FakeEvidence evidence_;
  adapter::testutil::FakeCapabilityEvidence capabilities_;
};

}  // namespace qb::gamehost::adapter::testutil
