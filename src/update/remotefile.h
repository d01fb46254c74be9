#pragma once

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUrl>

namespace tesk::update {

// One file for the update downloader to fetch: from url (relative ones are
// resolved against the update server's address) into targetPath, which
// must then hash to hash. A value type; an item with an empty targetPath
// means there is nothing to fetch.
struct RemoteFile
{
    QUrl url;
    QString targetPath;
    QString hash;
    // The retry count of the download; -1 for the downloader's default.
    qint64 retry = -1;
    // Whether the downloader adds its standard query items to the URL.
    bool standardQuery = false;
};

using RemoteFileList = QList<RemoteFile>;

} // namespace tesk::update
