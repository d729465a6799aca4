// The Workshop sync family's preparer: the download checked against the
// plan's pin, one anonymous tool run inside the staging step, and the staged
// tree accepted only with the pinned manifest ID, size and tree digest.

#include "base/json/json.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/values.h"
#include "modmanager/executor/families/nativesync/internal.h"
#include "modmanager/executor/families/workshopscan/scan.h"
#include "modmanager/integration/integration.h"
#include "modmanager/managedpaths/tree_digest.h"
#include "modmanager/providers/steam/workshop_manifest.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::executor::families::nativesync {

namespace steam = providers::steam;

namespace {

// A malformed request answers invalid, a tool, driver or login this family cannot serve answers
// unavailable, and a download that expired or differs from its pin answers stale.
Error invalid() { return domain::CodeInvalidInput.AsError(); }
Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }
Error stale() { return domain::CodePlanStale.AsError(); }

// What one pinned download must match.
struct workshopPin {
  std::string app;
  std::string item;
  std::string revision;  // the pinned manifest ID
  // The pin holds strictly before this instant: a clock reading equal to it already counts as
  // expired.
  Time expiresAt;
  // The exact byte count the installed manifest must report. It is also the maximum handed to the
  // tool and the ceiling for the scanned content.
  std::int64_t size = 0;

  Error acquire(const Context& ctx, Tool& tool, const domain::ID& toolID, const modarchive::Visitor& visit,
                const Clock& clock) const;
};

// A reader that counts what passes through.
class countingContent final : public ports::Reader {
 public:
  // The wrapped reader is held by reference, so it must outlive this one.
  explicit countingContent(ports::Reader& reader) : reader_(reader) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override {
    Result<std::size_t> n = reader_.Read(buffer);
    // A failed read adds nothing, and the inner result goes back unchanged either way.
    if (n) bytes_ += static_cast<std::int64_t>(*n);
    return n;
  }
  std::int64_t bytes() const { return bytes_; }

 private:
  ports::Reader& reader_;
  std::int64_t bytes_ = 0;
};

// The finished run's attempt; the anonymous-only refusals as this family's
// codes.
Result<std::unique_ptr<steam::WorkshopAttempt>> run(const Context& ctx, Workspace& ws, const std::string& app,
                                                    const std::string& item) {
  std::unique_ptr<steam::WorkshopAttempt> attempt = QB_TRY(steam::NewWorkshopAttempt(app, item, true));
  std::vector<std::string> arguments = QB_TRY(steam::WorkshopCommandArguments(app, item));
  auto [child, cancel] = WithCancel(ctx);
  // Each output line feeds the attempt, which is then asked for its outcome so far. A login
  // request or an outcome error cancels the child context at once, so the run need not go on to
  // its own end. The exit code passed here is 0 because the process has not exited yet.
  Result<int> exit = ws.Run(child, arguments, [&](std::string_view line) {
    attempt->Observe(line);
    Result<steam::WorkshopOutcome> now = attempt->ProcessOutcome(child, 0, {});
    if (!now || *now == steam::OutcomeLoginRequired) cancel();
  });
  cancel();
  // The final outcome is judged on ctx, since child is cancelled by now and would look like a
  // cancelled run. If Run itself failed there is no exit code, so -1 goes in with its error.
  steam::WorkshopOutcome outcome =
      QB_TRY(attempt->ProcessOutcome(ctx, exit ? *exit : -1, exit ? Error() : exit.error()));
  if (outcome == steam::OutcomeDownloaded) return attempt;
  if (outcome == steam::OutcomeLoginRequired || outcome == steam::OutcomeAnonymousDenied) return Fail(unavailable());
  return Fail(domain::CodeSourceUnavailable.AsError());
}

