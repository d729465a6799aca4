/*
 * Reads JSON text under fixed limits and checks the exact text forms of integers, identifiers,
 * base64 and times. readClosed is the first step of the decodeClosed template, which then matches
 * the value against a record and binds it. The text checks keep no state and can be called in any
 * order; decodeBase64, parseTime and readClosed wrap what a lower layer reports in ErrInvalid.
 */
#include "gamehost/nodestate/trust/closed_decode.h"

#include "base/encoding/base64.h"
#include "base/encoding/utf8.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/time/format.h"

namespace qb::gamehost::trust {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

bool exactInteger(std::string_view text) {
  // The first digit rules out zero, a sign and leading zeros. Size is not bounded here:
  // 9223372036854775808 passes, and matchesShape refuses it when Int64 fails.
  if (text.empty() || text[0] < '1' || text[0] > '9')
    return false;
  for (char c : text) {
    if (!isDigit(c))
      return false;
  }
  return true;
}

bool stableID(std::string_view text) {
  if (text.empty() || text.size() > 128)
    return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) ||
              c == '.' || c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

bool utcSecond(std::string_view text) {
  static constexpr std::string_view form = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != form.size())
    return false;
  // A 'd' in form stands for a digit and every other character for itself; the equal lengths keep
  // text[i] in range. Month 13 still passes here and is left to the parser.
  for (std::size_t i = 0; i < form.size(); ++i) {
    if (form[i] == 'd' ? !isDigit(text[i]) : text[i] != form[i])
      return false;
  }
  return true;
}

Result<encoding::Bytes> decodeBase64(std::string_view text,
                                     std::ptrdiff_t size) {
  // The decoder is strict: only the one text that encodes its result passes.
  Result<encoding::Bytes> bytes = encoding::StdEncoding.Decode(text);
  if (!bytes)
    return Fail(Errorf("%w: %w", ErrInvalid, bytes.error()));
  // The sign is tested first because -1 cast to size_t would become a huge required length.
  if (size >= 0 && bytes->size() != static_cast<std::size_t>(size)) {
    return Fail(Errorf("%w: base64 value is %d bytes, not %d", ErrInvalid,
                       bytes->size(), size));
  }
  return bytes;
}

Result<Time> parseTime(std::string_view text) {
  if (!utcSecond(text))
    return Fail(
        Errorf("%w: time %q is not to the second in UTC", ErrInvalid, text));
  if (text.substr(0, 4) == "0000")
    return Fail(Errorf("%w: time %q has year 0", ErrInvalid, text));
  Result<Time> t = ParseRFC3339(text);
  if (!t)
    return Fail(Errorf("%w: time %q: %w", ErrInvalid, text, t.error()));
  return t;
}

namespace detail {

Result<json::Value> readClosed(std::string_view wire) {
  if (wire.empty() || wire.size() > maxWireBytes) {
    return Fail(Errorf("%w: document is %d bytes, not 1 to %d", ErrInvalid,
                       wire.size(), maxWireBytes));
  }
  if (!encoding::ValidUTF8(wire))
    return Fail(Errorf("%w: document is not valid UTF-8", ErrInvalid));
  json::ReadOptions opts;
  opts.max_bytes = maxWireBytes;
  // Containers at depths 0 to 16 may be open at once.
  opts.max_depth = maxClosedDepth + 1;
  opts.allow_duplicate_keys = false;
  opts.allow_null = false;
  // Strict mode also refuses a \u escape of a surrogate that is not half of
  // a pair.
  opts.utf8 = json::UTF8Mode::kStrict;
  Result<json::Value> value = json::Parse(wire, opts);
  if (!value)
    return Fail(Errorf("%w: %w", ErrInvalid, value.error()));
  // The parser's limit counts open containers, so a number inside 17 nested arrays gets through it
  // at depth 17; this check refuses it.
  if (!json::NestsWithin(*value, maxClosedDepth))
    return Fail(Errorf("%w: document nests deeper than %d", ErrInvalid,
                       maxClosedDepth));
  return value;
}

} // namespace detail

} // namespace qb::gamehost::trust
