/*
 * Builds signed manifests, feeds them to Load and its sister functions, and pins the exact error
 * message or error kind of each refusal. A test usually takes body(), changes it, passes it
 * through sign() and loads the payload with options(); tampered() instead changes a payload after
 * signing, so its declared digest and signature stay the old ones. Keys and signed texts are
 * shared by the whole suite, while the keyring and evidence fakes belong to one test and are read
 * through the pointers in options(). Many cases depend on the order of Load's checks: the input
 * has to pass the earlier ones to reach the message it expects.
 */
#include "gamehost/adapter/load.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <memory>

#include "gamehost/adapter/manifest_test_util.h"

namespace qb::gamehost::adapter {
namespace {

using testutil::Parse;
using testutil::Pretty;
using testutil::Set;
using testutil::FakeCapabilityEvidence;
using testutil::FakeEvidence;
using testutil::FakeKeyring;

// Gives an empty string for a success, so a case table can hold "" to mean that the load must
// pass, and a failed assertion prints the reason.
std::string message(const auto& r) { return r ? "" : r.error().Message(); }

// The fakes are plain members, so a test may clear or replace their entries without touching the
// next test. A LoadOptions made here points into the fixture and must not outlive it.
class LoadTest : public ::testing::Test {
 protected:
  // openssl makes the keys once for the suite; each signing is its own call.
  static void SetUpTestSuite() {
    // The two caches are made together with the keys because their contents are signatures by
    // key_: kept past a change of key, they would fail every signature check. SetUp never enters
    // other_ in the keyring, so it can serve as a wrong signer.
    key_ = new test::CliEd25519Key();
    other_ = new test::CliEd25519Key();
    declarations_ = new std::map<std::string, std::string>();
    signed_ = new std::map<std::string, testutil::SignedManifest>();
  }
  static void TearDownTestSuite() {
    // The pointers are not reset here; SetUpTestSuite assigns all four before another run of the
    // suite reads them.
    delete key_;
    delete other_;
    delete declarations_;
    delete signed_;
  }

  void SetUp() override {
    // Entries are assigned, not inserted, so a second call of SetUp puts a changed or cleared
    // entry back. CapabilityDeclarationFailures relies on this between its cases.
    keyring_.keys[std::string(testutil::kSigningKeyID)] = {key_->PublicKey().begin(), key_->PublicKey().end()};
    // Both platforms are needed even though a load picks one: with only windows-amd64 listed, a
    // load for a Windows node is refused, as the ReleaseEvidence test shows.
    evidence_.entries[std::string(testutil::kEvidenceID)] = {"valheim", {"windows-amd64", "ubuntu-amd64"}};
    // The values have to agree with the declaration that body() adds. An observation time one
    // second later, or another game or capability, is already enough for a refusal.
    capabilityEvidence_.entries[std::string(testutil::kCapabilityEvidenceID)] = {
        "valheim", "PLAYER_COUNT", "valve_a2s", std::string(testutil::kCapabilityContentSHA256),
        "2026-11-02T08:00:00Z"};
  }

  // The fixture body with one active capability declaration.
  static json::Value body(std::int64_t registryRevision = 5, std::string_view status = "ACTIVE") {
    // The key is the revision followed by the status, such as 5ACTIVE or 4ACTIVE; digits before
    // letters keep two pairs from sharing a key. On a first request operator[] makes an empty
    // string, which stands for "not signed yet", and the reference stays good because map nodes do
    // not move.
    std::string& declared = (*declarations_)[std::to_string(registryRevision) + std::string(status)];
    if (declared.empty()) {
      // The declaration is signed by the same key as the manifest around it, which is why one
      // keyring lookup can serve a whole load.
      declared = Pretty(testutil::SignedDeclaration("player-count", "PLAYER_COUNT", registryRevision, status, *key_));
    }
    // Parsed anew at each call, so a test can change the value it gets without altering what later
    // callers receive.
    json::Value b = Parse(testutil::kManifestBody);
    json::Value declarations = json::Value::ArrayOf();
    declarations.Push(Parse(declared));
    Set(b, "capability_declarations", std::move(declarations));
    return b;
  }

