// What the describers and checks of the Palworld deployment model share:
// loose readers over decoded JSON, the source tree and the output mapping,
// and the forms of the describers over a material's kind and bytes, which
// the tests call with documents this build could not validate.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/value.h"
#include "modmanager/executor/native/palworld/palworld.h"

namespace qb::modmanager::executor::native::palworld {

struct descriptionFields {
  using type = Description::fields;
  static type& of(Description& d) { return d.f_; }
  static const type& of(const Description& d) { return d.f_; }
};
// The fields of a description, for the describers and checks to fill and
// read.
using descriptionData = descriptionFields::type;

// ---- loose readers: a missing object yields nothing, so chains never fail

const json::Value* obj(const json::Value* v);
const std::vector<json::Value>& arr(const json::Value* v);
// The member as text; empty when the object or member is missing or not a
// text.
std::string str(const json::Value* object, std::string_view key);
// str of the member read as a decimal; 0 when it is not one.
std::uint64_t materialNumber(const json::Value* object, std::string_view key);
std::string digest(std::string_view bytes);
// The text decoded as JSON with duplicate keys kept (the last one read), or
// null when it does not decode.
json::Value decodeLoose(std::string_view text);

Error invalid();
Error conflict();
Error stale();

// The material a describer reads: its kind and encoded bytes, and for the
// catalogue the qualification its lookup found.
struct material {
  std::string kind;
  std::string encoded;
  std::optional<integration::CatalogQualification> qualification;
};
material materialOf(const Request& r);

Result<Description> describe(const material& m, const Request& r);
Result<Description> describeDynamic(const material& m, const Request& r, std::string_view declaration,
                                    std::string_view frozenProfile);
Result<Description> describePreparedWorkshop(const std::string& materialJSON, const Request& r,
                                             std::string_view declaration, std::string_view frozenProfile,
                                             const std::vector<Description>& dependencies);

// The source files by path with their tree digest.
struct sourceTreeResult {
  std::unordered_map<std::string, File> files;
  std::string digest;
};
Result<sourceTreeResult> sourceTree(const std::vector<File>& files);

// Candidate outputs by destination path.
using candidateTable = std::unordered_map<std::string, Output>;

// The profile's generated controls appended: the Info.json copy, the
// install record, or a package file taken out of the candidates.
Error addGeneratedControls(descriptionData& d, candidateTable& candidates, const json::Value* profile);

// The last steps of every output mapping: mutable paths, order, the byte
// budget, owners and the output path tree.
Error finishOutputs(descriptionData& d, const json::Value* profile);

// What the catalogue and mirror describers take alike from the request,
// the parsed Info.json and the profile: limits, Info.json, material digest
// and pin.
void fillDescription(descriptionData& d, const material& m, const Request& r, const nativeformat::Info& info,
                     const json::Value* profile);

// The output path tree of (INSTALL, path) pairs, no directories.
Error outputTree(const std::vector<std::string>& paths);

// The shared enablement name of the declaration: its one binding's entry.
std::string sharedBinding(const json::Value* package);

// The pin of a dependency binding entry.
packagePin bindingPin(const json::Value* entry);

// The Workshop describers' finishing steps.
Error bindWorkshopDependencies(descriptionData& d, std::string_view integrationJSON,
                               const std::vector<Description>& dependencies,
                               const std::vector<std::string>& required);
Result<Description> projectResolvedDescription(Description d, const workshoprules::ResolvedPlan& plan,
                                               const std::vector<Description>& dependencies);
Error matchPreparedDependencies(const descriptionData& d, const json::Value* declaration);

}  // namespace qb::modmanager::executor::native::palworld
