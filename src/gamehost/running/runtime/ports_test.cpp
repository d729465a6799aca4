/*
 * Exercises building, validating and storing port bundles, and the firewall record derived from
 * them. Errors are flattened into one operation/code/cause string, so the tables check which rule
 * fired and not merely that something failed. Expected digests are fixed constants, so a change to
 * the hashed byte layout shows up even if building and validating still agree with each other.
 * Rules that lie behind the digest check are reached by giving an altered bundle a freshly
 * computed identifier.
 */
#include "gamehost/running/runtime/ports.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::runtime {
namespace {

// The digests below were computed independently (Python's hashlib) from the
// byte layout: decimal numbers and texts, each followed by a zero byte.
constexpr std::string_view kSingleLeaseDigest = "6df2a1561285d7809bff756c63408b5235bd0d36c956e54c7902e35a5d3c1738";
// Belongs to base 8211 with the leases of threePurposes() in canonical order, C, A, B, not in the
// order the plan lists them.
constexpr std::string_view kThreeLeaseDigest = "806caa4c95c6f891a18a2de300a2edfde7058c89d1af6fe2ab3b9fc7c88da03d";

// The failure's operation and its cause's text, or "" for success.
std::string refusal(const Error& err) {
  if (!err) return "";
  const Failure* f = As<Failure>(err);
  // An error of another kind yields a text that no table expects, so the comparison fails instead
  // of a null pointer being followed.
  if (f == nullptr) return "<no failure>";
  // Without a cause the text still ends in a slash, which the firewall test relies on to show that
  // the cause was withheld.
  return f->Operation + "/" + f->Code + "/" + (f->Cause ? f->Cause.Message() : "");
}

template <typename T>
std::string refusal(const Result<T>& r) {
  return r ? "" : refusal(r.error());
}

// The TCP entry has the last name and the highest offset, yet must come first in the bundle.
// Sorting by purpose or by port alone would therefore be noticed.
std::vector<PortRequirement> threePurposes() { return {{"A", "UDP", 0}, {"B", "UDP", 1}, {"C", "TCP", 2}}; }

TEST(PortBundle, CanonicalOrderAndDigestDoNotDependOnInputOrder) {
  auto bundle = BuildPortBundle(8211, threePurposes());
  ASSERT_TRUE(bundle) << bundle.error().Message();
  // TCP sorts before UDP, so C at 8211 + 2 = 8213 leads. The exposure left out here takes the same
  // default as in the plan.
  std::vector<PortLease> want = {{"C", "TCP", 8213, 8213}, {"A", "UDP", 8211, 8211}, {"B", "UDP", 8212, 8212}};
  EXPECT_EQ(bundle->Leases, want);
  EXPECT_EQ(bundle->BasePort, 8211);
  EXPECT_EQ(bundle->BundleID, kThreeLeaseDigest);
  EXPECT_FALSE(bundle->Validate());

  std::vector<PortRequirement> reqs = threePurposes();
  // Descending order is the last permutation under the ascending comparison used in the loop
  // condition, so stepping backwards visits all 3! = 6 orders. Starting from any other order would
  // skip some.
  std::sort(reqs.begin(), reqs.end(), [](const auto& a, const auto& b) { return a.Purpose > b.Purpose; });
  do {
    auto again = BuildPortBundle(8211, reqs);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *bundle);
  } while (std::prev_permutation(reqs.begin(), reqs.end(),
                                 [](const auto& a, const auto& b) { return a.Purpose < b.Purpose; }));

  auto single = BuildPortBundle(8211, {{"A", "UDP", 0}});
  ASSERT_TRUE(single);
  EXPECT_EQ(single->BundleID, kSingleLeaseDigest);
}

