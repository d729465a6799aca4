/*
 * Turns one render action into a configuration file inside an instance. RenderConfig opens the
 * instance root as a handle, rewrites managed save paths in its own copy of the action, collects
 * checked entries, has the document rendered and only then touches the config folder. Folders are
 * walked from held handles, not from path text, so a name swapped later does not move the write.
 * The order matters: renderEntries must see save paths that are already absolute, and a bad value
 * must fail before folders are created.
 */
#include "gamehost/running/configrender/render.h"

#include <algorithm>

#include "base/fs/fs.h"
#include "gamehost/adapter/ini_values.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/configrender/files_internal.h"

namespace qb::gamehost {

namespace {

const Error& failed() { return ErrConfigRenderFailed; }

// Names the renderers whose values must not contain a line break. The match is exact, so "ini"
// yields false here and is refused later by renderDocument.
bool lineBased(std::string_view renderer) {
  return renderer == "KEY_VALUE" || renderer == "INI" || renderer == "LINE_LIST" || renderer == "UE_INI_STRUCT_V1";
}

// The value as a canonical scalar, or nothing for any other type (an absent
// value under a present key included).
std::optional<Scalar> canonicalScalar(const adapter::ConfigValue& v) {
  if (const bool* b = std::get_if<bool>(&v)) return Scalar(*b);
  if (const std::int64_t* i = std::get_if<std::int64_t>(&v)) return Scalar(*i);
  if (const double* f = std::get_if<double>(&v)) return Scalar(*f);
  if (const std::string* s = std::get_if<std::string>(&v)) return Scalar(*s);
  return std::nullopt;
}

// A line break in a line-based value would end its line and make the rest a line of its own:
// "a\nb" is refused for KEY_VALUE but accepted for JSON. Values that are not strings always fit.
bool fitsRenderer(const Scalar& v, bool line_based) {
  const std::string* s = std::get_if<std::string>(&v);
  return !line_based || !s || s->find_first_of("\r\n") == std::string::npos;
}

// The cases follow the order of Scalar's alternatives, so reordering that variant would mislabel
// advanced values without a compile error.
std::string advancedKind(const Scalar& v) {
  switch (v.index()) {
    case 0: return "BOOLEAN";
    case 1: return "INTEGER";
    case 2: return "DECIMAL";
    default: return "STRING";
  }
}

Error unsafeSave() { return Errorf("%w: managed save path is unsafe", failed()); }

}  // namespace

Result<ConfigRenderRuntime> NewConfigRenderRuntime(const runtime::InstancePaths& paths, InstanceRootOpener open_root) {
  if (runtime::ValidateInstancePaths(paths)) return Fail(Errorf("%w: instance paths are invalid", failed()));
  if (!open_root) return Fail(Errorf("%w: no held instance root is composed", failed()));
  return ConfigRenderRuntime(paths, std::move(open_root));
}

Result<std::pair<std::vector<renderEntry>, std::vector<renderEntry>>> renderEntries(
    const adapter::ConfigRenderAction& action) {
  const std::string& renderer = action.Profile.Renderer;
  bool line_based = lineBased(renderer);
  std::vector<renderEntry> mapped;
  for (const adapter::ConfigRenderMapping& m : action.Profile.Mappings) {
    // A mapping without a FieldID reads SourceValues under its destination key; one with a FieldID
    // reads Values under that id.
    const adapter::ConfigValues& source = m.FieldID.empty() ? action.SourceValues : action.Values;
    auto it = source.find(m.FieldID.empty() ? m.DestinationKey : m.FieldID);
    if (it == source.end()) {
      if (m.MissingValueBehavior == "OMIT") continue;
      return Fail(Errorf("%w: render field %q is missing", failed(), m.DestinationKey));
    }
    renderEntry entry{m.DestinationKey, m.DestinationSection, m.ValueEncoding, false, m.RepeatedValues};
    if (m.RepeatedValues) {
      const std::string* text = std::get_if<std::string>(&it->second);
      if (renderer != "INI" || m.FieldID.empty() || m.ValueEncoding != "STRING" || !text) {
        return Fail(Errorf("%w: repeated INI source is invalid", failed()));
      }
      // The parsed result is dropped: parsing serves as the check, and the entry keeps the raw
      // text. fitsRenderer is not asked, since a repeated value may hold several lines.
      if (!adapter::ParseINIValues(*text)) return Fail(Errorf("%w: repeated INI value is invalid", failed()));
      entry.value = *text;
    } else {
      auto scalar = canonicalScalar(it->second);
      if (!scalar || !fitsRenderer(*scalar, line_based)) {
        return Fail(Errorf("%w: render field %q is not a canonical scalar", failed(), m.FieldID));
      }
      entry.value = std::move(*scalar);
    }
    mapped.push_back(std::move(entry));
  }
  std::sort(mapped.begin(), mapped.end(), [](const renderEntry& a, const renderEntry& b) { return a.key < b.key; });
  std::vector<renderEntry> advanced;
  for (const auto& [key, value] : action.AdvancedValues) {  // already in key order
    auto scalar = canonicalScalar(value);
    if (!scalar || !fitsRenderer(*scalar, line_based)) {
      return Fail(Errorf("%w: advanced key %q is not a canonical scalar", failed(), key));
    }
    // Braced initializers are evaluated left to right, so advancedKind reads the scalar before it
    // is moved from.
    advanced.push_back(renderEntry{key, "", advancedKind(*scalar), std::move(*scalar), false});
  }
  if (mapped.size() + advanced.size() > kMaxRenderEntries) {
    return Fail(Errorf("%w: render entry count exceeds the safety limit", failed()));
  }
  return std::pair{std::move(mapped), std::move(advanced)};
}

// Replaces each managed save path's relative text with its absolute path. Results gather in a copy
// that is stored at the end, so a failure leaves the action as it was, and a second mapping with
// the same key still compares against the relative text.
Error ConfigRenderRuntime::resolveManagedPaths(const fs::Dir& root, adapter::ConfigRenderAction& action) const {
  adapter::ConfigValues resolved = action.SourceValues;
  for (const adapter::ConfigRenderMapping& m : action.Profile.Mappings) {
    if (!m.ManagedPathSource) continue;
    const std::string& rel = m.ManagedPathSource->InstanceRelativePath;
    auto it = action.SourceValues.find(m.DestinationKey);
    const std::string* value = it == action.SourceValues.end() ? nullptr : std::get_if<std::string>(&it->second);
    if (!m.FieldID.empty() || m.ValueEncoding != "STRING" || !rel.starts_with("save/") || !value || *value != rel) {
      return Errorf("%w: managed save path source is invalid", failed());
    }
    // The prefix test alone does not keep a path in the save folder: "save/../config/x" passes it,
    // cleans to config/x under the root and is refused by ValidateManagedPath.
    std::string absolute = runtime::CleanPath(paths_.Root + "/" + rel);
    if (runtime::ValidateManagedPath(paths_.Save, absolute)) return unsafeSave();
    QB_CHECK(validateManagedSaveAncestors(root, absolute));
    resolved[m.DestinationKey] = absolute;
  }
  action.SourceValues = std::move(resolved);
  return {};
}

Error ConfigRenderRuntime::validateManagedSaveAncestors(const fs::Dir& root, const std::string& absolute) const {
  auto rel = runtime::ManagedRelative(paths_.Root, absolute);
  if (!rel) return unsafeSave();
  // The walk replaces its handle at each step, so it uses a clone; RenderConfig still needs the
  // root for the config folder.
  auto held = root.Clone();
  if (!held) return unsafeSave();
  fs::Dir current = std::move(*held);
  // The save path is handed to the game as text, so this can only be a
  // check; it walks by handle so that each step looks where the last one did.
  for (const std::string& seg : internal::pathSegments(*rel)) {
    auto name = fs::RelPath::Parse(seg);
    if (!name) return unsafeSave();
    auto info = current.Lstat(*name);
    // Once a segment is missing, nothing below it can exist, so there is no link left to find and
    // the path is accepted.
    if (!info) return Is(info.error(), fs::ErrNotFound) ? Error() : unsafeSave();
    if (info->type == fs::FileType::Symlink) return unsafeSave();
    if (info->type != fs::FileType::Directory) continue;  // the next step cannot pass through it
    auto next = current.OpenDir(*name);
    if (!next) return Is(next.error(), fs::ErrNotFound) ? Error() : unsafeSave();
    current = std::move(*next);
  }
  return {};
}

Error ConfigRenderRuntime::RenderConfig(const Context& ctx, adapter::ConfigRenderAction action) const {
  if (Error err = ctx.Err(); err) return Errorf("%w: %v", failed(), err);
  // Held for the whole render: the save check and the write look where the
  // anchor is, whatever the root's path names meanwhile.
  Result<fs::Dir> root = open_root_(ctx);
  if (!root) return Errorf("%w: open the instance root: %v", failed(), root.error());
  QB_CHECK(resolveManagedPaths(*root, action));
  auto [mapped, advanced] = QB_TRY(renderEntries(action));
  std::string document = QB_TRY(renderDocument(mapped, advanced, action.Profile));

  // targetPath: the relative path is taken from the instance root and must
  // name a place inside the config folder.
  const std::string& rel = action.Profile.TargetRelativePath;
  if (rel.empty() || rel.size() > 512 || rel.front() == '/' || rel.find_first_of("\\:") != std::string::npos) {
    return Errorf("%w: render target is invalid", failed());
  }
  std::vector<std::string> segments;
  // The bound includes rel.size() so that a trailing slash is seen: for "config/" the second pass
  // starts at 7, finds an empty segment and is refused. After the last segment i is size plus one,
  // which ends the loop.
  for (std::size_t i = 0; i <= rel.size();) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string seg = rel.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return Errorf("%w: render target escapes its subtree", failed());
    segments.push_back(std::move(seg));
    i = j + 1;
  }
  std::string target = paths_.Root + "/" + rel;
  if (runtime::ValidateManagedPath(paths_.Config, target)) {
    return Errorf("%w: render target is outside the config subtree", failed());
  }
  auto config_rel = runtime::ManagedRelative(paths_.Root, paths_.Config);
  auto target_rel = runtime::ManagedRelative(paths_.Config, target);
  // A target of "config" gives ".", the folder itself, which leaves no file name to write.
  if (!config_rel || !target_rel || *target_rel == ".") {
    return Errorf("%w: render directory escapes the config subtree", failed());
  }

  // ensureRenderDirectory: the config folder is opened from the instance
  // root component by component, then the target's folders below it.
  const internal::DirectoryWords words{&failed(), "render directory escapes the config subtree",
                                     "render directory contains a non-directory component"};
  fs::Dir config =
      QB_TRY(internal::ensureDirectoryBeneath(*root, internal::pathSegments(*config_rel), 0700, words, false));
  std::vector<std::string> below = internal::pathSegments(*target_rel);
  std::string leaf = below.back();
  below.pop_back();
  fs::Dir parent = QB_TRY(internal::ensureDirectoryBeneath(config, below, 0700, words));

  // Lstat does not follow links, so a link already at the target is refused as not regular. A
  // missing target is the normal first render and falls through.
  auto info = parent.Lstat(fs::RelPath::MustParse(leaf));
  if (info && info->type != fs::FileType::Regular) {
    return Errorf("%w: render target already exists and is not a regular file", failed());
  }
  if (before_write_) before_write_();
  // Takes the parent's handle and not the target's path, so a folder renamed after the checks
  // still receives the file.
  return internal::atomicReplaceBeneath(parent, leaf, document, ".config-render-", 0600, failed());
}

}  // namespace qb::gamehost
