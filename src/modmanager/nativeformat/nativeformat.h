// Formats of Palworld native packages and Workshop items: the checks of
// package names and package paths, the two variants of a package's Info.json
// read strictly, and the extension rules that tell program files and
// game-written data apart. Pure functions; any thread may call them.
//
//   nativeformat::Info info = QB_TRY(nativeformat::ParseWorkshopInfo(bytes));
//   if (nativeformat::IsWorkshopProgram(path)) ...
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::nativeformat {

inline constexpr std::size_t kMaxInfoBytes = 1048576;

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
domain::Digest Digest(std::string_view bytes);

// 1 to 128 ASCII letters and digits.
bool ValidPackageName(std::string_view name);

// A valid relative path that is valid UTF-8, already in Normalization Form C
// and has no segment above 255 bytes; else ErrInvalidValue.
Error ValidatePath(std::string_view path);

// One file of a package's content.
struct SourceFile {
  domain::RelativePath Path;
  std::uint64_t Size = 0;
  domain::Digest SHA256;
  friend bool operator==(const SourceFile&, const SourceFile&) = default;
};
QB_JSON_FIELDS(SourceFile, field("path", &SourceFile::Path), field("size", &SourceFile::Size),
               field("sha256", &SourceFile::SHA256));

// One install rule of the server.
struct Rule {
  std::string Type;
  std::string Target;  // as written in the file
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Info {
  std::string PackageName;
  std::string Version;
  std::string MinRevision;  // canonical base-10 digits
  std::vector<std::string> Dependencies;
  std::vector<Rule> Rules;  // server rules, in file order
  friend bool operator==(const Info&, const Info&) = default;
};

// Why a Workshop item's Info.json cannot be used: "WORKSHOP_INFO_INVALID",
// "WORKSHOP_RULE_UNKNOWN" or "WORKSHOP_CLIENT_ONLY" and what it concerns.
// The error carrying it wraps ErrInvalidValue; its text is "<code>: <object>".
struct InfoError {
  std::string Code;
  std::string Object;
};

// The Info.json of a native package delivered through a mod plan: every key
// required. Every refusal is ErrInvalidValue.
Result<Info> ParseInfo(std::string_view bytes);
// The Info.json of a Workshop item: only "InstallRule" required, only the
// server rules kept. Refusals are an InfoError (see above) or ErrInvalidValue.
Result<Info> ParseWorkshopInfo(std::string_view bytes);

// ---- the readers of native JSON files (Info.json, install records)

// One JSON object of 1 to 1048576 bytes of UTF-8, nothing after it but
// white space, no key repeated; ErrInvalidValue otherwise.
Result<json::Value> ReadObject(std::string_view bytes);
using Members = std::map<std::string, const json::Value*, std::less<>>;
// The members of an object whose names all come from the two lists, with
// every required one present, once, and null only where allowed;
// ErrInvalidValue otherwise.
Result<Members> ClosedObject(const json::Value& v, std::initializer_list<std::string_view> required,
                             std::initializer_list<std::string_view> optional,
                             std::initializer_list<std::string_view> nullable);
// A string of 1 to max bytes without control characters, DEL or U+FFFD.
bool Text(const json::Value* v, std::size_t max, std::string* out = nullptr);
// A list of at most max such strings of up to 1024 bytes each.
bool StringList(const json::Value* v, std::size_t max, std::vector<std::string>* out);
// A bare canonical JSON integer from 0 to 2^63-1.
bool Integer(const json::Value* v, std::uint64_t* out);

// ---- extensions

// Code that the operating system or a mod loader could load: .asi .bat .cmd
// .com .dll .dylib .exe .msi .ps1 .scr .so in any letter case, and versioned
// shared libraries (libx.so.1, libx.so.1.2), which Linux loads as readily.
bool IsWorkshopProgram(std::string_view path);
// A program, or one of the further extensions game-written data may never
// have (.js, .pak, .utoc and the rest).
bool IsForbiddenMutableExtension(std::string_view path);
// 1 to 32 entries, each "." and 1 to 15 of a-z 0-9, strictly ascending, none
// forbidden; else ErrInvalidValue.
Error ValidateMutableExtensions(const std::vector<std::string>& extensions);
// Whether a file under a mutable scope has one of the allowed extensions.
bool MatchesMutableExtension(std::string_view path, const std::vector<std::string>& allowed);
// A fresh copy of the thirteen default extensions of game-written data.
std::vector<std::string> DefaultMutableDataExtensions();

// ---- the native loader's enablement list

// One mod the list must switch on or off.
struct Enablement {
  std::string Name;
  bool Enabled = false;
};

// One planned byte: the digit of a managed line.
struct ValueChange {
  std::size_t Offset = 0;  // from the first byte of the file, a byte order mark included
  char Before = 0;
  char After = 0;          // '1' or '0'
  friend bool operator==(const ValueChange&, const ValueChange&) = default;
};

// A patch that changes only the digits of managed lines: the writer applies
// it to the file it holds open only when the file still has BeforeSHA256,
// and checks AfterSHA256 when done. The file's length never changes.
struct EnablementPatch {
  domain::Digest BeforeSHA256;
  domain::Digest AfterSHA256;
  std::vector<ValueChange> Changes;  // in the order of the lines
  std::string Bytes;                 // the whole patched content
};

// Plans the list for the desired entries (at most 64): every desired mod
// must have exactly one line "<Name>: 0|1" (blanks and a ";" comment
// allowed) spelled as desired; other lines are left as they are; line
// endings LF or CRLF throughout; the file 1 to 65536 bytes of UTF-8 without
// NUL. ErrInvalidValue otherwise; the plan never adds or removes a line.
Result<EnablementPatch> PlanEnablement(std::string_view file, const std::vector<Enablement>& desired);

// Whether an output is a Lua mod's own "enabled.txt" directly under the
// rule's destination prefix, which the loader reads and the package does
// not install.
bool IsExcludedNativeRuleOutput(std::string_view ruleType, std::string_view destinationPrefix,
                                std::string_view destinationPath);

}  // namespace qb::modmanager::nativeformat
