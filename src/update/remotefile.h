#pragma once

#include <QtCore/QDebug>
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
    // The size the download must have, handed to the HTTP downloader; -1
    // when unknown (package descriptors).
    qint64 size = -1;
};

// Written as the text of its URL, as the download log lines show it.
inline QDebug operator<<(QDebug stream, const RemoteFile& file)
{
    const QDebugStateSaver saver(stream);
    stream.noquote() << file.url.toString();
    return stream;
}

using RemoteFileList = QList<RemoteFile>;

} // namespace tesk::update
