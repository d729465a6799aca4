// Recovery of an interrupted install swap and the clean-up of staging: the
// journal's move rows and the identities found on disk together tell what
// really happened, and the decision only ever moves an activated deployment
// forward.
#include "base/fs/fs.h"
#include "gamehost/deploy/deployment/activator.h"
#include "gamehost/deploy/deployment/activator_internal.h"

namespace qb::gamehost::deployment {

namespace {

// What a path holds, read beneath the storage root: nothing (exists =
// false) or an object identity. A link on the way is an error, never
// followed.
struct identityState {
  bool exists = false;
  std::string identity;
};
// A failed read is passed on as an error and is not reported as an absent path.
Result<identityState> pathIdentityState(const swapSite& site, const std::string& path) {
  swapSite::state st = QB_TRY(site.stateOf(path));
  return identityState{st.exists, st.identity};
}

}  // namespace

// Closes the rows a crash left at INTENT by comparing both paths with the identity recorded before
// the move. A rename keeps an object's identity, so finding it at the target proves that the move
// happened. On a contradiction the walk stops with a reason: that row stays at INTENT, and rows
// closed before it stay closed.
Result<GameDeploymentActivator::settleResult> GameDeploymentActivator::settleInterruptedMoves(
    const Context& ctx, const swapSite& site, const std::vector<GameDeploymentMove>& moves) {
  settleResult out;
  for (const auto& m : moves) {
    // Closed rows are passed over, so running this again after another crash repeats nothing.
    if (m.State != kMoveIntent) continue;
    auto source = QB_TRY(pathIdentityState(site, m.SourcePath));
    // A discard is journaled with the same source and target path, so the comparison below would
    // tell nothing. Presence alone decides: a tree still there, even half removed, abandons the
    // row and leaves a later discard to start anew; a missing one completes it.
    if (m.Kind == kMoveDiscardOldInstall) {
      if (source.exists) {
        QB_CHECK(AbandonGameDeploymentMove(journal_, ctx, m.OperationID, m.MoveSeq));
      } else {
        QB_CHECK(CompleteGameDeploymentMove(journal_, ctx, m.OperationID, m.MoveSeq, ""));
      }
      continue;
    }
    auto target = QB_TRY(pathIdentityState(site, m.TargetPath));
    const bool source_intact = source.exists && source.identity == m.SourceIdentity;
    // Asked first, because the object at the target settles the matter whatever now stands at the
    // source. This covers a crash between the rename and its completion row, and only these rows
    // count as adopted.
    if (target.exists && target.identity == m.SourceIdentity) {
      QB_CHECK(CompleteGameDeploymentMove(journal_, ctx, m.OperationID, m.MoveSeq, target.identity));
      ++out.adopted;
    } else if (m.Kind == kMoveCarryMutableRoot && source_intact) {
      // For a carried root an occupied target is no contradiction: while the source is intact the
      // move has not happened, so the row is dropped without asking what the target holds.
      QB_CHECK(AbandonGameDeploymentMove(journal_, ctx, m.OperationID, m.MoveSeq));
    } else if (source_intact && !target.exists) {
      // Source untouched and target free: the rename never ran, and a retry can journal it afresh.
      QB_CHECK(AbandonGameDeploymentMove(journal_, ctx, m.OperationID, m.MoveSeq));
    } else if (source_intact) {
      out.reason = Errorf("intended target %s is occupied by an object with a different identity", m.TargetPath).Message();
      return out;
    } else {
      // The recorded object is at neither path, so neither outcome of the move can be assumed.
      out.reason = Errorf("site %s\u2192%s disagrees with the recorded object identity", m.SourcePath, m.TargetPath)
                       .Message();
      return out;
    }
  }
  return out;
}

// Settles the open moves, then picks the one way on that the journal allows. Before the payload is
// placed the swap is retried; afterwards the deployment is marked activated if needed, and either
// its receipt is replayed or the carry and finalization are resumed. A contradiction on disk is
// returned as a decision with a reason, while failed steps come back as errors.
Result<GameRecoveryDecision> GameDeploymentActivator::RecoverGameDeployment(const Context& ctx,
                                                                           const GameSwapPlan& plan) {
  auto loaded = QB_TRY(LoadGameDeployment(journal_, ctx, plan.OperationID));
  if (!loaded.found) return Fail(Errorf("%w: operation %s is missing", ErrGameDeploymentStale, plan.OperationID));
  const GameDeploymentRecord row = loaded.record;
  GameRecoveryDecision decision;
  // A finished operation is answered before the storage root is opened, so neither disk nor
  // journal is touched.
  if (!row.Terminal.empty() || row.Phase == kPhaseSucceeded || row.Phase == kPhaseFailed) {
    decision.Action = std::string(kRecoveryResumed);
    return decision;
  }
  // Recovery opens the storage root afresh and reads every identity beneath
  // it: nothing a crash left behind is trusted by its path.
  const swapSite site = QB_TRY(openSite(ctx, plan.InstanceID));
  auto before = QB_TRY(GameDeploymentMoves(journal_, ctx, plan.OperationID));
  auto settled = QB_TRY(settleInterruptedMoves(ctx, site, before));
  // Read again because settling changed the rows: a payload move at INTENT in the first list may
  // be COMPLETED here, and the choice below depends on that.
  auto moves = QB_TRY(GameDeploymentMoves(journal_, ctx, plan.OperationID));
  decision.AdoptedMoves = settled.adopted;
  if (!settled.reason.empty()) {
    // Needs an existing installation fact. On a first install there is none, so this check returns
    // an error and the decision below is not reached.
    QB_CHECK(MarkGameInstallationRepairRequired(ctx, plan.InstanceID, plan.OperationID));
    decision.Action = std::string(kRecoveryRepairRequired);
    decision.Reason = settled.reason;
    return decision;
  }
  if (!row.Activated) {
    const GameDeploymentMove* staged = detail::firstMove(moves, kMoveStageOldInstall, kMoveCompleted);
    // The payload move is the dividing line: until it completes, the live path does not hold the
    // new install and the swap can start over.
    if (!detail::anyMove(moves, kMovePlacePayload, kMoveCompleted)) {
      // The old install goes back only when the plan asks for it; otherwise it stays in its stage
      // for the retry.
      if (plan.RestoreBeforeRetry && staged != nullptr) {
        if (Error err = restoreStagedInstall(ctx, site, plan.InstallDir, plan.OldStageDir, *staged); err) {
          return Fail(Join(ErrGameDeploymentRepairRequired, err));
        }
      }
      decision.Action = std::string(kRecoveryRetrySwap);
      return decision;
    }
    // The payload is in place but the switch point was never journaled.
    std::string staged_path = row.StagedOldInstall;
    // The row's own path has precedence, with the completed stage move as fallback. It stays empty
    // when nothing was staged.
    if (staged_path.empty() && staged != nullptr) staged_path = staged->TargetPath;
    detail::reportStep(plan, "MARK_ACTIVATED", false);
    QB_CHECK(MarkGameDeploymentActivated(journal_, ctx, plan.OperationID, staged_path));
    detail::reportStep(plan, "MARK_ACTIVATED", true);
  }
  // With the receipt recorded, only the installation fact may lag behind, so replaying is enough
  // and no directory is touched.
  if (row.ReceiptRecorded) {
    auto replayed = QB_TRY(ReplayGameInstallationReceipt(journal_, ctx, plan.InstanceID));
    decision.Action = std::string(kRecoveryReceiptReplayed);
    decision.Fact = replayed.fact;
    return decision;
  }
  if (Error err = resumeCarryAndFinalize(ctx, site, plan); err) {
    // Past the switch point a failure must not look like one that allows a fresh swap. The
    // Activated sentinel around it is reported as INSTALL_REPAIR_REQUIRED by deploymentErrorCode.
    return Fail(Errorf("%w: %w", ErrGameDeploymentActivated, err));
  }
  decision.Action = std::string(kRecoveryResumed);
  return decision;
}

// Finishes an activated deployment: roots still in the old stage are carried into the placed
// payload, then the deployment is finalized. Without a completed stage move there is nothing to
// carry and finalization follows at once.
Error GameDeploymentActivator::resumeCarryAndFinalize(const Context& ctx, const swapSite& site,
                                                      const GameSwapPlan& plan) {
  auto moves = QB_TRY(GameDeploymentMoves(journal_, ctx, plan.OperationID));
  if (const GameDeploymentMove* staged = detail::firstMove(moves, kMoveStageOldInstall, kMoveCompleted)) {
    const GameDeploymentMove* placed = detail::firstMove(moves, kMovePlacePayload, kMoveCompleted);
    // Carrying needs the identity of the placed payload as its destination, so an activation
    // without that row cannot be continued.
    if (placed == nullptr) {
      return Errorf("%w: operation %s is activated without a placed payload", ErrGameDeploymentRepairRequired,
                    plan.OperationID);
    }
    // New moves are numbered after the existing ones: with two rows the next is 3. This counts on
    // a sequence that starts at 1 and has no gaps.
    gameMover mover(*this, site, plan, static_cast<std::int64_t>(moves.size()) + 1);
    // The journaled path is used because it can differ from the plan's, as when a first install's
    // empty directory was staged under a placeholder name.
    mover.plan().OldStageDir = staged->TargetPath;
    // Roots carried before the interruption are no longer in the stage.
    QB_CHECK(mover.carryMutableRoots(ctx, plan.Layout.MutableRoots, staged->TargetIdentity, placed->TargetIdentity));
  }
  QB_CHECK(finalizeAt(ctx, site, plan));
  return {};
}

// Moves the staged old install back to the live path and then closes its stage row. Identity is
// checked three times: in the journal row, on disk before the rename, and at the live path after
// it. Any mismatch ends with an error before the row is marked.
Error GameDeploymentActivator::restoreStagedInstall(const Context& ctx, const swapSite& site, const std::string& live,
                                                    const std::string& staged, const GameDeploymentMove& move) {
  // The row must describe exactly this pair of paths and an unchanged object, or it is no proof of
  // what the stage holds.
  if (move.SourcePath != live || move.TargetPath != staged || move.SourceIdentity.empty() ||
      move.TargetIdentity != move.SourceIdentity) {
    return ErrGameDeploymentIdentityMismatch;
  }
  auto live_state = QB_TRY(pathIdentityState(site, live));
  auto staged_state = QB_TRY(pathIdentityState(site, staged));
  // True after a crash between the rename back and the mark below; then only the mark is still
  // owed.
  const bool already_back = live_state.exists && live_state.identity == move.SourceIdentity && !staged_state.exists;
  if (!already_back) {
    // The live path must be free and the stage must hold the recorded object, so the rename cannot
    // displace another install.
    if (live_state.exists || !staged_state.exists || staged_state.identity != move.SourceIdentity) {
      return ErrGameDeploymentIdentityMismatch;
    }
    auto from = QB_TRY(site.parentOf(staged));
    auto to = QB_TRY(site.parentOf(live));
    directoryMove back = moveDeploymentDirectoryAt(ctx, from.parent, from.name, to.parent, to.name, staged, live,
                                                   staged_state.identity, moves_);
    if (back.err) return back.err;
    // Looked up through the held parent, so the check concerns the same directory the rename
    // worked in.
    auto now_live = to.parent.Lstat(fs::RelPath::MustParse(to.name));
    if (!now_live) return Join(ErrGameDeploymentIdentityMismatch, now_live.error());
    if (objectIdentity(*now_live) != move.SourceIdentity) return ErrGameDeploymentIdentityMismatch;
  }
  // Marked last, so a crash before this line is picked up by the already_back case. The row no
  // longer counts as a completed stage move, which lets the retried swap stage the install again.
  return MarkStagedInstallRestored(journal_, ctx, move.OperationID, move.MoveSeq, move.SourceIdentity);
}

// Turns the instance's fact to REPAIR_REQUIRED under this operation and raises its receipt
// revision by one. A missing fact is an error, since there is no installation to mark.
Error GameDeploymentActivator::MarkGameInstallationRepairRequired(const Context& ctx, std::string_view instance_id,
                                                                  std::string_view operation_id) {
  auto loaded = QB_TRY(LoadGameInstallationFact(journal_, ctx, instance_id));
  if (!loaded.found) {
    return Errorf("%w: instance %s has no installation fact to mark", ErrGameDeploymentRepairRequired, instance_id);
  }
  GameInstallationFact fact = loaded.fact;
  // Repeating the mark for the same operation must not raise the revision again: a fact already
  // brought to 2 stays at 2. Another operation does write anew.
  if (fact.State == kInstallationRepairRequired && fact.LastOperationID == operation_id) return {};
  fact.State = std::string(kInstallationRepairRequired);
  fact.LastOperationID = std::string(operation_id);
  fact.ReceiptRevision += 1;
  fact.UpdatedAt = now();
  return SaveGameInstallationFact(journal_, ctx, fact);
}

// Deletes the staged old install once the new one is confirmed. The deletion is journaled as a
// move of its own, with intent before and completion after, so an interruption can be settled
// later. Repeating it after success does nothing.
Error GameDeploymentActivator::ClearStagedOldInstall(const Context& ctx, std::string_view operation_id) {
  auto loaded = QB_TRY(LoadGameDeployment(journal_, ctx, operation_id));
  if (!loaded.found) return Errorf("%w: operation %s is missing", ErrGameDeploymentStale, operation_id);
  // Until the receipt is recorded the staged tree may be the only copy of the old install, so it
  // has to stay.
  if (!loaded.record.ReceiptRecorded) {
    return Errorf("%w: staged old install of %s is not yet confirmed", ErrGameDeploymentStale, operation_id);
  }
  auto moves = QB_TRY(GameDeploymentMoves(journal_, ctx, operation_id));
  const GameDeploymentMove* staged = nullptr;
  for (const auto& m : moves) {
    // The loop does not stop at a match, so the last completed stage row is the one compared.
    if (m.Kind == kMoveStageOldInstall && m.State == kMoveCompleted) staged = &m;
  }
  if (staged == nullptr || detail::anyMove(moves, kMoveDiscardOldInstall, kMoveCompleted)) return {};
  const std::string path = loaded.record.StagedOldInstall;
  const swapSite site = QB_TRY(openSite(ctx, loaded.record.InstanceID));
  auto state = QB_TRY(pathIdentityState(site, path));
  if (!state.exists) return {};
  // Deletion is bound to the journaled object; anything else that has taken its path is left
  // alone.
  if (state.identity != staged->TargetIdentity) {
    return Errorf("%w: staged old install %s identity %s does not match fact %s", ErrGameDeploymentIdentityMismatch,
                  path, state.identity, staged->TargetIdentity);
  }
  // The intent is written before anything is removed. After a crash, settleInterruptedMoves
  // completes this row if the path is gone and abandons it if not.
  const std::int64_t seq = QB_TRY(nextMoveSeq(ctx, operation_id));
  QB_CHECK(RecordGameDeploymentMove(journal_, ctx,
                                    GameDeploymentMove{.OperationID = std::string(operation_id),
                                                       .MoveSeq = seq,
                                                       .Kind = std::string(kMoveDiscardOldInstall),
                                                       .SourcePath = path,
                                                       .TargetPath = path,
                                                       .SourceIdentity = state.identity}));
  // Removed through its held parent, links as links: a link swapped in
  // meanwhile is removed itself, never what it leads to.
  auto held = site.parentOf(path);
  if (!held) return held.error();
  QB_CHECK(held->parent.RemoveAll(fs::RelPath::MustParse(held->name)));
  // The parent is synced before the completion is journaled, so the journal does not run ahead of
  // the directory.
  QB_CHECK(held->parent.Sync());
  return CompleteGameDeploymentMove(journal_, ctx, operation_id, seq, state.identity);
}

// The empty last argument means that no old install may be put back: if a real one is staged, the
// call fails and removes nothing.
Error GameDeploymentActivator::DiscardUnactivatedStaging(const Context& ctx, std::string_view operation_id,
                                                         const std::string& staging_dir) {
  return discardUnactivatedStaging(ctx, operation_id, staging_dir, "");
}

// Removes the staging of a deployment that has not reached its switch point. Open moves are
// settled first, because the journal may lag behind the disk; then the staged old install is
// restored, or shown to be a mere placeholder, before the staging goes. Failures up to that point
// leave the staging in place.
Error GameDeploymentActivator::discardUnactivatedStaging(const Context& ctx, std::string_view operation_id,
                                                         const std::string& staging_dir,
                                                         const std::string& restore_install_dir) {
  auto loaded = QB_TRY(LoadGameDeployment(journal_, ctx, operation_id));
  if (!loaded.found) return Errorf("%w: operation %s is missing", ErrGameDeploymentStale, operation_id);
  if (loaded.record.Activated) {
    return Errorf("%w: staging cleanup after activation is not permitted", ErrGameDeploymentActivated);
  }
  auto opened = openSite(ctx, loaded.record.InstanceID);
  if (!opened) return Join(ErrGameDeploymentRepairRequired, opened.error());
  const swapSite& site = *opened;
  auto before = GameDeploymentMoves(journal_, ctx, operation_id);
  if (!before) return Join(ErrGameDeploymentRepairRequired, before.error());
  auto settled = settleInterruptedMoves(ctx, site, *before);
  if (!settled) return Join(ErrGameDeploymentRepairRequired, settled.error());
  // Unlike RecoverGameDeployment, this does not mark the installation fact; the caller gets the
  // sentinel without the reason text.
  if (!settled->reason.empty()) return ErrGameDeploymentRepairRequired;
  auto moves = GameDeploymentMoves(journal_, ctx, operation_id);
  if (!moves) return Join(ErrGameDeploymentRepairRequired, moves.error());

  const GameDeploymentMove* staged = detail::firstMove(*moves, kMoveStageOldInstall, kMoveCompleted);
  // The payload is already live although the row does not say so. The missing activation is
  // recorded, and the error is returned even when that succeeds, because staging clean-up no
  // longer applies.
  if (detail::anyMove(*moves, kMovePlacePayload, kMoveCompleted)) {
    Error marked = MarkGameDeploymentActivated(journal_, ctx, operation_id, staged ? staged->TargetPath : "");
    return marked ? Join(ErrGameDeploymentActivated, marked) : ErrGameDeploymentActivated;
  }
  if (staged != nullptr) {
    if (!restore_install_dir.empty()) {
      // The stage path is derived by suffix: staging at s expects the old install at s-old.
      // restoreStagedInstall refuses if the journaled target is another path.
      if (Error err = restoreStagedInstall(ctx, site, restore_install_dir, staging_dir + "-old", *staged); err) {
        return Join(ErrGameDeploymentRepairRequired, err);
      }
    } else {
      // Only the first-install placeholder may stay behind: an empty
      // directory with no installation fact. A real old install is never
      // abandoned here.
      auto fact = LoadGameInstallationFact(journal_, ctx, loaded.record.InstanceID);
      auto identity = pathIdentityState(site, staged->TargetPath);
      auto empty = detail::emptyDirectoryAt(site, staged->TargetPath);
      // The three reads are made before any is judged, so the joined error can carry each failure.
      if (!fact || !identity || !empty) {
        return Join(ErrGameDeploymentRepairRequired, fact ? Error() : fact.error(),
                    identity ? Error() : identity.error(), empty ? Error() : empty.error());
      }
      // All four conditions are needed: a recorded installation, any content, a missing directory
      // or another identity each mean that this is not the journaled placeholder.
      if (fact->found || !*empty || !identity->exists || identity->identity != staged->TargetIdentity) {
        return ErrGameDeploymentRepairRequired;
      }
    }
  }
  // Staging that is already gone counts as done, so the clean-up can be repeated.
  auto staging = QB_TRY(pathIdentityState(site, staging_dir));
  if (!staging.exists) return {};
  return detail::removeTreeAt(site, staging_dir);
}

}  // namespace qb::gamehost::deployment
