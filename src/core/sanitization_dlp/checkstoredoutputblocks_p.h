#pragma once

#include <QtCore/QString>

namespace tesk::core {

// The media type the download checks report for a stored output: the
// generic binary type for one on network storage, else what Qt's MIME
// database gives for the local file by its name and content. Any thread.
QString storedOutputMimeType(const QString& path, bool onNetworkStorage);

} // namespace tesk::core
