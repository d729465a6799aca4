// Fresh X25519 key pairs for the tunnel's tests, as the tunnel holds them.
#pragma once

#include <cstring>

#include "base/crypto/x25519.h"
#include "tunneltransport/wireguard/messages.h"

namespace qb::tunneltransport::wireguard::testutil {

inline Key NewPrivate() {
  auto k = crypto::X25519PrivateKey::Generate().value();
  Key out;
  std::memcpy(out.data(), k.Bytes().data(), 32);
  return out;
}

inline Key PublicOf(const Key& priv) { return crypto::X25519PublicKeyFromPrivate(priv).value(); }

}  // namespace qb::tunneltransport::wireguard::testutil
