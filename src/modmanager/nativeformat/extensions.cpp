/*
 * Sorts files into programs, forbidden kinds and mutable data by name alone, never by content. The
 * decision rests on the lower-cased extension of the last path segment, plus a separate test for
 * versioned shared libraries, whose last extension is only a number. Forbidden kinds include all
 * programs, and they win over any list of allowed extensions, both when such a list is validated
 * and when a path is matched against it.
 */
#include <algorithm>
#include <array>
#include <span>

#include "modmanager/nativeformat/nativeformat.h"
#include "base/encoding/ascii.h"

namespace qb::modmanager::nativeformat {

namespace {

constexpr std::array<std::string_view, 11> kProgramExtensions = {
    ".asi", ".bat", ".cmd", ".com", ".dll", ".dylib", ".exe", ".msi", ".ps1", ".scr", ".so"};

constexpr std::array<std::string_view, 19> kFurtherForbidden = {
    ".bin", ".cjs", ".class", ".hta", ".inf", ".jar", ".js",   ".lnk", ".mjs", ".pak",
    ".pif", ".pyc", ".pyd",   ".reg", ".sh",  ".ucas", ".utoc", ".vbs", ".wsf"};

// Strictly ascending and free of forbidden entries, so this list itself passes
// ValidateMutableExtensions; a new entry has to keep it so.
constexpr std::array<std::string_view, 13> kDefaultMutable = {".cfg", ".csv",  ".dat", ".db",   ".ini", ".json", ".log",
                                                              ".sav", ".toml", ".txt", ".xml", ".yaml", ".yml"};

std::string_view lastSegment(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// From the last "." of the last segment, lower-cased; empty without a dot.
std::string extensionOf(std::string_view path) {
  std::string_view name = lastSegment(path);
  // Searching only the last segment keeps a dot in a directory name from counting: "v1.2/readme"
  // has no extension.
  std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : encoding::ToLowerASCII(name.substr(dot));
}

bool contains(std::span<const std::string_view> list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// "libx.so.1" and "libx.so.1.22": ".so" followed only by dot-number groups.
bool versionedSharedLibrary(std::string_view path) {
  const std::string name = encoding::ToLowerASCII(lastSegment(path));
  // Tries each ".so." in turn, since an early one may fail: in "a.so.b.so.1" the rest ".b.so.1" is
  // refused and the later ".1" is accepted.
  for (std::size_t at = name.find(".so."); at != std::string::npos; at = name.find(".so.", at + 1)) {
    std::string_view rest = std::string_view(name).substr(at + 3);  // ".1.2"
    bool ok = !rest.empty();
    while (ok && !rest.empty()) {
      if (rest[0] != '.') {
        ok = false;
        break;
      }
      std::size_t digits = 1;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      // A dot without digits after it disqualifies the name, as in "libx.so." or "libx.so.1.".
      if (digits == 1) ok = false;
      rest.remove_prefix(digits);
    }
    if (ok) return true;
  }
  return false;
}

}  // namespace

bool IsWorkshopProgram(std::string_view path) {
  return contains(kProgramExtensions, extensionOf(path)) || versionedSharedLibrary(path);
}

bool IsForbiddenMutableExtension(std::string_view path) {
  return IsWorkshopProgram(path) || contains(kFurtherForbidden, extensionOf(path));
}

// Accepts 1 to 32 entries, each a dot followed by 1 to 15 lower-case letters or digits.
Error ValidateMutableExtensions(const std::vector<std::string>& extensions) {
  if (extensions.empty() || extensions.size() > 32) return domain::ErrInvalidValue;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    const std::string& e = extensions[i];
    if (e.size() < 2 || e.size() > 16 || e[0] != '.') return domain::ErrInvalidValue;
    for (std::size_t j = 1; j < e.size(); ++j) {
      const char c = e[j];
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return domain::ErrInvalidValue;
    }
    // Strict order also rules out duplicates.
    if (i > 0 && !(extensions[i - 1] < e)) return domain::ErrInvalidValue;
    if (IsForbiddenMutableExtension("file" + e)) return domain::ErrInvalidValue;
  }
  return {};
}

bool MatchesMutableExtension(std::string_view path, const std::vector<std::string>& allowed) {
  const std::string ext = extensionOf(path);
  // The forbidden check looks at the full path because the extension may hide a program: ".1" can
  // stand in a valid allowed list, yet "libx.so.1" must not match it.
  if (ext.empty() || IsForbiddenMutableExtension(path)) return false;
  // The extension is already lower-cased, so the allowed entries have to be lower-case as well.
  return std::find(allowed.begin(), allowed.end(), ext) != allowed.end();
}

std::vector<std::string> DefaultMutableDataExtensions() {
  return std::vector<std::string>(kDefaultMutable.begin(), kDefaultMutable.end());
}

}  // namespace qb::modmanager::nativeformat
