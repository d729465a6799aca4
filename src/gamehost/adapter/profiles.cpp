// Health, save, mod and player profiles.
#include <set>

#include "base/encoding/utf8.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/game_kinds.h"
#include "gamehost/adapter/manifest_sections.h"
#include "gamehost/adapter/validation_primitives.h"

namespace qb::gamehost::adapter {

namespace {

// Both ends count: 100 and 10000 milliseconds pass, 99 and 10001 do not.
bool timeoutInRange(std::int64_t ms) { return ms >= 100 && ms <= 10000; }

// An unknown id gives null instead of an error, because PROCESS_ALIVE profiles never look at the
// port. Each check that does need one must test for null before reading Protocol.
const PortEntry* findPort(const PortsByID& ports, const std::string& id) {
  auto it = ports.find(id);
  return it == ports.end() ? nullptr : it->second;
}

// An unknown id and a field that is not secret both give false, so callers refuse the two cases
// with the same message.
bool secretField(const FieldsByID& fields, const std::string& id) {
  auto it = fields.find(id);
  return it != fields.end() && it->second->Secret;
}

// The value kind each result field must declare. An empty view means the name is unknown, which
// validateHealthProfiles tests before it compares kinds.
std::string_view resultKind(std::string_view field) {
  if (field == "HEALTHY") return "BOOLEAN";
  if (field == "PLAYER_COUNT" || field == "MAX_PLAYERS") return "INTEGER";
  if (field == "SERVER_NAME" || field == "MAP_NAME" || field == "GAME_VERSION") return "STRING";
  return {};
}

// One health profile with what it may name.
struct healthCheck {
  std::int64_t minor;
  // The reference members borrow from healthKind's arguments, so a healthCheck must not be kept
  // beyond the Check call it was built for.
  const HealthProfile& p;
  const PortEntry* port;  // the profile's port, none when the bundle lacks it
  const ProcessProfilesByID& processes;
  const FieldsByID& fields;
};

Error tcpHealth(const healthCheck& c) {
  if (c.port == nullptr || c.port->Protocol != "TCP" || !timeoutInRange(c.p.TimeoutMilliseconds) ||
      c.p.ResultFields.size() > 8) {
    return invalid("TCP health profile is invalid");
  }
  return {};
}

// Neither the port nor the timeout is consulted for this kind, so a profile may leave the port
// unresolved.
Error processHealth(const healthCheck& c) {
  if (!c.processes.contains(c.p.ProcessProfileID) || c.p.ResultFields.size() > 8) {
    return invalid("process health profile references an unknown process");
  }
  return {};
}

// Sets no result field limit of its own; the caller's limit of 16 applies.
Error udpQueryHealth(const healthCheck& c) {
  if (c.port == nullptr || c.port->Protocol != "UDP" || c.p.QueryProfile != gameprotocol::kSourceA2SInfo ||
      !timeoutInRange(c.p.TimeoutMilliseconds)) {
    return invalid("UDP health profile is invalid");
  }
  return {};
}

// A game protocol the node speaks itself, on the profile's TCP port.
Error managedHealth(const healthCheck& c) {
  // Tested first, so a manifest below minor 7 is told about the version and not about its port or
  // timeout.
  if (c.minor < 7) return invalid("managed health queries require protocol minor 7");
  if (c.port == nullptr || c.port->Protocol != "TCP" || !timeoutInRange(c.p.TimeoutMilliseconds) ||
      c.p.ResultFields.size() > 8) {
    return invalid("managed health profile is invalid");
  }
  return {};
}

// Everything managedHealth demands, minor 7 included, plus a credential field that exists and is
// marked secret. The shared part runs first, so its errors take precedence.
Error rconReadinessHealth(const healthCheck& c) {
  QB_CHECK(managedHealth(c));
  if (!secretField(c.fields, c.p.CredentialField)) {
    return invalid("RCON readiness profile requires a secret credential field");
  }
  return {};
}

// One row a health profile kind, with the rule its profile must meet.
struct healthKindRow {
  std::string_view Kind;
  Error (*Check)(const healthCheck&);
};

// Adding a kind takes one row here and one check function. The lookup stops at the first match, so
// a second row with the same Kind would never run.
constexpr healthKindRow kHealthKinds[] = {
    {"TCP_CONNECT", tcpHealth},
    {"PROCESS_ALIVE", processHealth},
    {"UDP_QUERY_PROFILE", udpQueryHealth},
    {gameprotocol::kMinecraftStatus, managedHealth},
    {gameprotocol::kSourceRconReadiness, rconReadinessHealth},
};

Error healthKind(std::int64_t minor, const HealthProfile& p, const ProcessProfilesByID& processes,
                 const PortsByID& ports, const FieldsByID& fields) {
  for (const healthKindRow& row : kHealthKinds) {
    // The braces fill healthCheck by position, so their order must follow its members. The
    // temporary lives until Check returns, which is as long as its references are needed.
    if (row.Kind == p.Kind) return row.Check({minor, p, findPort(ports, p.PortID), processes, fields});
  }
  return invalid("health profile kind is unknown");
}

}  // namespace

// The result holds the addresses of elements of profiles, so that vector must outlive the map and
// must not be resized while the map is in use. Unlike the save, mod and player lists, this one may
// not be empty.
Result<HealthProfilesByID> validateHealthProfiles(std::int64_t minor, const std::vector<HealthProfile>& profiles,
                                                  const ProcessProfilesByID& processes, const PortsByID& ports,
                                                  const FieldsByID& fields) {
  if (profiles.empty() || profiles.size() > 32) return Fail(invalid("health profile count is outside the schema limit"));
  HealthProfilesByID out;
  for (const HealthProfile& p : profiles) {
    if (!matches(Pattern::asciiIdentifierPattern, p.HealthProfileID) || p.ResultFields.empty() ||
        p.ResultFields.size() > 16) {
      return Fail(invalid("health profile is invalid"));
    }
    QB_CHECK(healthKind(minor, p, processes, ports, fields));
    std::set<std::string_view> seen;
    for (const HealthResultField& f : p.ResultFields) {
      std::string_view kind = resultKind(f.Field);
      // A PLAYER_COUNT declared as STRING fails, as does a second PLAYER_COUNT. With six known
      // names and no repeats, a profile that passes has at most six result fields.
      if (kind.empty() || f.ValueKind != kind || !seen.insert(f.Field).second) {
        return Fail(invalid("health result field is invalid or duplicated"));
      }
    }
    // emplace leaves the first entry in place and reports false for a repeated key, which is how
    // duplicate identifiers are found.
    if (!out.emplace(p.HealthProfileID, &p).second) return Fail(invalid("health profile identifiers are duplicated"));
  }
  return out;
}

// Compares whole path segments, ignoring ASCII case. "World/Config/a.ini" splits into "world",
// "config" and "a.ini" and is protected, while "configs/a.ini" is not, because "configs" is a
// different segment.
bool containsProtectedSaveSegment(std::string_view path) {
  std::size_t start = 0;
  // After a trailing slash start equals size(), which substr still accepts and which yields one
  // last empty segment.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string segment(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    for (char& c : segment) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (segment == "config" || segment == "secrets") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

Result<SaveProfilesByID> validateSaveProfiles(const std::vector<SaveProfile>& profiles, const RenderProfilesByID& renders) {
  if (profiles.size() > 16) return Fail(invalid("save profile count exceeds the schema limit"));
  SaveProfilesByID out;
  for (const SaveProfile& p : profiles) {
    const SaveValidation& v = p.Validation;
    // The limits are inclusive: 1 to 128 entries in the save set, 1 to 1000000 archive entries and
    // 1 to 2^40 uncompressed bytes. The shift is done on an int64_t because 2^40 does not fit a
    // 32-bit int. The three flags must be true; a profile cannot opt out of them.
    if (!matches(Pattern::asciiIdentifierPattern, p.SaveProfileID) || p.SaveSet.empty() || p.SaveSet.size() > 128 ||
        !oneOf(p.ConsistencyProfile, {"PROCESS_STOPPED", gameprotocol::kSourceRconSaveWorld}) ||
        p.RestoreScope != "SAME_INSTANCE" || v.ArchiveFormat != "ZIP" || v.MaxEntries < 1 || v.MaxEntries > 1000000 ||
        v.MaxTotalUncompressedBytes < 1 || v.MaxTotalUncompressedBytes > (std::int64_t{1} << 40) ||
        !v.ForbidLinksAndDevices || !v.ExcludeConfiguration || !v.ExcludeSecrets) {
      return Fail(invalid("save profile is invalid"));
    }
    std::set<std::string_view> paths;
    for (const SaveSetEntry& e : p.SaveSet) {
      // FILE together with Recursive is contradictory and refused. The insert comes last, so it
      // only records paths that passed the other tests, and it turns false on a repeated path.
      bool ok = safeRelativePath(e.RelativePath) && oneOf(e.Kind, {"FILE", "DIRECTORY"}) &&
                !(e.Kind == "FILE" && e.Recursive) && !containsProtectedSaveSegment(e.RelativePath) &&
                paths.insert(e.RelativePath).second;
      // A save entry may not overlap the target of any render profile, which keeps rendered
      // configuration out of the save set in line with ExcludeConfiguration.
      for (const auto& [_, r] : renders) ok = ok && !relativePathsOverlap(e.RelativePath, r->TargetRelativePath);
      if (!ok) return Fail(invalid("save set contains an unsafe or duplicate entry"));
    }
    if (!out.emplace(p.SaveProfileID, &p).second) return Fail(invalid("save profile identifiers are duplicated"));
  }
  return out;
}

Result<ModProfilesByID> validateModProfiles(const std::vector<ModProfile>& profiles, std::int64_t minor) {
  if (profiles.size() > 16) return Fail(invalid("mod profile count exceeds the schema limit"));
  ModProfilesByID out;
  for (const ModProfile& p : profiles) {
    // The second source is accepted from protocol minor 1; at minor 0 it is treated like an
    // unknown one.
    bool source = p.SourceProfile == "STEAM_WORKSHOP_V1" || (p.SourceProfile == "CURSEFORGE_ASA_V1" && minor >= 1);
    if (!matches(Pattern::asciiIdentifierPattern, p.ModProfileID) || !safeOfficialSourceID(p.OfficialSourceID) ||
        !source || !oneOf(p.ModIDKind, {"UNSIGNED_INTEGER", "ASCII_TOKEN"}) ||
        !safeRelativePath(p.InstallRelativePath) || p.Operations.empty() ||
        !oneOf(p.PublisherSignaturePolicy, {"REQUIRED", "ALLOW_HASH_IDENTITY_WITH_WARNING"}) || p.AllowInstallScripts ||
        !p.RollbackRequired) {
      return Fail(invalid("mod profile is invalid"));
    }
    std::set<std::string_view> seen;
    for (const std::string& op : p.Operations) {
      // Asked before the list of known operations, which contains UPDATE whatever the minor, so an
      // older manifest gets the version message.
      if (op == "UPDATE" && minor < 3) return Fail(invalid("mod update operation requires minor 3"));
      if (!oneOf(op, {"RESOLVE", "DOWNLOAD", "VERIFY", "INSTALL", "UPDATE", "ENABLE", "DISABLE", "REORDER", "ROLLBACK"}) ||
          !seen.insert(op).second) {
        return Fail(invalid("mod profile contains an unknown or duplicate operation"));
      }
    }
    if (!out.emplace(p.ModProfileID, &p).second) return Fail(invalid("mod profile identifiers are duplicated"));
  }
  return out;
}

// Below minor 2 every template must be empty, and LIST keeps that rule afterwards. Other actions
// need exactly one {player_id}: "KickPlayer {player_id}" finds it at index 11, leaves "KickPlayer
// " as the rest and passes.
bool validPlayerCommandTemplate(std::string_view action, std::string_view text, std::int64_t minor) {
  if (minor < 2 || action == "LIST") return text.empty();
  constexpr std::string_view placeholder = "{player_id}";
  // The limit counts the 11 characters of {player_id}, leaving at most 53 for the command text
  // around it.
  if (text.empty() || text.size() > 64) return false;
  std::size_t at = text.find(placeholder);
  if (at == std::string_view::npos || text.find(placeholder, at + 1) != std::string_view::npos) return false;
  std::string rest(text.substr(0, at));
  rest += text.substr(at + placeholder.size());
  // Only printable ASCII other than the semicolon may surround the player id, so line breaks and
  // other control characters refuse the template.
  for (unsigned char c : rest) {
    if (c < 32 || c > 126 || c == ';') return false;
  }
  return true;
}

// Below minor 2 a binding must be absent; from minor 2 it must be present and resolve to one port
// and one secret field.
bool validPlayerRconBinding(const PlayerProfile& p, std::int64_t minor, const PortsByID& ports,
                            const FieldsByID& fields) {
  if (minor < 2) return !p.Rcon;
  if (!p.Rcon || !matches(Pattern::asciiIdentifierPattern, p.Rcon->PortPurpose) ||
      !matches(Pattern::asciiIdentifierPattern, p.Rcon->CredentialField)) {
    return false;
  }
  const PortEntry* match = nullptr;
  int count = 0;
  // The binding names a port by purpose, not by id, so the whole map is walked: two ports sharing
  // the purpose would leave the choice open.
  for (const auto& [_, e] : ports) {
    if (e->Purpose == p.Rcon->PortPurpose) {
      ++count;
      match = e;
    }
  }
  // count == 1 must stay first, since match is null when nothing was found. The port must also be
  // one the bundle marks as not required.
  return count == 1 && match->Protocol == "TCP" && !match->Required && secretField(fields, p.Rcon->CredentialField);
}

Result<PlayerProfilesByID> validatePlayerProfiles(const std::vector<PlayerProfile>& profiles, std::int64_t minor,
                                                  const PortsByID& ports, const FieldsByID& fields) {
  if (profiles.size() > 16) return Fail(invalid("player profile count exceeds the schema limit"));
  PlayerProfilesByID out;
  for (const PlayerProfile& p : profiles) {
    if (!matches(Pattern::asciiIdentifierPattern, p.PlayerProfileID) ||
        p.ProtocolProfile != gameprotocol::kSourceRconPlayerAdmin || p.Actions.empty()) {
      return Fail(invalid("player profile is invalid"));
    }
    std::set<std::string_view> seen;
    for (const PlayerActionPermission& a : p.Actions) {
      if (!oneOf(a.Action, {"LIST", "KICK", "BAN", "UNBAN", "WHITELIST_ADD", "WHITELIST_REMOVE"}) ||
          !oneOf(a.RiskLevel, {"LOW", "MEDIUM", "HIGH"}) || !seen.insert(a.Action).second) {
        return Fail(invalid("player profile contains an invalid or duplicate action"));
      }
      if (!validPlayerCommandTemplate(a.Action, a.CommandTemplate, minor)) {
        return Fail(invalid("player action command template is invalid for the protocol version"));
      }
    }
    // Runs after the actions, so a bad action or template is reported ahead of a bad binding or
    // list query.
    if (!validPlayerRconBinding(p, minor, ports, fields) || !validPlayerListQuery(p, minor)) {
      return Fail(invalid("player rcon binding is invalid for the protocol version"));
    }
    if (!out.emplace(p.PlayerProfileID, &p).second) return Fail(invalid("player profile identifiers are duplicated"));
  }
  return out;
}

}  // namespace qb::gamehost::adapter
