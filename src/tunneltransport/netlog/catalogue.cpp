/*
 * Holds the catalogue of network log events and applies it twice: when a record is written and
 * when a stored line is prepared for export. recordLine looks the event up, passes each given
 * field through sanitize and encodes what is left. RebuildExportLine parses a stored line, checks
 * its envelope and copies the fields sanitizeExportValue accepts into a new record. Both paths
 * read the same event tables, so a field or value not listed there gets neither into the log nor
 * out of it.
 */
#include "tunneltransport/netlog/catalogue.h"

#include <algorithm>

#include "base/encoding/hex.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/time/format.h"

namespace qb::tunneltransport::netlog {
namespace {

// The words a field rule can be. A rule that is none of them is read as a list of allowed values
// separated by '|'; the words are tested first, so a list of a single value must not be spelled
// like one of them.
constexpr std::string_view kReference = "reference";
constexpr std::string_view kInteger = "integer";
constexpr std::string_view kPort = "port";
constexpr std::string_view kBool = "bool";
constexpr std::string_view kTristate = "tristate";
constexpr std::string_view kUUID = "uuid";
constexpr std::string_view kEvent = "event";

constexpr std::string_view kDroppedEvent = "network.log_dropped";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool lowerHex32(std::string_view text) { return text.size() == 32 && encoding::IsLowerHex(text); }

// Compares whole alternatives, so "DIR" does not match "DIRECT|DERP|UNKNOWN". For "DERP" the first
// piece "DIRECT" fails, seven characters are cut off with the bar, and the next piece matches.
bool enumerationAllows(std::string_view rule, std::string_view value) {
  if (value.empty() || value.size() > 64 || value.find('|') != std::string_view::npos) return false;
  while (true) {
    std::size_t bar = rule.find('|');
    // Without a further bar, substr takes the whole rest, which is how the last alternative gets
    // compared before the loop gives up.
    if (rule.substr(0, bar) == value) return true;
    if (bar == std::string_view::npos) return false;
    rule.remove_prefix(bar + 1);
  }
}

}  // namespace

// Fields that every event in eventFields may carry. An event's own table must not repeat one of
// these names, or recordLine would count that field twice.
const fieldRules& commonFields() {
  static const fieldRules fields = {
      {"room_ref", kReference},          {"self_ref", kReference},           {"peer_ref", kReference},
      {"engine_generation", kInteger},   {"network_generation", kInteger},
  };
  return fields;
}

// An entry added here is admitted by both recordLine and RebuildExportLine. Removing a field or an
// enumerated value also drops it from lines already stored when they are exported, and removing an
// event makes those lines fail to export altogether.
const std::map<std::string_view, fieldRules>& eventFields() {
  static const std::map<std::string_view, fieldRules> events = {
      {"network.engine_started",
       {{"actual_port", kPort},
        {"fallback", kBool},
        {"config_version", kInteger},
        {"peer_count", kInteger},
        {"reason", "STARTED|RESTARTED|RECOVERED|UNKNOWN"}}},
      {"network.engine_stopped",
       {{"actual_port", kPort},
        {"fallback", kBool},
        {"config_version", kInteger},
        {"peer_count", kInteger},
        {"reason", "SHUTDOWN|RESTARTED|AUTHORIZATION_LOST|NETWORK_CHANGED|ENGINE_FAILED|UNKNOWN"}}},
      {"network.netcheck_observed",
       {{"udp", kTristate},
        {"ipv4", kTristate},
        {"ipv6", kTristate},
        {"mapping_varies", kTristate},
        {"upnp", kTristate},
        {"pmp", kTristate},
        {"pcp", kTristate},
        {"responding_regions", kInteger},
        {"report_age_ms", kInteger}}},
      {"network.mapping_observed",
       {{"protocol", "UPNP|PMP|PCP|UNKNOWN"},
        {"lifetime_ms", kInteger},
        {"release_requested", kBool},
        {"release_unconfirmed", kBool}}},
      {"network.candidates_collected",
       {{"local_ipv4", kInteger},
        {"local_ipv6", kInteger},
        {"stun_ipv4", kInteger},
        {"stun_ipv6", kInteger},
        {"mapped_ipv4", kInteger},
        {"mapped_ipv6", kInteger},
        {"truncated_count", kInteger}}},
      {"network.candidates_applied",
       {{"candidate_count", kInteger}, {"result", "APPLIED|WITHDRAWN|EXPIRED|UNAUTHORIZED|UNKNOWN"}}},
      {"network.path_changed",
       {{"previous_path", "DIRECT|DERP|UNKNOWN"},
        {"path", "DIRECT|DERP|UNKNOWN"},
        {"address_family", "IPV4|IPV6|UNKNOWN"},
        {"first_direct_ms", kInteger}}},
      {"network.port_fallback", {{"expected_port", kPort}, {"fallback", kBool}}},
      {"network.tunnel_port_check",
       {{"check_id", kUUID},
        {"result", "REACHABLE|UNREACHABLE|UNKNOWN|CANCELLED|TIMED_OUT|FAILED"},
        {"engine_paused", kBool}}},
      {"network.observation_summary",
       {{"direct_peers", kInteger}, {"derp_peers", kInteger}, {"sample_drops", kInteger}, {"log_drops", kInteger}}},
  };
  return events;
}

// The drop record has a table of its own, outside eventFields, so recordLine refuses its event
// name while RebuildExportLine still lets it through.
const fieldRules& exportDroppedFields() {
  static const fieldRules fields = {{"source_event", kEvent}, {"peer_ref", kReference}, {"dropped_events", kInteger}};
  return fields;
}

bool exportComponent(std::string_view component) { return component == "SERVICE" || component == "GAME_HOST_AGENT"; }

// Accepts 36 characters with dashes at positions 8, 13, 18 and 23 and hexadecimal digits
// elsewhere. Upper case is folded to lower, so one identifier has one spelling in the log; version
// and variant digits are not checked.
std::optional<std::string> canonicalUUID(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (out[i] != '-') return std::nullopt;
      continue;
    }
    if (!isHex(out[i])) return std::nullopt;
    if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

// The part common to all records recordLine writes. RebuildExportLine demands this same schema
// number and level, so a change here must be matched there.
json::Value envelope(std::string_view event, std::string_view component, std::string_view runID, Time at) {
  json::Value record = json::Value::ObjectOf();
  record.Add("schema_version", json::Value::Uint(1));
  record.Add("time", json::Value::String(FormatRFC3339Nano(at)));
  record.Add("level", json::Value::String("INFO"));
  record.Add("event", json::Value::String(std::string(event)));
  record.Add("component", json::Value::String(std::string(component)));
  record.Add("process_run_id", json::Value::String(std::string(runID)));
  return record;
}

// Turns a value given by the program into JSON, or returns none when its type or content does not
// fit the rule. Nothing is converted between types: the number 1 is no bool, and the text "5" is
// no integer.
std::optional<json::Value> sanitize(fieldRule rule, const FieldValue& value) {
  if (rule == kBool) {
    if (const bool* b = std::get_if<bool>(&value)) return json::Value::Boolean(*b);
    return std::nullopt;
  }
  if (rule == kInteger || rule == kPort) {
    std::optional<std::uint64_t> number;
    // A negative signed value leaves number empty and is refused, rather than wrapping into a huge
    // unsigned one.
    if (const auto* i = std::get_if<std::int64_t>(&value); i != nullptr && *i >= 0) {
      number = static_cast<std::uint64_t>(*i);
    } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
      number = *u;
    }
    // Ports run from 0 to 65535; 65536 is refused.
    if (!number || (rule == kPort && *number >= 65536)) return std::nullopt;
    return json::Value::Uint(*number);
  }
  if (rule == kTristate) {
    if (const bool* b = std::get_if<bool>(&value)) return json::Value::Boolean(*b);
    if (const auto* s = std::get_if<std::string>(&value); s != nullptr && *s == "UNKNOWN") {
      return json::Value::String("UNKNOWN");
    }
    return std::nullopt;
  }
  if (rule == kReference) {
    // Only the Reference type passes. A plain string is refused even if it looks like a reference,
    // so a raw name cannot be logged in its place.
    const auto* ref = std::get_if<Reference>(&value);
    if (ref == nullptr || ref->String().empty()) return std::nullopt;
    return json::Value::String(ref->String());
  }
  const auto* text = std::get_if<std::string>(&value);
  if (text == nullptr) return std::nullopt;
  if (rule == kUUID) {
    auto id = canonicalUUID(*text);
    if (!id) return std::nullopt;
    return json::Value::String(std::move(*id));
  }
  if (rule == kEvent) return std::nullopt;  // only the writer's own drop record names an event
  if (!enumerationAllows(rule, *text)) return std::nullopt;
  return json::Value::String(*text);
}