  // The tools are slow next to a load, so a body is signed once per suite.
  static testutil::SignedManifest sign(json::Value b) {
    // The text of the unsigned body is the cache key, and it must be taken before b is moved into
    // Sign below. Two bodies that print alike share one signature; any change a test makes gives a
    // new text and a new signing.
    std::string text = Pretty(b);
    auto it = signed_->find(text);
    if (it == signed_->end()) it = signed_->emplace(text, testutil::Sign(std::move(b), *key_)).first;
    return it->second;
  }

  LoadOptions options(LoadPurpose purpose = PurposeStart) const {
    LoadOptions o;
    // Set for every purpose, also for stop and inspect. The gate acts on create, configure and
    // start alone, so the other purposes still load a manifest that cannot create instances.
    o.RequireCreationProfile = true;
    o.Purpose = purpose;
    o.Node.NodeVersion = "0.2.0";
    o.Node.OSFamily = "WINDOWS_DESKTOP";
    o.Node.OSRelease = "10.0.19045";
    o.Node.Architecture = "AMD64";
    // Holds what the fixture manifest requires of a node; taking out DISTRIBUTION_V2 alone makes a
    // start fail in CreationGateAndCompatibility.
    o.Node.PrimitiveCapabilities = {"ARCHIVE_V1",      "CONFIG_RENDER_V1", "DISTRIBUTION_V1",
                                    "DISTRIBUTION_V2", "HEALTH_QUERY_V1",  "PROCESS_V2"};
    // The fakes are borrowed by address, so a later change to an entry is seen by the next load
    // even with options made earlier.
    o.Keyring = &keyring_;
    o.Evidence = &evidence_;
    o.CapabilityEvidence = &capabilityEvidence_;
    return o;
  }

  // The signed payload with one member changed afterwards, not signed again.
  static std::string tampered(const testutil::SignedManifest& s, std::string_view key, json::Value value) {
    // A changed member inside the canonical text shows up as a digest mismatch. A changed
    // signature lies outside that text, so the digest still holds and the load goes on to the
    // signature check.
    json::Value doc = Parse(s.payload);
    Set(doc, key, std::move(value));
    return Pretty(doc);
  }

