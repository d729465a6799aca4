// The negotiation of a control session's mod features: what the node offers,
// what each protocol minor admits, and the rules for the peer's tokens.
#include "modmanager/wire/features.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::modmanager::modwire {
namespace {

// A valid peer offer with no families or drivers; the tokens in more go last, unchecked, so a case
// can add a bad one.
std::vector<std::string> managementTokens(std::vector<std::string> more = {}) {
  std::vector<std::string> tokens = {"MOD_MANAGEMENT_V1", "MOD_NATIVE_APPLICATION_V1", "MOD_DIRECTORY_EXACT_FILES_V1",
                                     "MOD_NATIVE_FIRST_INSTALL_V1"};
  tokens.insert(tokens.end(), more.begin(), more.end());
  return tokens;
}

TEST(ModFeatures, ControlFeaturesOfNoTokens) {
  const Features f = ControlFeatures({});
  EXPECT_TRUE(f.Management && f.NativeApplication && f.DirectoryExactFiles && f.NativeFirstInstall);
  EXPECT_EQ(f.Families, KnownFamilies());
  EXPECT_EQ(f.Drivers, KnownDrivers());
  EXPECT_FALSE(f.WorkshopAcquisition || f.WorkshopCheckProgress || f.WorkshopDiagnostics || f.DynamicCOSMirror ||
               f.WorkshopMutableData);
  // Validate returns an unset Error for a valid record, hence EXPECT_FALSE.
  EXPECT_FALSE(f.Validate());
}

TEST(ModFeatures, NegotiationFollowsTheMinor) {
  // The same list serves as the node's advertised tokens and as the peer's offer, so both sides
  // hold the same flags and only the minor can switch one off.
  const std::vector<std::string> all = managementTokens(
      {"MOD_WORKSHOP_ACQUISITION_V1", "MOD_WORKSHOP_CHECK_PROGRESS_V1", "MOD_DYNAMIC_COS_MIRROR_V1"});
  const Features local = ControlFeatures(all);
  // One below the lowest accepted minor gives a failure, not an empty record.
  EXPECT_TRUE(Is(Negotiate(31, all, local).error(), CapabilityUnavailable));
  struct Want {
    std::uint32_t minor;
    bool acquisition, progress, mirror;
  };
  // Each row raises the minor by one, and from 33 on each turns on one more feature, so a limit
  // moved by one fails at the row where it sits.
  for (const Want w : {Want{32, false, false, false}, Want{33, true, false, false}, Want{34, true, true, false},
                       Want{35, true, true, true}}) {
    auto got = Negotiate(w.minor, all, local);
    ASSERT_TRUE(got) << w.minor;
    EXPECT_TRUE(got->Management);
    EXPECT_EQ(got->WorkshopAcquisition, w.acquisition) << w.minor;
    EXPECT_EQ(got->WorkshopCheckProgress, w.progress) << w.minor;
    EXPECT_EQ(got->DynamicCOSMirror, w.mirror) << w.minor;
    // Dropping a flag because of the minor must still leave a consistent record.
    EXPECT_FALSE(got->Validate());
  }
}

TEST(ModFeatures, PeerTokenRules) {
  const Features local = ControlFeatures({});
  // managementTokens gives 4 entries, so the loop adds OTHER_4 to OTHER_255. Those 252 are unknown
  // and distinct, which leaves the count as the only thing under test.
  std::vector<std::string> many = managementTokens();
  while (many.size() < 256) many.push_back("OTHER_" + std::to_string(many.size()));
  std::vector<std::string> too_many = many;
  too_many.push_back("ONE_MORE");
  const struct {
    const char* name;
    std::vector<std::string> peer;
    bool ok;
  } cases[] = {
      {"256 tokens", many, true},
      {"257 tokens", too_many, false},
      {"no management", {"MOD_NATIVE_APPLICATION_V1"}, false},
      {"management twice", {"MOD_MANAGEMENT_V1", "MOD_MANAGEMENT_V1"}, false},
      {"unknown token skipped", {"PLAYER_LIST_QUERY_V1", "MOD_MANAGEMENT_V1"}, true},
      {"unknown family", managementTokens({"MOD_FAMILY_UNKNOWN_V1"}), false},
      {"family prefix alone", managementTokens({"MOD_FAMILY_"}), false},
      {"check progress without acquisition", managementTokens({"MOD_WORKSHOP_CHECK_PROGRESS_V1"}), false},
  };
  for (const auto& tc : cases) {
    // Minor 33 does not admit check progress and local does not offer it, yet that case is
    // refused, because the peer's record is validated before the two sides are intersected.
    auto got = Negotiate(33, tc.peer, local);
    EXPECT_EQ(bool(got), tc.ok) << tc.name;
    if (!got) {
      EXPECT_TRUE(Is(got.error(), CapabilityUnavailable)) << tc.name;
    }
  }

  // Families keep the local order; only the names both sides offer remain.
  Features mine = local;
  // The reverse of both the KnownFamilies order and the peer's order below, so the expected result
  // can only come from the local list.
  mine.Families = {"NATIVE_SYNC_V1", "DIRECTORY_PACKAGE_V1"};
  auto got = Negotiate(32,
                       {"MOD_MANAGEMENT_V1", "MOD_FAMILY_DIRECTORY_PACKAGE_V1", "MOD_FAMILY_NATIVE_SYNC_V1",
                        "MOD_DRIVER_INI_REPEAT_V1"},
                       mine);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Families, (std::vector<std::string>{"NATIVE_SYNC_V1", "DIRECTORY_PACKAGE_V1"}));
  EXPECT_EQ(got->Drivers, std::vector<std::string>{"INI_REPEAT_V1"});
  // The local side offers it, but the peer sent no token for it.
  EXPECT_FALSE(got->NativeApplication);

  // Local features that are not usable refuse every peer.
  Features broken = local;
  // local has no WorkshopAcquisition, which check progress needs, so its Validate fails although
  // the peer's tokens are good.
  broken.WorkshopCheckProgress = true;
  EXPECT_FALSE(Negotiate(34, managementTokens(), broken));
}

// The tokens of a record in the order the control server reads them:
// diagnostics before check progress, then families and drivers by list.
TEST(ModFeatures, TokensOfARecord) {
  Features f;
  // An all-false record is valid, so Tokens succeeds with an empty list; Negotiate would refuse
  // the same record as its local side for lacking Management.
  ASSERT_TRUE(Tokens(f));
  EXPECT_TRUE(Tokens(f)->empty());
  f.Management = true;
  EXPECT_EQ(*Tokens(f), std::vector<std::string>{"MOD_MANAGEMENT_V1"});
  f.WorkshopAcquisition = f.WorkshopCheckProgress = f.WorkshopDiagnostics = true;
  f.Families = {KnownFamilies().at(0)};
  f.Drivers = {KnownDrivers().at(0)};
  EXPECT_EQ(*Tokens(f), (std::vector<std::string>{"MOD_MANAGEMENT_V1", "MOD_WORKSHOP_ACQUISITION_V1",
                                                  "MOD_WORKSHOP_DOWNLOAD_DIAGNOSTICS_V1",
                                                  "MOD_WORKSHOP_CHECK_PROGRESS_V1",
                                                  "MOD_FAMILY_" + KnownFamilies().at(0),
                                                  "MOD_DRIVER_" + KnownDrivers().at(0)}));
  // A flag without management is no record to advertise.
  Features orphan;
  orphan.NativeApplication = true;
  EXPECT_TRUE(Is(Tokens(orphan).error(), CapabilityUnavailable));
}

}  // namespace
}  // namespace qb::modmanager::modwire
