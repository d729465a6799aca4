// The formats of custom instance storage: the identifier rule every host,
// instance and candidate identifier of it follows, and the reference to the
// storage candidate chosen for one instance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/bind.h"

namespace qb::gamehost::instancestorage {

// True when text parses as a UUID of version 7 and is that UUID's canonical
// lower-case 36-character text. The variant bits are not examined.
bool ValidID(std::string_view text);

// The storage candidate chosen for one instance.
struct Reference {
  std::string InstanceID;
  std::string CandidateID;
  std::uint64_t CandidateRevision = 0;

  friend bool operator==(const Reference&, const Reference&) = default;
};
QB_JSON_FIELDS(Reference, field("instance_id", &Reference::InstanceID), field("candidate_id", &Reference::CandidateID),
               field("candidate_revision", &Reference::CandidateRevision));

}  // namespace qb::gamehost::instancestorage
