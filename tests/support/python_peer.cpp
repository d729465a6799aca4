#include "support/python_peer.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/run_command.h"

namespace qb::test {
namespace {

std::string shellWord(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

}  // namespace

bool PythonPeer::Available() { return RunCommand("python3 --version >/dev/null 2>&1").first == 0; }

PythonPeer::PythonPeer(const std::filesystem::path& folder, std::string_view script,
                       const std::vector<std::string>& args)
    : log_(folder / "peer.log") {
  const auto path = folder / "peer.py";
  std::ofstream(path) << script;
  std::string command = "python3 " + shellWord(path.string());
  for (const std::string& a : args) command += " " + shellWord(a);
  command += " >" + shellWord(log_.string()) + " 2>&1 & echo $!";
  auto [rc, out] = RunCommand(command);
  if (rc != 0) return;
  process_ = HeldProcess::Open(static_cast<pid_t>(std::stol(out)), "python3");
  for (int i = 0; i < 400 && process_.Held() && !process_.Exited(); ++i) {
    if (Log().find("ready\n") != std::string::npos) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

PythonPeer::~PythonPeer() { process_.Stop(); }

std::string PythonPeer::Log() const {
  std::ifstream in(log_, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace qb::test
