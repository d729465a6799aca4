#include "platform/process_rights.h"

#include <linux/capability.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace qb::platform {

static_assert(kCapChown == CAP_CHOWN && kCapDacOverride == CAP_DAC_OVERRIDE && kCapFowner == CAP_FOWNER &&
              kCapKill == CAP_KILL && kCapSetgid == CAP_SETGID && kCapSetuid == CAP_SETUID &&
              kCapNetAdmin == CAP_NET_ADMIN && kCapNetRaw == CAP_NET_RAW);

namespace {

struct named {
  int number;
  const char* name;
};

// The capabilities the service and its game host use, and a few more that
// a report may name.
constexpr named kNames[] = {
    {CAP_CHOWN, "CAP_CHOWN"},         {CAP_DAC_OVERRIDE, "CAP_DAC_OVERRIDE"},
    {CAP_DAC_READ_SEARCH, "CAP_DAC_READ_SEARCH"}, {CAP_FOWNER, "CAP_FOWNER"},
    {CAP_FSETID, "CAP_FSETID"},       {CAP_KILL, "CAP_KILL"},
    {CAP_SETGID, "CAP_SETGID"},       {CAP_SETUID, "CAP_SETUID"},
    {CAP_SETPCAP, "CAP_SETPCAP"},     {CAP_NET_BIND_SERVICE, "CAP_NET_BIND_SERVICE"},
    {CAP_NET_ADMIN, "CAP_NET_ADMIN"}, {CAP_NET_RAW, "CAP_NET_RAW"},
    {CAP_SYS_ADMIN, "CAP_SYS_ADMIN"}, {CAP_SYS_PTRACE, "CAP_SYS_PTRACE"},
    {CAP_SYS_RESOURCE, "CAP_SYS_RESOURCE"},
};

}  // namespace

bool ProcessCapabilities::Has(int capability) const {
  return capability >= 0 && capability < 64 && (Effective & (std::uint64_t{1} << capability)) != 0;
}

std::vector<std::string> ProcessCapabilities::Missing(const std::vector<int>& needed) const {
  std::vector<std::string> out;
  for (int c : needed) {
    if (!Has(c)) out.push_back(CapabilityName(c));
  }
  return out;
}

Result<ProcessCapabilities> ProcessCapabilities::Parse(std::string_view status) {
  ProcessCapabilities caps;
  int seen = 0;
  std::istringstream lines{std::string(status)};
  for (std::string line; std::getline(lines, line);) {
    std::uint64_t* field = nullptr;
    if (line.starts_with("CapEff:")) field = &caps.Effective;
    if (line.starts_with("CapPrm:")) field = &caps.Permitted;
    if (line.starts_with("CapBnd:")) field = &caps.Bounding;
    if (line.starts_with("CapAmb:")) field = &caps.Ambient;
    if (field == nullptr) continue;
    std::string_view value = std::string_view(line).substr(7);
    while (!value.empty() && (value.front() == '\t' || value.front() == ' ')) value.remove_prefix(1);
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), *field, 16);
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) {
      return Fail(Errorf("process status line %q is malformed", line));
    }
    ++seen;
  }
  if (seen != 4) return Fail(Error::New("process status lacks its capability sets"));
  return caps;
}

Result<ProcessCapabilities> ProcessCapabilities::OfThisProcess() {
  std::ifstream in("/proc/self/status");
  if (!in) return Fail(Error::New("read /proc/self/status: cannot open it"));
  std::stringstream ss;
  ss << in.rdbuf();
  return Parse(ss.str());
}

std::string CapabilityName(int capability) {
  for (const named& n : kNames) {
    if (n.number == capability) return n.name;
  }
  return "CAP_" + std::to_string(capability);
}

}  // namespace qb::platform