  static inline test::CliEd25519Key* key_ = nullptr;
  static inline test::CliEd25519Key* other_ = nullptr;
  static inline std::map<std::string, std::string>* declarations_ = nullptr;
  static inline std::map<std::string, testutil::SignedManifest>* signed_ = nullptr;
  FakeKeyring keyring_;
  FakeEvidence evidence_;
  FakeCapabilityEvidence capabilityEvidence_;
};

TEST_F(LoadTest, LoadsAndKeepsWhatItVerified) {
  testutil::SignedManifest s = sign(body());
  Result<Loaded> loaded = Load(s.payload, options());
  ASSERT_TRUE(loaded) << message(loaded);
  EXPECT_EQ(loaded->Manifest.AdapterRevision, s.revision);
  EXPECT_EQ(loaded->CanonicalBytes, s.canonical);
  EXPECT_EQ(loaded->SelectedPlatform.PlatformID, "windows-amd64");
  EXPECT_FALSE(loaded->Revoked);
  EXPECT_FALSE(loaded->revoked());
  EXPECT_EQ(loaded->purpose(), PurposeStart);
  EXPECT_EQ(loaded->verifiedManifest().GameID, "valheim");
  EXPECT_EQ(loaded->verifiedManifest().CapabilityDeclarations.at(0).Capability.Token, "PLAYER_COUNT");
  // Compares with a freshly built set, so it fails if the load keeps only the capabilities the
  // manifest asks for instead of all the node has.
  EXPECT_EQ(loaded->nodePrimitiveCapabilities(), options().Node.PrimitiveCapabilities);
  ASSERT_TRUE(loaded->SelectedInstallationProfile());
  EXPECT_EQ(loaded->SelectedInstallationProfile()->ProfileID, "steam_windows");

  // The manifest and its declaration name one key: the keyring is asked
  // for it once a load. What DecodeManifest read loads to the same result.
  class countingKeyring final : public Keyring {
   public:
    // Keeps a reference to the wrapped keyring, which must live as long as this object; here that
    // is the fixture's keyring_.
    explicit countingKeyring(const Keyring& keys) : keys_(keys) {}
    std::optional<std::vector<std::uint8_t>> LookupAdapterKey(std::string_view keyID) const override {
      ++asked;
      return keys_.LookupAdapterKey(keyID);
    }
    // Mutable because the lookup is const. A plain int is enough, since the loads that count here
    // run one after another on one thread.
    mutable int asked = 0;

   private:
    const Keyring& keys_;
  };
  countingKeyring counting(keyring_);
  LoadOptions counted = options();
  counted.Keyring = &counting;
  Result<DecodedManifest> decoded = DecodeManifest(s.payload);
  ASSERT_TRUE(decoded) << message(decoded);
  // The count runs on over both loads, so it must be 1 after the first and 2 after the second. A
  // separate lookup for the declaration would already give 2 after the first.
  for (int i = 1; i <= 2; ++i) {
    Result<Loaded> again = Load(*decoded, counted);
    ASSERT_TRUE(again) << message(again);
    EXPECT_EQ(counting.asked, i);
    EXPECT_EQ(again->CanonicalBytes, loaded->CanonicalBytes);
    EXPECT_EQ(again->SelectedPlatform, loaded->SelectedPlatform);
    EXPECT_EQ(again->verifiedManifest().Signature, loaded->verifiedManifest().Signature);
  }

  // The same manifest on an Ubuntu node of a release in the set.
  LoadOptions ubuntu = options();
  ubuntu.Node.OSFamily = "UBUNTU";
  ubuntu.Node.OSRelease = "24.04";
  Result<Loaded> onUbuntu = Load(s.payload, ubuntu);
  ASSERT_TRUE(onUbuntu) << message(onUbuntu);
  EXPECT_EQ(onUbuntu->SelectedInstallationProfile()->ProfileID, "steam_ubuntu");

  // An inspection on a node no platform fits selects nothing and no profile.
  LoadOptions inspect = options(PurposeInspect);
  // An inspection tolerates a node that fits no platform. A start on the same ARM64 node is
  // refused in CreationGateAndCompatibility.
  inspect.Node.Architecture = "ARM64";
  Result<Loaded> inspected = Load(s.payload, inspect);
  ASSERT_TRUE(inspected) << message(inspected);
  EXPECT_EQ(inspected->SelectedPlatform, Platform{});
  EXPECT_FALSE(inspected->SelectedInstallationProfile());
}

TEST_F(LoadTest, PayloadSizeBounds) {
  testutil::SignedManifest s = sign(body());
  // Also guards the subtraction below: the sizes are unsigned, so a fixture above the limit would
  // wrap round to a huge padding length.
  ASSERT_LT(s.payload.size(), MaximumManifestBytes);
  const std::string sizeMessage = "game adapter manifest is invalid: manifest size is outside the allowed range";
  EXPECT_EQ(message(Load("", options())), sizeMessage);
  // White space after the document is no part of its canonical form, so the
  // padded payload is the same manifest.
  std::string exact = s.payload + std::string(MaximumManifestBytes - s.payload.size(), ' ');
  Result<Loaded> atLimit = Load(exact, options());
  ASSERT_TRUE(atLimit) << message(atLimit);
  // One byte past the limit is refused although it is only white space: the size check counts raw
  // bytes and does not look at the content.
  Result<Loaded> over = Load(exact + " ", options());
  EXPECT_EQ(message(over), sizeMessage);
  EXPECT_TRUE(Is(over.error(), ErrManifestInvalid));
}

TEST_F(LoadTest, TrustInputsAreCheckedBeforeThePayload) {
  const std::string incomplete = "game adapter manifest is invalid: loader trust inputs are incomplete";
  // Each number lies outside the purposes Load accepts. The payload is not empty, so it passes the
  // size check, and it is not JSON, so a reading error would appear here if the trust inputs were
  // checked later.
  for (int purpose : {0, 8, 255}) {
    LoadOptions o = options();
    o.Purpose = static_cast<LoadPurpose>(purpose);
    EXPECT_EQ(message(Load("not json", o)), incomplete) << purpose;
  }
  LoadOptions noKeys = options();
  noKeys.Keyring = nullptr;
  EXPECT_EQ(message(Load("not json", noKeys)), incomplete);
  LoadOptions noEvidence = options();
  noEvidence.Evidence = nullptr;
  EXPECT_EQ(message(Load("not json", noEvidence)), incomplete);

  // The capability evidence registry is needed only for declarations.
  LoadOptions noCapabilityEvidence = options();
  noCapabilityEvidence.CapabilityEvidence = nullptr;
  Result<Loaded> declared = Load(sign(body()).payload, noCapabilityEvidence);
  EXPECT_EQ(message(declared), "game adapter release evidence is not trusted: capability evidence registry is unavailable");
  EXPECT_TRUE(Is(declared.error(), ErrManifestEvidence));
  json::Value undeclared = body();
  Set(undeclared, "capability_declarations", json::Value::ArrayOf());
  // The capability list and the player count profiles go together with the declarations, so the
  // manifest claims no capability at all and loads with the registry null.
  Set(undeclared, "capabilities", json::Value::ArrayOf());
  testutil::Remove(undeclared, "player_count_profiles");
  Result<Loaded> plain = Load(sign(std::move(undeclared)).payload, noCapabilityEvidence);
  EXPECT_TRUE(plain) << message(plain);
}

TEST_F(LoadTest, StrictReadingFailuresAreInvalid) {
  testutil::SignedManifest s = sign(body());
  // The added member also changes the digest, but strict reading comes first, so the error names
  // the unknown field and not a mismatch.
  Result<Loaded> unknown = Load(tampered(s, "extra", json::Value::Int(1)), options());
  EXPECT_EQ(message(unknown), R"(game adapter manifest is invalid: json: unknown field "extra")");
  EXPECT_TRUE(Is(unknown.error(), ErrManifestInvalid));
  // A second document after the first is refused, unlike the trailing white space that
  // PayloadSizeBounds accepts.
  EXPECT_TRUE(Is(Load(s.payload + "{}", options()).error(), ErrManifestInvalid));
  Result<Loaded> notJSON = Load("{\"game_id\": ", options());
  EXPECT_TRUE(Is(notJSON.error(), ErrManifestInvalid));
}

TEST_F(LoadTest, CanonicalFormIgnoresSpellingButCoversTheKey) {
  // The two texts differ in member order, white space, the spelling of 1.5 and of é, and the
  // signature value. All of these must vanish from the canonical form, so both give one digest.
  const std::string compact = R"({"b":[1.5,{"y":1,"x":"é"}],"a":true,"signature":"one","signing_key_id":"k"})";
  const std::string spelled = "{\n  \"signing_key_id\" : \"k\", \"a\": true,\n  \"signature\": \"two\",\n"
                              "  \"b\": [1.50, {\"x\": \"\\u00e9\", \"y\": 1}]\n}";
  auto first = canonicalManifest(compact);
  auto second = canonicalManifest(spelled);
  ASSERT_TRUE(first && second);
  // Members are sorted at each depth, as x before y inside the array, while the array keeps its
  // own order. The signature is gone but signing_key_id stays, which binds the digest to the key's
  // name.
  EXPECT_EQ(first->Bytes, R"({"a":true,"b":[1.5,{"x":"é","y":1}],"signing_key_id":"k"})");
  EXPECT_EQ(second->Bytes, first->Bytes);
  EXPECT_EQ(second->Digest, first->Digest);
  // Computes text and digest a second way from the other spelling, so a mistake in
  // canonicalManifest cannot confirm itself.
  testutil::Canonical independent = testutil::IndependentCanonical(spelled);
  EXPECT_EQ(first->Bytes, independent.text);
  EXPECT_EQ(encoding::HexEncode(first->Digest), independent.sha256);

  auto otherKey = canonicalManifest(R"({"a":true,"b":[1.5,{"y":1,"x":"é"}],"signing_key_id":"k2"})");
  ASSERT_TRUE(otherKey);
  EXPECT_NE(otherKey->Digest, first->Digest);

  EXPECT_EQ(message(canonicalManifest("[1]")), "game adapter manifest is invalid: manifest root must be an object");
  EXPECT_TRUE(Is(canonicalManifest("{").error(), ErrManifestInvalid));
  // A member name outside ASCII is refused when the canonical form is made, though the same letter
  // was accepted above as a string value.
  EXPECT_NE(message(canonicalManifest(R"({"\u00e9":1})")).find("canonicalize manifest"), std::string::npos);
}

TEST_F(LoadTest, IntegrityFailures) {
  testutil::SignedManifest s = sign(body());
  json::Value doc = Parse(s.payload);
  std::string upper = s.revision;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The signature is taken over the 32 raw digest bytes, not over their hex text. It comes as raw
  // bytes, so the cases below can spell it in different base64 alphabets.
  auto sig = key_->Sign(encoding::HexDecode(s.revision).value());
  // Right bytes, wrong key. The next two are the reverse: the right key over the hex text and over
  // the whole canonical text, neither of which Load may accept.
  std::string otherSignature = encoding::RawURLEncoding.Encode(other_->Sign(encoding::HexDecode(s.revision).value()));
  std::string overHexText = encoding::RawURLEncoding.Encode(key_->Sign(testutil::Bytes(s.revision)));
  std::string overCanonical = encoding::RawURLEncoding.Encode(key_->Sign(testutil::Bytes(s.canonical)));

  const std::string mismatch = "game adapter manifest integrity check failed: canonical SHA-256 mismatch";
  const std::string noKey = "game adapter manifest integrity check failed: signing key is unavailable";
  const std::string badSignature = "game adapter manifest integrity check failed: Ed25519 signature is invalid";
  // Digests out of their grammar are refused by the form check, before any digest is computed.
  const std::string badForm = "game adapter manifest is invalid: manifest identity fields are invalid";
  struct Case {
    std::string name, key;
    json::Value value;
    std::string message;
  } cases[] = {
      {"content changed after signing", "release_evidence_id",
       json::Value::String("0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b5f"), mismatch},
      {"upper-case adapter revision", "adapter_revision", json::Value::String(upper), badForm},
      {"canonical digest of other bytes", "canonical_sha256", json::Value::String(std::string(64, '0')), mismatch},
      {"canonical digest not hex", "canonical_sha256", json::Value::String("xyz"), badForm},
      {"unknown key", "signing_key_id", json::Value::String("adapter-key-9"), ""},
      {"another key's signature", "signature", json::Value::String(otherSignature), badSignature},
      {"standard base64", "signature", json::Value::String(encoding::StdEncoding.Encode(sig)), badSignature},
      {"unpadded standard base64", "signature", json::Value::String(encoding::RawStdEncoding.Encode(sig)), ""},
      {"padded URL base64", "signature", json::Value::String(encoding::URLEncoding.Encode(sig)), badSignature},
      {"signature over the hex text", "signature", json::Value::String(overHexText), badSignature},
      {"signature over the canonical text", "signature", json::Value::String(overCanonical), badSignature},
      {"truncated signature", "signature", json::Value::String(encoding::RawURLEncoding.Encode(sig).substr(0, 84)),
       badSignature},
  };
  // The truncated case is valid base64 of a short signature: 64 bytes take 86 characters without
  // padding, and the first 84 decode to 63 bytes. The refusal therefore comes from the signature's
  // length, not from its alphabet.
  for (Case& c : cases) {
    // signing_key_id is inside the digest: changing it breaks the digest first.
    if (c.name == "unknown key") c.message = mismatch;
    // A signature with + or / in standard base64 is refused; one without
    // either happens to read the same in both alphabets.
    if (c.name == "unpadded standard base64") {
      // The keys are new for each run of the suite, so whether the text contains + or / varies
      // from run to run and the expected result has to be worked out here.
      std::string text = encoding::RawStdEncoding.Encode(sig);
      c.message = text.find_first_of("+/") == std::string::npos ? "" : badSignature;
    }
    Result<Loaded> r = Load(tampered(s, c.key, c.value), options());
    EXPECT_EQ(message(r), c.message) << c.name;
    if (!c.message.empty()) {
      EXPECT_TRUE(Is(r.error(), c.message == badForm ? ErrManifestInvalid : ErrManifestIntegrity)) << c.name;
    }
  }

  // A key id the keyring does not know, or a key of the wrong length.
  json::Value renamed = body();
  // Renamed before signing, so the digest agrees with the content and the load gets as far as the
  // key lookup; the table's unknown key case stops at the digest.
  Set(renamed, "signing_key_id", json::Value::String("adapter-key-9"));
  testutil::SignedManifest unknownKey = sign(std::move(renamed));
  EXPECT_EQ(message(Load(unknownKey.payload, options())), noKey);
  // An Ed25519 public key has 32 bytes. One of 31 is reported like a missing key, and no signature
  // check is tried with it.
  keyring_.keys["adapter-key-9"] = std::vector<std::uint8_t>(31, 1);
  EXPECT_EQ(message(Load(unknownKey.payload, options())), noKey);
  // A key of the right length under the expected name gets past the lookup, so the error now moves
  // on to the signature.
  keyring_.keys["adapter-key-9"] = {other_->PublicKey().begin(), other_->PublicKey().end()};
  EXPECT_EQ(message(Load(unknownKey.payload, options())), badSignature);
}

TEST_F(LoadTest, ReleaseEvidence) {
  testutil::SignedManifest s = sign(body());
  struct Case {
    std::string name;
    std::optional<ReleaseEvidence> entry;
  } cases[] = {
      {"missing", std::nullopt},
      {"other game", ReleaseEvidence{"terraria", {"windows-amd64", "ubuntu-amd64"}}},
      {"platform not covered", ReleaseEvidence{"valheim", {"windows-amd64"}}},
      {"empty platform set", ReleaseEvidence{"valheim", {}}},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so the entry of the case before cannot stand in for a missing one.
    evidence_.entries.clear();
    if (c.entry) evidence_.entries[std::string(testutil::kEvidenceID)] = *c.entry;
    Result<Loaded> r = Load(s.payload, options());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), ErrManifestEvidence) << c.name << ": " << message(r);
  }
  // A manifest naming no platform never reaches the evidence: its form is refused first.
  json::Value noPlatforms = body();
  Set(noPlatforms, "supported_platforms", json::Value::ArrayOf());
  // Inspection would accept that no platform fits the node, so the refusal can only come from the
  // form check.
  Result<Loaded> r = Load(sign(std::move(noPlatforms)).payload, options(PurposeInspect));
  EXPECT_EQ(message(r), "game adapter manifest is invalid: platform count is outside the schema limit");
}

