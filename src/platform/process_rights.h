// What this process may really do, as the kernel holds it: its capability
// sets (a service under its unit runs as root bounded to a few of them, and
// root's uid alone grants nothing more). Start-up reads them so that a
// missing right is reported once, by name, instead of failing the first
// operation that needs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace qb::platform {

// The kernel's capability numbers (a stable part of its interface) of the
// rights the service uses.
inline constexpr int kCapChown = 0;
inline constexpr int kCapDacOverride = 1;
inline constexpr int kCapFowner = 3;
inline constexpr int kCapKill = 5;
inline constexpr int kCapSetgid = 6;
inline constexpr int kCapSetuid = 7;
inline constexpr int kCapNetAdmin = 12;
inline constexpr int kCapNetRaw = 13;

struct ProcessCapabilities {
  std::uint64_t Effective = 0;
  std::uint64_t Permitted = 0;
  std::uint64_t Bounding = 0;
  std::uint64_t Ambient = 0;

  // Whether the capability (a CAP_* number) is effective.
  bool Has(int capability) const;
  // The needed capabilities (CAP_* numbers) that are not effective, by name
  // ("CAP_SETUID"), in the order given.
  std::vector<std::string> Missing(const std::vector<int>& needed) const;

  // This process's sets, from CapEff, CapPrm, CapBnd and CapAmb of
  // /proc/self/status.
  static Result<ProcessCapabilities> OfThisProcess();
  // The same from a status file's text.
  static Result<ProcessCapabilities> Parse(std::string_view status);
};

// "CAP_SETUID" for CAP_SETUID; "CAP_<n>" for a number without a name here.
std::string CapabilityName(int capability);

}  // namespace qb::platform
