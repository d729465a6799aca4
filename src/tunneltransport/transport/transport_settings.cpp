/*
 * Reads the transport settings file and applies its one choice, port mapping, to a hook.
 * LoadConfig finds and checks the file, and parseConfig reads its text with a small strict reader
 * that allows one flat object with known keys. Refusals wrap ErrConfigInvalid; those of the parser
 * also carry a byte offset, from which LoadConfig has the message for the operator made.
 * RegisterPortMapper then takes the resulting Config and installs the factory, or reports why it
 * cannot.
 */
#include "tunneltransport/transport/transport_settings.h"

#include <set>

#include "base/fs/fs.h"
#include "base/fs/rel_path.h"
#include "base/json/reader.h"
#include "base/json/settings_file.h"

namespace qb::tunneltransport {
namespace {

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A refusal of the text at a byte offset, or of a key's value at its
// offset: CONFIG_INVALID, placed for the operator who edited the file.
Error invalidAt(std::size_t offset) {
  return Error::Typed(std::string(ErrConfigInvalid.Message()), json::ReadError{offset}, ErrConfigInvalid);
}
Error invalidKey(const std::string& key, std::size_t offset, std::string_view why) {
  return Error::Typed(std::string(ErrConfigInvalid.Message()) + ": " + key + " " + std::string(why),
                      json::DecodeFault{key, offset}, ErrConfigInvalid);
}

}  // namespace

Result<Config> parseConfig(std::string_view in) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < in.size() && space(in[i])) ++i;
  };
  skip();
  // For an empty or blank text i equals the size here, so the bounds test must come before the
  // byte is read.
  if (i >= in.size() || in[i] != '{') return Fail(invalidAt(i));
  ++i;
  Config cfg;
  std::set<std::string> seen;
  bool first = true;
  for (;;) {
    skip();
    if (i < in.size() && in[i] == '}') {
      ++i;
      break;
    }
    if (!first) {
      // After the comma the code below demands a quote, so a trailing comma as in
      // {"schema_version":1,} is refused at the closing brace.
      if (i >= in.size() || in[i] != ',') return Fail(invalidAt(i));
      ++i;
      skip();
    }
    first = false;
    // A key: a plain string without escapes (no key of these settings has
    // one).
    if (i >= in.size() || in[i] != '"') return Fail(invalidAt(i));
    const std::size_t end = in.find('"', i + 1);
    if (end == std::string_view::npos) return Fail(invalidAt(in.size()));
    const std::string key(in.substr(i + 1, end - i - 1));
    // A backslash before a quote would end the key too early in the search above. Refusing it here
    // keeps such a key from being taken for a shorter one.
    if (key.find('\\') != std::string::npos) return Fail(invalidAt(i));
    // The key is recorded before its value is read, so a repeat is refused even when both values
    // agree.
    if (!seen.insert(key).second) return Fail(invalidKey(key, i, "is given twice"));
    i = end + 1;
    skip();
    if (i >= in.size() || in[i] != ':') return Fail(invalidAt(i));
    ++i;
    skip();
    // The value is raw text up to a space, comma or closing brace and is compared letter by
    // letter. That is why 1.0, 01 and "1" all fail although they resemble 1, and why an empty
    // value fails too.
    const std::size_t start = i;
    while (i < in.size() && !space(in[i]) && in[i] != ',' && in[i] != '}') ++i;
    const std::string_view raw = in.substr(start, i - start);
    if (key == "schema_version") {
      // Nothing is stored: Config already starts with version 1, the one value accepted.
      if (raw == "1") continue;
      return Fail(invalidKey(key, start, "must be 1"));
    }
    if (key == "automatic_port_mapping") {
      if (raw == "true" || raw == "false") {
        cfg.AutomaticPortMapping = raw == "true";
        continue;
      }
      return Fail(invalidKey(key, start, "must be true or false"));
    }
    return Fail(invalidKey(key, start, "is not a key of these settings"));
  }
  skip();
  if (i != in.size()) return Fail(invalidAt(i));
  // The version is required although Config has a default for it. A missing key has no place of
  // its own, so the end of the text is given.
  if (!seen.contains("schema_version")) return Fail(invalidKey("schema_version", in.size(), "is missing"));
  return cfg;
}

Result<Config> LoadConfig(const std::string& dataRoot) {
  auto root = fs::Dir::Open(dataRoot);
  if (!root) {
    // An absent root means nothing was configured. Any other failure to open it is an error, so
    // unreadable settings do not pass for defaults.
    if (Is(root.error(), fs::ErrNotFound)) return Config{};
    return Fail(Errorf("%w: cannot open protected root", ErrConfigInvalid));
  }
  const auto name = fs::RelPath::MustParse(kTransportSettingsFile);
  // Lstat describes the entry itself, so a symbolic link shows up as a link and fails the regular
  // file check.
  auto entry = root->Lstat(name);
  if (!entry) {
    if (Is(entry.error(), fs::ErrNotFound)) return Config{};
    return Fail(Errorf("%w: configuration must be a regular file within size limit", ErrConfigInvalid));
  }
  if (entry->type != fs::FileType::Regular || entry->size > kTransportSettingsLimit) {
    return Fail(Errorf("%w: configuration must be a regular file within size limit", ErrConfigInvalid));
  }
  auto file = root->OpenFile(name);
  if (!file) return Fail(Errorf("%w: cannot open configuration", ErrConfigInvalid));
  // The entry could be replaced between Lstat and OpenFile. Comparing the open file with the entry
  // seen before catches that.
  auto opened = file->Info();
  if (!opened || opened->type != fs::FileType::Regular || !fs::SameFile(*opened, *entry)) {
    return Fail(Errorf("%w: configuration changed while opening", ErrConfigInvalid));
  }
  // Looks at the name once more, to be sure it still leads to the file that is now open.
  auto again = root->Lstat(name);
  if (!again || again->type != fs::FileType::Regular || !fs::SameFile(*again, *opened)) {
    return Fail(Errorf("%w: configuration entry changed", ErrConfigInvalid));
  }
  // The limit is given again because the file may have grown since its size was read.
  auto bytes = file->ReadAll(kTransportSettingsLimit);
  if (!bytes) return Fail(Errorf("%w: cannot read bounded configuration", ErrConfigInvalid));
  auto config = parseConfig(*bytes);
  // The refusal names the file, the key and the place, for the operator
  // who edited it.
  if (!config) return Fail(json::SettingsFileRefusal(root->name() + "/" + std::string(kTransportSettingsFile), *bytes,
                                                     config.error()));
  return config;
}

Error RegisterPortMapper(const Config& config, engine::PortMapperFactory factory, engine::PortMapperHook& hook) {
  // Settings of a schema this build does not know are not acted on, either way.
  if (config.SchemaVersion != 1) return ErrConfigInvalid;
  if (!config.AutomaticPortMapping) {
    // It does not matter who installed the mapper: even another installer's hook gives this answer
    // when mapping is off.
    if (hook.Installed()) return ErrPortMapperRestartRequired;
    return {};
  }
  // The file name serves as the installer's name, by which a repeated call is told from a
  // conflict.
  if (hook.Install(kTransportSettingsFile, std::move(factory))) return {};
  // Install has refused. If the hook is taken, someone else holds it; if it is still empty, the
  // factory was missing.
  if (hook.Installed()) return ErrPortMapperConflict;
  return Error::New("port mapper is required");
}

}  // namespace qb::tunneltransport
