// Runs the control frame decoder and the endpoint candidate parser on
// arbitrary bytes. A decoded frame must encode to bytes that decode to the
// same frame (a frame with a relay admission notice excepted: the service
// never sends one), and candidates that convert to transport candidates
// must convert back and forth to the same values.
#include <cstdint>
#include <cstdlib>

#include "base/wire/fields.h"
#include "desktop/service/controlframes/control_frame.h"
#include "desktop/service/controlframes/control_frame_test_util.h"
#include "desktop/service/controlframes/endpoint_candidate.h"

namespace {

using namespace qb;
using namespace qb::desktop::service;


void checkCandidates(const std::vector<desktopControlEndpointCandidate>& candidates) {
  auto typed = desktopControlCandidatesToTyped(candidates);
  if (!typed) return;
  auto wire = desktopControlCandidatesFromSelection(*typed);
  if (!wire) std::abort();
  auto again = desktopControlCandidatesToTyped(*wire);
  if (!again || *again != *typed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  encoding::ByteView input(data, size);
  if (auto frame = unmarshalDesktopControlFrame(input, roomOnlyNotice)) {
    if (!frame->RelayAdmission) {
      auto back = unmarshalDesktopControlFrame(marshalDesktopControlFrame(*frame), roomOnlyNotice);
      if (!back || *back != *frame) std::abort();
    }
    checkCandidates(frame->Candidates);
  }
  if (auto candidate = parseDesktopControlEndpointCandidate(input)) {
    encoding::Bytes out;
    appendDesktopControlEndpointCandidate(out, *candidate);
    auto back = parseDesktopControlEndpointCandidate(out);
    if (!back || *back != *candidate) std::abort();
    checkCandidates({*candidate});
  }
  return 0;
}
