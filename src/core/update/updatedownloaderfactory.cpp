#include "core/update/updatedownloaderfactory.h"

#include "core/config/coreconfigloader.h"
#include "update/updatedownloaderandexporter.h"

namespace tesk::core {

std::unique_ptr<update::UpdateDownloader> makeUpdateDownloader(const CoreConfigLoader& loader,
                                                               HttpDownloader* downloader, update::UpdatePool* pool,
                                                               rest::ConfigDb* configDb)
{
    if (loader.updateExportDownloader())
        return std::make_unique<update::UpdateDownloaderAndExporter>(downloader, pool, configDb);
    return std::make_unique<update::UpdateDownloader>(downloader, pool, configDb, new update::UpdateInfo);
}

} // namespace tesk::core
