/*
 * Validates what a manifest may start and what may be probed from outside. Process profiles are
 * checked against the field and port maps and the installation profiles, so those must be built
 * first. Each argument token goes through validateArgvToken, which calls itself for the segments
 * of a composite token. Most rules depend on the protocol minor, so a token accepted at one minor
 * may be refused at a lower one. The public probe functions are separate: one validates the checks
 * against the port map, the other only tells whether a probe can be offered.
 */
#include "gamehost/adapter/process_profiles.h"

#include <algorithm>
#include <set>

#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/game_kinds.h"
#include "gamehost/adapter/validation_primitives.h"

namespace qb::gamehost::adapter {

namespace {

constexpr std::string_view kPublicReachability = "PUBLIC_REACHABILITY";

bool fragmentsSafe(const ArgvToken& t) { return safeArgvFragment(t.Prefix) && safeArgvFragment(t.Suffix); }

// Null for an unknown id; callers test for that before reading the field.
const Field* fieldOf(const FieldsByID& fields, const std::string& id) {
  auto it = fields.find(id);
  return it == fields.end() ? nullptr : it->second;
}

// One installation profile that binds the dependency is enough, unlike declaredInstanceFile, which
// needs the path in every profile.
bool boundDependency(const std::vector<InstallationProfile>& installation, const std::string& id) {
  for (const InstallationProfile& p : installation) {
    for (const InstallationDependencyBinding& d : p.DependencyBindings) {
      if (d.DependencyID == id) return true;
    }
  }
  return false;
}

// The path is a config binding target of every installation profile.
bool declaredInstanceFile(const std::vector<InstallationProfile>& installation, const std::string& path) {
  // Without this test an empty list would pass the loop and declare any path valid.
  if (installation.empty()) return false;
  for (const InstallationProfile& p : installation) {
    const auto& bindings = p.Layout.ConfigBindings;
    bool found = std::any_of(bindings.begin(), bindings.end(),
                             [&](const ConfigBinding& b) { return b.TargetRelativePath == path; });
    if (!found) return false;
  }
  return true;
}

Error validateExecutableBinding(std::int64_t minor, const ExecutableBinding& b,
                                const std::vector<InstallationProfile>& installation) {
  if (minor < 7) return invalid("executable bindings require protocol minor 7");
  if (b.Kind == "INSTALLATION_ENTRYPOINT") {
    // The binding itself names no file, so every installation profile has to supply an entrypoint.
    // The list must not be empty, or the loop would pass with nothing checked.
    if (minor < 9 || installation.empty()) return invalid("platform executable bindings require protocol minor 9");
    for (const InstallationProfile& p : installation) {
      if (p.GameEntrypoint.empty()) return invalid("platform executable binding lacks an entrypoint");
    }
    return {};
  }
  if (b.Kind == "GAME_FILE") {
    if (!safeRelativePath(b.GameFilePath)) return invalid("managed game executable path is unsafe");
    return {};
  }
  if (b.Kind == "MANAGED_DEPENDENCY" && matches(Pattern::asciiIdentifierPattern, b.DependencyID)) return {};
  return invalid("managed dependency executable binding is invalid");
}

}  // namespace

Result<ProcessProfilesByID> validateProcessProfiles(std::int64_t minor, const std::vector<ProcessProfile>& profiles,
                                                    const FieldsByID& fields, const PortsByID& ports,
                                                    const std::vector<InstallationProfile>& installation) {
  if (profiles.empty() || profiles.size() > 16) return Fail(invalid("process profile count is outside the schema limit"));
  ProcessProfilesByID out;
  for (const ProcessProfile& p : profiles) {
    const bool hasPath = !p.ExecutableRelativePath.empty();
    // Equality means both sources are set or neither is; only one true and one false gets past.
    if (hasPath == p.ExecutableBinding.has_value()) {
      return Fail(invalid("process profile must declare exactly one executable source"));
    }
    if (hasPath && !safeRelativePath(p.ExecutableRelativePath)) return Fail(invalid("process executable path is unsafe"));
    if (p.ExecutableBinding) QB_CHECK(validateExecutableBinding(minor, *p.ExecutableBinding, installation));
    // The stop timeout may be 30 to 600 seconds, both ends included. A profile that asks to
    // inherit the environment is refused outright.
    if (!matches(Pattern::asciiIdentifierPattern, p.ProcessProfileID) ||
        !safeRelativePath(p.WorkingDirectoryRelativePath) || p.InheritEnvironment ||
        p.GracefulStopTimeoutSeconds < 30 || p.GracefulStopTimeoutSeconds > 600 || p.Argv.size() > 256) {
      return Fail(invalid("process profile is invalid"));
    }
    if (out.contains(p.ProcessProfileID)) return Fail(invalid("process profile identifiers are duplicated"));
    for (const ArgvToken& t : p.Argv) QB_CHECK(validateArgvToken(fields, ports, installation, minor, false, t));
    // Stored only after all tokens have passed. The map keeps a pointer into profiles, so that
    // vector must outlive the result.
    out.emplace(p.ProcessProfileID, &p);
  }
  return out;
}

// Checks one token by its kind; segment is true when the token is part of a composite, which
// forbids nesting and a preceding literal. Each kind has its own branch that returns, so a new
// kind needs a branch here or it is refused as unknown.
Error validateArgvToken(const FieldsByID& fields, const PortsByID& ports,
                        const std::vector<InstallationProfile>& installation, std::int64_t minor, bool segment,
                        const ArgvToken& t) {
  // Applies before the kinds are told apart: only a top-level FIELD_VALUE may carry a preceding
  // literal, and other kinds fail here whatever else they hold.
  if (!t.PrecedingLiteral.empty() &&
      (minor < 9 || segment || t.Kind != "FIELD_VALUE" || !safeArgvFragment(t.PrecedingLiteral))) {
    return invalid("paired field arguments require protocol minor 9");
  }
  const std::string& kind = t.Kind;
  if (kind == "LITERAL") {
    if (!safeArgvFragment(t.Value)) return invalid("literal argv token is unsafe");
    return {};
  }
  if (kind == "COMPOSITE") {
    if (minor < 7) return invalid("composite argv tokens require protocol minor 7");
    if (segment) return invalid("composite argv tokens must not nest");
    // A composite needs at least two segments; the upper limit is 64 from minor 14 on and 16
    // before.
    const std::size_t limit = minor >= 14 ? 64 : 16;
    if (t.Segments.size() < 2 || t.Segments.size() > limit) {
      return invalid("composite argv token segment count is invalid");
    }
    // Passing true for segment stops the recursion at one level, since a composite inside a
    // composite is refused above.
    for (const ArgvToken& s : t.Segments) QB_CHECK(validateArgvToken(fields, ports, installation, minor, true, s));
    return {};
  }
  if (kind == "FIELD_FLAG") {
    const Field* f = fieldOf(fields, t.FieldID);
    // The field decides on a flag, but the text comes from Value, so Value must be present and no
    // prefix or suffix may alter it.
    if (minor < 14 || f == nullptr || f->Secret || f->ValueKind != "BOOLEAN" || t.Value.empty() ||
        !safeArgvFragment(t.Value) || !t.Prefix.empty() || !t.Suffix.empty() || !t.PrecedingLiteral.empty()) {
      return invalid("boolean argv flags require a fixed token and protocol minor 14");
    }
    return {};
  }
  if (kind == "PORT_VALUE") {
    if (!ports.contains(t.PortID) || (t.PortValue != "LISTEN_PORT" && t.PortValue != "JOIN_PORT") ||
        !fragmentsSafe(t)) {
      return invalid("port argv token is invalid");
    }
    return {};
  }
  if (kind == "FIELD_VALUE") {
    const Field* f = fieldOf(fields, t.FieldID);
    // Secret fields are refused because command line arguments can often be read by other
    // processes on the host.
    if (f == nullptr || f->Secret || !fragmentsSafe(t)) return invalid("field argv token is invalid or exposes a secret");
    return {};
  }
  if (kind == "MANAGED_PATH") {
    if (minor < 7) return invalid("managed path argv tokens require protocol minor 7");
    if (t.Source == "DEPENDENCY_ENTRYPOINT") {
      // The dependency must be well formed and also bound by an installation profile.
      if (!matches(Pattern::asciiIdentifierPattern, t.DependencyID) || !boundDependency(installation, t.DependencyID) ||
          !fragmentsSafe(t)) {
        return invalid("managed dependency argv token is invalid");
      }
      return {};
    }
    if (t.Source == "GAME_FILE") {
      if (!safeRelativePath(t.GameFilePath) || !fragmentsSafe(t)) return invalid("managed game file argv token is invalid");
      return {};
    }
    if (t.Source == "INSTANCE_FILE") {
      // The instance file source needs minor 9, above the 7 that managed paths need in general.
      // The file must also be a config binding target in every installation profile.
      if (minor < 9 || !safeRelativePath(t.InstanceFilePath) || !declaredInstanceFile(installation, t.InstanceFilePath) ||
          !fragmentsSafe(t)) {
        return invalid("instance configuration argv path is undeclared or unsafe");
      }
      return {};
    }
    return invalid("managed path argv token source is unknown");
  }
  if (kind == "SYSTEM_VALUE") {
    if (minor < 7) return invalid("system value argv tokens require protocol minor 7");
    if ((t.Value != "JVM_MAX_HEAP" && t.Value != "JVM_INITIAL_HEAP") || !fragmentsSafe(t)) {
      return invalid("system value argv token is invalid");
    }
    return {};
  }
  return invalid("process profile uses an unknown argv token");
}

// Below minor 5, or without the capability, a probe profile must be absent. With both, it is
// required and must hold 1 to 64 checks.
Error validatePublicProbeProfile(const Manifest& m, const PortsByID& ports) {
  const std::int64_t minor = m.AdapterProtocolVersion.Minor;
  if (minor < 5) {
    if (m.PublicProbeProfile) return invalid("public probe profile requires adapter protocol minor 5");
    return {};
  }
  const bool capable = HasCapability(m.Capabilities, kPublicReachability);
  if (!capable) {
    if (m.PublicProbeProfile) return invalid("public probe profile requires public reachability capability");
    return {};
  }
  if (!m.PublicProbeProfile || m.PublicProbeProfile->Checks.empty() || m.PublicProbeProfile->Checks.size() > 64) {
    return invalid("public probe checks are required");
  }
  std::set<std::string_view> probed;
  for (const PublicProbeCheck& c : m.PublicProbeProfile->Checks) {
    auto it = ports.find(c.PortID);
    const PortEntry* port = it == ports.end() ? nullptr : it->second;
    // The null test guards the reads after it, and the insert comes last, so only a required
    // public port is recorded. Two checks on one port fail even if their protocols differ.
    if (port == nullptr || !port->Required || port->Exposure != "PUBLIC" || !probed.insert(c.PortID).second) {
      return invalid("public probe must reference distinct required public ports");
    }
    // The probe must fit the port's transport: TCP_CONNECT on a UDP port is refused, as is the A2S
    // query on a TCP port.
    const bool paired = (c.Protocol == "TCP_CONNECT" && port->Protocol == "TCP") ||
                        (c.Protocol == gameprotocol::kSourceA2SInfo && port->Protocol == "UDP");
    if (!paired) return invalid("public probe protocol is unsupported or mismatched");
  }
  return {};
}

// Tests presence only: version, at least one check and the capability. Whether the checks fit the
// ports is decided by validatePublicProbeProfile, so a true result is no substitute for
// validation.
bool SupportsPublicProbe(const Manifest* m) {
  if (m == nullptr || m->AdapterProtocolVersion.Minor < 5 || !m->PublicProbeProfile ||
      m->PublicProbeProfile->Checks.empty()) {
    return false;
  }
  return HasCapability(m->Capabilities, kPublicReachability);
}

}  // namespace qb::gamehost::adapter
