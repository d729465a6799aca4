// What a signature check asks of the trust data: the purposes a mod
// document can be signed for, the query for one key and the record that
// answers it. ModTrust is the role the verifier calls; the local host's
// trust snapshot (trust_snapshot.h) plays it, the game host's mod
// management supplies another.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::signing {

struct ModSignaturePurposeValues {
  static constexpr std::array<std::string_view, 6> kValues = {
      "MOD_PLAN_V1",           "MOD_SOURCE_V1",          "MOD_RECOVERY_V1",
      "MOD_INTEGRATION_V1",    "MOD_NATIVE_RECOVERY_V1", "MOD_WORKSHOP_ACQUISITION_V1"};
};
using ModSignaturePurpose = domain::TextEnum<ModSignaturePurposeValues>;

inline constexpr std::string_view PurposePlan = "MOD_PLAN_V1";
inline constexpr std::string_view PurposeSource = "MOD_SOURCE_V1";
inline constexpr std::string_view PurposeRecovery = "MOD_RECOVERY_V1";
inline constexpr std::string_view PurposeIntegration = "MOD_INTEGRATION_V1";
inline constexpr std::string_view PurposeNativeRecovery = "MOD_NATIVE_RECOVERY_V1";
inline constexpr std::string_view PurposeWorkshopAcquisition = "MOD_WORKSHOP_ACQUISITION_V1";

struct ModTrustQuery {
  ModSignaturePurpose Purpose;
  std::string KeyID;
  // The signed object's header id; a text, since a lookup may be asked for
  // an object id that is not a valid identifier.
  std::string ObjectID;

  friend bool operator==(const ModTrustQuery&, const ModTrustQuery&) = default;
};

struct ModTrustRecord {
  ModTrustQuery Query;
  encoding::Bytes PublicKey;  // an Ed25519 key when 32 bytes long
  Time NotBefore{};
  Time NotAfter{};
  bool KeyRevoked = false;
  bool ObjectRevoked = false;
  // The lowest object revision the record vouches for.
  domain::Decimal MinimumRevision;
  // The revision of the trust data the record comes from.
  domain::Decimal TrustRevision;
};

// The trust lookup. Implementations are safe to call from any thread.
class ModTrust {
 public:
  virtual ~ModTrust() = default;
  virtual Result<ModTrustRecord> LookupModTrust(const Context& ctx, const ModTrustQuery& query) const = 0;
};

}  // namespace qb::modmanager::signing
