// The rules of material documents that their schemas cannot state: paths
// that must not nest, ranges in order, URLs that name real hosts, drivers a
// verified integration was accepted with, unique names.
#include <re2/re2.h>

#include <set>
#include <vector>

#include "base/encoding/utf8.h"
#include "base/netip/netip.h"
#include "modmanager/integration/internal.h"

namespace qb::modmanager::integration {

namespace {

const Error& invalid() { return domain::ErrInvalidValue; }

bool inList(std::initializer_list<std::string_view> list, std::string_view key) {
  for (std::string_view k : list) {
    if (k == key) return true;
  }
  return false;
}

// Picks the rule by the name of the member alone, wherever it stands in the document. A name that
// is not listed passes, so a new path or limit member gets no check until it is added here.
Error textRule(std::string_view kind, std::string_view key, const std::string& text) {
  if (inList({"path", "source", "relative", "root_path", "exact_files", "mutable_paths", "relative_path",
              "relative_log_path", "destination_prefix"},
             key)) {
    // Validate() returns an Error, which is true on failure, so the refusal comes first here, the
    // other way round from the checks below.
    return domain::RelativePath(text).Validate() ? invalid() : Error();
  }
  if (key == "strip_prefix") {
    return text.empty() || !domain::RelativePath(text).Validate() ? Error() : invalid();
  }
  const json::Value v = json::Value::String(text);
  // These may be zero, unlike the limits in the next group.
  if (inList({"minimum", "maximum", "revision", "min_revision", "size_bytes", "archive_size_bytes"}, key)) {
    return decimal(&v).second ? Error() : invalid();
  }
  if (inList({"max_files", "max_download_bytes", "max_expanded_bytes", "max_output_bytes", "max_output_files",
              "max_snapshot_bytes"},
             key)) {
    const auto [n, ok] = decimal(&v);
    return ok && n > 0 ? Error() : invalid();
  }
  if (key == "max_mutable_bytes") {
    const auto [n, ok] = decimal(&v);
    // Zero mutable bytes are accepted in a ruleset only. In any other kind the value must be
    // positive.
    return ok && (n > 0 || kind == "ruleset") ? Error() : invalid();
  }
  if (key == "max_mutable_files") return decimal(&v).second ? Error() : invalid();
  if (inList({"source_url", "evidence_refs", "license_evidence"}, key)) {
    return validURL(text, false) ? Error() : invalid();
  }
  // An empty identity passes this general rule. validateWorkshopSource() is stricter for its
  // builds.
  if (key == "identities") return text.empty() || trimmedText(text) ? Error() : invalid();
  return {};
}

// Walks the whole document depth first and stops at the first failure. The elements of an array
// are checked under the array's own name, so each string in "exact_files" is held to the path
// rule. Numbers, booleans and nulls pass.
Error walkFacts(std::string_view kind, const json::Value& v, std::string_view key) {
  switch (v.kind()) {
    case json::Kind::kObject:
      // Both bounds must be decimals and may be equal: "1449" to "1449" is a range of one build,
      // while "5" to "4" is refused.
      if (textOf(&v, "kind") == "DECIMAL_RANGE") {
        const auto [lo, lo_ok] = decimal(v.Find("minimum"));
        const auto [hi, hi_ok] = decimal(v.Find("maximum"));
        if (!lo_ok || !hi_ok || hi < lo) return invalid();
      }
      for (const json::Member& m : v.object()) QB_CHECK(walkFacts(kind, m.value, m.key));
      return {};
    case json::Kind::kArray:
      for (const json::Value& e : v.array()) QB_CHECK(walkFacts(kind, e, key));
      return {};
    case json::Kind::kString:
      return textRule(kind, key, v.string_value());
    default:
      return {};
  }
}

bool validPercentEscapes(std::string_view s) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the sign, so "%4" at the end of the text is refused before
    // anything past the end is read.
    if (s[i] == '%' && (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2]))) return false;
  }
  return true;
}

