/*
 * Writes and checks the two HTTP heads that open a relay connection, and cuts a head off the front
 * of the bytes read so far. TakeUpgradeHead can be called again as bytes arrive until it yields a
 * head, which then suits CheckUpgradeRequest or CheckUpgradeResponse. Both checks split the text
 * with parseHead, then compare the start line and headers with the shared path and token. Text
 * that does not parse gives ErrUpgradeMalformed; a readable head with the wrong content gives
 * ErrUpgradeRejected.
 */
#include "tunneltransport/relay/upgrade.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/encoding/ascii.h"

namespace qb::tunneltransport::relay {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Holds views into the text given to parseHead, so a Head must not outlive that text.
struct Head {
  std::string_view startLine;
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  // Names compare without regard to case; when a header is repeated, the first one counts.
  std::optional<std::string_view> field(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (encoding::EqualFoldASCII(n, name)) return v;
    }
    return std::nullopt;
  }
};

// Lines end in CRLF; the head ends at its empty line, which may be absent
// from the text given.
std::optional<Head> parseHead(std::string_view text) {
  Head head;
  bool first = true;
  while (!text.empty()) {
    // Without a CRLF, end is npos: the rest of the text is taken as the last line and the loop
    // stops after it.
    const auto end = text.find("\r\n");
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 2);
    if (line.empty()) break;
    if (first) {
      head.startLine = line;
      first = false;
      continue;
    }
    const auto colon = line.find(':');
    // One header line with no colon, or with nothing before it, refuses the whole head.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    head.fields.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
  }
  // Text that is empty or opens with an empty line has no start line.
  if (first) return std::nullopt;
  return head;
}

bool namesToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    // For "keep-alive, Upgrade" the first pass compares "keep-alive", the second the trimmed
    // "Upgrade", which matches "upgrade". Whole items are compared, so "upgrade-x" does not match.
    if (encoding::EqualFoldASCII(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string UpgradeRequest(std::string_view hostPort) {
  std::string out = "GET ";
  out += kUpgradePath;
  out += " HTTP/1.1\r\nHost: ";
  out += hostPort;
  out += "\r\nUpgrade: ";
  out += kUpgradeToken;
  out += "\r\nConnection: Upgrade\r\n\r\n";
  return out;
}

std::string UpgradeResponse() {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + std::string(kUpgradeToken) +
         "\r\nConnection: Upgrade\r\n\r\n";
}

std::string UpgradeRefusal() { return "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"; }

Error CheckUpgradeResponse(std::string_view text) {
  auto head = parseHead(text);
  if (!head) return ErrUpgradeMalformed;
  // "HTTP/1.1 101 Switching Protocols": the version, the code, the reason.
  const std::string_view line = head->startLine;
  if (!line.starts_with("HTTP/1.")) return ErrUpgradeMalformed;
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return ErrUpgradeMalformed;
  const std::string_view code = line.substr(space + 1, 3);
  // In "HTTP/1.1 101" space is 8 and the size 12, so the missing reason is accepted; in "HTTP/1.1
  // 1011" the character at 12 is a digit and the answer is refused.
  if (code != "101" || (line.size() > space + 4 && line[space + 4] != ' ')) return ErrUpgradeRejected;
  const auto upgrade = head->field("Upgrade");
  if (!upgrade || !encoding::EqualFoldASCII(*upgrade, kUpgradeToken)) return ErrUpgradeRejected;
  return {};
}

Error CheckUpgradeRequest(std::string_view text) {
  auto head = parseHead(text);
  if (!head) return ErrUpgradeMalformed;
  const std::string expected = "GET " + std::string(kUpgradePath) + " HTTP/1.1";
  if (head->startLine != expected) return ErrUpgradeRejected;
  const auto upgrade = head->field("Upgrade");
  const auto connection = head->field("Connection");
  if (!upgrade || !encoding::EqualFoldASCII(*upgrade, kUpgradeToken)) return ErrUpgradeRejected;
  if (!connection || !namesToken(*connection, "upgrade")) return ErrUpgradeRejected;
  return {};
}

Result<std::optional<std::string>> TakeUpgradeHead(std::vector<std::uint8_t>& received) {
  constexpr std::string_view kEnd = "\r\n\r\n";
  // Searching only the first kUpgradeHeadLimit bytes means a blank line must end within them, even
  // when more has already been read.
  const std::string_view seen(reinterpret_cast<const char*>(received.data()),
                              std::min(received.size(), kUpgradeHeadLimit));
  if (auto end = seen.find(kEnd); end != std::string_view::npos) {
    // Copied before the erase, because seen points into received.
    std::string head(seen.substr(0, end + kEnd.size()));
    received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(head.size()));
    return std::optional<std::string>(std::move(head));
  }
  // Below the limit the blank line may still come, so an empty optional asks for more bytes and
  // received is left as it was.
  if (received.size() >= kUpgradeHeadLimit) return Fail(ErrUpgradeMalformed);
  return std::optional<std::string>();
}

}  // namespace qb::tunneltransport::relay
