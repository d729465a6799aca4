/*
 * Bounds a blocking one-byte read by closing the stream from a timer callback. The reader and the
 * callback share a small state block, which tells a time-out from other failures and lets the
 * reader wait for a callback already under way.
 */
#include "desktop/ipc/first_byte.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "base/chan/signal.h"

namespace qb::desktop::ipc {

namespace {

// A limit as a short duration text: "5s", "250ms".
std::string durationText(Duration d) {
  using namespace std::chrono;
  // The largest unit that divides the limit wins: 1500 ms is no whole number of seconds, so it
  // gives "1500ms".
  if (d % seconds(1) == Duration::zero()) return std::to_string(duration_cast<seconds>(d).count()) + "s";
  if (d % milliseconds(1) == Duration::zero()) {
    return std::to_string(duration_cast<milliseconds>(d).count()) + "ms";
  }
  return std::to_string(d.count()) + "ns";
}

}  // namespace

Result<std::uint8_t> ReadFirstByte(Stream& stream, const Clock& clock, Duration limit) {
  struct State {
    std::atomic<bool> timedOut{false};
    sync::Signal finished;
  };
  auto state = std::make_shared<State>();
  Timer timer = clock.AfterFunc(limit, [state, &stream] {
    state->timedOut.store(true);
    (void)stream.Close();
    state->finished.Close();
  });
  std::array<std::uint8_t, 1> byte{};
  auto n = stream.Read(byte);
  // The callback holds a plain reference to stream, so returning while it runs could leave it with
  // a destroyed stream.
  if (!timer.Stop()) state->finished.Wait();  // the callback has started: let it finish
  // Tested before the read's own result, because the close can end the read with an error that
  // hides the cause.
  if (state->timedOut.load()) return Fail(FirstByteLimitError(limit));
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(ErrEndOfStream);
  return byte[0];
}

Error FirstByteLimitError(Duration limit) {
  return Errorf("local socket client did not write within %s", durationText(limit));
}

}  // namespace qb::desktop::ipc