const RE2& hostPattern() {
  static const RE2 kHost("^[a-z0-9](?:[a-z0-9-]*[a-z0-9])?(?:\\.[a-z0-9](?:[a-z0-9-]*[a-z0-9])?)+$");
  return kHost;
}

// False when the driver is absent or null, so callers may use the member without a further check
// once this returned true.
bool isDriver(const json::Value& family, std::initializer_list<std::string_view> drivers) {
  const json::Value* d = family.Find("driver");
  return d && d->is_object() && inList(drivers, textOf(d, "driver"));
}

}  // namespace

// Takes an https URL apart by hand and refuses user names, ports, queries, fragments and hosts
// that are addresses. With origin set the text must also be exactly scheme and host.
bool validURL(std::string_view text, bool origin) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = text.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return false;
  if (lowerASCII(scheme) != "https") return false;
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  const size_t auth_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, auth_end);
  const std::string_view tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (authority.find('@') != std::string_view::npos) return false;
  if (tail.find('?') != std::string_view::npos || tail.find('#') != std::string_view::npos) return false;
  if (!validPercentEscapes(tail)) return false;
  const std::string_view host = authority;
  // A colon in the host would begin a port or belong to an IPv6 address, and neither is accepted,
  // so "example.org:443" fails.
  if (host.starts_with("[") || host.find(':') != std::string_view::npos) return false;
  if (!RE2::FullMatch(host, hostPattern()) || host.size() >= 254) return false;
  if (netip::ParseAddr(host)) return false;
  if (!origin) return true;
  return tail.empty() && text == "https://" + std::string(host);
}

// Serves both a driver document and the driver inside a family. Driver names without a rule of
// their own pass.
Error validateDriver(const json::Value& body) {
  const std::string driver = textOf(&body, "driver");
  if (driver == "STRUCTURED_FILE_V1" || driver == "INI_REPEAT_V1") {
    std::set<std::string> refs;
    for (const json::Value& f : arrayOf(&body, "fields")) {
      if (!refs.insert(textOf(&f, "field_ref")).second) return invalid();
    }
  } else if (driver == "DOORSTOP_MONO_V1") {
    const json::Value* lib = body.Find("loader_library");
    const json::Value* target = body.Find("target_assembly");
    if (textOf(lib, "root") != "INSTALL" || textOf(target, "root") != "INSTALL") return invalid();
    if (pathKey(lib) == pathKey(target)) return invalid();
  }
  return {};
}

// Compares each pair once. Exact files are lowered first, so "README.md" and "readme.md" count as
// the same file.
Error validateFamily(const json::Value& body) {
  if (!uniqueStrings(body.Find("allowed_extensions")) || !uniqueStrings(body.Find("exact_files"))) {
    return invalid();
  }
  const json::Value::Array& exact = arrayOf(&body, "exact_files");
  for (size_t i = 0; i < exact.size(); ++i) {
    for (size_t j = i + 1; j < exact.size(); ++j) {
      if (exact[i].is_string() && exact[j].is_string() &&
          pathsOverlap(lowerASCII(exact[i].string_value()), lowerASCII(exact[j].string_value()))) {
        return invalid();
      }
    }
  }
  if (const json::Value* d = body.Find("driver"); d && d->is_object()) QB_CHECK(validateDriver(*d));
  const json::Value::Array& mappings = arrayOf(&body, "mappings");
  for (size_t i = 0; i < mappings.size(); ++i) {
    for (size_t j = i + 1; j < mappings.size(); ++j) {
      if (pathsOverlap(pathKey(mappings[i].Find("target")), pathKey(mappings[j].Find("target")))) return invalid();
    }
  }
  return {};
}

