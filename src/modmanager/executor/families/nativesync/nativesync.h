// The Workshop sync family ("NATIVE_SYNC_V1" with the driver
// "STEAM_WORKSHOP_V1"): one Steam Workshop item installed exactly as the
// Workshop tool lays it out, "steamapps/workshop/content/<app>/<item>" under
// INSTALL. The item is downloaded at commit time by one anonymous run of the
// tool and staged only when it is the reviewed snapshot the plan pinned:
// same manifest ID, same size, same tree digest. Also the anonymous
// acquisition, which fetches an item ahead of any plan for the content store
// and stages nothing.
//
//   staging::Manifest m = QB_TRY(nativesync::Prepare(ctx, tool, request));
//   auto [result, err] = nativesync::AcquireAnonymous(ctx, tool, acquisition, receive);
//
// The tool is reached through Tool and Workspace, which the game host's
// Workshop tool implements over its provisioned SteamCMD.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "modmanager/domain/package.h"
#include "modmanager/executor/archive/walker.h"
#include "modmanager/executor/staging/staging.h"
#include "modmanager/providers/download.h"
#include "modmanager/providers/read_model.h"
#include "modmanager/providers/steam/workshop_attempt.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::executor::families::nativesync {

inline constexpr std::int64_t kMaxItemBytes = std::int64_t{2} << 30;
inline constexpr std::uint64_t kMaxAcquisitionFiles = 100000;

// One prepared run of the trusted Workshop tool. Close is called exactly
// once after a successful Open; the root Seal returns stays valid until then.
class Workspace {
 public:
  virtual ~Workspace() = default;
  virtual Error Close() = 0;
  // Runs the tool once, handing every output line to line in order (possibly
  // from another thread); ends the run when ctx ends. The exit code.
  virtual Result<int> Run(const Context& ctx, const std::vector<std::string>& arguments,
                          const std::function<void(std::string_view)>& line) = 0;
  // Ends the tool's write access; a read-only directory descriptor of the
  // workspace root, below which the tool left "steamapps/workshop".
  virtual Result<int> Seal(const Context& ctx) = 0;
};

class Tool {
 public:
  virtual ~Tool() = default;
  // A fresh workspace for the trusted tool package with room for maximum
  // bytes; an error or null when there is none.
  virtual Result<std::unique_ptr<Workspace>> Open(const Context& ctx, const domain::ID& tool,
                                                  std::int64_t maximumBytes) = 0;
};

// ---- the family preparer

struct Request {
  std::string Family;  // the package's signed family material
  domain::PackageIdentity Owner;  // its PackageID is the item ID
  providers::Model Frozen;        // the plan's download identity
  std::int64_t Size = 0;          // the item's pinned total bytes
  providers::Download Download;   // resolved for this commit
  staging::Request Staging;       // the caller's
};

// The staged item; MOD_CAPABILITY_UNAVAILABLE without a tool.
Result<staging::Manifest> Prepare(const Context& ctx, Tool* tool, const Request& request, const Clock& clock);

// The pinned tree digest of a Workshop download that matches the request.
// The app is a Steam application number, the item and revision Steam IDs.
Result<domain::Digest> validateDownload(const Request& request, std::string_view app, std::string_view item,
                                        const Clock& clock);

// The tree digest and total of staged files against the pin; MOD_PLAN_STALE
// when either differs.
Error verifyContent(const std::vector<staging::File>& files, const domain::Digest& digest, std::int64_t size);

// ---- anonymous acquisition

struct AcquisitionRequest {
  domain::ID ToolID;
  modwire::WorkshopTarget Target;
  std::int64_t MaximumBytes = 0;
  std::uint64_t MaximumFiles = 0;
  Time ExpiresAt;  // the whole acquisition runs under this deadline
};

inline constexpr std::string_view StageSealing = "SEALING";
inline constexpr std::string_view StageFailed = "FAILED";
inline constexpr std::string_view StageLoginRequired = "LOGIN_REQUIRED";

struct AcquisitionResult {
  std::string Stage;
  std::string Reason;  // empty on success
  providers::steam::WorkshopEvidence Evidence;  // filled on success only
  friend bool operator==(const AcquisitionResult&, const AcquisitionResult&) = default;
};

// Takes over the sealed tree (root valid during the call only) with its
// evidence, for the content store.
using ReceiveFunc =
    std::function<Error(const Context& ctx, int root, const providers::steam::WorkshopEvidence& evidence)>;

// Downloads the target once anonymously, checks it and hands it to receive.
// An ordinary download failure is a result; an error means the acquisition
// could not be carried out or judged.
std::pair<AcquisitionResult, Error> AcquireAnonymous(const Context& ctx, Tool* tool, const AcquisitionRequest& request,
                                                     const ReceiveFunc& receive, const Clock& clock);

// The stage and reason of a tool outcome other than DOWNLOADED.
AcquisitionResult anonymousFailure(std::string_view outcome);

// A coded error that also keeps its cause: its text is the code, and both
// the code and the cause match it.
Error wrapWorkshopError(const domain::ErrorCode& code, const Error& cause);

}  // namespace qb::modmanager::executor::families::nativesync