// Opens a workspace, runs the tool, seals the folder, then checks the manifest before handing any
// content to visit. The content is visited before the final evidence check, so a caller must drop
// what it received when this returns an error.
Error workshopPin::acquire(const Context& ctx, Tool& tool, const domain::ID& toolID, const modarchive::Visitor& visit,
                           const Clock& clock) const {
  if (!(clock.Now() < expiresAt)) return stale();
  Result<std::unique_ptr<Workspace>> opened = tool.Open(ctx, toolID, size);
  // A cancelled or expired context is reported as itself, so that it is not mistaken for a missing
  // tool.
  if (!opened || *opened == nullptr) {
    if (Error err = ctx.Err()) return err;
    return unavailable();
  }
  Workspace& ws = **opened;
  // The work sits in a lambda so that each early return, including those inside QB_TRY and
  // QB_CHECK, still reaches the Close below.
  auto inside = [&]() -> Error {
    if (Error err = ctx.Err()) return err;
    // Opening the workspace may take time, so the expiry is checked again just before the download
    // starts.
    if (!(clock.Now() < expiresAt)) return stale();
    std::unique_ptr<steam::WorkshopAttempt> attempt = QB_TRY(run(ctx, ws, app, item));
    // Sealing has to follow the run and precede every read: the manifest and content are then read
    // through the sealed folder's descriptor. That descriptor is used only until Close.
    Result<int> root = ws.Seal(ctx);
    if (!root || *root < 0) {
      if (Error err = ctx.Err()) return err;
      return domain::CodeWriteFailed.AsError();
    }
    std::string manifest = QB_TRY(workshopscan::readManifest(ctx, *root, app));
    steam::InstalledWorkshop installed = QB_TRY(steam::ParseWorkshopManifest(manifest, app, item));
    // The tool fetches by app and item, not by revision, so a newer upload shows up here as
    // another manifest ID and is refused before the content is scanned.
    if (installed.Manifest != revision || installed.Bytes != size) return stale();
    std::uint64_t files = 0;
    std::int64_t total = 0;
    QB_CHECK(workshopscan::scanContent(ctx, *root, contentPath(app, item),
                                       [&](const modarchive::Entry& entry, ports::Reader& body) -> Error {
                                         countingContent counted(body);
                                         QB_CHECK(visit(entry, counted));
                                         // The visitor must read an entry to its end, or the count
                                         // falls short of the entry's size. The second test keeps
                                         // total at or below size without an addition that could
                                         // overflow: with size 100 and total 70, an entry of 31
                                         // bytes exceeds the remaining 30 and is stale.
                                         if (counted.bytes() != entry.Size || counted.bytes() > size - total) {
                                           return stale();
                                         }
                                         ++files;
                                         total += counted.bytes();
                                         return {};
                                       }));
    // The attempt that watched the run now judges the manifest text together with the file count
    // and byte total found by the scan.
    steam::WorkshopEvidence evidence = QB_TRY(attempt->VerifyEvidence(ctx, 0, {}, manifest, files, total));
    if (evidence.Outcome != steam::OutcomeDownloaded) return stale();
    return {};
  };
  Error err = inside();
  // Close runs whatever the work returned, and its own failure is joined to that result instead of
  // being dropped.
  if (Error closed = ws.Close()) return Join(err, wrapWorkshopError(domain::CodeWriteFailed, closed));
  return err;
}

// A missing key, a value that is not a string and a parent that is not an object all read as empty
// text, so callers can compare without checking first.
std::string textAt(const json::Value& object, std::string_view key) {
  const json::Value* v = object.is_object() ? object.Find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

}  // namespace

// Returns the tree digest named by the frozen identity once the request, the download and the
// driver's app and item all agree. Nothing is fetched here.
Result<domain::Digest> validateDownload(const Request& request, std::string_view app, std::string_view item,
                                        const Clock& clock) {
  if (!domain::ValidSteamAppID(app) || !modwire::ValidSteamID(item)) return Fail(invalid());
  const providers::Download& d = request.Download;
  if (request.Frozen.Kind() != "ModDownloadIdentity" || d.Identity.Kind() != "ModDownloadIdentity" || !d.Workshop ||
      !d.URL.empty() || !modwire::ValidSteamID(d.Workshop->ContentRevision)) {
    return Fail(unavailable());
  }
  // Both identities are compared in canonical form, so the fields read from the frozen one below
  // hold for the download too.
  if (!(request.Owner == d.Package) || request.Frozen.canonical() != d.Identity.canonical() ||
      d.Workshop->ConsumerAppID != app || d.Workshop->PublishedFileID != item || !(clock.Now() < d.ExpiresAt)) {
    return Fail(stale());
  }
  Result<json::Value> frozen = json::Parse(request.Frozen.canonical());
  if (!frozen || !frozen->is_object() || textAt(*frozen, "pinning") != "REVIEWED_SNAPSHOT") {
    return Fail(unavailable());
  }
  domain::Digest digest(textAt(*frozen, "sha256"));
  if (digest.Validate()) return Fail(unavailable());
  const std::string& revision = d.Workshop->ContentRevision;
  // The version ID must be built from the same three values: app 10, item 20 and revision 30
  // require "steam:10:20:30".
  if (textAt(*frozen, "artifact_id") != item || textAt(*frozen, "content_revision") != revision ||
      textAt(*frozen, "version_id") !=
          "steam:" + std::string(app) + ":" + std::string(item) + ":" + revision) {
    return Fail(stale());
  }
  return digest;
}

