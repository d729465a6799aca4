// A native application event in the journal's outbox, as its deliverers
// see it; native_outbox.h records and reads them.
#pragma once

#include <cstdint>

#include "base/time/time.h"
#include "modmanager/hostcontrol/native.h"

namespace qb::modmanager::journal {

// One recorded native application event as its deliverers see it: the event
// as stored, whether the control server acknowledged it (AckSeq is then its
// sequence), the failed deliveries so far and when the next may run.
struct NativeOutbox {
  hostcontrol::NativeApplicationEvent Event;
  std::uint64_t AckSeq = 0;
  std::uint64_t Attempts = 0;
  Time CreatedAt{};      // whole microseconds
  Time NextAttemptAt{};  // whole microseconds
};

}  // namespace qb::modmanager::journal
