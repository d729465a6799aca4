/*
 * Reads a Steam app manifest: quoted keys followed by either a quoted value or a braced table. A
 * recursive parser turns the text into nested tables, keeping string values and child tables
 * apart, and the functions after it pick out and check the fields needed. The parser's steps share
 * one read position, so they must run in order: root key, root table, end of input. Parse and
 * field failures wrap ErrSteamVerifyFailed, whereas an unfinished install only leaves
 * fullyInstalled false.
 */
#include "gamehost/deployment/steam_manifest.h"

#include <cstdint>
#include <limits>

#include "gamehost/deployment/results.h"

namespace qb::gamehost::deployment {

namespace {

// The root table counts as depth 1, so 32 levels pass and the 33rd fails. This bounds the
// recursion of parseTable.
constexpr int kMaxDepth = 32;
// Counted over all tables together, not per table. The root key is read outside parseTable and
// does not count.
constexpr std::size_t kMaxKeys = 65536;
// Applies to the decoded length in bytes, so an escape such as \n counts as one. Exactly 8192 is
// accepted.
constexpr std::size_t kMaxString = 8192;

// The value of an unsigned decimal of digits only; nothing when it has no
// digits, another byte, or does not fit 64 bits.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of 5
    // gives the largest 64-bit value and passes; 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// Keeps a view of the input and not a copy, so the text must outlive the parser. The position only
// moves forward, so one parser serves one pass.
class acfParser {
 public:
  explicit acfParser(std::string_view data) : data_(data) {}

