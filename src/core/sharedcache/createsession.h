#pragma once

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::rest {
class BaseSessionHandler;
class UserFeature;
} // namespace tesk::rest

namespace tesk::core {

// The session store of a core in the database mode ("global/dbmode"): an
// instance of a hub deployment keeps its sessions in the shared cache, every
// other mode in memory. The caller owns the handler (the user manager takes
// it over); neither argument is owned, and the extension manager is used
// only by the shared store. Start-up thread.
tesk::rest::BaseSessionHandler* createSession(int dbMode, tesk::rest::UserFeature* userFeature,
                                              tesk::Extension::ExtensionManager* extensionManager);

} // namespace tesk::core
