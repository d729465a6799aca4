/*
 * Reads the installed revision and size of one item from SteamCMD's Workshop manifest, and builds
 * the arguments for an anonymous download. Parsing goes from the bounds through the syntax and
 * root key to the item's table; lookups tolerate missing levels, so a gap surfaces as an empty
 * value that the last check refuses. Failures up to the root key are file conflicts, later ones a
 * stale plan.
 */
#include "modmanager/providers/steam/workshop_manifest.h"

#include <charconv>

#include "base/encoding/ascii.h"
#include "base/keyvalues/keyvalues.h"

#include "modmanager/domain/errors.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::providers::steam {

namespace {

// The dialect SteamCMD writes the Workshop manifest in: every escape,
// block comments, keys compared without case, no line break in a string.
keyvalues::Options workshopManifestSyntax() {
  return keyvalues::Options{.MaxDepth = kMaxManifestDepth,
                            .MaxToken = kMaxManifestToken,
                            .Escaping = keyvalues::Escapes::Extended,
                            .BlockComments = true,
                            .LineBreaks = false,
                            .EmptyKeys = false,
                            .FoldKeys = true};
}

// A value of the table, or the empty text when there is none.
std::string tableValue(const keyvalues::Table* table, const std::string& key) {
  if (table == nullptr) return {};
  auto it = table->values.find(key);
  return it == table->values.end() ? std::string() : it->second;
}

// Passes a null parent through, so calls can be nested without checks between them. The result is
// borrowed from the parent, so the parsed document must outlive it.
const keyvalues::Table* child(const keyvalues::Table* table, const std::string& key) {
  if (table == nullptr) return nullptr;
  auto it = table->tables.find(key);
  return it == table->tables.end() ? nullptr : it->second.get();
}

}  // namespace

Result<InstalledWorkshop> ParseWorkshopManifest(std::string_view data, std::string_view app, std::string_view item) {
  const Error unreadable = domain::CodeFileConflict.AsError();
  if (!domain::ValidSteamAppID(app) || !modwire::ValidSteamID(item) || data.size() > kMaxWorkshopManifestBytes) {
    return Fail(unreadable);
  }
  auto parsed = keyvalues::Parse(data, workshopManifestSyntax());
  // The root key exactly so: no other case, no escape.
  if (!parsed || parsed->RootKeyRaw != "\"AppWorkshop\"") return Fail(unreadable);
  const keyvalues::Table* root = parsed->Root.get();

  const Error stale = domain::CodePlanStale.AsError();
  // Lookup keys are in lower case because the syntax folds keys; "WorkshopItemsInstalled" would
  // find nothing here.
  const keyvalues::Table* itemTable =
      child(child(root, "workshopitemsinstalled"), encoding::ToLowerASCII(item));
  InstalledWorkshop out;
  out.Manifest = tableValue(itemTable, "manifest");
  const std::string size = tableValue(itemTable, "size");
  std::int64_t bytes = 0;
  auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), bytes);
  // The round trip through to_string refuses spellings that from_chars accepts: "0100" parses as
  // 100 but prints as "100". The end pointer catches trailing text such as "100x".
  const bool canonicalSize = !size.empty() && ec == std::errc() && ptr == size.data() + size.size() && bytes > 0 &&
                             std::to_string(bytes) == size;
  // Absent, or a value that is exactly "0" (a table under the key is not).
  auto zeroOrAbsent = [&](const std::string& key) {
    if (root->tables.contains(key)) return false;
    auto it = root->values.find(key);
    return it == root->values.end() || it->second == "0";
  };
  // Text comparison is enough for the app, since it was checked to be canonical above.
  if (tableValue(root, "appid") != app || !modwire::ValidSteamID(out.Manifest) || !canonicalSize ||
      !zeroOrAbsent("needsdownload") || !zeroOrAbsent("needsupdate")) {
    return Fail(stale);
  }
  out.Bytes = bytes;
  return out;
}

Result<std::vector<std::string>> WorkshopCommandArguments(std::string_view app, std::string_view item) {
  if (!domain::ValidSteamAppID(app) || !modwire::ValidSteamID(item)) return Fail(domain::ErrInvalidValue);
  // Each command and each of its values is an element of its own, and the login must come before
  // the download. The identifiers were checked to be plain decimals, so neither can add another
  // "+" command.
  return std::vector<std::string>{"+@ShutdownOnFailedCommand", "1", "+@NoPromptForPassword", "1", "+login",
                                  "anonymous", "+workshop_download_item", std::string(app), std::string(item), "+quit"};
}

}  // namespace qb::modmanager::providers::steam
