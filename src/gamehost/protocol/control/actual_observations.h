// The journal writes that change the stored actual snapshot outside command
// completion: a game process seen exiting or still running, and the state of
// an instance during a scheduled occurrence. Each runs in one transaction
// and changes no revision.
#pragma once

#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"

namespace qb::gamehost {

// The instance's process exited: STOPPED when its desired state is stopped,
// FAILED when it should be running. expected is the actual snapshot the
// observer acted on; a stored snapshot that differs from it in any byte is
// ErrStaleRevision. Repeating an observation already stored writes nothing.
Error SaveProcessExitObservation(Journal& journal, const Context& ctx, std::string_view instanceID,
                                 DesiredProcessState desired, Time observedAt, const ActualSnapshot& expected);

// The instance's process is still running: its observation time moves
// forward, never back.
Error SaveProcessRunningObservation(Journal& journal, const Context& ctx, std::string_view instanceID,
                                    Time observedAt, const ActualSnapshot& expected);

// Sets the state of the instance of a running occurrence in the host's
// actual snapshot; ErrRecordNotFound when no such occurrence is running.
// A command completing meanwhile builds its snapshot on this write inside
// its own transaction, so neither takes the host's command lock.
Error SaveOccurrenceActual(Journal& journal, const Context& ctx, std::string_view occurrenceID,
                           std::string_view hostID, ActualProcessState state);
// The same on the caller's open transaction.
Error saveOccurrenceActualWithStatement(RuntimeStatement& db, std::string_view occurrenceID, std::string_view hostID,
                                        ActualProcessState state);

}  // namespace qb::gamehost
