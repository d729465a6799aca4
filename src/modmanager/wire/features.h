// The mod features one control session may use, as negotiated when it opens,
// and the gates that ask them. Every refusal is CapabilityUnavailable, without
// detail.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"

namespace qb::modmanager::modwire {

inline const Error CapabilityUnavailable = Error::New("CAPABILITY_UNAVAILABLE");

// The mod family and driver names, in their fixed order.
const std::vector<std::string>& KnownFamilies();
const std::vector<std::string>& KnownDrivers();

struct Features {
  bool Management = false;
  bool WorkshopAcquisition = false;
  bool WorkshopCheckProgress = false;
  bool WorkshopDiagnostics = false;
  std::vector<std::string> Families;
  std::vector<std::string> Drivers;
  bool NativeApplication = false;
  bool DirectoryExactFiles = false;
  bool NativeFirstInstall = false;
  bool DynamicCOSMirror = false;
  bool WorkshopMutableData = false;

  // CapabilityUnavailable when a list names an unknown or repeated family or
  // driver, or a flag is set without the flags it needs (every flag needs
  // Management).
  Error Validate() const;
  friend bool operator==(const Features&, const Features&) = default;
};
// The control server's JSON form: field names as keys, the three newest
// flags left out when false.
QB_JSON_FIELDS(Features, field("Management", &Features::Management),
               field("WorkshopAcquisition", &Features::WorkshopAcquisition),
               field("WorkshopCheckProgress", &Features::WorkshopCheckProgress),
               field("WorkshopDiagnostics", &Features::WorkshopDiagnostics, omitempty),
               field("Families", &Features::Families), field("Drivers", &Features::Drivers),
               field("NativeApplication", &Features::NativeApplication),
               field("DirectoryExactFiles", &Features::DirectoryExactFiles),
               field("NativeFirstInstall", &Features::NativeFirstInstall),
               field("DynamicCOSMirror", &Features::DynamicCOSMirror, omitempty),
               field("WorkshopMutableData", &Features::WorkshopMutableData, omitempty));

// Workshop acquisition (command type 27): minor at least 33, valid features
// with Management and WorkshopAcquisition.
Error RequireAcquisition(std::uint32_t minor, const Features& features);
// Server-granted mirror downloads: minor at least 35, valid features with
// Management and DynamicCOSMirror.
Error RequireDynamicCOSMirror(std::uint32_t minor, const Features& features);

// The tokens that describe the record, flags first (management, Workshop
// acquisition, download diagnostics, check progress, native application,
// exact files, native first install, dynamic mirror, mutable data, each only
// when set), then "MOD_FAMILY_" and "MOD_DRIVER_" with each name in list
// order; CapabilityUnavailable when the record is not valid.
Result<std::vector<std::string>> Tokens(const Features& features);

// What the node offers for mod control: management, native application,
// exact files, native first install, every family and driver, and each
// Workshop and mirror feature whose token the node advertises.
Features ControlFeatures(const std::vector<std::string>& advertised);

// The features both sides name, each limited by the minor (nothing below 32,
// Workshop acquisition from 33, check progress from 34, the dynamic mirror
// from 35); an all-false record and CapabilityUnavailable when the local
// features are unusable or the peer's tokens are refused.
Result<Features> Negotiate(std::uint32_t minor, const std::vector<std::string>& peer, const Features& local);

}  // namespace qb::modmanager::modwire
