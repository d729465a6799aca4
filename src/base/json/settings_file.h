// The refusal of a settings file an operator edits: one error that names the
// file, the key and the line and column of the fault, whatever refused it
// (the reader, the typed decoder, or a rule of the settings themselves).
//
//   auto config = json::Unmarshal<Settings>(text, options);
//   if (!config) return Fail(json::SettingsFileRefusal(path, text, config.error()));
//   if (config->limit > 64) return Fail(json::SettingsFileRefusal(path, text,
//                                           json::SettingsKeyRefused("limit", "must be at most 64")));
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace qb::json {

// Wrapped by every SettingsFileRefusal: what the service reads its settings
// from was refused, and a restart of the same file meets the same refusal.
inline const Error ErrSettingsFileRefused = Error::New("settings file refused");

// The payload (As<DecodeFault>) of the typed decoder's refusals of one
// value: the key path of the member ("sources.Format"; elements of a list
// add no step) and, when the value came from text, its byte offset there.
struct DecodeFault {
  std::string key;
  std::size_t offset = static_cast<std::size_t>(-1);
};

// A rule of the settings broken at key (a path as DecodeFault's): the text
// is "<key> <why>", and SettingsFileRefusal finds the key's place in the
// document.
Error SettingsKeyRefused(std::string key, std::string_view why, Error cause = {});

// "settings file <file>: <what> (key <key>, line L column C)": the key
// and position found from cause (a reader error's offset, a DecodeFault, a
// SettingsKeyRefused); the parts it cannot tell are left out. An empty
// document is said to be empty. Wraps cause and ErrSettingsFileRefused.
// A text that starts with a UTF-8 byte order mark (an editor's "UTF-8 with
// BOM"), which JSON does not allow, is also told how to save it.
Error SettingsFileRefusal(std::string_view file, std::string_view text, const Error& cause);

// "settings file <file>: <cause>: <remedy>": the file cannot be read as the
// settings (missing where it must be, a link, a folder), with what the
// operator does about it. Wraps cause and ErrSettingsFileRefused.
Error SettingsFileUnusable(std::string_view file, const Error& cause, std::string_view remedy);

}  // namespace qb::json
