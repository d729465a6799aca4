// The session's side of the four query kinds (console, player list, storage
// root candidates, game environment): for each kind one worker thread that
// calls the kind's provider off the session loop, the hand-off of a request
// to it, the slot its result comes back in and the flag that keeps one
// request of the kind with the worker at a time. Internal to the session.
#pragma once

#include <optional>
#include <thread>

#include "base/chan/chan.h"
#include "base/error/error.h"
#include "base/chan/signal.h"
#include "gamehost/protocol/consolequery/consolequery.h"
#include "gamehost/protocol/control/wire_fields.h"
#include "gamehost/protocol/environmentquery/environmentquery.h"
#include "gamehost/protocol/playerquery/playerquery.h"
#include "gamehost/protocol/storagerootquery/storagerootquery.h"

namespace qb::gamehost {

// What a worker hands back: the encoded response, or the error that ends the
// session. Both empty: nothing to send (an environment query that failed).
struct ControlQueryResult {
  ControlBytes Payload;
  Error Err;
};

// One kind's worker. Absent (nil channels, no thread) when the welcome did
// not enable the kind.
template <typename Request>
struct ControlQueryWorker {
  chan::Channel<Request> requests = chan::Channel<Request>::Nil();  // hand-off
  chan::Channel<ControlQueryResult> results = chan::Channel<ControlQueryResult>::Nil();  // room for one
  sync::Signal done;
  std::thread thread;
  // A request is with the worker; owned by the loop.
  bool busy = false;

  bool running() const { return !requests.IsNil(); }
  // The session context must already be cancelled.
  void Join() {
    if (thread.joinable()) {
      done.Wait();
      thread.join();
    }
  }
};

struct ControlQueryWorkers {
  ControlQueryWorker<consolequery::Request> console;
  ControlQueryWorker<playerquery::Request> player;
  ControlQueryWorker<storagerootquery::Request> candidate;
  ControlQueryWorker<environmentquery::Request> environment;
  // The welcome enabled "GAME_ENVIRONMENT_STORAGE_V1": the managed root's
  // display path may leave the node.
  bool storageDisplay = false;

  // Joins the started workers, in the order the session stops them. The
  // session context must already be cancelled.
  void Join() {
    environment.Join();
    candidate.Join();
    player.Join();
    console.Join();
  }
};

// The environment worker's result for the provider's answer: the display
// path dropped unless storage_display; nothing to send for a failed, late or
// unencodable answer; ErrInvalidControlFrame only for an answer in time that
// names another request.
ControlQueryResult settleEnvironmentQuery(const environmentquery::Request& request,
                                          Result<environmentquery::Response> answer, bool expired,
                                          bool storage_display);

}  // namespace qb::gamehost