// Returns the finished line, or none, together with the number of given fields that were refused.
// An unknown event yields no line and counts all its fields as refused.
recordedLine recordLine(std::string_view event, const Fields& fields, std::string_view component,
                        std::string_view runID, Time at) {
  auto own = eventFields().find(event);
  if (own == eventFields().end()) return {std::nullopt, fields.size()};
  json::Value record = envelope(event, component, runID, at);
  std::uint64_t written = 0;
  for (const fieldRules* rules : {&commonFields(), &own->second}) {
    for (const auto& [name, rule] : *rules) {
      // The search runs over the catalogue, not over the given fields, so a name the catalogue
      // lacks is never looked at and shows up only in the refused count.
      auto given = fields.find(std::string(name));
      if (given == fields.end()) continue;
      if (auto accepted = sanitize(rule, given->second)) {
        record.Add(std::string(name), std::move(*accepted));
        ++written;
      }
    }
  }
  // Common and event tables share no name, so written cannot exceed the number of given fields.
  // With udp = true, ipv4 = "UNKNOWN" and an unlisted third field, written is 2 and rejected is 1.
  const std::uint64_t rejected = fields.size() - written;
  auto encoded = json::WriteSorted(record);
  // The added one is the newline appended below. A line over the limit is dropped whole, never
  // cut, and the count still covers only the fields refused by their rules.
  if (!encoded || encoded->size() + 1 > maximumLineBytes) return {std::nullopt, rejected};
  encoded->push_back('\n');
  return {std::move(*encoded), rejected};
}

