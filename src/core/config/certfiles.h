#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

namespace tesk::core {

// The certificate and key files a certificate entry names. A path from a
// request or a setting is opened only once it passes isCertFilePath, so
// that nothing but a regular file is read (never a FIFO that blocks, a
// device or a folder) and no path is taken relative to the working folder.

// True for an absolute path to an existing regular file (after links).
bool isCertFilePath(const QString& path);

// The whole content of the file; none when it passes no isCertFilePath
// check or cannot be read. Any thread.
std::optional<QByteArray> readCertFile(const QString& path);

} // namespace tesk::core
