// Activation files and the loader in a batch: structured edits of files the
// instance already has, runtime content with its activation file, and the
// loader plugin with its start-up configuration. Every family reads the
// instance only through a reader bound to its one target, so the digest the
// edit was computed from is the digest the commit later requires.
#include <set>

#include "modmanager/executor/commit/batch.h"
#include "modmanager/executor/families/material.h"
#include "modmanager/executor/streams.h"

namespace qb::modmanager::commit {
namespace {

namespace activation = executor::families::activation;
namespace runtimecontent = executor::families::runtimecontent;
namespace loader = executor::families::loader;

Error conflict() { return domain::CodeFileConflict.AsError(); }
Error dependency() { return domain::CodeDependencyConflict.AsError(); }
Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }

// The bound applies to the limit a caller asks for, before the file is opened: 1048576 passes and
// 1048577 is a conflict even for a tiny file.
constexpr std::uint64_t kMaxActivationRead = 1048576;

// Collects what a stream yields.
class textWriter final : public ports::Writer {
 public:
  Result<std::size_t> Write(std::span<const std::byte> data) override {
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }
  std::string text;
};

// The batch's read-only view of the instance as a family's file reader.
class viewReader final : public executor::families::FileReader {
 public:
  explicit viewReader(const readOnlyFiles* files) : files_(files) {}
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ManagedPath& path,
                                                  const Decimal& limit) override {
    if (files_ == nullptr) return Fail(unavailable());
    return files_->Read(ctx, path, limit);
  }

 private:
  const readOnlyFiles* files_;
};

bool fits(const activation::Value& value, const std::string& type) {
  // The match is exact and converts nothing: the text "true" for a BOOLEAN field compares
  // "BOOLEAN" with "STRING" and fails. Whatever is neither list nor text counts as a boolean, so a
  // new alternative of the value type needs its own test here.
  if (std::holds_alternative<std::vector<std::string>>(value)) return type == "STRING_LIST";
  if (std::holds_alternative<std::string>(value)) return type == "STRING";
  return type == "BOOLEAN";
}

// The directory part of a slash-separated relative path; "" at the top.
std::string directoryOf(const std::string& relative) {
  std::size_t slash = relative.rfind('/');
  // "BepInEx/core/a.dll" gives "BepInEx/core" and "libdoorstop.so" gives "".
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

std::function<Result<std::unique_ptr<ports::ReadCloser>>()> textOpener(std::string content) {
  // The closure owns the text and, not being mutable, cannot move it out, so the file can be
  // opened again after a first read.
  return [content = std::move(content)]() -> Result<std::unique_ptr<ports::ReadCloser>> {
    return std::unique_ptr<ports::ReadCloser>(std::make_unique<executor::families::textStream>(content));
  };
}

// What the loader family reads of the plan document, member for member.
loader::PlanView loaderPlanView(const planner::PlanDocument& doc) {
  // Built from the frozen plan by hand, so a member the loader comes to need must be added here
  // too. An absent Before, After or Files list adds nothing and looks to the loader like an empty
  // one.
  loader::PlanView v;
  v.Command.Action = doc.Command.Action;
  for (const planner::PlanSelection& s : doc.Command.Items) v.Command.Items.push_back({s.PackageRef, s.VersionID});
  v.Command.ExpectedInstanceRevision = doc.Command.InstanceRevision;
  v.Command.ExpectedGeneration = doc.Command.Generation;
  if (doc.Solver.Before) {
    for (const planner::Installed& b : *doc.Solver.Before) {
      v.Solver.Before.push_back({b.Identity, b.VersionID, b.ContentSHA256, b.Enabled});
    }
  }
  if (doc.Solver.After) {
    for (const planner::Resolved& a : *doc.Solver.After) {
      loader::Resolved r;
      r.Identity = a.Identity;
      r.VersionID = a.VersionID;
      r.ContentSHA256 = a.ContentSHA256;
      r.Enabled = a.Enabled;
      if (a.Version) r.Version = loader::VersionModel{a.Version->Kind(), a.Version->JSON()};
      v.Solver.After.push_back(std::move(r));
    }
  }
  for (const planner::Edge& e : doc.Solver.Edges) {
    v.Solver.Edges.push_back({e.From, e.To, e.Requirement, e.VersionID, e.Required});
  }
  v.Solver.Blocked = doc.Solver.Blocked;
  if (doc.Files) {
    for (const planner::FileIntent& f : *doc.Files) {
      v.Files.push_back({f.Kind, f.Root, f.Path, f.PackageRefs, f.ExpectedSHA256, f.Mapping.text});
    }
  }
  return v;
}

}  // namespace

