// Workshop rulesets: whether a ruleset document is the one a Workshop check
// names and serves a build in a scope, its reading into the rule model's
// Ruleset, and the selection that checks it against the granted check
// policy and the game's built-in spec and narrows its limits to the policy.
//
//   auto [spec, ruleset] = QB_TRY(integration::SelectWorkshopRuleset(policy, material, target));
#pragma once

#include <optional>
#include <string_view>

#include "modmanager/integration/integration.h"
#include "modmanager/workshoprules/rules.h"

namespace qb::modmanager::integration {

// Whether the ruleset document is the identified one (ID, revision, digest
// of its canonical bytes), lists the build, and serves the scope (a
// test-only ruleset serves only the test scope). No build: false.
bool MatchesWorkshopRuleset(const Document& material, const WorkshopRulesetIdentity& identity,
                            std::optional<std::string_view> build, bool testScope);

// The rule model's record of a ruleset document; ErrInvalidValue when it is
// not one.
Result<workshoprules::Ruleset> WorkshopRuleset(const Document& material);

struct SelectedRuleset {
  workshoprules::GameSpec Spec;
  workshoprules::Ruleset Ruleset;
};

// The game spec and the ruleset, its output limits narrowed to the policy,
// for a granted Workshop check on a target. Without a registry the built-in
// one is used. Every refusal is CodeCapabilityUnavailable.
Result<SelectedRuleset> SelectWorkshopRuleset(const WorkshopCheckPolicy& policy, const Document& material,
                                              const WorkshopCheckTarget& target,
                                              const workshoprules::Registry* registry = nullptr);

}  // namespace qb::modmanager::integration
