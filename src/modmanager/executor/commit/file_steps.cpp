// File steps of a commit: the guarded write or removal of one file under a
// journaled step, its before-image under MOD_JOURNAL, and the stream that
// checks content against its declared size and digest while it is copied.
#include <algorithm>

#include "base/encoding/hex.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/flush_batches.h"
#include "modmanager/executor/streams.h"

namespace qb::modmanager::commit {

namespace {

Error conflict() { return domain::CodeFileConflict.AsError(); }
Error writeFailed() { return domain::CodeWriteFailed.AsError(); }

// Takes everything and keeps nothing.
class discard final : public ports::Writer {
 public:
  Result<std::size_t> Write(std::span<const std::byte> data) override { return data.size(); }
};

Decimal decimal(std::uint64_t v) { return *domain::NewDecimal(v); }

}  // namespace

Result<std::size_t> verifiedStream::Read(std::span<std::byte> buffer) {
  if (Error err = ctx_.Err()) return Fail(err);
  if (done_) return Fail(ports::ErrEndOfStream);
  if (buffer.empty()) return std::size_t{0};
  // With nothing left to take, one byte is asked for to catch content
  // beyond the declared size.
  std::size_t want = remaining_ == 0 ? 1 : std::min<std::uint64_t>(buffer.size(), static_cast<std::uint64_t>(remaining_));
  Result<std::size_t> r = source_.Read(buffer.first(want));
  if (!r) {
    if (!Is(r.error(), ports::ErrEndOfStream)) return r;
    crypto::Sha256Digest d = digest_.Final();
    if (remaining_ != 0 || encoding::HexEncode(encoding::ByteView(d.data(), d.size())) != expected_.String()) {
      return Fail(conflict());
    }
    done_ = true;
    return r;
  }
  if (static_cast<std::int64_t>(*r) > remaining_) return Fail(conflict());
  remaining_ -= static_cast<std::int64_t>(*r);
  digest_.Update(encoding::ByteView(reinterpret_cast<const std::uint8_t*>(buffer.data()), *r));
  return r;
}

Result<inspection> inspect(const Context& ctx, ports::InstanceFiles& files, const ManagedPath& path) {
  return inspectOpened(ctx, files.Read(ctx, path, decimal(kMaxFileBytes)));
}

Result<inspection> inspectOpened(const Context& ctx, Result<std::unique_ptr<ports::ReadCloser>> stream) {
  if (!stream) {
    if (domain::HasCode(stream.error(), domain::CodeNotFound)) return inspection{};
    return Fail(stream.error());
  }
  if (!*stream) return Fail(writeFailed());
  Result<executor::streamMeasure> m = executor::measureStream(ctx, **stream, static_cast<std::int64_t>(kMaxFileBytes));
  Error closed = (*stream)->Close();
  if (!m || closed) return Fail(Join(m ? Error() : m.error(), closed));
  return inspection{m->digest, m->size};
}

Error verifyPrepared(const Context& ctx, const preparedFile& file) {
  if (Error err = ctx.Err()) return err;
  if (!file.open) return writeFailed();
  Result<std::unique_ptr<ports::ReadCloser>> stream = file.open();
  if (!stream) return stream.error();
  if (!*stream) return writeFailed();
  verifiedStream checked(ctx, **stream, file.digest, file.size);
  discard sink;
  executor::copyResult c = executor::copyWithStreamBuffer(sink, checked);
  Error closed = (*stream)->Close();
  return Join(c.err, closed, ctx.Err());
}

domain::RelativePath backupPath(const ID& operation, std::uint64_t ordinal) {
  return domain::RelativePath(operation.String() + "/before-" + std::to_string(ordinal));
}

void transaction::addStep(const ManagedPath& target, const Digest& before, const Digest& after, std::uint64_t size,
                          preparedFile output) {
  writeStep step;
  step.spec.Ordinal = steps.size() + 1;
  step.spec.Target = target;
  if (!before.empty()) {
    step.spec.Before = before;
    step.spec.Backup = backupPath(binding.OperationID, step.spec.Ordinal);
  }
  if (!after.empty()) step.spec.After = after;
  step.size = size;
  step.output = std::move(output);
  steps.push_back(std::move(step));
}

Error transaction::prepareSteps(const Context& ctx, std::uint64_t budget) {
  // The whole budget is checked before the first before-image is written.
  std::uint64_t left = budget;
  for (const writeStep& step : steps) {
    if (step.size > left) return conflict();
    left -= step.size;
  }
  for (const writeStep& step : steps) {
    if (step.spec.Backup) QB_CHECK(saveBackup(ctx, step));
  }
  std::vector<journal::StepSpec> specs;
  specs.reserve(steps.size());
  for (const writeStep& step : steps) specs.push_back(step.spec);
  return executor->Journal.PrepareSteps(ctx, binding, specs);
}

Error transaction::saveBackup(const Context& ctx, const writeStep& step) {
  Result<std::unique_ptr<ports::ReadCloser>> source = files->Read(ctx, step.spec.Target, decimal(step.size));
  if (!source) return source.error();
  if (!*source) return writeFailed();
  verifiedStream checked(ctx, **source, *step.spec.Before, static_cast<std::int64_t>(step.size));
  ManagedPath backup{ports::RootModJournal, *step.spec.Backup};
  // No expected digest: the before-image must not exist yet, so an old
  // file at its path is never overwritten.
  Error written = files->Replace(ctx, backup, checked, decimal(step.size), std::nullopt);
  Error closed = (*source)->Close();
  if (!checked.done()) return Join(written, closed, conflict());

  auto [check, cancel] = detached(ctx, *executor->Clock);
  Result<inspection> saved = inspect(check, *files, backup);
  cancel();
  const bool matches = saved && saved->digest == *step.spec.Before && saved->size == step.size;
  if (!written || matches) backups.push_back(step);
  Error inspected = saved ? (matches ? Error() : conflict()) : saved.error();
  return Join(written, closed, inspected);
}

// Steps staged ahead of the one being applied: two batches of flushes,
// one flushing while the other is renamed.
constexpr std::size_t kStepsStagedAhead = 2 * executor::kFlushBatch;

Error transaction::applySteps(const Context& ctx, std::size_t count) {
  count = std::min(count, steps.size());
  runOfFiles& run = stepRun;
  if (run.applied >= count) return {};
  if (!run.staged) run.staged = files->Staged();
  if (!run.staged) return domain::CodeCapabilityUnavailable.AsError();
  auto result = [&]() -> Error {
    for (; run.applied < count; ++run.applied) {
      const std::size_t i = run.applied;
      // A removal is never passed: a later file may need its name.
      for (; run.next < steps.size() && run.next < i + kStepsStagedAhead; ++run.next) {
        if (!steps[run.next].spec.After) {
          if (run.next > i) break;
          continue;
        }
        QB_CHECK(stageStep(ctx, steps[run.next], *run.staged));
      }
      QB_CHECK(applyStep(ctx, steps[i], *run.staged, run.begun, i + 1 < count));
    }
    return {};
  }();
  // Nothing is left staged once the steps ended or failed.
  if (result || run.applied == steps.size()) run.staged.reset();
  return result;
}

Error transaction::applyStep(const Context& ctx, const writeStep& step, ports::StagedReplacements& staged, bool& begun,
                             bool beginNext) {
  // A step changes a file: it writes content, removes one, or both.
  if (!step.spec.Before && !step.spec.After) return domain::ErrInvalidValue;
  if (!begun) {
    bool changed = QB_TRY(executor->Journal.BeginStep(ctx, binding, step.spec.Ordinal));
    if (!changed) return domain::CodeOperationConflict.AsError();
  }
  begun = false;
  if (!stepRun.files) stepRun.files = files->Run();
  // The read-back: the file renamed is read again below the folder its
  // rename just proved, the file removed looked for by a walk of its own.
  inspection now;
  if (step.spec.After) {
    QB_CHECK(staged.Publish(ctx, step.spec.Target));
    now = QB_TRY(inspectOpened(ctx, staged.ReadPublished(ctx, step.spec.Target, decimal(kMaxFileBytes))));
  } else {
    QB_CHECK(stepRun.files->Remove(ctx, step.spec.Target, *step.spec.Before));
    now = QB_TRY(inspect(ctx, *stepRun.files, step.spec.Target));
  }
  if (now.digest != step.spec.After.value_or(Digest())) return conflict();
  if (!beginNext) return executor->Journal.MarkApplied(ctx, binding, step.spec.Ordinal);
  // Nothing happens between this mark and the next step's intent that a
  // recovery could see, so one transaction records both in their order.
  bool changed = QB_TRY(executor->Journal.MarkAppliedAndBegin(ctx, binding, step.spec.Ordinal));
  if (!changed) return domain::CodeOperationConflict.AsError();
  begun = true;
  return {};
}

Error transaction::stageStep(const Context& ctx, const writeStep& step, ports::StagedReplacements& staged) {
  if (!step.output.open) return writeFailed();
  Result<std::unique_ptr<ports::ReadCloser>> source = step.output.open();
  if (!source) return source.error();
  if (!*source) return writeFailed();
  verifiedStream checked(ctx, **source, *step.spec.After, step.output.size);
  const std::uint64_t limit = std::max<std::uint64_t>(step.size, static_cast<std::uint64_t>(step.output.size));
  Error written = staged.Stage(ctx, step.spec.Target, checked, decimal(limit), step.spec.Before);
  if (!written && !checked.done()) written = writeFailed();
  Error closed = (*source)->Close();
  return Join(written, closed);
}

Error transaction::clearBackups(const Context& ctx) {
  std::vector<Error> errs;
  for (const writeStep& step : backups) {
    Error err = files->Remove(ctx, ManagedPath{ports::RootModJournal, *step.spec.Backup}, *step.spec.Before);
    if (err && !domain::HasCode(err, domain::CodeNotFound)) errs.push_back(err);
  }
  return Join(errs);
}

}  // namespace qb::modmanager::commit
