#include "base/redact/redact.h"

#include <re2/re2.h>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/log/lines.h"

namespace qb::redact {
namespace {

const RE2& authorizationPattern() {
  static const RE2 pattern{re2::StringPiece(authorizationLogValue.data(), authorizationLogValue.size())};
  return pattern;
}

const RE2& sensitivePattern() {
  static const RE2 pattern{re2::StringPiece(sensitiveLogValue.data(), sensitiveLogValue.size())};
  return pattern;
}

const RE2& sensitiveKeyPattern() {
  // The words of the text patterns, and the other names under which the
  // service's records carry a secret (an enrolment grant, a credential, a
  // private key).
  static const RE2 pattern(
      R"((?i)(authorization|bearer|token|secret|password|cookie|ssh[_ -]?host|endpoint|email|grant|credential|private[_ -]?key))");
  return pattern;
}

// Redacts a record's values in place; true when anything changed.
bool redactValue(json::Value& value) {
  switch (value.kind()) {
    case json::Kind::kString: {
      std::string text = RedactLogText(value.string_value());
      if (text == value.string_value()) return false;
      value = json::Value::String(std::move(text));
      return true;
    }
    case json::Kind::kArray: {
      bool changed = false;
      for (auto& item : value.array()) changed = redactValue(item) || changed;
      return changed;
    }
    case json::Kind::kObject: {
      bool changed = false;
      for (auto& member : value.object()) {
        if (SensitiveLogKey(member.key)) {
          // Whatever it holds (a text, a number, a nested object) is the
          // secret's; only an absent value stays as it is.
          if (member.value.is_null()) continue;
          if (member.value.is_string() && member.value.string_value() == kRedacted) continue;
          member.value = json::Value::String(std::string(kRedacted));
          changed = true;
          continue;
        }
        changed = redactValue(member.value) || changed;
      }
      return changed;
    }
    default:
      return false;
  }
}

std::string redactLine(std::string_view line) {
  json::ReadOptions options;
  options.allow_duplicate_keys = true;  // every member of the record is redacted, repeats included
  options.utf8 = json::UTF8Mode::kReplace;
  auto record = json::Parse(line, options);
  if (!record || !record->is_object()) return RedactLogText(line);
  if (!redactValue(*record)) return std::string(line);
  auto encoded = json::Write(*record, {.strings = json::StringStyle::kGoNoHTML});
  // A record that cannot be written again is not let through as it was.
  if (!encoded) return RedactLogText(line);
  return std::move(*encoded);
}

}  // namespace

std::string RedactLogText(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, authorizationPattern(), "authorization=[REDACTED]");
  RE2::GlobalReplace(&out, sensitivePattern(), "\\1=[REDACTED]");
  return out;
}

bool SensitiveLogKey(std::string_view key) {
  return RE2::PartialMatch(re2::StringPiece(key.data(), key.size()), sensitiveKeyPattern());
}

std::string RedactLogRecords(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  log::ForEachLine(content, [&](std::string_view line, log::LineEnd end) {
    if (end == log::LineEnd::NulRun) {
      // The record a NUL run cut into still ends its line, so the record
      // after the run is redacted as the record it is.
      out += redactLine(line);
      out += '\n';
      return true;
    }
    std::string_view ending;
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
      ending = "\r";
    }
    out += redactLine(line);
    out += ending;
    if (end == log::LineEnd::Newline) out += '\n';
    return true;
  });
  return out;
}

}  // namespace qb::redact
