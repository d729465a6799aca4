/*
 * Runs a command line through the shell with popen, reads its output to the end, then takes the
 * exit status from pclose.
 */
#include "support/run_command.h"

#include <sys/wait.h>

#include <cstdio>

namespace qb::test {

std::pair<int, std::string> RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, ""};
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  // A command ended by a signal gives -1, with what it printed before.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace qb::test
