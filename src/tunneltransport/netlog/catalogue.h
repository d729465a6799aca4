// The catalogue of the network event log: the events that exist, the
// fields each may carry and the rule each field's value must follow, and
// the export of stored lines through it. No free text, address or raw
// identifier passes the catalogue, so a diagnostic export of the log can
// carry only what it allows, even from a tampered or corrupted file.
//
//   auto line = netlog::RebuildExportLine(stored);  // none: drop and count it
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"
#include "base/time/time.h"
#include "tunneltransport/netlog/event_log.h"

namespace qb::tunneltransport::netlog {

// The files of the network event log in the data root's "logs" folder: the
// current file first, then the older rotations.
inline constexpr std::array<std::string_view, 4> logNames = {"network.log", "network.1.log", "network.2.log",
                                                             "network.3.log"};

// The longest line, newline included.
inline constexpr std::size_t maximumLineBytes = 4096;

// A field rule: "reference", "integer", "port", "bool", "tristate", "uuid",
// "event", or an enumeration of the allowed values joined by "|".
using fieldRule = std::string_view;
using fieldRules = std::map<std::string_view, fieldRule>;

// Fields allowed on every catalogued event.
const fieldRules& commonFields();
// Each event's own fields.
const std::map<std::string_view, fieldRules>& eventFields();
// The fields of the writer's drop record "network.log_dropped".
const fieldRules& exportDroppedFields();
// Components whose lines an export accepts.
bool exportComponent(std::string_view component);

// The text in lower case when it is 36 characters with "-" at 8, 13, 18
// and 23 and a hexadecimal digit of either case everywhere else.
std::optional<std::string> canonicalUUID(std::string_view text);

// The six envelope members of every line: "schema_version", "time",
// "level", "event", "component" and "process_run_id".
json::Value envelope(std::string_view event, std::string_view component, std::string_view runID, Time at);

// The value to write for a caller's value under a rule, or none when the
// rule refuses it.
std::optional<json::Value> sanitize(fieldRule rule, const FieldValue& value);

// One event encoded as its line (compact, keys in byte order, newline
// included, at most 4096 bytes), with the number of the caller's fields
// left out; no line for an event outside the catalogue or a line too long.
struct recordedLine {
  std::optional<std::string> line;
  std::uint64_t rejected = 0;
};
recordedLine recordLine(std::string_view event, const Fields& fields, std::string_view component,
                        std::string_view runID, Time at);

// The value to write for a decoded JSON value under a rule, or none when
// the rule refuses it.
std::optional<json::Value> sanitizeExportValue(fieldRule rule, const json::Value& value);

// One stored line (with its newline) re-encoded for export from what the
// catalogue allows, ending with a newline and at most 4096 bytes; none when
// the line must be dropped. The run identifier must be the writer's 32
// lower-case hexadecimal characters.
std::optional<std::string> RebuildExportLine(std::string_view line);

}  // namespace qb::tunneltransport::netlog
