// For the control frame tests and fuzzer: a stand-in for the relay
// admission decoder, which lives above this package.
#pragma once

#include <string>

#include "base/encoding/bytes.h"
#include "base/wire/fields.h"
#include "desktop/service/controlframes/relay_admission_notice.h"

namespace qb::desktop::service {

// Field 1 is the room; every other field is skipped.
inline Result<relayAdmissionNotice> roomOnlyNotice(encoding::ByteView data) {
  relayAdmissionNotice notice;
  wire::FieldIterator it(data);
  while (true) {
    auto field = QB_TRY(it.Next());
    if (!field) break;
    if (field->number == 1) notice.roomID = std::string(QB_TRY(field->Text()));
  }
  return notice;
}

}  // namespace qb::desktop::service
