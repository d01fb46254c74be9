#pragma once

#include "rest/baseconfig.h"
#include "rest/configdb.h"
#include "rest/externalitemvalidator.h"

namespace testsupport {

// Guards the external scanner and action lists of the store with their
// validators, as the core's configuration database does when it starts.
inline void addExternalItemValidators(tesk::rest::ConfigDb& store)
{
    store.addValidator(tesk::rest::EXTERNAL_SCANNERS_CONFIG_PATH, new tesk::rest::ExternalScannersValidator(&store));
    store.addValidator(tesk::rest::EXTERNAL_ACTIONS_CONFIG_PATH, new tesk::rest::ExternalActionsValidator(&store));
}

} // namespace testsupport
