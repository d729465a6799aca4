// The mod runtime mapping configuration and its only reader.
#include "modmanager/providers/releases/config.h"

#include <set>
#include <tuple>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/settings_file.h"
#include "modmanager/domain/instance.h"
#include "modmanager/integration/integration.h"

namespace qb::modmanager::releases {
namespace {

// Every rule in the checks below fails with this one code; DecodeMappingConfig adds the key at
// fault when it wraps it.
const Error& invalid() { return domain::ErrInvalidValue; }

// Looks at the first and last byte only, so "b 1" passes and "b1 " does not. Empty text passes
// too, which is why RuntimeLayout::validate tests for emptiness separately.
bool trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return s.empty() || (!space(s.front()) && !space(s.back()));
}

// Under INSTALL or CONFIG with a valid relative part.
bool installOrConfig(const ports::ManagedPath& p) {
  // Validate gives an error that is true on failure, so the negation means the path is valid. The
  // bare root, with an empty relative part, is refused.
  return (p.Root == ports::RootInstall || p.Root == ports::RootConfig) && !p.Relative.Validate() &&
         !p.Relative.String().empty();
}

// Checks the body of a source; its ID and Revision must already have been checked by the caller,
// since packages are compared with that ID here.
Error validateSource(const SourceMapping& s) {
  if (s.Workshop) {
    // A source is of one kind only: a Workshop mapping may not carry a format or release packages
    // as well.
    if (!s.Format.empty() || !s.Packages.empty()) return invalid();
    return s.Workshop->Validate(s.ID) ? invalid() : Error{};
  }
  if (s.Format != "ZIP" && s.Format != "TAR_GZ") return invalid();
  if (s.Packages.empty() || s.Packages.size() > 64) return invalid();
  for (const Package& p : s.Packages) {
    // A package must name the source that holds it, so an identity copied from another source is
    // refused even when it is valid in itself.
    if (p.Identity.Validate() || p.Identity.SourceID != s.ID || p.Versions.empty()) return invalid();
    for (const Version& v : p.Versions) {
      // An absent prefix and a present but empty one both pass; Validate is run only on text, and
      // refuses for instance "../x".
      if (v.ArchiveStripPrefix && !v.ArchiveStripPrefix->String().empty() && v.ArchiveStripPrefix->Validate()) {
        return invalid();
      }
    }
  }
  return {};
}

}  // namespace

// The Workshop mapping decides which list is read. In a decoded configuration the other one is
// empty, because validateSource refuses a source with both.
std::vector<domain::PackageIdentity> SourceMapping::Identities() const {
  std::vector<domain::PackageIdentity> out;
  if (Workshop) {
    for (const providers::steam::PinnedPackage& p : Workshop->Packages) out.push_back(p.Identity);
  } else {
    for (const Package& p : Packages) out.push_back(p.Identity);
  }
  return out;
}

Error RuntimeLayout::validate() const {
  if (GameID.empty() || RuntimeVariant.empty() || !trimmed(BuildIdentity) || BuildIdentity.empty() ||
      BuildIdentity.size() > 256) {
    return invalid();
  }
  if ((OS != domain::kOSWindows && OS != domain::kOSLinux) || (Arch != "amd64" && Arch != "arm64")) return invalid();
  // Without an engine the entrypoint may be left out but must be a valid relative path when given;
  // "MONO" makes it mandatory.
  if (Engine.empty()) {
    if (!Entrypoint.empty() && domain::RelativePath(Entrypoint).Validate()) return invalid();
  } else if (Engine == "MONO") {
    if (Entrypoint.empty() || domain::RelativePath(Entrypoint).Validate()) return invalid();
  } else {
    return invalid();
  }
  if (Protected.size() > 256 || ModFields.size() > 512) return invalid();
  std::set<ports::ManagedPath> seen;
  for (const ports::ManagedPath& p : Protected) {
    if (!installOrConfig(p) || !seen.insert(p).second) return invalid();
  }
  // The key is the target together with its reference, so one file may hold several fields, but
  // the same pair may not come twice.
  std::set<std::pair<ports::ManagedPath, std::string>> fields;
  for (const RuntimeField& f : ModFields) {
    if (!installOrConfig(f.Target) || f.Ref.empty() || f.Ref.size() > 128) return invalid();
    if (!fields.emplace(f.Target, f.Ref).second) return invalid();
  }
  return {};
}

