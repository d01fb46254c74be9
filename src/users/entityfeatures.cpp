#include "users/entityfeatures.h"

#include "rest/configdb.h"
#include "users/rolefeature.h"

namespace tesk::rest {

void registerEntityFeatureTypes(ConfigDb& configDb)
{
    configDb.registerFeatureTypeToEntityType<RoleFeature>(ROLE);
}

} // namespace tesk::rest