TEST_F(LoadTest, CapabilityDeclarationFailures) {
  struct Case {
    std::string name;
    void (*change)(FakeCapabilityEvidence&, json::Value& declaration) = nullptr;
    std::string message;
  };
  const std::string evidence = "game adapter release evidence is not trusted: capability PLAYER_COUNT has no "
                               "matching official evidence";
  Case cases[] = {
      {"observed at another time",
       [](FakeCapabilityEvidence& e, json::Value&) {
         e.entries.begin()->second.ObservedAt = "2026-11-02T08:00:01Z";
       },
       evidence},
      {"evidence of another game",
       [](FakeCapabilityEvidence& e, json::Value&) { e.entries.begin()->second.GameID = "terraria"; }, evidence},
      {"evidence of another capability",
       [](FakeCapabilityEvidence& e, json::Value&) { e.entries.begin()->second.Capability = "PLAYER_LIST"; },
       evidence},
      {"no evidence", [](FakeCapabilityEvidence& e, json::Value&) { e.entries.clear(); }, evidence},
      {"unknown key",
       [](FakeCapabilityEvidence&, json::Value& d) { Set(*d.Find("signature"), "signing_key_id", json::Value::String("nope")); },
       "game adapter manifest integrity check failed: capability PLAYER_COUNT signing key is unavailable"},
      {"signature of another revision",
       [](FakeCapabilityEvidence&, json::Value& d) { Set(*d.Find("revocation"), "registry_revision", json::Value::Int(6)); },
       "game adapter manifest integrity check failed: capability PLAYER_COUNT signature is invalid"},
      {"revision zero",
       [](FakeCapabilityEvidence&, json::Value& d) { Set(*d.Find("revocation"), "registry_revision", json::Value::Int(0)); },
       "game adapter manifest is invalid: capability revocation gate is invalid"},
  };
  for (const Case& c : cases) {
    SetUp();
    json::Value b = body();
    // The declaration is changed after its own signature was made, and the manifest is then signed
    // around it. The outer digest and signature hold, so the failure comes from the declaration:
    // revision 6, for instance, no longer fits a signature made for revision 5.
    c.change(capabilityEvidence_, b.Find("capability_declarations")->array()[0]);
    Result<Loaded> r = Load(sign(std::move(b)).payload, options());
    EXPECT_EQ(message(r), c.message) << c.name;
  }
}