// The checks run in order and the first breach ends the decode, so a document with several faults
// is reported for one of them.
Result<std::pair<MappingConfig, SourceTable>> DecodeMappingConfig(std::string_view document) {
  // Each refusal wraps the one code callers match, and names the key it
  // found at fault, so that an operator who edited the file is told where.
  auto at = [](std::string key, std::string_view why, Error cause = {}) {
    return Fail(Errorf("%w: %w", invalid(), json::SettingsKeyRefused(std::move(key), why, std::move(cause))));
  };
  // Go's rules with unknown members refused: names exactly or else without
  // regard to case, a repeated key's later value.
  json::DecodeOptions options = json::DecodeOptions::Lenient();
  options.refuse_unknown_keys = true;
  Result<MappingConfig> decoded = json::Unmarshal<MappingConfig>(document, options);
  if (!decoded) return Fail(Errorf("%w: %w", invalid(), decoded.error()));
  MappingConfig config = std::move(*decoded);

  if (config.Version != 1) return at("schema_version", "must be 1");
  if (config.Scope != "TEST" && config.Scope != "PRODUCTION") return at("scope", "must be \"TEST\" or \"PRODUCTION\"");
  if (config.Sources.empty() || config.Sources.size() > 16) return at("sources", "must list 1 to 16 sources");
  if (config.RuntimeLayouts.size() > 128) return at("runtime_layouts", "must list at most 128 layouts");

  if (config.WorkshopRulesets.size() > 64) return at("workshop_rulesets", "must hold at most 64 rulesets");
  // Bound by non-const reference because the text of each accepted ruleset is replaced in place;
  // the map's keys stay as they are.
  for (auto& [key, ruleset] : config.WorkshopRulesets) {
    Result<integration::Document> doc = integration::Validate("ruleset", ruleset.text);
    if (!doc) return at("workshop_rulesets." + key, "is not a valid ruleset", doc.error());
    if (domain::Digest(key).Validate()) return at("workshop_rulesets." + key, "is not named by a SHA-256 digest");
    const std::string encoded = doc->JSON();
    // The digest is taken over the validated document's own JSON, not the text as written, so
    // spacing and member order in the file don't change the expected key.
    if (key != encoding::HexEncode(crypto::Sha256Sum(encoded))) {
      return at("workshop_rulesets." + key, "is not named by the SHA-256 digest of its canonical form");
    }
    // From here on the stored text is the very text whose digest is its key.
    ruleset.text = encoded;
  }

  // Engine, entrypoint, protected paths and fields are not part of the key: two layouts that
  // differ only in those count as one layout listed twice.
  std::set<std::tuple<std::string, std::string, std::string, std::string, std::string>> layouts;
  for (const RuntimeLayout& layout : config.RuntimeLayouts) {
    if (layout.validate()) return at("runtime_layouts", "holds a layout of invalid values (game " + layout.GameID + ")");
    if (!layouts.emplace(layout.GameID, layout.RuntimeVariant, layout.OS, layout.Arch, layout.BuildIdentity).second) {
      return at("runtime_layouts", "lists one layout twice (game " + layout.GameID + ")");
    }
  }

  if (config.WorkshopTools.size() > 8) return at("workshop_tools", "must list at most 8 tools");
  // Setting either workspace field demands both. With a path alone the byte count is 0, so the
  // refusal names workshop_workspace_bytes. Tools may be listed without a workspace.
  if (!config.WorkshopWorkspace.empty() || config.WorkshopWorkspaceBytes != 0) {
    if (config.WorkshopTools.empty()) return at("workshop_workspace", "needs workshop_tools");
    // Both bounds are inclusive: 67108864 and 34359738368 bytes pass. The 64-bit operands matter,
    // as 32 << 30 does not fit in 32 bits.
    if (config.WorkshopWorkspaceBytes < (std::uint64_t{64} << 20) ||
        config.WorkshopWorkspaceBytes > (std::uint64_t{32} << 30)) {
      return at("workshop_workspace_bytes", "must be from 64 MiB to 32 GiB");
    }
    if (config.WorkshopWorkspace.empty() || config.WorkshopWorkspace.size() > 512) {
      return at("workshop_workspace", "must be 1 to 512 bytes long");
    }
  }
  for (const auto& [tool, digest] : config.WorkshopTools) {
    if (domain::ID(tool).Validate() || domain::Digest(digest).Validate()) {
      return at("workshop_tools." + tool, "must map a tool ID to a SHA-256 digest");
    }
  }

  SourceTable table;
  for (const SourceMapping& source : config.Sources) {
    const std::string named = "source " + source.ID.String();
    if (source.ID.Validate() || !source.Revision.Present() || source.Revision.Validate()) {
      return at("sources", "holds a source without a valid ID and Revision (" + named + ")");
    }
    integration::Reference ref{source.ID, source.Revision};
    // Tested before validateSource, so a repeat is reported as such. The same ID with revisions 3
    // and 4 gives two entries.
    if (table.contains(ref)) return at("sources", "lists one source and revision twice (" + named + ")");
    if (Error err = validateSource(source)) return at("sources", "holds a source of invalid values (" + named + ")", err);
    // The table stores its own copy of the source, so moving the configuration out at the end
    // leaves the table intact.
    table.emplace(std::move(ref), source);
  }

  if (config.NativeContents.size() > 256) return at("native_contents", "must hold at most 256 contents");
  for (const auto& [digest, content] : config.NativeContents) {
    // The info may be up to and including 1048576 bytes long.
    if (domain::Digest(digest).Validate() || content.Info.empty() || content.Info.size() > (1u << 20) ||
        content.Files.empty() || content.Files.size() > 100000) {
      return at("native_contents." + digest, "must be named by a digest and hold its info and 1 to 100000 files");
    }
  }
  return std::pair{std::move(config), std::move(table)};
}

}  // namespace qb::modmanager::releases
