// The restrictions of the service's systemd unit, read from the unit file
// itself so the tests follow it, and applied to a start of the real
// executable as systemd would: prlimit for systemd's default open-file
// limits, setpriv for the capability bounding, inheritable and ambient sets
// and no_new_privs.
#pragma once

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qb::e2e {

struct UnitRestrictions {
  std::vector<std::string> Bounding;  // "CAP_CHOWN", ...
  std::vector<std::string> Ambient;
  bool NoNewPrivileges = false;
  std::vector<std::string> Environment;  // "NAME=value"
  bool Read = false;
};

inline UnitRestrictions ReadUnitRestrictions(const std::string& path) {
  UnitRestrictions unit;
  std::ifstream in(path);
  if (!in) return unit;
  unit.Read = true;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      section = line;
      continue;
    }
    if (section != "[Service]") continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    std::istringstream values(line.substr(eq + 1));
    std::vector<std::string> words;
    for (std::string w; values >> w;) words.push_back(w);
    if (key == "CapabilityBoundingSet") unit.Bounding.insert(unit.Bounding.end(), words.begin(), words.end());
    if (key == "AmbientCapabilities") unit.Ambient.insert(unit.Ambient.end(), words.begin(), words.end());
    if (key == "NoNewPrivileges") unit.NoNewPrivileges = words.size() == 1 && (words[0] == "yes" || words[0] == "true");
    if (key == "Environment") unit.Environment.insert(unit.Environment.end(), words.begin(), words.end());
  }
  return unit;
}

// "CAP_NET_ADMIN" as setpriv names it: "net_admin".
inline std::string setprivCapability(const std::string& name) {
  std::string out = name.starts_with("CAP_") ? name.substr(4) : name;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The unit's capability names as the kernel's mask of them.
inline std::uint64_t CapabilityMask(const std::vector<std::string>& names) {
  static const std::vector<std::string> numbered = {
      "CAP_CHOWN",      "CAP_DAC_OVERRIDE", "CAP_DAC_READ_SEARCH", "CAP_FOWNER",   "CAP_FSETID",
      "CAP_KILL",       "CAP_SETGID",       "CAP_SETUID",          "CAP_SETPCAP",  "CAP_LINUX_IMMUTABLE",
      "CAP_NET_BIND_SERVICE", "CAP_NET_BROADCAST", "CAP_NET_ADMIN", "CAP_NET_RAW"};
  std::uint64_t mask = 0;
  for (const std::string& n : names) {
    for (std::size_t i = 0; i < numbered.size(); ++i) {
      if (numbered[i] == n) mask |= std::uint64_t{1} << i;
    }
  }
  return mask;
}

// The command line in front of the service: the unit's restrictions, less
// the capability named by without (empty: none).
inline std::vector<std::string> UnitWrapper(const UnitRestrictions& unit, const std::string& without = "") {
  auto list = [&](const std::vector<std::string>& names) {
    std::string out = "-all";
    for (const std::string& n : names) {
      if (n != without) out += ",+" + setprivCapability(n);
    }
    return out;
  };
  // systemd's default soft limit of open files (its hard one, 512Ki, is
  // not raised here past what the test holds).
  std::vector<std::string> argv = {"/usr/bin/prlimit", "--nofile=1024:", "/usr/bin/setpriv",
                                   "--bounding-set=" + list(unit.Bounding), "--inh-caps=" + list(unit.Ambient),
                                   "--ambient-caps=" + list(unit.Ambient)};
  if (unit.NoNewPrivileges) argv.emplace_back("--no-new-privs");
  argv.emplace_back("--");
  return argv;
}

}  // namespace qb::e2e
