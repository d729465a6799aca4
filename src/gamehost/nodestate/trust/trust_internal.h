// Checks the trust package's operations share: the configuration's rules,
// the one URL an endpoint policy allows, host CA roots and the
// configuration digest. Not for use outside src/gamehost/nodestate/trust.
#pragma once

#include <string>

#include "base/crypto/x509.h"
#include "base/error/error.h"
#include "gamehost/nodestate/trust/state.h"

namespace qb::gamehost::trust {

// Every rule of a configuration; failures are ErrInvalid.
Error validateConfig(const PublicConfig& config);

// The exact text of the one URL policy allows ("wss://" authority path,
// the path percent-encoded where a URL path may not carry a character
// raw), or ErrInvalid.
Result<std::string> endpointURL(const EndpointPolicy& policy);

// A host CA root: 1 to 16,384 characters of canonical standard base64 of
// one DER certificate that is a self-issued, self-signed CA allowed to sign
// certificates; anything else is ErrInvalid.
Result<crypto::Certificate> parseCA(std::string_view encoded);

// SHA-256 of the configuration's canonical JSON.
Result<Digest> configDigest(const PublicConfig& config);

}  // namespace qb::gamehost::trust
