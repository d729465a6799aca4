/*
 * Settles which settings text the caller goes on with and stores it when it is new. The profile is
 * decoded and its scope checked before the current text is read, so a bad profile fails even for a
 * tree that would have been left alone. Refusals and "keep what is there" returns all come before
 * the single write at the end.
 */
#include "desktop/service/localmods/local_mod_workshop_release.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/json/bind.h"

#include "modmanager/nativeformat/nativeformat.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/streams.h"
#include "modmanager/providers/releases/config.h"
#include "modmanager/signing/canonical_json.h"

namespace qb::desktop::service {

const std::string_view workshopReleaseProfile{};

namespace {

// The profile: the digests of the trust documents it succeeds and the
// complete settings it carries.
struct workshopReleaseDocument {
  std::vector<std::string> PriorTrustDigests;
  json::RawJSON Runtime;
};
QB_JSON_FIELDS(workshopReleaseDocument, field("prior_trust_digests", &workshopReleaseDocument::PriorTrustDigests),
               field("runtime", &workshopReleaseDocument::Runtime));

namespace mm = modmanager;

constexpr std::int64_t kTrustCanonicalLimit = 4194304;
constexpr std::string_view kProductionScope = "PRODUCTION";


}  // namespace

Result<std::string> workshopReleaseConfig(const Context& ctx, const fs::Dir& root, std::string_view current,
                                          std::string_view profile) {
  if (profile.empty()) return std::string(current);
  auto release = QB_TRY(json::Unmarshal<workshopReleaseDocument>(profile, json::DecodeOptions::Lenient()));
  auto stock = mm::releases::DecodeMappingConfig(release.Runtime.text);
  // A decoding failure and a wrong scope give the same error; the decoder's own error is dropped.
  if (!stock || stock->first.Scope != kProductionScope) return Fail(mm::domain::ErrInvalidValue);

  std::string publish;
  const bool merge = !current.empty();
  if (!merge) {
    publish = release.Runtime.text;
  } else {
    auto [settings, sources] = QB_TRY(mm::releases::DecodeMappingConfig(current));
    // Hashing the canonical form keeps key order and spacing from changing the digest. This runs
    // before the scope comparison, so a trust that cannot be canonicalised fails in either scope.
    const std::string trust = QB_TRY(mm::signing::CanonicalJSON(settings.Trust.text, kTrustCanonicalLimit));
    if (settings.Scope != stock->first.Scope) return std::string(current);
    const auto& prior = release.PriorTrustDigests;
    if (std::find(prior.begin(), prior.end(), modmanager::nativeformat::Digest(trust).String()) == prior.end()) return std::string(current);
    // Current {a:1} with profile {a:1, b:2} becomes {a:1, b:2}; current {a:3} is a conflict. The
    // edits touch only the decoded copy, so a conflict found midway discards them.
    for (const auto& [tool, digest] : stock->first.WorkshopTools) {
      auto it = settings.WorkshopTools.find(tool);
      if (it != settings.WorkshopTools.end() && it->second != digest) {
        return Fail(mm::domain::CodeFileConflict.AsError());
      }
      settings.WorkshopTools[tool] = digest;
    }
    settings.Trust = stock->first.Trust;
    publish = QB_TRY(json::Marshal(settings));
  }
  mm::executor::bytesReader bytes(publish);
  QB_CHECK(mm::executor::publishModPrivateFileAt(ctx, root, "runtime.json", bytes,
                                               static_cast<std::int64_t>(publish.size()), modmanager::nativeformat::Digest(publish), merge,
                                               false));
  return publish;
}

}  // namespace qb::desktop::service
