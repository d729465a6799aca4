// REVOKE_NETWORK_ATTACHMENT through the dispatcher and the assembly: the
// fence is applied, the owner's attachment dropped, and nothing is
// disconnected for a revocation the desired state does not fence or a node
// bound to another host.
#include <gtest/gtest.h>

#include "gamehost/protocol/control/envelope.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/core/host_options.h"

namespace qb::gamehost::execution::testutil {
namespace {

// Stands in for the real revoker: it notes the profile of each call and answers with the error the
// test has set.
class RecordingRevoker final : public NetworkRevoker {
 public:
  // The call is noted even when it is going to fail. The view is copied into a string, so the
  // record does not depend on the caller's buffer.
  Error DisconnectOwnerAttachment(const Context&, std::string_view owner_profile_id) override {
    calls.emplace_back(owner_profile_id);
    return fail;
  }
  std::vector<std::string> calls;
  // Left as constructed, it means success.
  Error fail;
};

class RevokeNetworkTest : public AssemblyFixture {
 protected:
  Dispatched dispatch(const Command& c) {
    Options o = options();
    o.Network = &revoker_;
    Assembled assembled = assembleWithDispatcher(o);
    assembly_ = std::move(assembled.assembly);
    dispatcher_ = std::move(assembled.dispatcher);
    // Without a dispatcher the answer holds neither error nor result, so a test fails at its own
    // assertions instead of through a null pointer.
    if (!dispatcher_) return Dispatched{};
    return dispatcher_->Dispatch(Background(), c);
  }
  // Stores desired revision 5 and actual revision 3, the two numbers that revocation() puts in its
  // command. Change them together. Without the fence, the desired state does not back the
  // revocation.
  void saveFenced(bool fenced) {
    DesiredSnapshot d = MakeDesired(std::string(kHost), 5);
    if (fenced) d.Fences.push_back({.Kind = FenceNetworkRevocation, .TargetID = std::string(kHost), .Revision = 1});
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
    ASSERT_FALSE(SaveActual(*journal_, Background(), MakeActual(std::string(kHost), 3)));
  }
  Command revocation(std::uint64_t sequence = 1) {
    Command c = MakeCommand(CommandType::RevokeNetworkAttachment, std::string(kHost), sequence, "",
                            std::string(kHost));
    c.DesiredRevision = 5;
    c.ExpectedActualRevision = 3;
    return c;
  }

  // Members are destroyed in reverse order: the dispatcher, then the assembly, and last the
  // revoker whose address the options carried.
  RecordingRevoker revoker_;
  std::unique_ptr<Assembly> assembly_;
  std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(RevokeNetworkTest, AppliesTheFenceAndDropsTheOwnersAttachment) {
  installPair();
  saveFenced(true);
  auto got = dispatch(revocation());
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result);
  EXPECT_EQ(got.Outcome.Result->State, 1u);
  EXPECT_EQ(revoker_.calls, std::vector<std::string>{"prof-1"});
  auto snapshots = CurrentSnapshots(*journal_, Background(), kHost);
  ASSERT_TRUE(snapshots && snapshots->second);
  // The actual revision goes from 3 straight to the desired 5, not to 4.
  EXPECT_EQ(snapshots->second->Revision, 5u);
  EXPECT_EQ(got.Outcome.Result->ActualRevision, 5u);
  ASSERT_EQ(snapshots->second->AppliedFences.size(), 1u);
  EXPECT_EQ(snapshots->second->AppliedFences[0].Kind, FenceNetworkRevocation);
}

TEST_F(RevokeNetworkTest, AFailedDisconnectLeavesTheCommandPending) {
  installPair();
  saveFenced(true);
  revoker_.fail = Error::New("attachment still up");
  auto got = dispatch(revocation());
  EXPECT_TRUE(got.Err) << "an error, not a result";
  EXPECT_FALSE(got.Outcome.Result);
  // Still 3, which is the revision the command expects, so the pending command still fits the
  // stored state.
  EXPECT_EQ(CurrentSnapshots(*journal_, Background(), kHost)->second->Revision, 3u);
}

TEST_F(RevokeNetworkTest, ANodeBoundToAnotherHostDisconnectsNothing) {
  // The fence is in place as in the successful case, so the other host's binding is what stops the
  // command.
  installPair("host-b");
  saveFenced(true);
  auto got = dispatch(revocation());
  // Accepts an error as well as a result of another state; only a result of state 1 is ruled out.
  EXPECT_FALSE(got.Outcome.Result && got.Outcome.Result->State == 1);
  EXPECT_TRUE(revoker_.calls.empty());
}

}  // namespace
}  // namespace qb::gamehost::execution::testutil