TEST_F(LoadTest, Revocation) {
  testutil::SignedManifest active = sign(body(5, "ACTIVE"));
  testutil::SignedManifest revoked = sign(body(5, "REVOKED"));
  testutil::SignedManifest oldRegistry = sign(body(4, "ACTIVE"));
  struct Case {
    std::string name;
    const testutil::SignedManifest* manifest;
    // A std::function and not a plain function pointer, because the adapter revision case captures
    // the signed manifest to read its revision.
    std::function<void(Revocations&)> revoke;
    bool isRevoked;
  } cases[] = {
      {"active", &active, [](Revocations& r) { r.CapabilityRegistryRevision = 5; }, false},
      {"declaration revoked", &revoked, [](Revocations&) {}, true},
      {"registry below the floor", &oldRegistry, [](Revocations& r) { r.CapabilityRegistryRevision = 5; }, true},
      {"signing key", &active, [](Revocations& r) { r.SigningKeyIDs.insert(std::string(testutil::kSigningKeyID)); },
       true},
      {"adapter revision", &active, [&](Revocations& r) { r.AdapterRevisions.insert(active.revision); }, true},
      {"release evidence", &active, [](Revocations& r) { r.EvidenceIDs.insert(std::string(testutil::kEvidenceID)); },
       true},
      {"capability evidence", &active,
       [](Revocations& r) { r.EvidenceIDs.insert(std::string(testutil::kCapabilityEvidenceID)); }, true},
  };
  for (const Case& c : cases) {
    // Every case runs under all seven purposes. Revocation stops create, configure and start; the
    // others must still load, so that an existing instance can be inspected, stopped, exported or
    // deleted. The floor is inclusive: with a floor of 5, revision 5 is active and revision 4
    // counts as revoked.
    for (LoadPurpose purpose : {PurposeInspect, PurposeCreate, PurposeConfigure, PurposeStart, PurposeStop,
                                PurposeDelete, PurposeExport}) {
      LoadOptions o = options(purpose);
      c.revoke(o.Revocations);
      Result<Loaded> r = Load(c.manifest->payload, o);
      bool runs = purpose == PurposeCreate || purpose == PurposeConfigure || purpose == PurposeStart;
      if (c.isRevoked && runs) {
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), ErrManifestRevoked) << c.name;
        continue;
      }
      ASSERT_TRUE(r) << c.name << " purpose " << int(purpose) << ": " << message(r);
      // The public field can be overwritten by a caller, while revoked() reads the private copy
      // that plans use; the load must set both alike.
      EXPECT_EQ(r->Revoked, c.isRevoked) << c.name;
      EXPECT_EQ(r->revoked(), c.isRevoked) << c.name;
    }
  }
}

