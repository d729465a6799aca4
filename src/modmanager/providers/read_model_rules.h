// The rules of the read models that tie fields together, checked after the
// schema: each is a predicate over the decoded document (numbers kept as
// their decimal text) that answers whether the document holds to it. A value
// of a shape other than the one the rule reads is a violation, never a fault.
#pragma once

#include <string_view>

#include "base/json/value.h"

namespace qb::modmanager::providers::rules {

// Field types by name, candidate identities, collection generations, update
// check states, version bindings and catalogue scope; at every depth.
bool modelSemantics(const json::Value& v);
// Steam Workshop app identifiers, community items, operation entity tags and
// operation pages; at every depth.
bool workshopModelSemantics(const json::Value& v);
// Counters, orders and tags of update batches, for the four kinds that carry
// them; every other kind passes.
bool updateBatchModelSemantics(std::string_view kind, const json::Value& body);
bool validUpdateBatchMap(const json::Value& batch);
// Native application summaries, package results, events, responses, the
// native part of a plan and prepared results; at every depth.
bool nativeModelSemantics(const json::Value& v);
// The event's event_sha256 is the SHA-256 of its canonical form without it.
bool nativeEventDigest(const json::Value& event);
// Expiry, decimals, package lists, changed versions, the dependency graph,
// issues and acknowledgements of a plan.
bool planSemantics(const json::Value& plan);

// Both objects, with equal package_ref, source_id, ecosystem_id and
// package_id (a field missing on both sides counts as equal).
bool sameIdentity(const json::Value* a, const json::Value* b);

}  // namespace qb::modmanager::providers::rules
