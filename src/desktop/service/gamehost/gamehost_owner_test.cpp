#include "desktop/service/gamehost/gamehost_owner.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/service/gamehost/gamehost_desktop_test_util.h"
#include "desktop/service/gamehost/gamehost_runtime_test_util.h"

namespace qb::desktop::service {
namespace {

// Each condition of the owner check on its own, against a node bound to
// kHost for kProfile of kAccount and the console user who owns that profile.
TEST(GameHostOwner, EachConditionRefusesOnItsOwn) {
  bindingFixture f;
  ASSERT_TRUE(f.bind(f.bundle()));
  const DeviceIdentity owner{.ProfileID = std::string(kProfile), .AccountID = std::string(kAccount)};
  struct Case {
    const char* name;
    std::string foreground;
    std::string controlProfile;
    DeviceIdentity owned;  // the profile kDesktopTestSID owns
    std::string caller;
    std::optional<std::string> host;
    bool ok;
  };
  const std::string sid(kDesktopTestSID);
  const Case cases[] = {
      {"the owner, for its host", sid, std::string(kProfile), owner, sid, std::string(kHost), true},
      {"the owner, for the bound host", sid, std::string(kProfile), owner, sid, std::nullopt, true},
      {"the foreground in another case", "s-1-22-1-1000", std::string(kProfile), owner, sid, std::string(kHost), true},
      {"another host", sid, std::string(kProfile), owner, sid, "0190f5a2-4c1d-7b3e-8a9f-fedcba987655", false},
      {"another user at the console", "S-1-22-1-1001", std::string(kProfile), owner, sid, std::string(kHost), false},
      {"nobody at the console", "", std::string(kProfile), owner, sid, std::string(kHost), false},
      {"no caller", sid, std::string(kProfile), owner, "", std::string(kHost), false},
      {"no control profile", sid, "", owner, sid, std::string(kHost), false},
      {"a profile the caller does not own", sid, std::string(kProfile),
       DeviceIdentity{.ProfileID = "other", .AccountID = std::string(kAccount)}, sid, std::string(kHost), false},
      {"the profile of another account", sid, std::string(kProfile),
       DeviceIdentity{.ProfileID = std::string(kProfile), .AccountID = "acct-2"}, sid, std::string(kHost), false},
  };
  for (const Case& c : cases) {
    std::shared_ptr<StateActor> state = NewStateActor(f.clock);
    ASSERT_FALSE(state->SetForegroundSID(Background(), c.foreground)) << c.name;
    if (!c.controlProfile.empty()) state->ControlConnectionStateChanged(c.controlProfile, "RECONNECTING");
    testOwnerIdentities identities(c.owned);
    const StateActorReadLock lock(*state);
    auto got = CheckGameHostOwner(Background(), lock, identities, f.runtime(), c.caller,
                                  c.host ? std::optional<std::string_view>(*c.host) : std::nullopt);
    EXPECT_EQ(bool(got), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(got->profile.AccountID, kAccount) << c.name;
      EXPECT_EQ(got->node.HostID, kHost) << c.name;
    } else {
      EXPECT_TRUE(Is(got.error(), ErrIdentityAuthorization)) << c.name << ": " << got.error().Message();
    }
  }
}

// An unbound node has no owner.
TEST(GameHostOwner, AnUnboundNodeHasNone) {
  bindingFixture f;
  std::shared_ptr<StateActor> state = NewStateActor(f.clock);
  ASSERT_FALSE(state->SetForegroundSID(Background(), std::string(kDesktopTestSID)));
  state->ControlConnectionStateChanged(kProfile, "RECONNECTING");
  testOwnerIdentities identities(DeviceIdentity{.ProfileID = std::string(kProfile), .AccountID = std::string(kAccount)});
  const StateActorReadLock lock(*state);
  for (std::optional<std::string_view> host : {std::optional<std::string_view>(kHost), std::optional<std::string_view>()}) {
    auto got = CheckGameHostOwner(Background(), lock, identities, f.runtime(), kDesktopTestSID, host);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrIdentityAuthorization));
  }
}

}  // namespace
}  // namespace qb::desktop::service
