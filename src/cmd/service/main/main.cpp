#include <string>
#include <vector>

#include "cmd/service/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return qb::cmd::service::runEntry(args);
}
