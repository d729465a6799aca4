// The structured-file activation family: one in-place edit of one
// configuration file of a game instance, from a package's signed family
// material and the values a plan chose. Only the fields the material declares
// and the mod manager owns change; every other byte of the file stays. The
// family writes nothing: it reads the current file through the caller's
// reader and hands back the new content with the digests of the file before
// and after, which the commit batch turns into a journaled file step.
//
//   activation::Request req{.Family = material, .Target = file, .Owners = owners,
//                           .Values = values, .Files = &reader, .MaxBytes = 1048576};
//   std::optional<activation::FileIntent> intent = QB_TRY(activation::Prepare(ctx, req));
//   if (intent) { auto content = intent->Open(); ... }   // none: already as wanted
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/values.h"
#include "modmanager/executor/families/file_reader.h"
#include "modmanager/ports/streams.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::executor::families::activation {

inline constexpr std::int64_t maxConfigBytes = 1048576;
inline constexpr std::size_t maxListItems = 500;
inline constexpr std::size_t maxActivationDepth = 64;

// Reads the current content of the file to edit.
using FileReader = families::FileReader;

// The value a plan chose for one field: a boolean, a text or a list of texts.
using Value = std::variant<bool, std::string, std::vector<std::string>>;

using ResolveDirectoryFunc = std::function<Result<std::string>(const Context& ctx, const ports::ManagedPath& dir)>;

struct Request {
  std::string Family;  // the family material document as signed
  ports::ManagedPath Target;
  std::map<std::string, std::string> Owners;  // field reference to owner label; only "MOD" may be written
  std::map<std::string, Value> Values;
  FileReader* Files = nullptr;  // required
  std::int64_t MaxBytes = 0;    // 1 to 1048576
  // Used by the repeated INI list format only.
  ResolveDirectoryFunc ResolveDirectory;
  std::vector<std::string> StartupArguments;
  std::optional<std::vector<std::string>> ManagedPackageNames;  // absent differs from empty
};

// The edit to make: the new content of the target with its digest, and the
// digest of the content it was computed from (none when the file was absent).
class FileIntent {
 public:
  ports::ManagedPath Target;
  std::optional<domain::Digest> ExpectedSHA256;
  domain::Digest SHA256;
  std::int64_t Size = 0;

  // A fresh reader over the new content on every call.
  std::unique_ptr<ports::Reader> Open() const;
  const std::string& content() const { return content_; }

 private:
  friend Result<std::optional<FileIntent>> Prepare(const Context& ctx, const Request& request);
  std::string content_;
};

// The intent, or none when the file exists and would not change by a byte.
// Failures of its own are bare codes: MOD_INVALID_INPUT, MOD_CAPABILITY_UNAVAILABLE,
// MOD_FILE_CONFLICT, MOD_WRITE_FAILED; the context's, the reader's and
// ResolveDirectory's errors pass unchanged.
Result<std::optional<FileIntent>> Prepare(const Context& ctx, const Request& request);

// True only for the driver "STRUCTURED_FILE_V1" with the format JSON, INI, XML
// or LUA_LITERAL. Prepare also accepts the pair INI_REPEAT_V1 / INI_REPEAT_V1.
bool SupportsDriver(std::string_view driver, std::string_view format);

// The checks that keep a Palworld server pointed at the managed Workshop
// directory: over its start arguments and over its mod settings file.
Error ValidateWorkshopArguments(const std::vector<std::string>& arguments, std::string_view directory);
Error ValidateWorkshopDirectory(std::string_view input, std::string_view directory);

// Whether a text can be written raw into the mod settings file.
bool validRepeatText(std::string_view text);

}  // namespace qb::modmanager::executor::families::activation
