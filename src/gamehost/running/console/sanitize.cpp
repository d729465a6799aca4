// Every console text passes through here before it is queued: the desktop
// shows it and the control server may read it, so secrets, endpoints and
// paths of the host never leave the machine in it.
#include <re2/re2.h>

#include <string>
#include <string_view>

#include "base/encoding/utf8.h"
#include "gamehost/running/console/patterns.h"
#include "gamehost/running/console/store.h"

namespace qb::gamehost::console {
namespace {

struct Redaction {
  const RE2& pattern;
  std::string_view rewrite;  // RE2 rewrite syntax: \1 is group 1
};

const RE2& secretValue() {
  static const RE2 re(
      R"((?i)\b([a-z0-9_.-]*(?:password|passwd|token|secret|authorization|cookie|private[_-]?key|pairing[_-]?code|endpoint|path)[a-z0-9_.-]*)\s*[:=]\s*[^\s,;]+)");
  return re;
}
const RE2& urlValue() {
  static const RE2 re(R"((?i)\b(?:https?|wss?|ftp)://[^\s]+)");
  return re;
}
const RE2& ipv4Value() {
  static const RE2 re(R"(\b(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?::[0-9]{1,5})?\b)");
  return re;
}
const RE2& windowsPath() {
  static const RE2 re(R"(\b[A-Za-z]:\\[^\s]+)");
  return re;
}
const RE2& unixPath() {
  static const RE2 re(R"((^|\s)/(?:[^\s]+))");
  return re;
}

// Each run of invalid bytes becomes one U+FFFD, and the control characters
// (C0 but tab, DEL, C1) go.
std::string validWithoutControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_invalid = false;
  while (!text.empty()) {
    encoding::DecodedRune d = encoding::DecodeRune(text);
    const bool invalid = d.rune == encoding::kReplacementChar && d.size == 1;
    if (invalid) {
      if (!in_invalid) encoding::AppendUTF8(out, encoding::kReplacementChar);
      in_invalid = true;
    } else {
      in_invalid = false;
      if (d.rune == U'\t' || !encoding::IsControl(d.rune)) out.append(text.substr(0, d.size));
    }
    text.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

std::string cutUTF8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t end = max_bytes;
  while (end > 0 && !encoding::ValidUTF8(text.substr(0, end))) --end;
  return std::string(text.substr(0, end));
}

std::string sanitize(std::string_view text) {
  std::string out = validWithoutControls(text);
  const Redaction redactions[] = {
      {secretValue(), "\\1=[REDACTED]"},
      {urlValue(), "[ENDPOINT_REDACTED]"},
      {ipv4Value(), "[ENDPOINT_REDACTED]"},
      {windowsPath(), "[PATH_REDACTED]"},
      {unixPath(), "\\1[PATH_REDACTED]"},
  };
  for (const Redaction& r : redactions) {
    RE2::GlobalReplace(&out, r.pattern, re2::StringPiece(r.rewrite.data(), r.rewrite.size()));
  }
  return cutUTF8(encoding::TrimSpace(out), MaxLineBytes);
}

}  // namespace qb::gamehost::console
