// The actual set: what the mod manager has committed into one instance (its
// packages, the files they own, their dependencies and the loader). It is
// never stored on its own; it travels inside the terminal receipt of the
// operation that produced it, always in the normal form below, so that two
// sets describing the same state encode to the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/ports.h"

namespace qb::modmanager::journal {

struct SetMember {
  domain::CommittedPackage Package;
  std::optional<domain::Decimal> Order;  // the plan's order value
  friend bool operator==(const SetMember&, const SetMember&) = default;
};
QB_JSON_FIELDS(SetMember, field("package", &SetMember::Package), field("order", &SetMember::Order));

struct OwnedFile {
  std::string Root;  // INSTALL or CONFIG
  domain::RelativePath RelativePath;
  std::vector<domain::ID> Owners;  // package references
  domain::Digest SHA256;
  bool Mutable = false;
  friend bool operator==(const OwnedFile&, const OwnedFile&) = default;
};
QB_JSON_FIELDS(OwnedFile, field("root", &OwnedFile::Root), field("relative_path", &OwnedFile::RelativePath),
               field("owners", &OwnedFile::Owners), field("sha256", &OwnedFile::SHA256),
               field("mutable", &OwnedFile::Mutable));

struct DependencyRef {
  domain::ID From;
  domain::ID To;
  friend bool operator==(const DependencyRef&, const DependencyRef&) = default;
};
QB_JSON_FIELDS(DependencyRef, field("from", &DependencyRef::From), field("to", &DependencyRef::To));

struct LoaderState {
  domain::ID PackageRef;
  StartupExtension Extension;
  friend bool operator==(const LoaderState&, const LoaderState&) = default;
};
QB_JSON_FIELDS(LoaderState, field("package_ref", &LoaderState::PackageRef),
               field("extension", &LoaderState::Extension));

struct ActualSet {
  domain::ID InstanceID;
  domain::Decimal Generation;
  std::vector<SetMember> Items;
  std::vector<OwnedFile> Files;
  std::vector<DependencyRef> Dependencies;
  std::optional<LoaderState> Loader;
  std::string Consistency;  // CONSISTENT for every stored set
  Time ObservedAt{};
  friend bool operator==(const ActualSet&, const ActualSet&) = default;
};
QB_JSON_FIELDS(ActualSet, field("instance_id", &ActualSet::InstanceID),
               field("generation", &ActualSet::Generation), field("items", &ActualSet::Items),
               field("files", &ActualSet::Files), field("dependencies", &ActualSet::Dependencies, json::omitempty),
               field("loader", &ActualSet::Loader, json::omitempty),
               field("consistency", &ActualSet::Consistency), field("observed_at", &ActualSet::ObservedAt));

// A file an operation left in place instead of removing it.
struct RetainedFile {
  domain::RelativePath RelativePath;
  std::string Reason;  // UNKNOWN_FILE, USER_MODIFIED, MUTABLE_CONFIG or SHARED_DEPENDENCY
  friend bool operator==(const RetainedFile&, const RetainedFile&) = default;
};
QB_JSON_FIELDS(RetainedFile, field("relative_path", &RetainedFile::RelativePath),
               field("reason", &RetainedFile::Reason));

// The set checked against the receipt's instance and generation and brought
// to its normal form (lists sorted, owners sorted, time truncated to whole
// microseconds); ErrInvalidValue for anything a stored set may not hold.
Result<ActualSet> normalizeActual(const ActualSet& set, const domain::ID& instance_id, std::uint64_t generation);

// ErrInvalidValue unless every path is valid and listed once, with a known
// reason, and the list stays within its size budget.
Error validateRetained(const std::vector<RetainedFile>& files);

// A relative path the journal may store: valid, and valid UTF-8.
bool validPath(const domain::RelativePath& path);

// Lower-case hex SHA-256 of bytes: the digest of every body the journal
// stores itself.
std::string digest(std::string_view bytes);

// UTC truncated to whole microseconds, the precision of the journal's JSON.
Time truncateMicros(Time t);
// Not the zero time; qb::Time holds only years the bodies may carry.
bool validBodyTime(Time t);

}  // namespace qb::modmanager::journal