  // Skips blanks and comments that run from // to the end of the line. A single slash is left in
  // place for the caller to reject.
  void skipInsignificant() {
    while (pos_ < data_.size()) {
      const char c = data_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < data_.size() && data_[pos_ + 1] == '/') {
        while (pos_ < data_.size() && data_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  Result<std::string> parseString() {
    skipInsignificant();
    if (pos_ >= data_.size() || data_[pos_] != '"') {
      return Fail(Errorf("%w: appmanifest string expected", ErrSteamVerifyFailed));
    }
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= data_.size()) return Fail(Errorf("%w: appmanifest string is unterminated", ErrSteamVerifyFailed));
      char c = data_[pos_++];
      // Checked before escapes are decoded, so only a bare quote ends the string; an escaped one
      // becomes part of it. Line breaks inside the quotes are kept as they are.
      if (c == '"') return out;
      if (c == '\\') {
        if (pos_ >= data_.size()) return Fail(Errorf("%w: appmanifest escape is unterminated", ErrSteamVerifyFailed));
        switch (data_[pos_++]) {
          case '"': c = '"'; break;
          case '\\': c = '\\'; break;
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          default:
            return Fail(Errorf("%w: appmanifest escape is unknown", ErrSteamVerifyFailed));
        }
      }
      out.push_back(c);
      if (out.size() > kMaxString) return Fail(Errorf("%w: appmanifest string exceeds its bound", ErrSteamVerifyFailed));
    }
  }

  Result<std::unique_ptr<acfTable>> parseTable(int depth) {
    if (depth > kMaxDepth) return Fail(Errorf("%w: appmanifest nesting exceeds its bound", ErrSteamVerifyFailed));
    skipInsignificant();
    if (pos_ >= data_.size() || data_[pos_] != '{') {
      return Fail(Errorf("%w: appmanifest table expected", ErrSteamVerifyFailed));
    }
    ++pos_;
    auto table = std::make_unique<acfTable>();
    while (true) {
      skipInsignificant();
      if (pos_ >= data_.size()) return Fail(Errorf("%w: appmanifest table is unterminated", ErrSteamVerifyFailed));
      if (data_[pos_] == '}') {
        ++pos_;
        return table;
      }
      // Counted before the key is read, which stops a manifest of very many tiny entries early.
      if (++keys_ > kMaxKeys) return Fail(Errorf("%w: appmanifest node count exceeds its bound", ErrSteamVerifyFailed));
      std::string key = QB_TRY(parseString());
      skipInsignificant();
      if (pos_ >= data_.size()) return Fail(Errorf("%w: appmanifest value is missing", ErrSteamVerifyFailed));
      if (data_[pos_] == '{') {
        // A name may appear once in a table, as a value or as a table. Refusing repeats means no
        // later entry can quietly override or be dropped. Checking before the recursion avoids
        // parsing a table that would be rejected anyway.
        if (table->leaves.contains(key)) {
          return Fail(Errorf("%w: appmanifest key %q has conflicting types", ErrSteamVerifyFailed, key));
        }
        if (table->children.contains(key)) {
          return Fail(Errorf("%w: appmanifest table %q is duplicated", ErrSteamVerifyFailed, key));
        }
        auto child = QB_TRY(parseTable(depth + 1));
        table->children.emplace(std::move(key), std::move(child));
      } else {
        // Anything but '{' must be a quoted value, so a key followed directly by '}' fails here as
        // a missing string.
        std::string value = QB_TRY(parseString());
        if (table->children.contains(key)) {
          return Fail(Errorf("%w: appmanifest key %q has conflicting types", ErrSteamVerifyFailed, key));
        }
        if (table->leaves.contains(key)) {
          return Fail(Errorf("%w: appmanifest field %q is duplicated", ErrSteamVerifyFailed, key));
        }
        table->leaves.emplace(std::move(key), std::move(value));
      }
    }
  }

  // Trailing blanks and comments are fine; a second root entry or a stray brace is not.
  Error expectEnd() {
    skipInsignificant();
    if (pos_ != data_.size()) return Errorf("%w: appmanifest has trailing content", ErrSteamVerifyFailed);
    return {};
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
  std::size_t keys_ = 0;
};

// A missing field and one that fails valid give the same error. The text is returned as written,
// not as a normalised number.
template <typename Valid>
Result<std::string> leafString(const acfTable& t, const std::string& key, Valid valid) {
  auto it = t.leaves.find(key);
  if (it == t.leaves.end() || !valid(it->second)) {
    return Fail(Errorf("%w: appmanifest field %q is missing or invalid", ErrSteamVerifyFailed, key));
  }
  return it->second;
}

}  // namespace

// Accepts 1 to 4294967295. Zero, signs and blanks are refused, while leading zeros pass.
bool validateUint32Decimal(std::string_view text) {
  auto v = decimal(text);
  return v && *v != 0 && *v <= std::numeric_limits<std::uint32_t>::max();
}

bool validateNonZeroUint64Decimal(std::string_view text) {
  auto v = decimal(text);
  return v && *v != 0;
}

// True only if all conditions hold, and a missing field counts as not installed instead of as an
// error. The flags, result and build id are compared as text, so "04" does not match "4".
bool steamManifestFullyInstalled(const acfTable& root, std::string_view build_id) {
  auto leaf = [&](const char* key) -> const std::string* {
    auto it = root.leaves.find(key);
    return it == root.leaves.end() ? nullptr : &it->second;
  };
  const std::string* flags = leaf("StateFlags");
  const std::string* result = leaf("UpdateResult");
  const std::string* target = leaf("TargetBuildID");
  if (!flags || *flags != "4" || !result || *result != "0" || !target || *target != build_id) return false;
  // Compared as numbers, so "010" equals "10". Two counters with identical but non-decimal text
  // still fail.
  auto equalCounters = [&](const char* a, const char* b) {
    const std::string* x = leaf(a);
    const std::string* y = leaf(b);
    if (!x || !y) return false;
    auto vx = decimal(*x);
    auto vy = decimal(*y);
    return vx && vy && *vx == *vy;
  };
  return equalCounters("BytesToDownload", "BytesDownloaded") && equalCounters("BytesToStage", "BytesStaged");
}

Result<steamAppManifest> parseAppManifest(std::string_view data) {
  // Checked before any parsing, so the size limit also caps the work done below.
  if (data.empty() || data.size() > kMaxAppManifestBytes) {
    return Fail(Errorf("%w: appmanifest size is out of range", ErrSteamVerifyFailed));
  }
  acfParser parser(data);
  const std::string root_key = QB_TRY(parser.parseString());
  if (root_key != "AppState") return Fail(Errorf("%w: appmanifest root is invalid", ErrSteamVerifyFailed));
  auto root = QB_TRY(parser.parseTable(1));
  QB_CHECK(parser.expectEnd());

  steamAppManifest out;
  out.appID = QB_TRY(leafString(*root, "appid", validateUint32Decimal));
  out.buildID = QB_TRY(leafString(*root, "buildid", validateNonZeroUint64Decimal));
  // Needs buildID to be set already: an install that is aiming for another build does not count as
  // complete.
  out.fullyInstalled = steamManifestFullyInstalled(*root, out.buildID);

  auto installed = root->children.find("InstalledDepots");
  auto mounted = root->children.find("MountedDepots");
  // Either table can supply the depots, but two sources could disagree, so both together are
  // refused. With neither, depots stays empty and parsing still succeeds.
  if (installed != root->children.end() && mounted != root->children.end()) {
    return Fail(Errorf("%w: appmanifest carries both InstalledDepots and MountedDepots", ErrSteamVerifyFailed));
  }
  if (installed != root->children.end()) {
    const acfTable& t = *installed->second;
    if (!t.leaves.empty()) {
      return Fail(Errorf("%w: installed depots contain unexpected leaf entries", ErrSteamVerifyFailed));
    }
    // Here each depot is a table with a manifest field: "12" { "manifest" "77" } stores
    // depots["12"] = "77". Other fields of the depot's table are ignored.
    for (const auto& [depot, sub] : t.children) {
      auto manifest = sub->leaves.find("manifest");
      if (!validateUint32Decimal(depot) || manifest == sub->leaves.end() ||
          !validateNonZeroUint64Decimal(manifest->second)) {
        return Fail(Errorf("%w: installed depot reference is invalid", ErrSteamVerifyFailed));
      }
      out.depots[depot] = manifest->second;
    }
  }
  if (mounted != root->children.end()) {
    const acfTable& t = *mounted->second;
    if (!t.children.empty()) {
      return Fail(Errorf("%w: mounted depots contain unexpected tables", ErrSteamVerifyFailed));
    }
    // Here the manifest id is the value itself: "12" "77" gives the same entry as the nested form
    // above.
    for (const auto& [depot, manifest] : t.leaves) {
      if (!validateUint32Decimal(depot) || !validateNonZeroUint64Decimal(manifest)) {
        return Fail(Errorf("%w: mounted depot reference is invalid", ErrSteamVerifyFailed));
      }
      out.depots[depot] = manifest;
    }
  }
  return out;
}

}  // namespace qb::gamehost::deployment
