// The enablement list of the native loader is never rewritten as a whole:
// only the one digit of each managed line changes, so lines the system does
// not manage (comments, other mods, other formats) stay byte for byte.
#include <map>
#include <optional>

#include "base/encoding/ascii.h"
#include "base/encoding/utf8.h"
#include "modmanager/nativeformat/nativeformat.h"

namespace qb::modmanager::nativeformat {

namespace {

// Both limits are inclusive: 65536 bytes and 64 desired entries still pass.
constexpr std::size_t kMaxListBytes = 65536;
constexpr std::size_t kMaxDesired = 64;

bool blank(char c) { return c == ' ' || c == '\t'; }
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The position of the digit when the whole line is
// [ \t]*[A-Za-z0-9]+[ \t]*:[ \t]*[01][ \t]*(;[^\r\n]*)?
std::optional<std::size_t> managedDigit(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  const std::size_t name = i;
  while (i < line.size() && alnum(line[i])) ++i;
  if (i == name) return std::nullopt;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size() || line[i] != ':') return std::nullopt;
  ++i;
  while (i < line.size() && blank(line[i])) ++i;
  if (i == line.size() || (line[i] != '0' && line[i] != '1')) return std::nullopt;
  // Remembers the digit's place and steps past it, so that what follows can still make the line
  // invalid: "Foo:1 x" and "Foo:10" are both refused.
  const std::size_t digit = i++;
  while (i < line.size() && blank(line[i])) ++i;
  if (i < line.size() && line[i] != ';') return std::nullopt;
  return digit;  // a comment holds no CR or LF: the caller split at them
}

}  // namespace

// Works in one pass and is all or nothing: any refusal returns an error and no partial patch. One
// byte replaces one byte, so an offset found in the input is also valid in the patched copy.
Result<EnablementPatch> PlanEnablement(std::string_view file, const std::vector<Enablement>& desired) {
  using domain::ErrInvalidValue;
  if (file.empty() || file.size() > kMaxListBytes || !encoding::ValidUTF8(file) ||
      file.find('\0') != std::string_view::npos || desired.size() > kMaxDesired) {
    return Fail(ErrInvalidValue);
  }
  std::map<std::string, std::size_t> wanted;  // lower-cased name -> index into desired
  for (std::size_t i = 0; i < desired.size(); ++i) {
    // Names must differ by more than ASCII letter case, since "Foo" and "FOO" would claim the same
    // line.
    if (!ValidPackageName(desired[i].Name) || !wanted.emplace(encoding::ToLowerASCII(desired[i].Name), i).second) {
      return Fail(ErrInvalidValue);
    }
  }
  EnablementPatch patch;
  patch.BeforeSHA256 = Digest(file);
  patch.Bytes = std::string(file);
  std::vector<bool> matched(desired.size(), false);

  // A byte order mark is skipped so that it does not become part of the first name. Offsets still
  // count from the start of the file: the digit of "Foo:0" after a mark is at 7.
  std::size_t start = file.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // With "<=", a file that ends in LF yields one last empty line, which matches nothing because no
  // wanted name is empty.
  while (start <= file.size()) {
    std::size_t end = file.find('\n', start);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = file.size();
    std::string_view line = file.substr(start, end - start);
    if (has_lf && line.ends_with('\r')) line.remove_suffix(1);
    // Only a CR directly before LF belongs to a line ending. Any other CR refuses the file, even
    // in a line that is not managed.
    if (line.find('\r') != std::string_view::npos) return Fail(ErrInvalidValue);

    std::size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    // This name scan is looser than managedDigit on purpose of matching: "Foo 1" still yields
    // "Foo", so a malformed line of a wanted mod is refused and not passed over as foreign.
    std::size_t name_end = i;
    while (name_end < line.size() && !blank(line[name_end]) && line[name_end] != ':') ++name_end;
    const std::string_view name = line.substr(i, name_end - i);
    if (auto it = wanted.find(encoding::ToLowerASCII(name)); it != wanted.end()) {
      const Enablement& want = desired[it->second];
      std::optional<std::size_t> digit = managedDigit(line);
      // The lookup ignores case but the spelling must be exact, so "foo:1" is an error when "Foo"
      // is wanted. A second line for the same name is refused too.
      if (name != want.Name || !digit || matched[it->second]) return Fail(ErrInvalidValue);
      matched[it->second] = true;
      const std::size_t offset = start + *digit;
      const char after = want.Enabled ? '1' : '0';
      // Recorded even when the digit already has the wanted value, so there is one change for each
      // desired entry, in file order.
      patch.Changes.push_back({offset, file[offset], after});
      patch.Bytes[offset] = after;
    }
    if (!has_lf) break;
    start = end + 1;
  }
  // A wanted name without a line is an error; no line is ever added.
  for (bool m : matched) {
    if (!m) return Fail(ErrInvalidValue);
  }
  patch.AfterSHA256 = Digest(patch.Bytes);
  return patch;
}

// True only for an enabled.txt, in any ASCII letter case, directly below the prefix of a Lua rule.
// The prefix itself is compared byte for byte after trimming.
bool IsExcludedNativeRuleOutput(std::string_view ruleType, std::string_view destinationPrefix,
                                std::string_view destinationPath) {
  if (ruleType != "Lua") return false;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!destinationPrefix.empty() && space(destinationPrefix.front())) destinationPrefix.remove_prefix(1);
  while (!destinationPrefix.empty() && space(destinationPrefix.back())) destinationPrefix.remove_suffix(1);
  if (destinationPrefix.ends_with('/')) destinationPrefix.remove_suffix(1);
  if (destinationPrefix.empty()) return false;
  // Requiring "/" right after the prefix keeps a sibling such as "Foox/enabled.txt" from matching
  // the prefix "Foo".
  if (destinationPath.size() <= destinationPrefix.size() || !destinationPath.starts_with(destinationPrefix) ||
      destinationPath[destinationPrefix.size()] != '/') {
    return false;
  }
  // The whole remainder is compared, so "Scripts/enabled.txt" does not match.
  return encoding::ToLowerASCII(destinationPath.substr(destinationPrefix.size() + 1)) == "enabled.txt";
}

}  // namespace qb::modmanager::nativeformat
