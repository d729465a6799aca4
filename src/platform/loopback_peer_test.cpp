// The proven loopback dial against real listeners of other accounts
// (test::AccountListener): the right one sits in a real resource group of
// this host.
#include "platform/loopback_peer.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/resource_group.h"
#include "support/account_listener.h"
#include "support/run_mark.h"

namespace qb::platform {
namespace {

using namespace std::chrono_literals;
using test::AccountListener;

// The two accounts must differ: the first test offers a listener of kOtherUID where kGameUID is
// expected, and looks for kOtherUID in the refusal.
constexpr unsigned kGameUID = 64011;
constexpr unsigned kOtherUID = 64012;

// Builds an owner whose Members callback returns the same fixed list at each call. The list is
// captured by value, so the callback stays valid after the argument is gone.
LoopbackOwner ownerOf(unsigned uid, std::vector<pid_t> members) {
  return LoopbackOwner{.UID = uid, .Members = [members] { return Result<std::vector<pid_t>>(members); }};
}

class ProvenLoopbackDial : public ::testing::Test {
 protected:
  // Skipping here, before the test body, keeps the bodies from running without root.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "listeners of other accounts need root to make";
  }
};

TEST_F(ProvenLoopbackDial, AnotherAccountsListenerIsRefusedWithItsUIDAndReceivesNothing) {
  for (bool dual_stack : {false, true}) {
    SCOPED_TRACE(dual_stack ? "dual-stack listener" : "IPv4 listener");
    AccountListener other(kOtherUID, {.DualStack = dual_stack});
    ASSERT_NE(other.port(), 0);
    auto [ctx, cancel] = WithTimeout(Background(), 5s);
    // The listener's own process is given as a member, so the account is the only thing that can
    // fail the proof.
    auto dialed = DialProvenLoopbackTCP(ctx, other.port(), ownerOf(kGameUID, {other.pid()}));
    cancel();
    ASSERT_FALSE(dialed);
    EXPECT_TRUE(Is(dialed.error(), ErrLoopbackPeerUnproven)) << dialed.error().Message();
    const auto* foreign = As<LoopbackPeerForeign>(dialed.error());
    ASSERT_NE(foreign, nullptr) << dialed.error().Message();
    EXPECT_EQ(foreign->UID, kOtherUID);
    // The refusal closed the connection: the child saw its end, and no byte.
    EXPECT_EQ(other.NextConnectionBytes(), 0);
  }
}

TEST_F(ProvenLoopbackDial, AListenerOfTheGamesAccountInItsResourceGroupIsProven) {
  auto hierarchy = ResourceGroup::Hierarchy();
  if (!hierarchy) GTEST_SKIP() << "no resource groups on this host: " << hierarchy.error().Message();
  auto group = ResourceGroup::Open("qbtest-loopback-" + test::RunMark(), true);
  ASSERT_TRUE(group) << group.error().Message();
  // Declared after the group and before the listener, so a failed assertion also ends here: the
  // listener is destroyed first, then the group's processes are killed, then the group is removed.
  struct removed {
    ResourceGroup& g;
    ~removed() {
      (void)g.Kill(Background());
      (void)g.Remove();
    }
  } cleanup{*group};
  AccountListener game(kGameUID, {.Group = &*group});
  ASSERT_FALSE(game.added()) << game.added().Message();
  ASSERT_NE(game.port(), 0);
  // Membership is read from the live group when the callback runs, not copied beforehand, so group
  // must outlive owner.
  LoopbackOwner owner{.UID = kGameUID, .Members = [&] { return group->Processes(); }};
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  auto dialed = DialProvenLoopbackTCP(ctx, game.port(), owner);
  cancel();
  ASSERT_TRUE(dialed) << dialed.error().Message();
  ASSERT_EQ(::write(dialed->fd(), "hello", 5), 5);
  // Overwriting the result drops the connection it held, so the listener can see the stream end
  // after the five bytes of "hello".
  dialed = Fail(Error::New("closed"));
  EXPECT_EQ(game.NextConnectionBytes(), 5);
}

TEST_F(ProvenLoopbackDial, TheGamesAccountOutsideItsGroupOrAPeerThatNeverAcceptsIsUnproven) {
  // Same account, but the process that holds the socket is not a member.
  AccountListener outside(kGameUID, {});
  ASSERT_NE(outside.port(), 0);
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  // The account matches, but the member list names only the test process, which does not own the
  // listening socket.
  auto dialed = DialProvenLoopbackTCP(ctx, outside.port(), ownerOf(kGameUID, {::getpid()}));
  cancel();
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(Is(dialed.error(), ErrLoopbackPeerUnproven)) << dialed.error().Message();
  // The account was the expected one, so the error must not carry the type that reports a foreign
  // uid.
  EXPECT_EQ(As<LoopbackPeerForeign>(dialed.error()), nullptr);
  EXPECT_EQ(outside.NextConnectionBytes(), 0);

  // A listener that keeps the connection in its queue is waited for only
  // as long as the context lasts.
  AccountListener queued(kGameUID, {.Accepts = false});
  ASSERT_NE(queued.port(), 0);
  // Both uid and pid are right here, so only the missing accept stands in the way; the 200ms
  // deadline is what ends the wait.
  auto [short_ctx, cancel_short] = WithTimeout(Background(), 200ms);
  dialed = DialProvenLoopbackTCP(short_ctx, queued.port(), ownerOf(kGameUID, {queued.pid()}));
  cancel_short();
  ASSERT_FALSE(dialed);
  EXPECT_TRUE(Is(dialed.error(), ErrLoopbackPeerUnproven)) << dialed.error().Message();
}

// Three incomplete owners are tried: nothing set, a uid without Members, and Members without a
// uid. Each must give ErrLoopbackOwnerMissing rather than ErrLoopbackPeerUnproven. The context has
// no deadline, since the refusal is expected without any waiting.
TEST_F(ProvenLoopbackDial, WithoutTheGamesIdentityNothingIsDialled) {
  AccountListener game(kGameUID, {});
  ASSERT_NE(game.port(), 0);
  for (const LoopbackOwner& owner : {LoopbackOwner{}, LoopbackOwner{.UID = kGameUID},
                                     LoopbackOwner{.Members = [] { return Result<std::vector<pid_t>>(std::vector<pid_t>{}); }}}) {
    auto dialed = DialProvenLoopbackTCP(Background(), game.port(), owner);
    ASSERT_FALSE(dialed);
    EXPECT_TRUE(Is(dialed.error(), ErrLoopbackOwnerMissing)) << dialed.error().Message();
  }
}

}  // namespace
}  // namespace qb::platform
