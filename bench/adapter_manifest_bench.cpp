// Loading a signed adapter manifest of 1 MiB (the largest a node accepts):
// the fixture manifest with its zh-CN locale grown to thousands of display
// texts, signed by openssl over the canonical form python3 computes. One
// load parses the payload, checks its shape, runs every validation rule,
// recomputes the canonical form and its digest and verifies the Ed25519
// signature. The peer is python3 doing only the JSON part of that work on
// the same bytes in one process (parse, canonical re-encoding with sorted
// keys, SHA-256), a floor no validating loader can go below by much.
//
// What the profile showed (perf --call-graph dwarf, bench build): the
// locale entries' digests were a fifth of a load, their canonical text made
// by writing the map as JSON, reading it back into a document model and
// encoding that; a map of texts is now written directly (0.65x to 0.70-0.75x
// of the Python row). The load then read the payload four times (the typed
// decoding, the raw shape check, the canonical form, and decoding again for
// the caller's copy), checked every display text rune by rune three times
// (the character rules, UTF-8 again and ICU's NFC test) and wrote strings
// byte by byte. It now reads the payload once into one tree that the three
// uses share, copies the decoded manifest for the caller, skips ASCII runs
// eight bytes at a time (UTF-8 checks, code point count, the JSON reader's
// and writer's strings) and checks an all-ASCII text's bytes alone (ASCII
// is valid UTF-8 and in NFC): 24.9-33.9 ms (0.61-0.85x) became 8.1-10.9 ms
// (1.81-2.20x) in alternating runs of both builds at load 20. What a load
// spends now: the manifest rules 29 % (of which the locale entries 27 %:
// their SHA-256 8 %, display text checks 7 %, canonical text 6 %, key
// pattern 4 %), the whole canonical form 19 % (text 11 %, SHA-256 8 %), the
// typed decoding 16 %, reading the tree 12 %, frees 8 %, the caller's copy
// 6 %, the raw shape check 6 %, the signatures 4 %.
#include <filesystem>
#include <fstream>
#include <string>

#include "gamehost/adapter/load.h"
#include "gamehost/adapter/manifest.h"
#include "gamehost/adapter/manifest_test_util.h"
#include "harness.h"

int main() {
  using namespace qb;
  using namespace qb::gamehost::adapter;
  namespace tu = qb::gamehost::adapter::testutil;
  bench::ScratchDir dir;

  test::CliEd25519Key key;
  json::Value body = tu::Parse(tu::kManifestBody);
  json::Value declarations = json::Value::ArrayOf();
  declarations.Push(tu::SignedDeclaration("player-count", "PLAYER_COUNT", 5, "ACTIVE", key));
  tu::Set(body, "capability_declarations", std::move(declarations));
  // Display texts of 240 characters each until the signed payload is just
  // under the limit.
  const std::string text =
      "A dedicated server setting described at length for the players, as a translator writes it, with enough words "
      "to fill the longest text a locale entry may hold, so that each entry is as large as the format lets it be.";
  std::string value = text;
  while (value.size() < 240) value += " " + text;
  value.resize(240);
  json::Value& entries = tu::At(body, "locales/zh-CN/entries");
  int added = 0;
  for (;;) {
    char name[32];
    std::snprintf(name, sizeof name, "bench.entry_%04d", added);
    tu::Set(entries, name, json::Value::String(value));
    ++added;
    if (added % 64 == 0 && tu::Pretty(body).size() > MaximumManifestBytes - 24 * 1024) break;
  }
  tu::Canonical entriesCanonical = tu::IndependentCanonical(tu::Pretty(entries));
  tu::Put(body, "locales/zh-CN/entries_sha256", json::Value::String(entriesCanonical.sha256));
  tu::SignedManifest signedManifest = tu::Sign(std::move(body), key);
  if (signedManifest.payload.size() > MaximumManifestBytes) bench::Fatal("the manifest outgrew the limit");
  const std::string file = dir.File("manifest.json");
  std::ofstream(file, std::ios::binary) << signedManifest.payload;

  tu::FakeKeyring keyring;
  keyring.keys[std::string(tu::kSigningKeyID)] = {key.PublicKey().begin(), key.PublicKey().end()};
  tu::FakeEvidence evidence;
  evidence.entries[std::string(tu::kEvidenceID)] = {"valheim", {"windows-amd64", "ubuntu-amd64"}};
  tu::FakeCapabilityEvidence capabilityEvidence;
  capabilityEvidence.entries[std::string(tu::kCapabilityEvidenceID)] = {
      "valheim", "PLAYER_COUNT", "valve_a2s", std::string(tu::kCapabilityContentSHA256), "2026-11-02T08:00:00Z"};
  LoadOptions options;
  options.RequireCreationProfile = true;
  options.Purpose = PurposeStart;
  options.Node.NodeVersion = "0.2.0";
  options.Node.OSFamily = "UBUNTU";
  options.Node.OSRelease = "24.04";
  options.Node.Architecture = "AMD64";
  options.Node.PrimitiveCapabilities = {"ARCHIVE_V1", "CONFIG_RENDER_V1", "DISTRIBUTION_V1",
                                        "DISTRIBUTION_V2", "HEALTH_QUERY_V1", "PROCESS_V2"};
  options.Keyring = &keyring;
  options.Evidence = &evidence;
  options.CapabilityEvidence = &capabilityEvidence;
  {
    Result<Loaded> check = Load(signedManifest.payload, options);
    if (!check) bench::Fatal("the bench manifest does not load: " + check.error().Message());
  }

  constexpr int kLoads = 40;
  bench::Comparison c{.work = "load and validate a 1 MiB signed adapter manifest (" + std::to_string(added) +
                              " locale texts)",
                      .unit = "ms",
                      .rounds = 5,
                      .per = kLoads / 1000.0};
  c.ours = [&] {
    for (int i = 0; i < kLoads; ++i) {
      Result<Loaded> loaded = Load(signedManifest.payload, options);
      if (!loaded) bench::Fatal(loaded.error().Message());
    }
  };
  c.peer = "python3 json parse, canonical dump, sha256";
  c.theirs = [&] {
    bench::Shell("python3 -c 'import hashlib, json, sys\n"
                 "data = open(sys.argv[1], \"rb\").read()\n"
                 "for _ in range(" + std::to_string(kLoads) + "):\n"
                 "    doc = json.loads(data)\n"
                 "    text = json.dumps(doc, sort_keys=True, separators=(\",\", \":\"), ensure_ascii=False)\n"
                 "    hashlib.sha256(text.encode()).hexdigest()\n' '" + file + "'");
  };
  bench::Print(bench::Compare(c));
  return 0;
}
