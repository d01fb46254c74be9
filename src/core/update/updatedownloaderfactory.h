#pragma once

#include <memory>

namespace tesk {
class HttpDownloader;
}

namespace tesk::rest {
class ConfigDb;
}

namespace tesk::update {
class UpdateDownloader;
class UpdatePool;
}

namespace tesk::core {

class CoreConfigLoader;

// The online update downloader of the core: the one that also exports the
// packages offline when the configuration file's
// "internal/update_export_downloader" is true, else the plain one with a
// status record of its own. Starts nothing; the arguments are not owned.
std::unique_ptr<update::UpdateDownloader> makeUpdateDownloader(const CoreConfigLoader& loader,
                                                               HttpDownloader* downloader, update::UpdatePool* pool,
                                                               rest::ConfigDb* configDb);

} // namespace tesk::core