// Checks each family by itself and then the families against each other. The order matters: the
// first loop gathers the targets and driver names of all families, and the later checks need the
// complete lists.
Error validateIntegration(const json::Value& body) {
  QB_CHECK(validateWorkshopIntegration(body));
  QB_CHECK(validateNativeIntegration(body));
  if (!uniqueStrings(body.Find("available_actions"))) return invalid();
  bool loader_family = false;
  std::set<std::string> family_drivers;
  std::vector<std::string> targets;
  const json::Value::Array& families = arrayOf(&body, "families");
  for (const json::Value& f : families) {
    const std::string family = textOf(&f, "family");
    if (family == "LOADER_PLUGIN_V1") loader_family = true;
    QB_CHECK(validateFamily(f));
    if (family == "RUNTIME_CONTENT_V1") {
      const json::Value* a = f.Find("runtime_variant");
      const json::Value* b = body.Find("runtime_variant");
      if (!a || !b || !(*a == *b)) return invalid();
    }
    if (const json::Value* d = f.Find("driver"); d && d->is_object()) family_drivers.insert(textOf(d, "driver"));
    for (const json::Value& m : arrayOf(&f, "mappings")) {
      const std::string key = pathKey(m.Find("target"));
      // The list holds targets of this and all earlier families, so no two mappings in the
      // integration may overlap.
      for (const std::string& t : targets) {
        if (pathsOverlap(key, t)) return invalid();
      }
      targets.push_back(key);
    }
  }
  // Waits until all families are read, since the loader family may be any of them.
  for (const json::Value& a : arrayOf(&body, "available_actions")) {
    if (a.is_string() && a.string_value() == "CHANGE_LOADER" && !loader_family) return invalid();
  }
  std::vector<std::string> files;
  // A second pass is needed because the file a driver edits may clash with a target of a later
  // family. Two driver files must merely differ, but a driver file and a target must not overlap
  // at all.
  for (const json::Value& f : families) {
    if (!isDriver(f, {"STRUCTURED_FILE_V1", "INI_REPEAT_V1"})) continue;
    const std::string key = pathKey(f.Find("driver")->Find("file"));
    for (const std::string& earlier : files) {
      if (key == earlier) return invalid();
    }
    for (const std::string& t : targets) {
      if (pathsOverlap(key, t)) return invalid();
    }
    files.push_back(key);
  }
  std::set<std::string> source_ids;
  const json::Value::Array& sources = arrayOf(&body, "sources");
  for (const json::Value& s : sources) {
    // Only the ID counts, so listing revisions "3" and "4" of one source is refused as a
    // duplicate.
    if (!source_ids.insert(textOf(s.Find("source_ref"), "id")).second) return invalid();
    const json::Value* consumer = s.Find("consumer_app_id");
    if (textOf(&s, "provider_id") == "STEAM_WORKSHOP" && (!consumer || consumer->is_null())) return invalid();
  }
  // A family with the Workshop driver needs a Steam Workshop source for the same consumer app, or
  // there would be nothing to take its items from.
  for (const json::Value& f : families) {
    if (!isDriver(f, {"STEAM_WORKSHOP_V1"})) continue;
    const json::Value* want = f.Find("driver")->Find("consumer_app_id");
    bool found = false;
    for (const json::Value& s : sources) {
      const json::Value* consumer = s.Find("consumer_app_id");
      found = found || (textOf(&s, "provider_id") == "STEAM_WORKSHOP" && consumer && want && *consumer == *want);
    }
    if (!found) return invalid();
  }
  // Everything below applies to verified integrations only. Others may lack evidence or be
  // synthetic.
  if (textOf(&body, "verification") != "VERIFIED") return {};
  if (const json::Value* s = body.Find("synthetic"); s && s->is_bool() && s->bool_value()) return invalid();
  std::set<std::string> accepted;
  bool own_platform = false;
  for (const json::Value& e : arrayOf(&body, "evidence")) {
    // Evidence from another platform is passed over and can neither help nor harm.
    if (!samePlatform(e.Find("platform"), body.Find("platform"))) continue;
    own_platform = true;
    if (!uniqueStrings(e.Find("drivers"))) return invalid();
    for (const json::Value& d : arrayOf(&e, "drivers")) accepted.insert(d.is_string() ? d.string_value() : "");
  }
  if (!own_platform) return invalid();
  // The drivers of all evidence entries for this platform are pooled, so two entries may cover one
  // driver each. Accepted drivers that no family uses are no error.
  for (const std::string& d : family_drivers) {
    if (!accepted.contains(d)) return invalid();
  }
  return {};
}

