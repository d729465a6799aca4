// A peer written in Python with its standard library only (its TLS, HTTP and
// socket servers), run in the background as another process, so that what
// it receives (a bearer token, an enrolment grant) is never in this
// process's memory: the tests that search this process for secrets need
// their peer outside it.
//
//   test::PythonPeer peer(dir.path(), kServerScript, {std::to_string(port), cert, key});
//   ASSERT_TRUE(peer.Ready()) << peer.Log();   // the script printed "ready"
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/held_process.h"

namespace qb::test {

class PythonPeer {
 public:
  // Whether python3 runs here.
  static bool Available();
  // Writes script to folder/peer.py and runs it with args (each quoted for
  // the shell), its output in folder/peer.log, and waits (bounded by
  // attempts) for the line "ready".
  PythonPeer(const std::filesystem::path& folder, std::string_view script, const std::vector<std::string>& args);
  // Stops the peer, by its held process, never by a number another
  // process may have taken.
  ~PythonPeer();
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  bool Ready() const { return ready_; }
  // What the peer wrote so far.
  std::string Log() const;

 private:
  std::filesystem::path log_;
  HeldProcess process_;
  bool ready_ = false;
};

}  // namespace qb::test
