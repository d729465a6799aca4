#include "modmanager/providers/steam/workshop_manifest.h"

#include <charconv>
#include <map>
#include <memory>
#include <optional>

#include "modmanager/domain/errors.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::providers::steam {

namespace {

struct entry {
  std::optional<std::string> value;
  std::map<std::string, std::unique_ptr<entry>> children;
};

enum class tokenKind { String, Open, Close, End };

struct token {
  tokenKind kind = tokenKind::End;
  std::string text;     // the unquoted text of a string
  std::string_view raw;  // as written
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void appendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class scanner {
 public:
  explicit scanner(std::string_view in) : in_(in) {}

  // False on any scanning error.
  bool next(token& out) {
    if (!skip()) return false;
    out = token{};
    if (at_ == in_.size()) return true;
    const char c = in_[at_];
    if (c == '{' || c == '}') {
      out.kind = c == '{' ? tokenKind::Open : tokenKind::Close;
      out.raw = in_.substr(at_++, 1);
      return true;
    }
    if (c != '"') return false;
    const std::size_t start = at_++;
    out.kind = tokenKind::String;
    for (;;) {
      if (at_ == in_.size()) return false;
      const char d = in_[at_++];
      if (d == '"') break;
      if (d == '\n' || d == '\r') return false;
      if (d != '\\') {
        out.text += d;
        continue;
      }
      if (!escape(out.text)) return false;
    }
    out.raw = in_.substr(start, at_ - start);
    return out.raw.size() <= kMaxManifestToken;
  }

 private:
  bool skip() {
    while (at_ < in_.size()) {
      const char c = in_[at_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++at_;
      } else if (in_.substr(at_, 2) == "//") {
        const std::size_t end = in_.find('\n', at_);
        at_ = end == std::string_view::npos ? in_.size() : end + 1;
      } else if (in_.substr(at_, 2) == "/*") {
        const std::size_t end = in_.find("*/", at_ + 2);
        if (end == std::string_view::npos) return false;
        at_ = end + 2;
      } else {
        return true;
      }
    }
    return true;
  }

  bool digits(std::size_t n, int base, std::uint32_t& value) {
    if (in_.size() - at_ < n) return false;
    value = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = in_[at_ + i];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      if (d >= base) return false;
      value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d);
    }
    at_ += n;
    return true;
  }

  bool escape(std::string& out) {
    if (at_ == in_.size()) return false;
    const char e = in_[at_++];
    std::uint32_t v = 0;
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case 'a': out += '\a'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'v': out += '\v'; return true;
      case 'x':
        if (!digits(2, 16, v)) return false;
        out += static_cast<char>(v);
        return true;
      case 'u':
      case 'U':
        if (!digits(e == 'u' ? 4 : 8, 16, v) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        appendUTF8(out, v);
        return true;
      default:
        if (e < '0' || e > '7') return false;
        --at_;
        if (!digits(3, 8, v) || v > 0xFF) return false;
        out += static_cast<char>(v);
        return true;
    }
  }

  std::string_view in_;
  std::size_t at_ = 0;
};

// Reads entries up to the closing brace of the table.
bool table(scanner& s, entry& into, std::size_t depth) {
  if (depth > kMaxManifestDepth) return false;
  for (;;) {
    token key;
    if (!s.next(key)) return false;
    if (key.kind == tokenKind::Close) return true;
    if (key.kind != tokenKind::String || key.text.empty()) return false;
    auto child = std::make_unique<entry>();
    token value;
    if (!s.next(value)) return false;
    if (value.kind == tokenKind::Open) {
      if (!table(s, *child, depth + 1)) return false;
    } else if (value.kind == tokenKind::String) {
      child->value = std::move(value.text);
    } else {
      return false;
    }
    if (!into.children.emplace(lower(key.text), std::move(child)).second) return false;
  }
}

const entry* find(const entry& in, std::string_view key) {
  auto it = in.children.find(std::string(key));
  return it == in.children.end() ? nullptr : it->second.get();
}

std::string text(const entry* e) { return e != nullptr && e->value ? *e->value : std::string(); }

}  // namespace

Result<InstalledWorkshop> ParseWorkshopManifest(std::string_view data, std::string_view app, std::string_view item) {
  const Error unreadable = domain::CodeFileConflict.AsError();
  if (!domain::ValidSteamAppID(app) || !wire::ValidSteamID(item) || data.size() > kMaxWorkshopManifestBytes) {
    return Fail(unreadable);
  }
  scanner s(data);
  token head, open, end;
  if (!s.next(head) || head.kind != tokenKind::String || head.raw != "\"AppWorkshop\"") return Fail(unreadable);
  if (!s.next(open) || open.kind != tokenKind::Open) return Fail(unreadable);
  entry root;
  if (!table(s, root, 1)) return Fail(unreadable);
  if (!s.next(end) || end.kind != tokenKind::End) return Fail(unreadable);

  const Error stale = domain::CodePlanStale.AsError();
  const entry* installed = find(root, "workshopitemsinstalled");
  const entry* itemTable = installed != nullptr ? find(*installed, lower(item)) : nullptr;
  InstalledWorkshop out;
  out.Manifest = itemTable != nullptr ? text(find(*itemTable, "manifest")) : std::string();
  const std::string size = itemTable != nullptr ? text(find(*itemTable, "size")) : std::string();
  std::int64_t bytes = 0;
  auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
  const bool canonicalSize = !size.empty() && ec == std::errc() && ptr == size.data() + size.size() && bytes > 0 &&
                             std::to_string(bytes) == size;
  auto zeroOrAbsent = [&](std::string_view key) {
    const entry* e = find(root, key);
    return e == nullptr || (e->value && *e->value == "0");
  };
  if (text(find(root, "appid")) != app || !wire::ValidSteamID(out.Manifest) || !canonicalSize ||
      !zeroOrAbsent("needsdownload") || !zeroOrAbsent("needsupdate")) {
    return Fail(stale);
  }
  out.Bytes = bytes;
  return out;
}

Result<std::vector<std::string>> WorkshopCommandArguments(std::string_view app, std::string_view item) {
  if (!domain::ValidSteamAppID(app) || !wire::ValidSteamID(item)) return Fail(domain::ErrInvalidValue);
  return std::vector<std::string>{"+@ShutdownOnFailedCommand", "1", "+@NoPromptForPassword", "1", "+login",
                                  "anonymous", "+workshop_download_item", std::string(app), std::string(item), "+quit"};
}

}  // namespace qb::modmanager::providers::steam
