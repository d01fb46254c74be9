#include "core/sharedcache/createsession.h"

#include "core/config/dbmode.h"
#include "users/sessionhandler.h"
#include "users/sharedsessionhandler.h"

#include <memory>

namespace tesk::core {

tesk::rest::BaseSessionHandler* createSession(int dbMode, tesk::rest::UserFeature* userFeature,
                                              tesk::Extension::ExtensionManager* extensionManager)
{
    if (dbModeType(dbMode) == DbModeType::Instance)
        return std::make_unique<tesk::rest::SharedSessionHandler>(userFeature, extensionManager).release();
    return std::make_unique<tesk::rest::SessionHandler>(userFeature).release();
}

} // namespace tesk::core