Result<std::unique_ptr<ports::ReadCloser>> activationReader::Read(const Context& ctx, const ManagedPath& path,
                                                                  const Decimal& limit) {
  Result<std::uint64_t> maximum = limit.Uint64();
  // The conversion result is tested before it is dereferenced, so a limit that is no valid number
  // ends as a conflict. Nothing is read for a path other than the bound target.
  if (path != target_ || !limit.Present() || !maximum || *maximum > kMaxActivationRead) return Fail(conflict());
  if (files_ == nullptr) return Fail(unavailable());
  std::unique_ptr<ports::ReadCloser> stream = QB_TRY(files_->Read(ctx, path, limit));
  if (!stream) return Fail(domain::CodeWriteFailed.AsError());
  // One byte beyond the limit is let through so that too long differs from just full. With a limit
  // of 27 and a file of 28 bytes the sink gets 28 and the size check below refuses; with a limit
  // of 28 it gets 28 and passes.
  executor::limitedReader head(*stream, static_cast<std::int64_t>(*maximum) + 1);
  textWriter sink;
  executor::copyResult copied = executor::copyWithStreamBuffer(sink, head);
  // Closed before either error is looked at, so a failed copy still releases the stream and both
  // errors are reported.
  Error closed = stream->Close();
  if (copied.err || closed) return Fail(Join(copied.err, closed));
  if (sink.text.size() > *maximum) return Fail(conflict());
  // Set only after a complete read within the limit; a refused read leaves the earlier digest. The
  // family gets its stream from the same text that was hashed, not from a second read of the file.
  observed_ = commandDigest(std::string_view(sink.text));
  return std::unique_ptr<ports::ReadCloser>(std::make_unique<executor::families::textStream>(std::move(sink.text)));
}

Result<std::unique_ptr<activationReader>> Batch::newActivationReader(const activation::Request& request) const {
  auto allowed = plan_.fields.find(request.Target);
  // Equal counts plus every requested field being found make the two sets equal: against the
  // plan's enabled and name, the values enabled and extra have the right count but fail on extra.
  if (allowed == plan_.fields.end() || allowed->second.empty() || allowed->second.size() != request.Values.size()) {
    return Fail(conflict());
  }
  for (const auto& [field, value] : request.Values) {
    auto type = allowed->second.find(field);
    if (type == allowed->second.end() || !fits(value, type->second)) return Fail(conflict());
  }
  return std::make_unique<activationReader>(reader_, request.Target);
}

Error Batch::addActivation(const ManagedPath& target, const std::optional<activation::FileIntent>& file,
                           const std::vector<ID>& owners, const Digest& observed) {
  if (!plan_.fields.contains(target) || configs_.contains(target)) return conflict();
  if (owners.empty() && plan_.document.Command.Action != "UNINSTALL") return conflict();
  if (owners.size() > plan_.after.size()) return conflict();
  std::set<std::string> seen;
  for (const ID& owner : owners) {
    // A failed insert means the owner was listed twice, which gets the same code as an owner the
    // plan's result does not hold.
    if (!plan_.after.contains(owner.String()) || !seen.insert(owner.String()).second) return dependency();
  }
  // Recorded before the early return, so a target counts as rendered even when no file has to be
  // written. An empty digest records that nothing was read.
  configs_[target] = observed;
  // With no owner and no file seen, writing would create a file that belongs to nobody.
  if (!file || (owners.empty() && observed.empty())) return {};
  if (file->Target != target) return conflict();
  preparedFile p;
  p.target = target;
  p.digest = file->SHA256;
  p.size = file->Size;
  p.owners = owners;
  p.mutable_ = true;
  p.expected = file->ExpectedSHA256;
  p.strictBefore = true;
  p.open = textOpener(file->content());
  return addFile(std::move(p));
}

Error Batch::PrepareActivation(const Context& ctx, activation::Request request, const std::vector<ID>& owners) {
  auto run = [&]() -> Error {
    std::unique_ptr<activationReader> reader = QB_TRY(newActivationReader(request));
    request.Files = reader.get();
    std::optional<activation::FileIntent> file = QB_TRY(activation::Prepare(ctx, request));
    // The digest exists only after Prepare has read through the reader, so it must be fetched
    // last. The request points at the local reader, and taking the request by value keeps that
    // pointer out of the caller's copy.
    return addActivation(request.Target, file, owners, reader->observed());
  };
  return rememberFailure(run());
}

Error Batch::PrepareRuntime(const Context& ctx, runtimecontent::Request request, const std::vector<ID>& owners) {
  auto run = [&]() -> Error {
    request.InstalledVariant = instance_.RuntimeVariant;
    for (const runtimecontent::Package& p : request.Packages) {
      const ID& ref = p.Owner.PackageRef;
      if (!matchesFamily(ref, "RUNTIME_CONTENT_V1", request.Activation.Family)) {
        return domain::CodePlanStale.AsError();
      }
      QB_CHECK(checkArtifact(ctx, ref, p.ArtifactDigest, p.Input.Reader, p.Input.Size));
    }
    std::unique_ptr<activationReader> reader = QB_TRY(newActivationReader(request.Activation));
    request.Activation.Files = reader.get();
    // A request may lower the staging allowance but not raise it above what the batch has left.
    request.MaxStagedBytes = std::min(request.MaxStagedBytes, remainingBytes());
    runtimecontent::Prepared result = QB_TRY(runtimecontent::Prepare(ctx, request, clock_));
    if (result.Content) {
      QB_CHECK(addManifest(std::make_unique<stagedManifest>(std::move(*result.Content)), {"RUNTIME_CONTENT_V1"}));
    }
    return addActivation(request.Activation.Target, result.Activation, owners, reader->observed());
  };
  return rememberFailure(run());
}