TEST_F(LoadTest, CreationGateAndCompatibility) {
  json::Value noProfile = body();
  // The protocol minor is left as it is, so the missing profile is a fault of form and is refused
  // even for a stop.
  testutil::Remove(noProfile, "creation_profile");
  testutil::SignedManifest withoutProfile = sign(std::move(noProfile));
  json::Value oldMinor = body();
  testutil::ToLegacyMinor(oldMinor, 3);
  testutil::SignedManifest minor3 = sign(std::move(oldMinor));
  // From minor 4 on the creation profile is part of the manifest's form.
  EXPECT_EQ(message(Load(withoutProfile.payload, options(PurposeStop))),
            "game adapter manifest is invalid: creation profile and display bindings are required");
  for (const testutil::SignedManifest* s : {&minor3}) {
    for (LoadPurpose purpose : {PurposeCreate, PurposeConfigure, PurposeStart}) {
      Result<Loaded> r = Load(s->payload, options(purpose));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ErrManifestCompatibility);
      LoadOptions notRequired = options(purpose);
      // With the flag off, the same manifest loads for the same purposes. This shows that the
      // refusal above came from the creation gate and not from the node check.
      notRequired.RequireCreationProfile = false;
      EXPECT_TRUE(Load(s->payload, notRequired)) << int(purpose);
    }
    EXPECT_TRUE(Load(s->payload, options(PurposeStop)));
  }

  // The compatibility check's refusal comes back as it is.
  LoadOptions arm = options();
  arm.Node.Architecture = "ARM64";
  Result<Loaded> r = Load(sign(body()).payload, arm);
  EXPECT_EQ(message(r), "game adapter manifest is incompatible: game adapter platform is unsupported: no exact "
                        "platform match");
  // The error answers to the platform kind although its message opens with the general
  // incompatibility text, so callers can tell a wrong platform from a missing capability.
  EXPECT_TRUE(Is(r.error(), ErrManifestPlatform));
  LoadOptions lacking = options();
  lacking.Node.PrimitiveCapabilities.erase("DISTRIBUTION_V2");
  EXPECT_EQ(message(Load(sign(body()).payload, lacking)),
            "game adapter manifest is incompatible: node lacks primitive capability DISTRIBUTION_V2");
}