// The counterpart of sanitize for values read back from a stored line. JSON has lost the program's
// types, so a reference is recognised by its form alone: 32 lower-case hexadecimal characters.
std::optional<json::Value> sanitizeExportValue(fieldRule rule, const json::Value& value) {
  if (rule == kInteger || rule == kPort) {
    if (!value.is_number()) return std::nullopt;
    auto number = value.Uint64();
    if (!number) return std::nullopt;
    if (rule == kPort && *number >= 65536) return std::nullopt;
    return json::Value::Uint(*number);
  }
  if (rule == kBool) {
    if (!value.is_bool()) return std::nullopt;
    return json::Value::Boolean(value.bool_value());
  }
  if (rule == kTristate) {
    if (value.is_bool()) return json::Value::Boolean(value.bool_value());
    if (value.is_string() && value.string_value() == "UNKNOWN") return json::Value::String("UNKNOWN");
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.string_value();
  if (rule == kUUID) {
    auto id = canonicalUUID(text);
    if (!id) return std::nullopt;
    return json::Value::String(std::move(*id));
  }
  if (rule == kEvent) {
    // The named event need only have the prefix and at most 64 characters; it is not looked up in
    // eventFields.
    if (text.empty() || text.size() > 64 || !text.starts_with("network.")) return std::nullopt;
    return json::Value::String(text);
  }
  if (rule == kReference) {
    if (!lowerHex32(text)) return std::nullopt;
    return json::Value::String(text);
  }
  if (!enumerationAllows(rule, text)) return std::nullopt;
  return json::Value::String(text);
}

// Builds a new record instead of editing the stored one, so keys outside the catalogue cannot slip
// through. A fault in the envelope or an unknown event refuses the whole line; a bad field value
// costs only that field.
std::optional<std::string> RebuildExportLine(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.empty() || line.size() + 1 > maximumLineBytes) return std::nullopt;
  json::ReadOptions options;
  options.allow_duplicate_keys = true;  // the last one counts, as a decoder's map holds it
  options.utf8 = json::UTF8Mode::kReplace;
  auto stored = json::Parse(line, options);
  if (!stored || !stored->is_object()) return std::nullopt;

  const json::Value* schema = stored->Find("schema_version");
  const json::Value* time = stored->Find("time");
  const json::Value* level = stored->Find("level");
  const json::Value* event = stored->Find("event");
  const json::Value* component = stored->Find("component");
  const json::Value* runID = stored->Find("process_run_id");
  // Compares the number as written, so 1.0 is refused although it equals 1.
  if (schema == nullptr || !schema->is_number() || schema->number_text() != "1") return std::nullopt;
  if (time == nullptr || !time->is_string() || time->string_value().size() > 64 ||
      !ParseRFC3339(time->string_value())) {
    return std::nullopt;
  }
  if (level == nullptr || !level->is_string() || level->string_value() != "INFO") return std::nullopt;
  if (event == nullptr || !event->is_string()) return std::nullopt;
  if (component == nullptr || !component->is_string() || !exportComponent(component->string_value())) {
    return std::nullopt;
  }
  // The writer's run identifier is 32 lower-case hexadecimal characters;
  // anything else in its place is free text and is not exported.
  if (runID == nullptr || !runID->is_string() || !lowerHex32(runID->string_value())) return std::nullopt;

  json::Value record = json::Value::ObjectOf();
  record.Add("schema_version", json::Value::Uint(1));
  record.Add("time", *time);
  record.Add("level", *level);
  record.Add("event", *event);
  record.Add("component", *component);
  record.Add("process_run_id", *runID);

  auto copy = [&](const fieldRules& rules) {
    for (const auto& [name, rule] : rules) {
      const json::Value* value = stored->Find(name);
      // A null counts as an absent field.
      if (value == nullptr || value->is_null()) continue;
      if (auto accepted = sanitizeExportValue(rule, *value)) record.Add(std::string(name), std::move(*accepted));
    }
  };
  const std::string& name = event->string_value();
  // A drop record gets only its own fields; of the common ones just peer_ref is in its table, so a
  // room_ref stored there is left out.
  if (name == kDroppedEvent) {
    copy(exportDroppedFields());
  } else {
    auto own = eventFields().find(name);
    if (own == eventFields().end()) return std::nullopt;
    copy(commonFields());
    copy(own->second);
  }
  auto encoded = json::WriteSorted(record);
  // Measured again, as the new encoding need not be as long as the stored line.
  if (!encoded || encoded->size() + 1 > maximumLineBytes) return std::nullopt;
  encoded->push_back('\n');
  return std::move(*encoded);
}

}  // namespace qb::tunneltransport::netlog
