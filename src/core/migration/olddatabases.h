#pragma once

#include <QtCore/QMap>
#include <QtCore/QString>

namespace tesk::core {

class CoreConfigLoader;

// The SQLite database files of earlier installations, by the name each gets
// in the backup folder, with the path it is kept at; in ascending order of
// the name. Each may have its "-shm" and "-wal" companions beside it. Reads
// only the loader; any thread.
QMap<QString, QString> oldDatabaseFiles(const CoreConfigLoader* loader);

} // namespace tesk::core