// Checks the files as staged, not as the tool reported them. Rows carry the path inside the item
// rather than the target path, and the digest is computed only when the sizes add up.
Error verifyContent(const std::vector<staging::File>& files, const domain::Digest& digest, std::int64_t size) {
  std::vector<managedpaths::WorkshopFile> rows;
  rows.reserve(files.size());
  std::int64_t total = 0;
  for (const staging::File& f : files) {
    rows.push_back({f.Source.String(), f.Size, f.SHA256.String()});
    total += f.Size;
  }
  if (total != size || managedpaths::workshopTreeDigest(rows) != digest.String()) return stale();
  return {};
}

Result<staging::Manifest> Prepare(const Context& ctx, Tool* tool, const Request& request, const Clock& clock) {
  if (Error err = ctx.Err()) return Fail(err);
  if (tool == nullptr) return Fail(unavailable());
  Result<integration::Document> family = integration::Validate("family", request.Family);
  if (!family || request.Owner.Validate()) return Fail(invalid());
  const json::Value& body = family->Body();
  const json::Value* driver = body.Find("driver");
  if (driver == nullptr || !driver->is_object()) return Fail(invalid());
  // The positive check comes before the cast to unsigned, so a negative size never reaches that
  // comparison as a huge number.
  if (request.Size <= 0 || static_cast<std::uint64_t>(request.Size) > request.Staging.MaxStagedBytes ||
      request.Size > kMaxItemBytes) {
    return Fail(invalid());
  }
  if (textAt(body, "family") != "NATIVE_SYNC_V1" || textAt(*driver, "driver") != "STEAM_WORKSHOP_V1") {
    return Fail(unavailable());
  }
  const std::string app = textAt(*driver, "consumer_app_id");
  const std::string& item = request.Owner.PackageID;
  domain::Digest pinned = QB_TRY(validateDownload(request, app, item, clock));
  const domain::ID toolID(textAt(*driver, "trusted_tool_id"));
  workshopPin pin{app, item, request.Download.Workshop->ContentRevision, request.Download.ExpiresAt, request.Size};

  staging::Request staged = request.Staging;
  // The staging budget shrinks from the caller's limit to the pinned size.
  staged.MaxStagedBytes = static_cast<std::uint64_t>(request.Size);
  staging::VerifyFunc callers = request.Staging.VerifyPrepared;
  const std::int64_t size = request.Size;
  // The pin is verified first, and the caller's own check, if there is one, sees only a manifest
  // that passed. The values are captured by copy.
  staged.VerifyPrepared = [pinned, size, callers](const Context& c, const staging::Manifest& m) -> Error {
    QB_CHECK(verifyContent(m.Files(), pinned, size));
    return callers ? callers(c, m) : Error();
  };
  staging::Tree tree;
  tree.Owner = request.Owner;
  tree.ArtifactDigest = pinned;
  tree.Target = {ports::RootInstall, domain::RelativePath(contentPath(app, item))};
  // The tool starts only when staging calls Walk. The pin and clock are captured by reference, so
  // Walk must not be called after this function returns.
  tree.Walk = [&pin, tool, toolID, &clock](const Context& c, const modarchive::Visitor& visit) {
    return pin.acquire(c, *tool, toolID, visit, clock);
  };
  return staging::PrepareTree(ctx, staged, tree, clock);
}

}  // namespace qb::modmanager::executor::families::nativesync
