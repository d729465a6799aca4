#include "modmanager/executor/stepped_files.h"

#include <algorithm>
#include <charconv>

#include "modmanager/domain/errors.h"

namespace qb::modmanager::executor {

namespace {

// A few bytes per read, so that even a small file is staged in parts and
// a stop between two reads leaves some of it, not all, in the staging file.
constexpr std::size_t kSteppedReadBytes = 4;

class steppedReader final : public ports::Reader {
 public:
  // renameAtEnd: BeforeRename comes when the content ended (a Replace
  // renames right after); a staged file has it at its Publish instead.
  steppedReader(ports::Reader& source, const SteppedFiles::Callback& at, std::uint64_t write,
                bool renameAtEnd = true)
      : source_(source), at_(at), write_(write), renameAtEnd_(renameAtEnd) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override {
    // The second read comes after the first part was written.
    if (reads_++ == 1) at_(FileStepPoint::MidWrite, write_);
    Result<std::size_t> r = source_.Read(buffer.first(std::min(buffer.size(), kSteppedReadBytes)));
    if (renameAtEnd_ && !r && Is(r.error(), ports::ErrEndOfStream)) at_(FileStepPoint::BeforeRename, write_);
    return r;
  }

 private:
  ports::Reader& source_;
  const SteppedFiles::Callback& at_;
  std::uint64_t write_;
  bool renameAtEnd_;
  int reads_ = 0;
};

}  // namespace

class steppedStaged final : public ports::StagedReplacements {
 public:
  steppedStaged(SteppedFiles& files, std::unique_ptr<ports::StagedReplacements> inner)
      : files_(files), inner_(std::move(inner)) {}
  Error Stage(const Context& ctx, const ports::ManagedPath& path, ports::Reader& content,
              const ports::Decimal& maximum, const std::optional<domain::Digest>& expected) override {
    const std::uint64_t write = ++files_.writes_;
    steppedReader stepped(content, files_.at_, write, false);
    Error err = inner_->Stage(ctx, path, stepped, maximum, expected);
    if (!err) writes_.push_back(write);
    return err;
  }
  Error Publish(const Context& ctx, const ports::ManagedPath& path) override {
    if (!writes_.empty()) {
      files_.at_(FileStepPoint::BeforeRename, writes_.front());
      writes_.erase(writes_.begin());
    }
    return inner_->Publish(ctx, path);
  }
  Result<std::unique_ptr<ports::ReadCloser>> ReadPublished(const Context& ctx, const ports::ManagedPath& path,
                                                           const ports::Decimal& maximum) override {
    return inner_->ReadPublished(ctx, path, maximum);
  }
  Error Sweep(const Context& ctx, const ports::ManagedPath& path) override { return inner_->Sweep(ctx, path); }

 private:
  SteppedFiles& files_;
  std::unique_ptr<ports::StagedReplacements> inner_;
  std::vector<std::uint64_t> writes_;  // of the staged files not yet published, in order
};

std::unique_ptr<ports::StagedReplacements> SteppedFiles::Staged() {
  std::unique_ptr<ports::StagedReplacements> inner = files_->Staged();
  if (!inner) return nullptr;
  return std::make_unique<steppedStaged>(*this, std::move(inner));
}

SteppedFiles::SteppedFiles(std::shared_ptr<ports::RecoveryFiles> files, Callback at)
    : files_(std::move(files)), at_(std::move(at)) {}

Result<std::unique_ptr<ports::ReadCloser>> SteppedFiles::Read(const Context& ctx, const ports::ManagedPath& path,
                                                              const ports::Decimal& maximum) {
  return files_->Read(ctx, path, maximum);
}

Error SteppedFiles::Replace(const Context& ctx, const ports::ManagedPath& path, ports::Reader& content,
                            const ports::Decimal& maximum, const std::optional<domain::Digest>& expected) {
  if (path.Root == ports::RootModJournal) {
    Error err = files_->Replace(ctx, path, content, maximum, expected);
    if (!err) at_(FileStepPoint::BeforeImageSaved, 0);
    return err;
  }
  steppedReader stepped(content, at_, ++writes_);
  return files_->Replace(ctx, path, stepped, maximum, expected);
}

Error SteppedFiles::Remove(const Context& ctx, const ports::ManagedPath& path, const domain::Digest& expected) {
  return files_->Remove(ctx, path, expected);
}

Error SteppedFiles::SyncRecovery(const Context& ctx, const std::vector<ports::RootName>& roots) {
  return files_->SyncRecovery(ctx, roots);
}

Result<CommitKillPoint> ParseCommitKillPoint(std::string_view text) {
  CommitKillPoint out;
  std::string_view number;
  if (text.starts_with("write:")) {
    out.At = FileStepPoint::MidWrite;
    number = text.substr(6);
  } else if (text.starts_with("rename:")) {
    out.At = FileStepPoint::BeforeRename;
    number = text.substr(7);
  } else {
    return Fail(domain::CodeInvalidInput.AsError());
  }
  // Digits only: from_chars alone would take a leading sign or stop early.
  if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) {
    return Fail(domain::CodeInvalidInput.AsError());
  }
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out.Write);
  if (ec != std::errc() || end != number.data() + number.size() || out.Write == 0) {
    return Fail(domain::CodeInvalidInput.AsError());
  }
  return out;
}

}  // namespace qb::modmanager::executor
