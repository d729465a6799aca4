/*
 * Tests the owner check by itself, without a handoff or a runtime. The fixture builds a state,
 * identities, node and binding that agree with each other, and each test changes one part and
 * looks at the error. The accepted case comes first, which shows that the later refusals are due
 * to the change and not to the setup.
 */
#include "desktop/service/gamehost/gamehost_workshop_handoff.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/service/gamehost/gamehost_desktop_test_util.h"

namespace qb::desktop::service {
namespace {

constexpr const char* kAccount = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a01";
constexpr const char* kHost = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a02";

class WorkshopOwnerTest : public ::testing::Test {
 public:
  // Also called by hand between the cases below, so it has to work on a state that is already in
  // use.
  void SetUp() override {
    ASSERT_FALSE(state->SetForegroundSID(Background(), std::string(kDesktopTestSID)));
    // Sets the control profile with a connection that is not up: ownership needs a profile and no
    // revocation, not a live connection.
    state->ControlConnectionStateChanged("profile-1", "RECONNECTING");
    binding.AccountID = mm::domain::ID(kAccount);
    binding.HostID = mm::domain::ID(kHost);
  }
  Error check(const std::string& sid) {
    return authorizeWorkshopOwner(Background(), state.get(), identities.get(), node, sid, binding);
  }

  std::shared_ptr<StateActor> state = std::make_shared<StateActor>(SystemClockInstance());
  // Knows a single profile, so a lookup of another profile id fails in the identities and not in
  // the check itself.
  std::shared_ptr<testOwnerIdentities> identities = std::make_shared<testOwnerIdentities>(
      DeviceIdentity{.ProfileID = "profile-1", .AccountID = kAccount});
  gamehost::NodeIdentity node{.Kind = "LOCAL",
                              .HostID = kHost,
                              .OwnerAccountID = kAccount,
                              .OwnerProfileID = "profile-1",
                              .BindingState = "BOUND"};
  ipc::WorkshopBinding binding;
};

TEST_F(WorkshopOwnerTest, TheForegroundOwnerOfTheBoundNodeIsAcceptedWhateverTheLetterCaseOfTheSID) {
  EXPECT_FALSE(check(std::string(kDesktopTestSID)));
  // The foreground user as the session layer spelled it, in other letters.
  ASSERT_FALSE(state->SetForegroundSID(Background(), "s-1-22-1-1000"));
  EXPECT_FALSE(check(std::string(kDesktopTestSID)));
}

TEST_F(WorkshopOwnerTest, EveryOtherCallerOrBindingIsRefusedAlike) {
  // Each case is a name for the failure message and one change to the fixture, applied to an
  // otherwise valid setup.
  const std::vector<std::pair<const char*, std::function<void(WorkshopOwnerTest&)>>> cases = {
      {"another user", [](WorkshopOwnerTest& t) { ASSERT_FALSE(t.state->SetForegroundSID(Background(), "S-1-22-1-1001")); }},
      {"nobody in the foreground", [](WorkshopOwnerTest& t) { ASSERT_FALSE(t.state->SetForegroundSID(Background(), "")); }},
      {"control revoked",
       [](WorkshopOwnerTest& t) {
         ASSERT_FALSE(t.state->RevokeIdentity(Background(), DeviceIdentity{.ProfileID = "profile-1"}, ""));
       }},
      {"node not bound", [](WorkshopOwnerTest& t) { t.node.BindingState = "UNCLAIMED"; }},
      {"another host", [](WorkshopOwnerTest& t) { t.binding.HostID = mm::domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a03"); }},
      {"another account", [](WorkshopOwnerTest& t) { t.binding.AccountID = mm::domain::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a04"); }},
      {"node of another account", [](WorkshopOwnerTest& t) { t.node.OwnerAccountID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a04"; }},
      {"node of another profile", [](WorkshopOwnerTest& t) { t.node.OwnerProfileID = "profile-2"; }},
  };
  for (const auto& [name, change] : cases) {
    // SetUp restores the foreground user, profile and binding but leaves the node alone, so the
    // node is rebuilt next. Without both, a change from one case would carry over and could cause
    // the next refusal.
    SetUp();
    node = gamehost::NodeIdentity{.Kind = "LOCAL", .HostID = kHost, .OwnerAccountID = kAccount,
                                  .OwnerProfileID = "profile-1", .BindingState = "BOUND"};
    change(*this);
    EXPECT_TRUE(Is(check(std::string(kDesktopTestSID)), ErrIdentityAuthorization)) << name;
  }
  // Without the device identities nobody owns anything.
  EXPECT_TRUE(Is(authorizeWorkshopOwner(Background(), state.get(), nullptr, node, std::string(kDesktopTestSID), binding),
                 ErrIdentityAuthorization));
}

TEST_F(WorkshopOwnerTest, AProfileTheCallerDoesNotOwnAnswersTheStoresError) {
  // The user is in the foreground and control is not revoked, so the check gets as far as the
  // lookup. The result is ErrIdentityNotFound from there, not ErrIdentityAuthorization, and
  // callers can tell the two apart.
  state->ControlConnectionStateChanged("profile-7", "RECONNECTING");
  EXPECT_TRUE(Is(check(std::string(kDesktopTestSID)), ErrIdentityNotFound));
}

}  // namespace
}  // namespace qb::desktop::service
