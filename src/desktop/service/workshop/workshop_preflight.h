// The local Workshop preflight's input and result, and the decision what a
// blocked result tells the control server: either the block is one only
// the server can judge (the content's metadata goes to it for
// post-validation) or it is final here under a local block code.
//
//   auto block = classifyWorkshopPreflightBlock(result, content.Seal.FileCount);
//   if (block.delegateToServer) { ... block.delegatedCode ... } else { ... block.localBlockCode ... }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/service/workshop/workshop_contents.h"
#include "modmanager/domain/values.h"
#include "modmanager/executor/native/palworld/palworld.h"
#include "modmanager/hostaccess/dynamic_grant.h"
#include "modmanager/planner/native.h"
#include "modmanager/wire/binding.h"

namespace qb::desktop::service {

// What the preflight of one sealed content checks against.
struct WorkshopPreflightInput {
  // The native plan check's input; the check fills in the target's item
  // and manifest, the Info bytes, the dependency Info bytes and the source
  // files itself.
  mm::planner::WorkshopNativeInput Native;
  // Each native dependency's content, by its dependency content key; at
  // most 64.
  std::map<std::string, mm::hostaccess::PackageContent> Contents;
  std::uint64_t SourceDirectory = 0;  // the item ID names the install directory
  std::string OwnerSID;               // the sealed content's owner
};

struct WorkshopPreflightResult {
  mm::hostaccess::PackageContent SourceContent;  // the sealed tree as checked, files by path
  std::uint64_t SourceDirectory = 0;
  std::optional<mm::domain::Digest> ActivationSHA256;  // at the start; absent with no activation file
  mm::modwire::Binding Binding;
  mm::domain::ID AccountID;
  mm::domain::Decimal SessionRevision;
  WorkshopContent Content;
  mm::planner::WorkshopNativeResult Native;
  // The package's description, the zero one when it was not described; the
  // dependencies' in dependency order.
  mm::executor::native::palworld::Description Description;
  std::vector<mm::executor::native::palworld::Description> Dependencies;
  mm::domain::Digest BaselineSHA256;
  bool WaitingForStop = false;
  std::vector<mm::planner::WorkshopNativeIssue> Issues;  // the preflight's own, in the order found
  bool Blocked = false;  // the native check blocked, or an issue was found
};

// The largest Info.json the server is handed for post-validation.
inline constexpr std::size_t kWorkshopDelegatedInfoLimit = 1048576;

struct workshopPreflightBlock {
  bool delegateToServer = false;
  std::string delegatedCode;   // the first server code, only when delegating
  std::string localBlockCode;  // only when the block is final here
  friend bool operator==(const workshopPreflightBlock&, const workshopPreflightBlock&) = default;
};

// "WORKSHOP_CLIENT_ONLY", "WORKSHOP_RULE_UNSUPPORTED" and
// "WORKSHOP_RULE_UNKNOWN", compared exactly.
bool isServerPostValidationIssueCode(std::string_view code);
// The local block code of an issue code; "LOCAL_RUNTIME_CONFLICT" for any
// code it does not name.
std::string_view localWorkshopBlockCodeForIssue(std::string_view code);
// Decides a result's block from the result alone: the first local issue of
// the preflight's own list is final; server codes delegate when the Info
// fits the budget and the tree has the seal's file count.
workshopPreflightBlock classifyWorkshopPreflightBlock(const WorkshopPreflightResult& result,
                                                      std::uint64_t expectedFileCount);

// A failure of one step of a content's preflight: the step's name beside
// its cause, which the error unwraps to.
struct workshopPreflightStepError {
  std::string step;
  Error err;
};
Error wrapWorkshopPreflightStep(std::string step, Error cause);
// The step and cause of a step error in err's chain; an empty step and err
// itself for any other error.
std::pair<std::string, Error> unwrapWorkshopPreflightStep(const Error& err);

}  // namespace qb::desktop::service
