/*
 * Ties each entity type to the feature class that serves it in the store; zones, rules and
 * workflows share RuleFeature, so that class is registered three times, once for each type.
 */
#include "users/entityfeatures.h"

#include "rest/configdb.h"
#include "users/rolefeature.h"
#include "users/rulefeature.h"
#include "users/userdirectoryfeature.h"
#include "users/userfeature.h"

namespace tesk::rest {

void registerEntityFeatureTypes(ConfigDb& configDb)
{
    configDb.registerFeatureTypeToEntityType<UserFeature>(USER);
    configDb.registerFeatureTypeToEntityType<RoleFeature>(ROLE);
    configDb.registerFeatureTypeToEntityType<RuleFeature>(ZONE);
    configDb.registerFeatureTypeToEntityType<RuleFeature>(RULE);
    configDb.registerFeatureTypeToEntityType<RuleFeature>(WORKFLOW);
    configDb.registerFeatureTypeToEntityType<UserDirectoryFeature>(DIRECTORY);
}

} // namespace tesk::rest