Error validateSource(const json::Value& body) {
  QB_CHECK(validateWorkshopSource(body));
  if (!uniqueStrings(body.Find("origins")) || !uniqueStrings(body.Find("repositories"))) return invalid();
  for (const json::Value& o : arrayOf(&body, "origins")) {
    if (!o.is_string() || !validURL(o.string_value(), true)) return invalid();
  }
  const std::string provider = textOf(&body, "provider_id");
  const json::Value::Array& repositories = arrayOf(&body, "repositories");
  if (provider == "GITHUB_RELEASES") {
    if (repositories.empty()) return invalid();
    bool github = false;
    // The values can be read as strings here because the loop over the origins above has already
    // refused any other kind.
    for (const json::Value& o : arrayOf(&body, "origins")) github = github || o.string_value() == kGitHubAPIOrigin;
    if (!github) return invalid();
    for (const json::Value& r : repositories) {
      const std::string& text = r.string_value();
      const size_t slash = text.find('/');
      // Splits "owner/name" at the first slash. A part of "." or ".." is refused, as it would
      // change the path of a URL built from it.
      for (const std::string& part : {text.substr(0, slash), text.substr(slash + 1)}) {
        if (part == "." || part == "..") return invalid();
      }
    }
  } else if (!repositories.empty()) {
    return invalid();
  }
  const json::Value* caps = body.Find("capabilities");
  // An absent capability counts as not claimed, the same as false.
  auto capability = [&](std::string_view name) {
    const json::Value* c = caps ? caps->Find(name) : nullptr;
    return c && c->is_bool() && c->bool_value();
  };
  if (provider == "NEXUS_MODS") {
    for (std::string_view c : {"catalog", "download", "update", "dependencies", "redistribution"}) {
      if (capability(c)) return invalid();
    }
  }
  if (provider == "CURSEFORGE" && textOf(&body, "authentication") != "APPLICATION") return invalid();
  if ((textOf(&body, "authorization") == "AUTHORIZED" || capability("redistribution")) &&
      arrayOf(&body, "license_evidence").empty()) {
    return invalid();
  }
  return {};
}

// The sets of assets and paths live outside the loop over the steps, so an asset ID or path may be
// used once in the whole tutorial and not just once in a step. Step IDs must be unique as well.
Error validateTutorial(const json::Value& body) {
  const bool verified = textOf(&body, "verification") == "VERIFIED";
  if (const json::Value* s = body.Find("synthetic"); verified && s && s->is_bool() && s->bool_value()) {
    return invalid();
  }
  std::set<std::string> steps, assets, paths;
  for (const json::Value& step : arrayOf(&body, "steps")) {
    if (!steps.insert(textOf(&step, "step_id")).second) return invalid();
    if (!uniqueStrings(step.Find("field_refs"))) return invalid();
    const json::Value::Array& images = arrayOf(&step, "image_assets");
    const std::string state = textOf(&step, "image_state");
    // Refuses both mismatches: a step marked AVAILABLE without images, and a step with images
    // under any other state.
    if ((state == "AVAILABLE") != !images.empty()) return invalid();
    if (verified && state != "AVAILABLE") return invalid();
    for (const json::Value& image : images) {
      if (!assets.insert(textOf(&image, "asset_id")).second) return invalid();
      // Lowered first, so that "Save.png" and "save.png" clash.
      if (!paths.insert(lowerASCII(textOf(&image, "path"))).second) return invalid();
      if (verified && textOf(&image, "provenance") != "CAPTURED") return invalid();
    }
  }
  return {};
}

