#pragma once

#include "users/rolefeature.h"

#include <functional>

namespace tesk::rest {
class Role;
class RuleFeature;
} // namespace tesk::rest

namespace tesk::core {

// The core's side of roles: what a role may grant and the roles a fresh
// installation starts with. The role feature builds the administrator role
// from the rights itself.

// The 23 rights in the order the user interface lists them (not grouped:
// "Inventory" comes in two runs), and the default roles "security_admin",
// "security_auditor" and "help_desk". A new value at every call.
rest::RoleFeature::SetupConfig coreRoleSetup();

// The guard the role feature asks last before it deletes a role: true when
// no rule names the role's id in "scan_allowed" or as the "role" of a
// "result_allowed" entry (exact decimal text; "#" and "*" name no role).
// The rules are read afresh at every call. The feature is not owned; once
// it is destroyed the guard refuses every deletion. Any thread.
std::function<bool(const rest::Role&)> roleDeleteGuard(rest::RuleFeature* rules);

} // namespace tesk::core
