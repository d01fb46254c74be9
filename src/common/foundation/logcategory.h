#pragma once

#include <QtCore/QString>

// Categories of the log lines of the runtime foundation.
namespace tesk {

// Threads and modules; the REST backend logs its front end's start under it too.
inline QString baseLogCategory() { return QStringLiteral("common.base"); }
inline QString systemInfoLogCategory() { return QStringLiteral("common.systeminfo"); }
inline QString fileStoreLogCategory() { return QStringLiteral("common.filestore"); }
inline QString networkLogCategory() { return QStringLiteral("core.netwkacesmgr"); }
// The HTTP downloader shares the channels' category.
inline QString downloadLogCategory() { return QStringLiteral("common.communication"); }
inline QString sanitizeLogCategory() { return QStringLiteral("core.sanitize"); }
inline QString quarantineLogCategory() { return QStringLiteral("core.quarantine"); }
inline QString dlpLogCategory() { return QStringLiteral("core.dlp"); }

} // namespace tesk
