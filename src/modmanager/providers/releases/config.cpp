// The mod runtime mapping configuration and its only reader.
#include "modmanager/providers/releases/config.h"

#include <set>
#include <tuple>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/domain/instance.h"
#include "modmanager/integration/integration.h"

namespace qb::modmanager::releases {
namespace {

const Error& invalid() { return domain::ErrInvalidValue; }

bool trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  return s.empty() || (!space(s.front()) && !space(s.back()));
}

// Under INSTALL or CONFIG with a valid relative part.
bool installOrConfig(const ports::ManagedPath& p) {
  return (p.Root == ports::RootInstall || p.Root == ports::RootConfig) && !p.Relative.Validate() &&
         !p.Relative.String().empty();
}

Error validateSource(const SourceMapping& s) {
  if (s.Workshop) {
    if (!s.Format.empty() || !s.Packages.empty()) return invalid();
    return s.Workshop->Validate(s.ID) ? invalid() : Error{};
  }
  if (s.Format != "ZIP" && s.Format != "TAR_GZ") return invalid();
  if (s.Packages.empty() || s.Packages.size() > 64) return invalid();
  for (const Package& p : s.Packages) {
    if (p.Identity.Validate() || p.Identity.SourceID != s.ID || p.Versions.empty()) return invalid();
    for (const Version& v : p.Versions) {
      if (v.ArchiveStripPrefix && !v.ArchiveStripPrefix->String().empty() && v.ArchiveStripPrefix->Validate()) {
        return invalid();
      }
    }
  }
  return {};
}

}  // namespace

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
  std::set<std::pair<ports::ManagedPath, std::string>> fields;
  for (const RuntimeField& f : ModFields) {
    if (!installOrConfig(f.Target) || f.Ref.empty() || f.Ref.size() > 128) return invalid();
    if (!fields.emplace(f.Target, f.Ref).second) return invalid();
  }
  return {};
}

Result<std::pair<MappingConfig, SourceTable>> DecodeMappingConfig(std::string_view document) {
  // Go's rules with unknown members refused: names exactly or else without
  // regard to case, a repeated key's later value.
  json::DecodeOptions options = json::DecodeOptions::Lenient();
  options.refuse_unknown_keys = true;
  Result<MappingConfig> decoded = json::Unmarshal<MappingConfig>(document, options);
  if (!decoded) return Fail(invalid());
  MappingConfig config = std::move(*decoded);

  if (config.Version != 1 || (config.Scope != "TEST" && config.Scope != "PRODUCTION")) return Fail(invalid());
  if (config.Sources.empty() || config.Sources.size() > 16 || config.RuntimeLayouts.size() > 128) {
    return Fail(invalid());
  }

  if (config.WorkshopRulesets.size() > 64) return Fail(invalid());
  for (auto& [key, ruleset] : config.WorkshopRulesets) {
    Result<integration::Document> doc = integration::Validate("ruleset", ruleset.text);
    if (!doc || domain::Digest(key).Validate()) return Fail(invalid());
    const std::string encoded = doc->JSON();
    if (key != encoding::HexEncode(crypto::Sha256Sum(encoded))) return Fail(invalid());
    ruleset.text = encoded;
  }

  std::set<std::tuple<std::string, std::string, std::string, std::string, std::string>> layouts;
  for (const RuntimeLayout& layout : config.RuntimeLayouts) {
    if (layout.validate()) return Fail(invalid());
    if (!layouts.emplace(layout.GameID, layout.RuntimeVariant, layout.OS, layout.Arch, layout.BuildIdentity).second) {
      return Fail(invalid());
    }
  }

  if (config.WorkshopTools.size() > 8) return Fail(invalid());
  if (!config.WorkshopWorkspace.empty() || config.WorkshopWorkspaceBytes != 0) {
    if (config.WorkshopTools.empty() || config.WorkshopWorkspaceBytes < (std::uint64_t{64} << 20) ||
        config.WorkshopWorkspaceBytes > (std::uint64_t{32} << 30) || config.WorkshopWorkspace.empty() ||
        config.WorkshopWorkspace.size() > 512) {
      return Fail(invalid());
    }
  }
  for (const auto& [tool, digest] : config.WorkshopTools) {
    if (domain::ID(tool).Validate() || domain::Digest(digest).Validate()) return Fail(invalid());
  }

  SourceTable table;
  for (const SourceMapping& source : config.Sources) {
    if (source.ID.Validate() || !source.Revision.Present() || source.Revision.Validate()) return Fail(invalid());
    integration::Reference ref{source.ID, source.Revision};
    if (table.contains(ref)) return Fail(invalid());
    if (validateSource(source)) return Fail(invalid());
    table.emplace(std::move(ref), source);
  }

  if (config.NativeContents.size() > 256) return Fail(invalid());
  for (const auto& [digest, content] : config.NativeContents) {
    if (domain::Digest(digest).Validate() || content.Info.empty() || content.Info.size() > (1u << 20) ||
        content.Files.empty() || content.Files.size() > 100000) {
      return Fail(invalid());
    }
  }
  return std::pair{std::move(config), std::move(table)};
}

}  // namespace qb::modmanager::releases
