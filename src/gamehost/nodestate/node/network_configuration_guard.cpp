// The guard rows of the network snapshot: the revision floor of the last
// accepted snapshot, the highest configuration version per host, room and
// configuration format, and the highest format ever accepted on the node.
#include <map>
#include <string>

#include "base/json/json.h"
#include "gamehost/nodestate/node/network_snapshot.h"
#include "gamehost/nodestate/node/node_internal.h"

namespace qb::gamehost {

namespace {

// networkConfigurationVersion classifies a configuration by these two numbers alone. A
// schema_version left at 0 counts as nothing to guard, while a config_version left at 0 under
// schema 2 or 3 is refused.
struct configurationHeader {
  std::int64_t schema_version = 0;
  std::int64_t config_version = 0;
};
QB_JSON_FIELDS(configurationHeader, field("schema_version", &configurationHeader::schema_version),
               field("config_version", &configurationHeader::config_version));

struct networkPolicy {
  std::int64_t quota_revision = 0;
  std::string cohort;
};
QB_JSON_FIELDS(networkPolicy, field("quota_revision", &networkPolicy::quota_revision),
               field("cohort", &networkPolicy::cohort));

// The ordering counters that networkPolicyProgresses compares between two format 3 snapshots. They
// sit under the snapshot's "configuration" member, which policyVersion unwraps.
struct policyConfiguration {
  std::int64_t session_generation = 0;
  std::int64_t schedule_epoch = 0;
  networkPolicy network_policy;
};
QB_JSON_FIELDS(policyConfiguration, field("session_generation", &policyConfiguration::session_generation),
               field("schedule_epoch", &policyConfiguration::schedule_epoch),
               field("network_policy", &policyConfiguration::network_policy));

struct policyVersion {
  policyConfiguration configuration;
};
QB_JSON_FIELDS(policyVersion, field("configuration", &policyVersion::configuration));

json::ReadOptions documentReadOptions() {
  json::ReadOptions o;
  o.allow_duplicate_keys = true;  // the last one counts, as for a decoded map
  o.utf8 = json::UTF8Mode::kReplace;
  o.max_depth = 512;
  return o;
}

// The top-level members of an object document with their exact value text;
// the last of repeated keys wins. Nothing when it is not an object.
std::optional<std::map<std::string, std::string_view>> objectMembers(std::string_view document) {
  // The returned views point into document, not into the parsed tree, so the caller's buffer must
  // outlive the map.
  auto doc = json::Parse(document, documentReadOptions());
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, std::string_view> members;
  for (const auto& m : doc->object()) {
    // Slicing the source keeps each value as it was written, so 1 and 1.0 stay different when
    // snapshots are compared.
    members[m.key] = document.substr(m.value.source_begin(), m.value.source_end() - m.value.source_begin());
  }
  return members;
}

// The document without its configuration, digest and signature, as sorted
// compact text; empty when it is not an object.
std::string comparableSnapshot(std::string_view document) {
  auto members = objectMembers(document);
  if (!members) return {};
  // A format upgrade changes the configuration, and its digest and the signature change with it,
  // so these three are left out of the comparison. A difference in any other top-level member
  // still counts.
  members->erase("configuration");
  members->erase("configuration_sha256");
  members->erase("signature");
  json::Writer w;
  w.BeginObject();
  // The map iterates in key order, so {"b":1,"a":2} and {"a":2,"b":1} both give {"a":2,"b":1}.
  // Only the top level is reordered here.
  for (const auto& [key, value] : *members) {
    w.Key(key);
    w.Raw(value);
  }
  w.EndObject();
  auto text = w.Finish();
  return text ? *text : std::string();
}

// Reads the watermark and refuses a step back for the same host; records the
// candidate as the new watermark.
Error guardNetworkSnapshotFloor(RuntimeStatement& db, const NetworkSnapshotState& c) {
  auto row = db.QueryOne<std::string, std::int64_t, std::int64_t, encoding::Bytes>(
      "SELECT host_id, snapshot_revision, revocation_revision, CAST(snapshot_json AS BLOB) "
      "FROM network_snapshot_watermark WHERE singleton_id = 1");
  // A missing row means no snapshot has been accepted yet and passes. Any other read error stops
  // the guard, so an unreadable floor is not taken for an absent one.
  if (!row && !Is(row.error(), ErrRecordNotFound)) return row.error();
  if (row) {
    const auto& [host, revision, revocation, stored_json] = *row;
    // The table holds a single row, so a snapshot for another host skips the comparison and
    // replaces the floor.
    if (host == c.HostID) {
      // Neither revision may fall, even when the other rises: after snapshot 10 with revocation 4,
      // snapshot 11 with revocation 3 is refused.
      if (c.SnapshotRevision < revision || c.RevocationRevision < revocation) return ErrNetworkRollback;
      // One snapshot revision stands for one exact text. Different bytes under the same revision
      // pass only as a move from format 2 to 3, whatever the revocation revision says.
      if (c.SnapshotRevision == revision && stored_json != c.SnapshotJSON) {
        auto members = objectMembers(encoding::AsText(stored_json));
        if (!members) return ErrNetworkRollback;
        NetworkSnapshotState previous;
        // Without this state networkConfigurationVersion would report {0, 0} for the stored
        // snapshot and no upgrade would be recognised. Only the fields the upgrade check reads are
        // filled in.
        previous.State = "ACTIVE";
        if (auto it = members->find("configuration"); it != members->end()) {
          previous.ConfigurationJSON = encoding::ToBytes(it->second);
        }
        previous.SnapshotJSON = stored_json;
        if (!networkSnapshotFormatUpgrade(previous, c)) return ErrNetworkRollback;
      }
    }
  }
  return db.Exec(
      "INSERT OR REPLACE INTO network_snapshot_watermark(singleton_id, host_id, snapshot_revision, "
      "revocation_revision, snapshot_json) VALUES(1, ?, ?, ?, ?)",
      c.HostID, c.SnapshotRevision, c.RevocationRevision, encoding::ByteView(c.SnapshotJSON));
}

}  // namespace

// Returns {format, version}, where format 0 tells the caller there is no versioned configuration
// to guard. Schema 2 with version 7 gives {2, 7}; schema 3 with version 0, or schema 4, is refused
// with ErrNetworkRollback.
Result<std::pair<std::int64_t, std::int64_t>> networkConfigurationVersion(const NetworkSnapshotState& state) {
  if (state.State != "ACTIVE") return std::pair<std::int64_t, std::int64_t>{0, 0};
  auto header = json::Unmarshal<configurationHeader>(encoding::AsText(state.ConfigurationJSON),
                                                     json::DecodeOptions::Lenient());
  if (!header) return Fail(header.error());
  if (header->schema_version <= 1) return std::pair<std::int64_t, std::int64_t>{0, 0};
  if (header->schema_version <= 3 && header->config_version > 0) {
    return std::pair<std::int64_t, std::int64_t>{header->schema_version, header->config_version};
  }
  return Fail(ErrNetworkRollback);
}

// Equal values count as progress, so an unchanged policy passes. A snapshot that cannot be decoded
// on either side does not.
bool networkPolicyProgresses(std::string_view previous, std::string_view incoming) {
  auto prev = json::Unmarshal<policyVersion>(previous, json::DecodeOptions::Lenient());
  auto next = json::Unmarshal<policyVersion>(incoming, json::DecodeOptions::Lenient());
  if (!prev || !next) return false;
  const auto& p = prev->configuration;
  const auto& n = next->configuration;
  if (n.session_generation < p.session_generation) return false;
  // An incoming epoch of 0 is exempt from the order: after 5, both 0 and 6 pass but 4 does not.
  if (n.schedule_epoch != 0 && n.schedule_epoch < p.schedule_epoch) return false;
  if (n.network_policy.quota_revision < p.network_policy.quota_revision) return false;
  // Leaving this cohort is refused, while entering it or changing between others is allowed.
  if (p.network_policy.cohort == "FREE_V1" && n.network_policy.cohort != "FREE_V1") return false;
  return true;
}

bool networkSnapshotFormatUpgrade(const NetworkSnapshotState& previous, const NetworkSnapshotState& candidate) {
  auto from = networkConfigurationVersion(previous);
  auto to = networkConfigurationVersion(candidate);
  if (!from || !to || from->first != 2 || to->first != 3) return false;
  const std::string a = comparableSnapshot(encoding::AsText(previous.SnapshotJSON));
  const std::string b = comparableSnapshot(encoding::AsText(candidate.SnapshotJSON));
  // comparableSnapshot returns empty text on failure, so without the first test two unreadable
  // documents would compare equal.
  return !a.empty() && a == b;
}

// The snapshot floor is checked and written first, even for a snapshot without a versioned
// configuration. Nothing here undoes that write when a later check refuses, so keeping the tables
// in step rests on the caller's transaction.
Error guardNetworkConfiguration(RuntimeStatement& db, const NetworkSnapshotState& c) {
  QB_CHECK(guardNetworkSnapshotFloor(db, c));
  auto [format, version] = QB_TRY(networkConfigurationVersion(c));
  if (format == 0) return {};

  auto floor = db.QueryOne<std::int64_t>("SELECT schema_version FROM network_configuration_format "
                                         "WHERE singleton_id = 1");
  if (!floor && !Is(floor.error(), ErrRecordNotFound)) return floor.error();
  // This floor has no host or room in its key: once format 3 is accepted for one room, format 2 is
  // refused for every other.
  if (format < floor.value_or(0)) return Errorf("%w: configuration format downgraded", ErrNetworkRollback);

  // The format is part of the key, so versions are counted separately per format: version 1 of
  // format 3 can follow version 9 of format 2.
  auto prior = db.QueryOne<std::int64_t, std::string, encoding::Bytes>(
      "SELECT config_version, configuration_sha256, CAST(snapshot_json AS BLOB) FROM network_configuration_guard "
      "WHERE host_id = ? AND room_id = ? AND schema_version = ?",
      c.HostID, c.RoomID, format);
  if (!prior && !Is(prior.error(), ErrRecordNotFound)) return prior.error();
  if (prior) {
    const auto& [prior_version, prior_digest, prior_snapshot] = *prior;
    // The same version may be delivered again only with the same digest; a higher version may
    // carry any digest.
    if (version < prior_version || (version == prior_version && c.ConfigurationSHA256Hex != prior_digest)) {
      return Errorf("%w: configuration version regressed or changed digest", ErrNetworkRollback);
    }
    if (format == 3 && !prior_snapshot.empty() &&
        !networkPolicyProgresses(encoding::AsText(prior_snapshot), encoding::AsText(c.SnapshotJSON))) {
      return ErrNetworkRollback;
    }
  }

  // The accepted snapshot becomes the one the next policy comparison for this host, room and
  // format is made against.
  QB_CHECK(db.Exec(
      "INSERT INTO network_configuration_guard(host_id, room_id, schema_version, config_version, "
      "configuration_sha256, snapshot_json) VALUES(?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(host_id, room_id, schema_version) DO UPDATE SET config_version = excluded.config_version, "
      "configuration_sha256 = excluded.configuration_sha256, snapshot_json = excluded.snapshot_json",
      c.HostID, c.RoomID, format, version, c.ConfigurationSHA256Hex, encoding::ByteView(c.SnapshotJSON)));
  return db.Exec(
      "INSERT INTO network_configuration_format(singleton_id, schema_version) VALUES(1, ?) "
      "ON CONFLICT(singleton_id) DO UPDATE SET schema_version = MAX(schema_version, excluded.schema_version)",
      format);
}

}  // namespace qb::gamehost
