// The public endpoint observation producer of a control connection: for the
// instances players reach directly on the node's public address, it asks the
// game host service API for a fresh observation challenge of one instance
// per call (taking them in turn), checks the challenge against the
// instance's signed port leases, fills in the local listen port behind each
// public port, signs it with the host key and returns the kind-13 payload.
//
//   auto source = QB_TRY(NewPublicObservationSource(endpoint, client, journal, host_id, key, &clock));
//   config.PublicObservation = std::move(source);
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/encoding/bytes.h"
#include "base/time/clock.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/snapshot.h"
#include "gamehost/nodestate/publicendpoint/publicendpoint.h"

namespace qb::gamehost {

inline const Error ErrPublicChallengeUnavailable = Error::New("public observation challenge unavailable");
inline const Error ErrPublicChallengeRejected = Error::New("public observation challenge rejected");

// Empty bytes when no instance qualifies or no actual snapshot exists yet.
using PublicObservationSource = std::function<Result<encoding::Bytes>(const Context&)>;

// ErrInvalidControlFrame unless the endpoint is a "wss" URL with a host and
// the path "/game-host-control/v1/connect" (no user, query or fragment) and
// the key is the 64-byte Ed25519 seed and public key. The journal must
// outlive the source, and so must clock, on which the calls are bounded and
// the signatures dated ("public observation clock is required" without it).
Result<PublicObservationSource> NewPublicObservationSource(std::string_view control_endpoint, http::Client client,
                                                           Journal* journal, std::string host_id,
                                                           crypto::ByteView host_signing_key, const Clock* clock);

// The challenge the service API answers with (a JSON object of its eight
// keys and nothing else); ErrInvalidControlFrame for anything else.
Result<publicendpoint::Challenge> decodePublicChallenge(std::string_view body);

// The encoded signed observation of a challenge for the desired instance, or
// ErrInvalidControlFrame for a challenge that does not fit it.
Result<encoding::Bytes> signPublicChallenge(const publicendpoint::Challenge& challenge,
                                            const DesiredInstance& instance, crypto::ByteView host_signing_key,
                                            Time now);

}  // namespace qb::gamehost
