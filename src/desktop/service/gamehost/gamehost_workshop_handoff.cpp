// Desktop operations 40 to 45 over the local mod management's Workshop
// handoff.
#include "desktop/service/gamehost/gamehost_workshop_handoff.h"

#include "base/encoding/ascii.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/gamehost/gamehost_lifecycle.h"

namespace qb::desktop::service {

// Goes from cheap to costly: the state held in memory first, then the identity lookup, then the
// comparison of the profile found with the binding and the node.
Error authorizeWorkshopOwner(const Context& ctx, StateActor* state, IPCIdentities* identities,
                             const gamehost::NodeIdentity& node, const std::string& sid,
                             const ipc::WorkshopBinding& binding) {
  if (state == nullptr || identities == nullptr) return ErrIdentityAuthorization;
  std::string foreground, profileID;
  {
    // The user and the profile are read under one lock so that they belong to the same moment. The
    // block ends the lock before the control state and the identities are asked.
    StateActorReadLock lock(*state);
    foreground = lock.ForegroundSID();
    profileID = lock.ControlProfileID();
  }
  // The control state has its own lock; a revocation that lands between
  // the two reads refuses the caller all the same.
  const std::string control = state->ControlState();
  // The test for an empty foreground has to stay: without it an empty sid would equal an empty
  // foreground and pass as the user. Letter case is ignored, so s-1-22-1-1000 matches
  // S-1-22-1-1000.
  if (foreground.empty() || !encoding::EqualFoldASCII(sid, foreground) || profileID.empty() ||
      control == ControlStateRevoked) {
    return ErrIdentityAuthorization;
  }
  // A failed lookup returns here with the lookup's own error, so callers can see errors other than
  // ErrIdentityAuthorization.
  DeviceIdentity profile = QB_TRY(identities->OwnedProfile(ctx, sid, profileID));
  // The profile's account must match both the binding and the node, and the host ties the binding
  // to this node. The profile is compared as well, so another profile of the same account is
  // refused.
  if (binding.AccountID.String() != profile.AccountID || node.BindingState != gamehost::NodeBound ||
      node.HostID != binding.HostID.String() || node.OwnerAccountID != profile.AccountID ||
      node.OwnerProfileID != profile.ProfileID) {
    return ErrIdentityAuthorization;
  }
  return {};
}

namespace {

class localWorkshopHandoffIPC final : public IPCWorkshopHandoff {
 public:
  explicit localWorkshopHandoffIPC(LocalWorkshopHandoffIPCOptions options) : options_(std::move(options)) {}

  // The handoff is fixed at construction, but started is read at each call, so the answer follows
  // the runtime. The steps below use the handoff without testing it; a caller must find Ready true
  // first.
  bool Ready() override {
    return options_.handoff != nullptr && options_.runtime->LifecycleView().started;
  }
  Result<ipc::ClaimWorkshopAcquisitionResponse> Claim(const Context& ctx, const std::string& sid,
                                                      const ipc::WorkshopBinding& binding) override {
    return options_.handoff->claim(ctx, sid, binding);
  }
  Result<ipc::WorkshopAcquisitionReceipt> Report(const Context& ctx, const std::string& sid,
                                                 const ipc::ReportWorkshopAcquisitionRequest& r) override {
    // Report, Complete, Revoke and Finish get a receipt and an error side by side from the handoff
    // and pass them through receipt(); Claim and Prepare hand on their result as it is.
    return receipt(options_.handoff->report(ctx, sid, r));
  }
  Result<ipc::WorkshopAcquisitionReceipt> Complete(const Context& ctx, const std::string& sid,
                                                   const ipc::CompleteWorkshopAcquisitionRequest& r) override {
    return receipt(options_.handoff->complete(ctx, sid, r));
  }
  Result<ipc::WorkshopAcquisitionReceipt> Revoke(const Context& ctx, const std::string& sid,
                                                 const ipc::RevokeWorkshopAcquisitionRequest& r) override {
    return receipt(options_.handoff->revoke(ctx, sid, r));
  }
  Result<ipc::PrepareWorkshopAcquisitionResponse> Prepare(const Context& ctx, const std::string& sid,
                                                          const ipc::PrepareWorkshopAcquisitionRequest& r) override {
    return options_.handoff->prepare(ctx, sid, r);
  }
  Result<ipc::WorkshopAcquisitionReceipt> Finish(const Context& ctx, const std::string& sid,
                                                 const ipc::FinishWorkshopAcquisitionRequest& r) override {
    return receipt(options_.handoff->finish(ctx, sid, r));
  }

 private:
  // A step whose clean-up failed after its change still failed for the
  // desktop: it answers the error, never a receipt beside it.
  static Result<ipc::WorkshopAcquisitionReceipt> receipt(std::pair<ipc::WorkshopAcquisitionReceipt, Error> step) {
    if (step.second) return Fail(std::move(step.second));
    return std::move(step.first);
  }

  // Holds shared references to the state, identities and runtime for as long as the role lives,
  // but only a plain pointer to the handoff.
  LocalWorkshopHandoffIPCOptions options_;
};

}  // namespace

Result<std::shared_ptr<IPCWorkshopHandoff>> NewLocalWorkshopHandoffIPC(LocalWorkshopHandoffIPCOptions options) {
  if (!options.state) return Fail(Error::New("state actor is required"));
  if (!options.runtime) return Fail(Error::New("local game host runtime is required"));
  // Without a handoff the role is still built, and Ready answers false. With one, this assignment
  // replaces an owner check installed earlier, so a handoff serves the role made last.
  if (options.handoff != nullptr) {
    // The handoff outlives neither the state actor nor the runtime's
    // identity record it asks: weak references keep it from holding them.
    options.handoff->owner = [state = std::weak_ptr<StateActor>(options.state),
                              identities = std::weak_ptr<IPCIdentities>(options.identities),
                              runtime = std::weak_ptr<LocalGameHostRuntime>(options.runtime)](
                                 const Context& ctx, const std::string& sid, const ipc::WorkshopBinding& b) -> Error {
      // The three locked references keep the objects alive until the check returns. Absent
      // identities give an empty weak reference, which ends in the same refusal as an object
      // already destroyed.
      std::shared_ptr<StateActor> s = state.lock();
      std::shared_ptr<IPCIdentities> i = identities.lock();
      std::shared_ptr<LocalGameHostRuntime> r = runtime.lock();
      if (!s || !i || !r) return ErrIdentityAuthorization;
      // The node identity is asked for at each check, so a node bound or released after the role
      // was made is judged as it is now.
      return authorizeWorkshopOwner(ctx, s.get(), i.get(), r->Identity(), sid, b);
    };
  }
  // The options are moved only here, after the weak references were taken; moved earlier, the
  // shared pointers would be empty and each check would refuse.
  return std::shared_ptr<IPCWorkshopHandoff>(std::make_shared<localWorkshopHandoffIPC>(std::move(options)));
}

}  // namespace qb::desktop::service
