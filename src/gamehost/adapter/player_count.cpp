// Player count profiles and the player list query.
#include <algorithm>
#include <set>

#include "gamehost/adapter/count_parsers.h"
#include "gamehost/adapter/errors.h"
#include "gamehost/adapter/game_kinds.h"
#include "gamehost/adapter/manifest_sections.h"
#include "gamehost/adapter/validation_primitives.h"

namespace qb::gamehost::adapter {

namespace {

// Looks for a port bundle entry that the profile can read from. An entry with the right id that is
// optional or uses another protocol is skipped, so the profile then fails for lack of a qualifying
// port. For an authenticated parser, one matching entry with wider exposure than INSTANCE_LOCAL
// ends the check at once.
Error portBinding(const Manifest& m, const PlayerCountProfile& p, const CountParser& parser) {
  bool qualifies = false;
  for (const PortEntry& e : m.PortBundle) {
    if (e.PortID != p.PortID || !e.Required || e.Protocol != parser.Protocol) continue;
    if (parser.Authenticated && e.Exposure != "INSTANCE_LOCAL") {
      return invalid("authenticated player count ports must remain instance local");
    }
    qualifies = true;
  }
  // A profile bound to a port must leave its log path empty, so a set path fails here even when a
  // port qualifies.
  if (!qualifies || !p.LogRelativePath.empty()) return invalid("player count port binding is invalid");
  return {};
}

// The last mapping of every render profile, in document order, with the key.
const ConfigRenderMapping* lastMapping(const Manifest& m, std::string_view key) {
  // Points into the manifest, so it is valid only as long as m; it stays null when no mapping has
  // the key.
  const ConfigRenderMapping* last = nullptr;
  for (const ConfigRenderProfile& r : m.ConfigRenderProfiles) {
    for (const ConfigRenderMapping& map : r.Mappings) {
      if (map.DestinationKey == key) last = &map;
    }
  }
  return last;
}

}  // namespace

// Judges each REST setting by its last mapping: if one profile maps RESTAPIEnabled to true and a
// later one to false, the check fails. An editable field with one of the two ids is refused even
// if no mapping uses it.
Error PalworldCountCheck(const Manifest& m, const PlayerCountProfile& p) {
  if (p.PortID != "restapi_port") return invalid("Palworld metrics must use its managed REST lease");
  for (const Field& f : m.ConfigurationSchema.Fields) {
    if (f.FieldID == "restapi_enabled" || f.FieldID == "restapi_port") {
      return invalid("managed REST settings cannot remain editable fields");
    }
  }
  const ConfigRenderMapping* enabled = lastMapping(m, "RESTAPIEnabled");
  const ConfigRenderMapping* port = lastMapping(m, "RESTAPIPort");
  // The null tests come before the dereferences and is_bool before bool_value, so the order of the
  // operands matters. An empty FieldID means the value is fixed by the manifest and not taken from
  // a field.
  bool ok = enabled != nullptr && enabled->FieldID.empty() && enabled->LiteralValue.is_bool() &&
            enabled->LiteralValue.bool_value() && port != nullptr && port->FieldID.empty() && port->PortValueSource &&
            port->PortValueSource->PortID == p.PortID;
  if (!ok) return invalid("Palworld metrics requires enabled REST and a leased port");
  return {};
}

namespace {

Error countLog(const Manifest& m, const PlayerCountProfile& p) {
  bool ok = false;
  if (!p.LogRelativePath.empty() && safeRelativePath(p.LogRelativePath)) {
    for (const InstallationProfile& ip : m.InstallationProfiles) {
      for (const std::string& root : ip.Layout.LogRoots) {
        // The eight characters of "install/" are cut off and a slash is added, so only whole
        // directory names match: root "install/logs" admits "logs/server.log" but not
        // "logs-old/server.log". Roots outside "install/" never match, and one matching root in
        // one installation profile is enough.
        if (root.starts_with("install/") && p.LogRelativePath.starts_with(root.substr(8) + "/")) ok = true;
      }
    }
  }
  if (!ok) return invalid("player count log is outside the signed log roots");
  return {};
}

}  // namespace

Error ValidatePlayerCountProfiles(const Manifest& m) {
  const std::vector<PlayerCountProfile>& profiles = m.PlayerCountProfiles;
  if (!HasCapability(m.Capabilities, "PLAYER_COUNT")) {
    if (!profiles.empty()) return invalid("player count capability requires versioned profiles");
    return {};
  }
  if (m.AdapterProtocolVersion.Minor < 16 || profiles.empty() || profiles.size() > 16) {
    return invalid("player count capability requires versioned profiles");
  }
  // May be null for a game without a parser. The loop below runs at least once, as an empty
  // profile list was refused above, so its first test catches the null.
  const CountParser* parser = CountParserForGame(m.GameID);
  std::set<std::string_view> ids;
  // Kept across all profiles, while the version set is made anew for each: two profiles may name
  // the same version but not the same platform.
  std::set<std::string_view> claimed;
  for (const PlayerCountProfile& p : profiles) {
    if (parser == nullptr || p.Kind != parser->Kind) return invalid("player count parser does not match the game");
    // 1 to 128 characters: the grammar of locale keys, not the shorter one of game ids.
    if (!matches(Pattern::localeKeyPattern, p.ProfileID) || !ids.insert(p.ProfileID).second || p.PlatformIDs.empty() ||
        p.PlatformIDs.size() > 16 || p.UpstreamVersions.empty() || p.UpstreamVersions.size() > 64) {
      return invalid("player count profile is invalid");
    }
    std::set<std::string_view> versions;
    for (const std::string& v : p.UpstreamVersions) {
      if (v.empty() || v.size() > 128 || !versions.insert(v).second) return invalid("player count version range is invalid");
    }
    for (const std::string& id : p.PlatformIDs) {
      bool declared = std::any_of(m.SupportedPlatforms.begin(), m.SupportedPlatforms.end(),
                                  [&](const Platform& pl) { return pl.PlatformID == id; });
      if (!declared || !claimed.insert(id).second) return invalid("player count platform is missing or ambiguous");
    }
    // Sources split here: a network source needs a qualifying port, while a local one must name
    // neither a port nor a credential field.
    if (NetworkCount(parser->Source)) {
      QB_CHECK(portBinding(m, p, *parser));
    } else if (!p.PortID.empty() || !p.CredentialField.empty()) {
      return invalid("local player count profile cannot contain a network target");
    }
    if (parser->Authenticated) {
      bool ok = std::any_of(m.ConfigurationSchema.Fields.begin(), m.ConfigurationSchema.Fields.end(),
                            [&](const Field& f) { return f.FieldID == p.CredentialField && f.Secret && f.Required; });
      if (!ok) return invalid("player count requires a declared secret credential");
    } else if (!p.CredentialField.empty()) {
      return invalid("player count protocol does not accept credentials");
    }
    // The game's own check runs after the port binding has passed, so it can compare port ids
    // without testing the port entry again.
    if (parser->Check != nullptr) QB_CHECK(parser->Check(m, p));
    if (parser->Source == CountSource::ValheimLog) {
      QB_CHECK(countLog(m, p));
    } else if (!p.LogRelativePath.empty()) {
      return invalid("player count protocol does not accept a log path");
    }
    if (parser->Source == CountSource::Console && (!m.StopProfile || m.StopProfile->Mechanism != "STDIN_LINE")) {
      return invalid("console player count requires managed stdin");
    }
  }
  // Needs the complete claimed set, hence after the loop. Platforms with another availability may
  // be claimed but need not be.
  for (const Platform& pl : m.SupportedPlatforms) {
    if (pl.Availability == "AVAILABLE" && !claimed.contains(pl.PlatformID)) {
      return invalid("player count must cover every available platform");
    }
  }
  return {};
}

// A profile without a query passes, so a true result does not mean that a query exists.
bool validPlayerListQuery(const PlayerProfile& p, std::int64_t minor) {
  if (!p.ListQuery) return true;
  const PlayerListQuery& q = *p.ListQuery;
  const std::string& e = q.EmptyResponse;
  // The emptiness test must come first, since front() and back() are undefined on an empty string.
  bool text = !e.empty() && e.size() <= 128 && e.front() != ' ' && e.back() != ' ' &&
              std::all_of(e.begin(), e.end(), [](unsigned char c) { return c >= 0x20 && c <= 0x7E; });
  bool list = std::any_of(p.Actions.begin(), p.Actions.end(), [](const PlayerActionPermission& a) { return a.Action == "LIST"; });
  return minor >= 6 && p.Rcon && q.Command == "ListPlayers" && q.ResponseFormat == "ORDINAL_NAME_ID_LINES_V1" &&
         q.PlatformIDFormat == "DECIMAL_1_32" && text && list;
}

bool SupportsPlayerList(const Manifest* m) {
  if (m == nullptr || m->AdapterProtocolVersion.Minor < 6 || !HasCapability(m->Capabilities, "PLAYER_LIST")) return false;
  int count = 0;
  for (const PlayerProfile& p : m->PlayerProfiles) {
    // The ListQuery test keeps profiles without a query from being counted, as the validator
    // passes them. Exactly one valid query must remain; with two there is no single command to
    // choose.
    if (p.ListQuery && validPlayerListQuery(p, m->AdapterProtocolVersion.Minor)) ++count;
  }
  return count == 1;
}

}  // namespace qb::gamehost::adapter