TEST_F(LoadTest, ContentAddress) {
  testutil::SignedManifest s = sign(body());
  const std::string& rev = s.revision;
  std::string upper = rev;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string other = rev;
  // Changes only the last digit. The result is still 64 lower-case hex digits with a fitting
  // entity tag, so nothing but the comparison with the loaded revision can refuse it.
  other[63] = other[63] == '0' ? '1' : '0';
  struct Case {
    std::string path, etag;
    bool ok;
  } cases[] = {
      {rev, "\"" + rev + "\"", true},
      {rev, "W/\"" + rev + "\"", false},
      {rev, rev, false},
      {rev, "\"" + rev + "\" ", false},
      {upper, "\"" + upper + "\"", false},
      {other, "\"" + other + "\"", false},
      {"", "\"\"", false},
  };
  for (const Case& c : cases) {
    ContentAddress address{c.path, c.etag};
    // Checks the comparison by itself and then through the whole load, where the payload is good
    // each time and only the address decides.
    EXPECT_EQ(address.matches(rev), c.ok) << c.etag;
    Result<Loaded> r = LoadContentAddressed(s.payload, address, options());
    if (c.ok) {
      EXPECT_TRUE(r) << message(r);
    } else {
      EXPECT_EQ(message(r), "game adapter manifest integrity check failed: content address mismatch") << c.etag;
    }
  }
  // A load that fails keeps its own error.
  ContentAddress good{rev, "\"" + rev + "\""};
  // The address is right and the purpose is not, so an address error here would mean that the
  // load's own failure had been replaced.
  EXPECT_EQ(LoadContentAddressed(s.payload, good, options(static_cast<LoadPurpose>(0))).error().Message(),
            "game adapter manifest is invalid: loader trust inputs are incomplete");
}

