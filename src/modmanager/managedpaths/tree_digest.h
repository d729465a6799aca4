// The tree digest: the identity of a Workshop content tree everywhere the mod
// manager names one (the content index, the journal's acquisition events and
// sealed contents, a plan's Workshop evidence). Every component that digests
// a tree uses this one form.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/json/bind.h"

namespace qb::modmanager::managedpaths {

// One file of a tree.
struct WorkshopFile {
  std::string Path;  // below the tree's root, "/" separated, no leading "/"
  std::int64_t Size = 0;
  std::string SHA256;  // of the content, 64 lower-case hexadecimal characters
  friend bool operator==(const WorkshopFile&, const WorkshopFile&) = default;
};
// As a row of a sealed content's index (executor/workshop_content.h).
QB_JSON_FIELDS(WorkshopFile, field("path", &WorkshopFile::Path), field("size", &WorkshopFile::Size),
               field("sha256", &WorkshopFile::SHA256));

// SHA-256, as 64 lower-case hexadecimal characters, over the lines
// "<path>\t<size>\t<sha256>\n" of the rows in the order given. A tree's
// digest is taken over its rows in ascending byte order of path; this
// function does not sort, so callers that do not hold the rows in that order
// sort them first. No rows give the SHA-256 of empty input.
std::string workshopTreeDigest(std::span<const WorkshopFile> files);

}  // namespace qb::modmanager::managedpaths
