#include <string>
#include <vector>

#include "cmd/service/entry.h"
#include "platform/settings.h"
#include "platform/standard_streams.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream would otherwise be
  // the first file the service opens, and every record written to standard
  // error would land in it.
  if (!qb::platform::OpenClosedStandardStreams()) return 1;
  qb::platform::DropSecretLoggingSettings();
  std::vector<std::string> args(argv + 1, argv + argc);
  return qb::cmd::service::runEntry(args);
}