// Applies only when the integration names a source for the Workshop check. The reference must
// match at least one listed source, and every match must be a Steam Workshop source whose consumer
// app equals its game ID and whose app IDs are valid.
Error validateWorkshopIntegration(const json::Value& body) {
  const json::Value* ref = body.Find("workshop_check_source_ref");
  if (!ref || !ref->is_object()) return {};
  bool any = false;
  for (const json::Value& s : arrayOf(&body, "sources")) {
    if (!sameContent(s.Find("source_ref"), ref)) continue;
    any = true;
    const json::Value* consumer = s.Find("consumer_app_id");
    const json::Value* game = s.Find("provider_game_id");
    const json::Value* server = s.Find("server_app_id");
    if (textOf(&s, "provider_id") != "STEAM_WORKSHOP" || !consumer || !game || !(*consumer == *game) ||
        !consumer->is_string() || !domain::ValidSteamAppID(consumer->string_value()) || !server ||
        !server->is_string() || !domain::ValidSteamAppID(server->string_value())) {
      return invalid();
    }
  }
  if (!any) return invalid();
  // The source used for the check may not have a catalog qualification as well.
  for (const json::Value& q : arrayOf(&body, "catalog_qualifications")) {
    if (sameContent(q.Find("source_ref"), ref)) return invalid();
  }
  return {};
}

// Holds a source with a Workshop check to tighter rules than other sources: fixed ceilings on its
// limits, the Steam Web API as its one origin, and a consumer app equal to the provider's game ID.
// Without the check the function accepts at once.
Error validateWorkshopSource(const json::Value& body) {
  const json::Value* check = body.Find("workshop_check");
  if (!check || !check->is_object()) return {};
  if (!decimalsWithin(body.Find("limits"), {{"max_download_bytes", 2147483648ULL},
                                             {"max_expanded_bytes", 8589934592ULL},
                                             {"max_files", 100000}})) {
    return invalid();
  }
  const json::Value::Array& origins = arrayOf(&body, "origins");
  if (origins.size() != 1 || !origins[0].is_string() || origins[0].string_value() != kSteamWebAPIOrigin) {
    return invalid();
  }
  const json::Value* consumer = check->Find("consumer_app_id");
  const json::Value* game = body.Find("provider_game_id");
  if (!consumer || !game || !(*consumer == *game)) return invalid();
  if (!domain::ValidSteamAppID(textOf(check, "consumer_app_id")) ||
      !domain::ValidSteamAppID(textOf(check, "server_app_id"))) {
    return invalid();
  }
  if (textOf(check->Find("steamcmd"), "trusted_tool_id") == textOf(check->Find("ruleset"), "id")) return invalid();
  // walkFacts() lets an identity be any trimmed text, but a build here must be a decimal other
  // than zero.
  for (const json::Value& id : arrayOf(check->Find("builds"), "identities")) {
    const auto [n, ok] = decimal(&id);
    if (!ok || n == 0) return invalid();
  }
  return {};
}

// Runs the general walk over all members first, then the rules of the kind. An unknown kind is
// refused and not passed through, so a new kind needs a branch here before any document of it can
// validate.
Error validateSemantics(std::string_view kind, const json::Value& body) {
  QB_CHECK(walkFacts(kind, body, ""));
  if (kind == "driver") return validateDriver(body);
  if (kind == "family") return validateFamily(body);
  if (kind == "source") return validateSource(body);
  if (kind == "ruleset") return validateWorkshopRules(body);
  if (kind == "tutorial") return validateTutorial(body);
  if (kind == "integration") {
    QB_CHECK(validateCatalogQualifications(body));
    return validateIntegration(body);
  }
  return invalid();
}

}  // namespace qb::modmanager::integration