Error Batch::PrepareLoader(const Context& ctx, loader::Request request) {
  auto run = [&]() -> Error {
    if (!plan_.loaderAllowed || loaderPrepared_) return unavailable();
    // Set before anything further can fail, so a failed attempt also uses up the batch's one
    // loader.
    loaderPrepared_ = true;
    request.Plan = loaderPlanView(plan_.document);
    request.Instance = instance_;
    const planner::PlanCommand& command = plan_.document.Command;
    // A loader change selects exactly one package, and it must be the requested loader. Other
    // actions may select plugins, so the loader is not compared with their items.
    if (command.Action == "CHANGE_LOADER" &&
        (command.Items.size() != 1 || command.Items[0].PackageRef != request.Loader)) {
      return dependency();
    }
    // The previous loader is the committed one, never the runtime's word.
    request.PreviousLoader = ID();
    // Cleared even when no loader is committed; otherwise the caller's values would survive on a
    // first install.
    request.PreviousExtension.reset();
    request.PreviousRequiredBy.clear();
    if (before_.Loader) {
      request.PreviousLoader = before_.Loader->PackageRef;
      request.PreviousExtension = before_.Loader->Extension;
      for (const journal::DependencyRef& d : before_.Dependencies) {
        if (d.To == before_.Loader->PackageRef) request.PreviousRequiredBy.push_back(d.From);
      }
    }
    viewReader view(reader_);
    if (request.Windows) {
      loader::WindowsRequest windows = *request.Windows;
      windows.Files = &view;
      windows.PreviousProxySHA256 = Digest();
      windows.PreviousConfigSHA256 = Digest();
      if (request.PreviousExtension) {
        const ManagedPath& library = request.PreviousExtension->LoaderLibrary;
        const std::string config = joinPath(directoryOf(library.Relative.String()), "doorstop_config.ini");
        for (const journal::OwnedFile& f : before_.Files) {
          // Only files owned by the previous loader alone count; a mutable or shared file gives no
          // digest.
          if (f.Mutable || f.Owners != std::vector<ID>{request.PreviousLoader}) continue;
          if (f.Root == library.Root.String() && f.RelativePath == library.Relative) {
            windows.PreviousProxySHA256 = f.SHA256;
          }
          if (f.Root == ports::RootInstall.String() && f.RelativePath.String() == config) {
            windows.PreviousConfigSHA256 = f.SHA256;
          }
        }
      }
      request.Windows = windows;
    }
    for (const loader::Artifact& a : request.Artifacts) {
      QB_CHECK(checkArtifact(ctx, a.PackageRef, a.Digest, a.Input.Reader, a.Input.Size));
    }
    request.Staging.MaxStagedBytes = std::min(request.Staging.MaxStagedBytes, remainingBytes());
    loader::Prepared result = QB_TRY(loader::Prepare(ctx, request, clock_));
    if (result.Content) {
      QB_CHECK(addManifest(std::make_unique<stagedManifest>(std::move(*result.Content)),
                           {"DIRECTORY_PACKAGE_V1", "LOADER_PLUGIN_V1"}));
    }
    if (result.Startup) loader_ = journal::LoaderState{request.Loader, *result.Startup};
    if (!result.Windows || result.Windows->ConfigOwner.empty()) return {};
    const loader::PreparedWindows& w = *result.Windows;
    // Text to write makes the configuration a staged file. Empty text stages nothing and only
    // records the owner and the expected digest further down.
    if (!w.configContent().empty()) {
      auto owner = plan_.after.find(w.ConfigOwner.String());
      // The owner must be a package of the plan's result with a content digest, and the
      // configuration must lie under the install root in the same directory as the proxy.
      if (owner == plan_.after.end() || !owner->second.ContentSHA256 || w.Config.Root != ports::RootInstall ||
          directoryOf(w.Config.Relative.String()) != directoryOf(w.Proxy.Relative.String())) {
        return conflict();
      }
      preparedFile p;
      p.target = w.Config;
      p.digest = w.ConfigSHA256;
      p.size = static_cast<std::int64_t>(w.configContent().size());
      p.owners = {w.ConfigOwner};
      if (!w.ConfigExpectedSHA256.empty()) p.expected = w.ConfigExpectedSHA256;
      p.strictBefore = true;
      p.open = textOpener(w.configContent());
      return addFile(std::move(p));
    }
    // Validate returns an error for a malformed digest. Without text to write, the digest is all
    // that is recorded besides the owner, so it must be well formed.
    if (w.ConfigExpectedSHA256.Validate()) return domain::CodePlanStale.AsError();
    if (loaderConfig_.contains(w.Config)) return conflict();
    loaderConfig_[w.Config] = loaderConfigState{w.ConfigOwner, w.ConfigExpectedSHA256};
    return {};
  };
  return rememberFailure(run());
}

}  // namespace qb::modmanager::commit
