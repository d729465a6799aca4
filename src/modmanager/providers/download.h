// A download resolved for one commit, as the family preparers read it: the
// package it is for, the identity document it was resolved against, and
// either an address or, for a Steam Workshop item, the item's coordinates.
// The guarded source client that resolves addresses fills one; a Workshop
// provider fills the Workshop part and leaves URL empty.
#pragma once

#include <optional>
#include <string>

#include "base/time/time.h"
#include "modmanager/domain/package.h"
#include "modmanager/providers/read_model.h"

namespace qb::modmanager::providers {

// Decimal texts, checked by whoever reads them.
struct WorkshopDownload {
  std::string ConsumerAppID;
  std::string PublishedFileID;
  std::string ContentRevision;  // the manifest ID
};

struct Download {
  domain::PackageIdentity Package;
  Model Identity;   // kind "ModDownloadIdentity"
  std::string URL;  // empty for a Workshop item
  std::optional<WorkshopDownload> Workshop;
  Time ExpiresAt;  // the end of the download grant
};

}  // namespace qb::modmanager::providers