TEST(CapabilitySigningBytes, DomainTagZeroByteAndCanonicalObject) {
  // Only the three fields that the signing bytes are built from are filled in; the rest of the
  // declaration has no part in them.
  CapabilityDeclaration d;
  d.Capability.Token = "PLAYER_COUNT";
  d.OfficialEvidence.ContentSHA256 = std::string(testutil::kCapabilityContentSHA256);
  d.Revocation.RegistryRevision = 12;
  // The length is given because the tag ends in a zero byte, at which a plain C string would stop:
  // 37 characters and the zero make 38.
  std::string want("quillbrook/game-adapter-capability/v1\0", 38);
  want += R"({"capability":"PLAYER_COUNT","evidence_content_sha256":")" +
          std::string(testutil::kCapabilityContentSHA256) + R"(","revocation_registry_revision":12})";
  EXPECT_EQ(CapabilitySigningBytes(d).value(), want);

  // Each round spoils one field of a good copy: an empty capability, an upper-case hex digit, a
  // revision of zero, and a digest of 63 digits. All four must be refused before any bytes are
  // produced for signing.
  for (int i = 0; i < 4; ++i) {
    CapabilityDeclaration bad = d;
    if (i == 0) bad.Capability.Token.clear();
    if (i == 1) bad.OfficialEvidence.ContentSHA256[0] = 'A';
    if (i == 2) bad.Revocation.RegistryRevision = 0;
    if (i == 3) bad.OfficialEvidence.ContentSHA256.pop_back();
    EXPECT_EQ(message(CapabilitySigningBytes(bad)), "capability signing input is invalid") << i;
  }
}

}  // namespace
}  // namespace qb::gamehost::adapter
