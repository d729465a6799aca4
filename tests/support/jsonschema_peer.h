// Verdicts of an independent JSON Schema validator, Debian's
// python3-jsonschema (draft 2020-12), for holding our validator's verdicts
// to. Format assertion is on; that package asserts "date-time" only with a
// library Debian does not ship, so the peer's script checks it by the RFC
// 3339 grammar itself. Nothing is fetched: a reference outside the given
// schemas fails the peer.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qb::test {

struct PeerSchema {
  std::string uri;   // absolute, no fragment
  std::string text;  // the schema document
};

struct PeerResult {
  bool ok = false;           // the peer ran; error says why not
  std::string error;
  std::vector<bool> valid;   // one verdict per document, in order
};

// Validates each document (JSON text) against the schema `root` names (a
// URI of one of the schemas, optionally with a "#/..." fragment).
PeerResult PeerValidate(const std::vector<PeerSchema>& schemas, const std::string& root,
                        const std::vector<std::string>& documents);

// Documents to validate against one root of the schemas.
struct PeerCheck {
  std::string root;
  std::vector<std::string> documents;
};

// Every check in one run of the peer, one result per check in order: the
// interpreter, its package and the schemas' own check are paid once, not
// once per root (about half a CPU-second each).
std::vector<PeerResult> PeerValidateEach(const std::vector<PeerSchema>& schemas,
                                         const std::vector<PeerCheck>& checks);

}  // namespace qb::test
