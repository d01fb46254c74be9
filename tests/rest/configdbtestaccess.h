#pragma once

#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/configdbprivate.h"

namespace tesk::rest {

// What the tests read from inside a configuration store.
class ConfigDbTestAccess
{
public:
    // The parameter store behind the configuration store; owned by it.
    static BaseConfig* baseConfig(const ConfigDb& store) { return store.getPrivate()->getConfig(); }
};

} // namespace tesk::rest
