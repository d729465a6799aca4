// Package-internal pieces shared by the record codecs: the nested encodings of
// bindings and authorizations and their decoders, and the feature gate every
// mod command passes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "modmanager/wire/binding.h"
#include "modmanager/wire/features.h"
#include "modmanager/wire/fields.h"

namespace qb::modmanager::modwire {

Bytes encodeBinding(const Binding& binding);
Bytes encodeAuthorization(const SignedAuthorization& authorization);

// Parses a nested binding and validates it. The binding is returned with the
// result of Validate; a caller must not use it when an error comes back.
std::pair<Binding, Error> decodeBinding(ByteView data);
// Parses a nested authorization; only the length of BodySHA256 (32 bytes) is
// checked here, the rest by ValidateStructure.
Result<SignedAuthorization> decodeAuthorization(ByteView data);

// True when list has no more entries than names, each is one of names, and
// none occurs twice.
bool validSet(const std::vector<std::string>& list, const std::vector<std::string>& names);

// The common gate of every mod command: the minor is at least 32, the
// features are valid with Management, and every required family and driver
// was negotiated. Otherwise CapabilityUnavailable.
Error requireFeatures(std::uint32_t minor, const std::vector<std::string>& families,
                      const std::vector<std::string>& drivers, const Features& features);

}  // namespace qb::modmanager::modwire