TEST(PortBundle, BuildRefusals) {
  std::vector<PortRequirement> many;
  // Purposes P0 to P63 and their ports are all distinct, so these 64 entries sit exactly at the
  // limit without breaking another rule.
  for (int i = 0; i < 64; ++i) many.push_back({"P" + std::to_string(i), "TCP", static_cast<std::uint16_t>(i)});
  std::vector<PortRequirement> too_many = many;
  // The 65th entry is valid in itself: its purpose is new, and UDP at offset 0 does not clash with
  // TCP at offset 0. Only the count can refuse it.
  too_many.push_back({"EXTRA", "UDP", 0});
  // Limits are tested in pairs, the last accepted value beside the first refused one: bases 1024
  // and 1023, 64 and 65 requirements, ports 65535 and 65536. An empty want stands for success.
  struct Case {
    const char* name;
    std::uint16_t base;
    std::vector<PortRequirement> reqs;
    std::string want;
  } cases[] = {
      {"base 1024", 1024, {{"GAME", "UDP", 0}}, ""},
      {"base 1023", 1023, {{"GAME", "UDP", 0}}, "validate_port_bundle/PORT_CONFLICT/invalid port bundle"},
      {"none", 8211, {}, "validate_port_bundle/PORT_CONFLICT/invalid port bundle"},
      {"64", 8211, many, ""},
      {"65", 8211, too_many, "validate_port_bundle/PORT_CONFLICT/invalid port bundle"},
      {"port 65535", 65000, {{"GAME", "UDP", 535}}, ""},
      {"port 65536", 65000, {{"GAME", "UDP", 536}}, "validate_port_bundle/PORT_CONFLICT/port exceeds range"},
      {"lower-case protocol", 8211, {{"GAME", "udp", 0}}, "validate_port_bundle/PORT_CONFLICT/invalid port requirement"},
      {"duplicate purpose", 8211, {{"GAME", "UDP", 0}, {"GAME", "TCP", 1}},
       "validate_port_bundle/PORT_CONFLICT/duplicate purpose"},
      {"duplicate port", 8211, {{"GAME", "UDP", 0}, {"QUERY", "UDP", 0}},
       "validate_port_bundle/PORT_CONFLICT/duplicate protocol port"},
      {"same port on both protocols", 8211, {{"GAME", "UDP", 0}, {"RCON", "TCP", 0}}, ""},
      {"each exposure", 8211, {{"A", "UDP", 0, "PUBLIC"}, {"B", "UDP", 1, "ROOM"}, {"C", "UDP", 2, "INSTANCE_LOCAL"}},
       ""},
      {"no exposure", 8211, {{"GAME", "UDP", 0, ""}}, "validate_port_bundle/PORT_CONFLICT/invalid port exposure"},
      {"unknown exposure", 8211, {{"GAME", "UDP", 0, "LAN"}},
       "validate_port_bundle/PORT_CONFLICT/invalid port exposure"},
      {"lower-case exposure", 8211, {{"GAME", "UDP", 0, "public"}},
       "validate_port_bundle/PORT_CONFLICT/invalid port exposure"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(BuildPortBundle(c.base, c.reqs)), c.want) << c.name;
}

TEST(PortBundle, PurposeNames) {
  struct Case {
    std::string purpose;
    bool valid;
  } cases[] = {
      {"GAME", true},
      {"QUERY_PORT_2", true},
      {"A1_B2_C3", true},
      {std::string(64, 'P'), true},
      {"", false},
      {std::string(65, 'P'), false},
      {"Game", false},
      {"_GAME", false},
      {"1GAME", false},
      {"GAME__PORT", false},
      {"GAME-PORT", false},
      {"GAME\xC3\x84", false},
  };
  for (const Case& c : cases) {
    // Protocol, offset and exposure stay valid throughout, so the purpose alone decides. This
    // matters because a bad protocol gives the same refusal text.
    auto r = BuildPortBundle(8211, {{c.purpose, "TCP", 0}});
    EXPECT_EQ(bool(r), c.valid) << c.purpose;
    if (!c.valid) {
      EXPECT_EQ(refusal(r), "validate_port_bundle/PORT_CONFLICT/invalid port requirement") << c.purpose;
    }
  }
}

// The test's own reading of the digest layout, so that a bundle broken in a
// later rule can carry a matching identifier and reach that rule.
PortBundle resealed(PortBundle b) {
  // Hashes the leases in the order given and does not sort them, so that a badly ordered list
  // keeps its order and gets as far as the order check. Exposure stays out, as it does in the real
  // digest.
  crypto::Sha256 h;
  auto put = [&](const std::string& text) {
    h.Update(text);
    h.Update(std::string_view("\0", 1));
  };
  put(std::to_string(b.BasePort));
  for (const PortLease& l : b.Leases) {
    put(l.Purpose);
    put(l.Protocol);
    put(std::to_string(l.ListenPort));
    put(std::to_string(l.ExternalPort));
  }
  b.BundleID = encoding::HexEncode(h.Final());
  return b;
}

TEST(PortBundle, ValidateRefusals) {
  PortBundle good = *BuildPortBundle(8211, threePurposes());
  struct Case {
    const char* name;
    // Each edit works on a fresh copy of the good bundle and leaves the identifier out of step or
    // breaks a basic limit.
    void (*edit)(PortBundle&);
  } digest_cases[] = {
      {"reordered", [](PortBundle& b) { std::swap(b.Leases[0], b.Leases[1]); }},
      {"upper-case identifier",
       [](PortBundle& b) { std::transform(b.BundleID.begin(), b.BundleID.end(), b.BundleID.begin(), ::toupper); }},
      {"short identifier", [](PortBundle& b) { b.BundleID.pop_back(); }},
      {"other base", [](PortBundle& b) { b.BasePort = 8210; }},
      {"base 1023", [](PortBundle& b) { b.BasePort = 1023; }},
      {"no leases", [](PortBundle& b) { b.Leases.clear(); }},
      {"changed port", [](PortBundle& b) { b.Leases[0].ExternalPort = 9000; }},
  };
  // Size, base, count and digest are tested in one condition in Validate, so all these edits share
  // one message. The reordered bundle ends here too, before the order rule is reached.
  for (const Case& c : digest_cases) {
    PortBundle b = good;
    c.edit(b);
    EXPECT_EQ(refusal(b.Validate()), "verify_port_bundle/PORT_CONFLICT/port bundle digest mismatch") << c.name;
  }

  // With the identifier recomputed, the lease rules decide.
  PortBundle single = *BuildPortBundle(8211, {{"A", "UDP", 0}});
  // Anchors resealed() to the independently computed digest before the cases below depend on it.
  // If it were wrong, each of them would stop at the digest check and say nothing about its own
  // rule.
  ASSERT_EQ(resealed(single).BundleID, kSingleLeaseDigest);
  // Where a row breaks several rules, want names the one checked first. The repeated lease also
  // repeats a purpose and a port, but its equal key is caught by the order check. To reach the
  // duplicate rules, the rows must be in order: UDP:08211:A comes before UDP:08211:B, so "port
  // twice" gets through to the port rule.
  struct LeaseCase {
    const char* name;
    std::vector<PortLease> leases;
    std::string want;
  } lease_cases[] = {
      {"below base", {{"A", "UDP", 8210, 8210}}, "invalid port lease"},
      {"external differs", {{"A", "UDP", 8211, 8212}}, "invalid port lease"},
      {"bad protocol", {{"A", "SCTP", 8211, 8211}}, "invalid port lease"},
      {"bad purpose", {{"a", "UDP", 8211, 8211}}, "invalid port lease"},
      {"udp before tcp", {{"A", "UDP", 8211, 8211}, {"C", "TCP", 8213, 8213}}, "port bundle is not canonical"},
      {"ports descending", {{"B", "UDP", 8212, 8212}, {"A", "UDP", 8211, 8211}}, "port bundle is not canonical"},
      {"repeated lease", {{"A", "UDP", 8211, 8211}, {"A", "UDP", 8211, 8211}}, "port bundle is not canonical"},
      {"purpose twice", {{"A", "TCP", 8211, 8211}, {"A", "UDP", 8212, 8212}}, "duplicate port purpose"},
      {"port twice", {{"A", "UDP", 8211, 8211}, {"B", "UDP", 8211, 8211}}, "duplicate protocol port"},
      {"no exposure", {{"A", "UDP", 8211, 8211, ""}}, "invalid port lease"},
      {"unknown exposure", {{"A", "UDP", 8211, 8211, "LAN"}}, "invalid port lease"},
  };
  for (const LeaseCase& c : lease_cases) {
    // The base stays 8211, which makes port 8210 the nearest one below it.
    PortBundle b = single;
    b.Leases = c.leases;
    EXPECT_EQ(refusal(resealed(b).Validate()), "verify_port_bundle/PORT_CONFLICT/" + c.want) << c.name;
  }
}

TEST(FirewallOwnership, DerivedFromInstanceAndBundle) {
  PortBundle bundle = *BuildPortBundle(8211, threePurposes());
  auto owner = FirewallOwnershipFor("inst-1", bundle);
  ASSERT_TRUE(owner) << owner.error().Message();
  // Independently computed: SHA-256 of the instance, and of the marker, a
  // zero byte and the bundle identifier.
  EXPECT_EQ(owner->Marker, "qb-81bf91245ce284f9-806caa4c95c6f891");
  // That is 3 + 16 + 1 + 16 characters. The last part equals the first 16 digits of
  // kThreeLeaseDigest.
  EXPECT_EQ(owner->Marker.size(), 36u);
  EXPECT_EQ(owner->ExpectedHash, "13c68fdd6dae219a1e48cc87278f076a4e716e14609b3695a423305cc6c17261");
  EXPECT_EQ(owner->InstanceID, "inst-1");
  EXPECT_EQ(owner->OpaqueID, "");
  EXPECT_EQ(*FirewallOwnershipFor("inst-1", bundle), *owner);
  EXPECT_NE(FirewallOwnershipFor("inst-2", bundle)->Marker, owner->Marker);

  EXPECT_TRUE(FirewallOwnershipFor(std::string(128, 'i'), bundle));
  // Swapped without recomputing the identifier, so validation fails and the third row below is
  // refused although its instance identifier is good.
  PortBundle broken = bundle;
  std::swap(broken.Leases[0], broken.Leases[1]);
  for (const auto& [id, b] : {std::pair{std::string(129, 'i'), bundle}, std::pair{std::string(), bundle},
                              std::pair{std::string("inst-1"), broken}}) {
    auto r = FirewallOwnershipFor(id, b);
    // The text ends after the code because no cause is passed on, even for the broken bundle. The
    // identifier's length, 129, 0 or 6, tells the rows apart in a failure message.
    EXPECT_EQ(refusal(r), "build_firewall_ownership/FIREWALL_APPLY_FAILED/") << id.size();
  }
}

TEST(PortBundle, StoredFormKeysAreTheFieldNames) {
  PortBundle bundle = *BuildPortBundle(8211, {{"A", "UDP", 0}});
  std::string text = *json::Marshal(bundle);
  // Comparing the whole text pins key names, key order and number format, which a round trip alone
  // would not.
  EXPECT_EQ(text, R"({"BundleID":")" + std::string(kSingleLeaseDigest) +
                      R"(","BasePort":8211,"Leases":[{"Purpose":"A","Protocol":"UDP","ListenPort":8211,"ExternalPort":8211,)"
                      R"("Exposure":"INSTANCE_LOCAL"}]})");
  auto back = json::Unmarshal<PortBundle>(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, bundle);
  // A bundle stored before leases carried an exposure is read back kept to
  // this host, never open to every network.
  auto older = json::Unmarshal<PortBundle>(R"({"BundleID":")" + std::string(kSingleLeaseDigest) +
                                           R"(","BasePort":8211,"Leases":[{"Purpose":"A","Protocol":"UDP",)"
                                           R"("ListenPort":8211,"ExternalPort":8211}]})");
  ASSERT_TRUE(older) << older.error().Message();
  EXPECT_EQ(older->Leases.at(0).Exposure, "INSTANCE_LOCAL");
  // The old identifier still matches because exposure is not hashed, and the default filled in on
  // reading is a value the lease check accepts.
  EXPECT_FALSE(older->Validate());

  FirewallOwnership owner = *FirewallOwnershipFor("inst-1", bundle);
  // Set by hand because the derivation leaves it empty; a non-empty value shows that the field
  // survives storage.
  owner.OpaqueID = "rule-set-7";
  auto owner_back = json::Unmarshal<FirewallOwnership>(*json::Marshal(owner));
  ASSERT_TRUE(owner_back);
  EXPECT_EQ(*owner_back, owner);
  // A round trip would succeed with any key name used both ways, so the name itself is looked for
  // in the text.
  EXPECT_NE(json::Marshal(owner)->find(R"("ExpectedHash":)"), std::string::npos);
}

}  // namespace
}  // namespace qb::gamehost::runtime
