// Holds a process at its open of chosen folders, so that a crash test can
// kill it at an exact point of a walk instead of hoping its kill lands
// before the walk has moved on: fanotify permission events (CAP_SYS_ADMIN)
// on each folder; an open by the process watched waits until the test lets
// it go, kills the process, or ends the gate. Opens by any other process are
// let through at once.
//
//   auto gate = QB_TRY(test::OpenGate::Watch({dir + "/a", dir + "/b"}));
//   while (auto held = gate.Next(child_pid)) {
//     if (want_kill_here) { kill(child_pid, SIGKILL); break; }
//     gate.Allow();
//   }
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"

namespace qb::test {

class OpenGate {
 public:
  // Marks each folder (each must exist). Fails without CAP_SYS_ADMIN, with
  // the kernel's words.
  static Result<OpenGate> Watch(const std::vector<std::string>& folders);

  OpenGate(OpenGate&& other) noexcept;
  OpenGate& operator=(OpenGate&& other) noexcept;
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;
  // Lets a held open go and removes the marks.
  ~OpenGate();

  // Waits until pid opens one of the folders and holds that open; the
  // folder's index in Watch's list. Nothing once pid has ended (it must be
  // a child of this process that is not reaped yet, or any process still
  // running when Next is called). A held open from an earlier Next is let
  // go first. With a wake descriptor, also nothing once that becomes
  // readable (an eventfd another thread writes to end a watch that runs
  // beside the test).
  std::optional<std::size_t> Next(pid_t pid, int wake = -1);

  // Lets the held open go (nothing when none is held).
  void Allow();

 private:
  OpenGate() = default;
  void close();

  int fd_ = -1;
  int held_ = -1;
  std::vector<std::pair<dev_t, ino_t>> folders_;
};

// A user racing this process at its open of a folder: a thread of its own
// waits until this process opens folder, then becomes uid (that thread
// alone: the system calls change only the caller's credentials; gid the
// same, no supplementary groups), runs act while the open is held, and lets
// the open go. The subject runs on the test's thread meanwhile.
//
//   auto race = QB_TRY(test::RaceAtOpen::Start(dir + "/a", 61012, [&] { return rename(...) == 0 ? 0 : errno; }));
//   ... the subject, which opens dir/a ...
//   std::optional<int> acted = race.Finish();   // act's answer, or nothing
class RaceAtOpen {
 public:
  static Result<RaceAtOpen> Start(const std::string& folder, std::uint32_t uid, std::function<int()> act);

  RaceAtOpen(RaceAtOpen&& other) noexcept = default;
  RaceAtOpen& operator=(RaceAtOpen&&) = delete;
  RaceAtOpen(const RaceAtOpen&) = delete;
  RaceAtOpen& operator=(const RaceAtOpen&) = delete;
  ~RaceAtOpen();

  // Ends the wait should the subject have ended without that open, and
  // joins the thread: what act answered, nothing when it never ran (no
  // open seen, or the thread could not become uid). Later calls answer the
  // same.
  std::optional<int> Finish();

 private:
  RaceAtOpen() = default;
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace qb::test
