#pragma once

namespace tesk::rest {

class ConfigDb;

// Makes the configuration store serve the entity types of this library's
// features once they are added to it. The store sits below this library and
// cannot name them itself. Start-up thread.
void registerEntityFeatureTypes(ConfigDb& configDb);

} // namespace tesk::rest
