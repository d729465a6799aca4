// The outbox of native application events: each recorded event waits here
// until the control server acknowledges it, with its failed deliveries and
// the time of the next.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/hostcontrol/native.h"
#include "modmanager/journalrecords/native.h"
#include "modmanager/journalrecords/native_event.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

class Journal;  // journal.h

Result<NativeOutbox> NativeEvent(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                 std::uint64_t seq);

// The application's unacknowledged events in sequence order, at most
// limit (1 to 1000).
Result<std::vector<NativeOutbox>> PendingNativeApplicationEvents(Journal& journal, const Context& ctx,
                                                                 const modwire::NativeApplicationBinding& binding,
                                                                 std::uint64_t limit);

// The oldest unacknowledged event of each application once it is due at
// now, by due time and application, at most limit (1 to 1000).
Result<std::vector<NativeOutbox>> PendingNativeEvents(Journal& journal, const Context& ctx, Time now,
                                                      std::uint64_t limit);

// Counts one failed delivery of the event seen with expected_attempts and
// moves its next attempt to next (never earlier).
Error ScheduleNativeRetry(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                          std::uint64_t seq, const domain::Digest& event_sha256, std::uint64_t expected_attempts,
                          Time next);

// Stores the control server's acknowledgement, in sequence order; the
// byte-identical one again succeeds.
Error AcknowledgeNativeEvent(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                             const hostcontrol::NativeEventAck& ack);

// The applications of blocked heads, by instance after after (empty: from
// the first), at most limit (1 to 1000).
Result<std::vector<NativeApplication>> BlockedNativeApplications(Journal& journal, const Context& ctx,
                                                                 const domain::ID& after, std::uint64_t limit);

}  // namespace qb::modmanager::journal
