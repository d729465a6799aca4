// The preflight of one sealed Workshop content: checked on this host and
// the verdict submitted to the control server (which then issues or refuses
// a plan), or, for an acquisition-only policy, handed to a consumer inside
// the service. Every failure is a step error; the preflight retry worker
// decides from the step and the cause what happens next. Nothing here
// writes to the mod journal.
//
//   runtime.preflight = [&](const Context& c, const WorkshopContent& w) { return submitter.preflight(c, w); };
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "desktop/service/workshop/workshop_preflight_check.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/modexecution/mod_authority_face.h"
#include "modmanager/hostcontrol/workshop.h"

namespace qb::desktop::service {

// The largest preflight submission the service sends.
inline constexpr std::size_t kWorkshopSubmissionLimit = 8388608;

// What a content consumer receives: the sealed content of one acquisition,
// readable only while the consumer runs.
struct WorkshopDownload {
  mm::domain::InstanceContext Instance;
  mm::modwire::Binding Binding;
  mm::modwire::WorkshopTarget Target;
  std::string Manifest;
  mm::domain::Digest TreeSHA256;
  // Walks the sealed files; MOD_INVALID_INPUT without a callback, the
  // delivery's end once the consumer has returned.
  std::function<Error(const mm::executor::WorkshopVisitor&)> Visit;
};
using WorkshopContentConsumer = std::function<Error(const Context&, const WorkshopDownload&)>;

class workshopPreflightSubmitter {
 public:
  using RecordFunc = std::function<Result<gamehost::Command>(const Context&, const std::string& commandID)>;
  using MaterialsFunc = std::function<Result<workshopAuthority>(const Context&, const gamehost::Command&)>;
  using InputsFunc = std::function<Result<std::pair<WorkshopPreflightInput, mm::integration::WorkshopCheckPolicy>>(
      const Context&, const workshopAuthority&)>;
  using ClientFunc = std::function<Result<gamehost::modexecution::AcquiredClient>(
      const Context&, const std::string& hostID, std::uint64_t credentialEpoch)>;
  using SubmitFunc = std::function<Result<mm::ports::WorkshopSnapshot>(
      const Context&, const Clock&, const http::Client*, std::string_view endpoint,
      const mm::hostcontrol::WorkshopPreflightSubmission&)>;

  // The local check of one sealed content (check of localWorkshopPreflight).
  using CheckFunc = std::function<std::pair<WorkshopPreflightResult, Error>(
      const Context&, const gamehost::Command&, const WorkshopPreflightInput&)>;

  // Required: record, materials, inputs, acquisition (with its content
  // store) and client; a missing one fails its step with
  // MOD_CAPABILITY_UNAVAILABLE. check absent: "preflight_unavailable".
  RecordFunc record;       // the game host journal's command
  MaterialsFunc materials; // the current authority with its Workshop materials
  InputsFunc inputs;       // the preflight input and the check policy of an authority
  localWorkshopAcquisition* acquisition = nullptr;
  CheckFunc check;
  std::map<std::string, WorkshopContentConsumer> consumers;  // by game ID
  ClientFunc client;
  SubmitFunc submit = mm::hostcontrol::SubmitWorkshopPreflight;
  log::Logger logger;
  const Clock* clock = nullptr;  // required

  // The check of a preflight checker.
  static CheckFunc checkOf(localWorkshopPreflight& checker);

  // Nil when the content needs no further preflight; else a step error.
  Error preflight(const Context& ctx, const WorkshopContent& content);

 private:
  Time now() const { return RequiredClock(clock, "Workshop preflight submitter").Now(); }
  Error deliver(const Context& work, const WorkshopContent& content, const workshopAuthority& current,
                const mm::integration::WorkshopCheckPolicy& policy);
  void logSubmission(const WorkshopContent& content, bool blocked, const std::string& code, Time started) const;
};

}  // namespace qb::desktop::service
