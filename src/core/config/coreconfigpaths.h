#pragma once

#include "update/updatesettings.h"

#include <QtCore/QString>

namespace tesk::core {

// Configuration paths of the core's settings that no service of the core
// names yet; the others are defined beside the service that follows them
// (the scan database, the file stores, the status manager, the skip list,
// the update pool and downloader, the webhook delivery).
inline const QString STAT_SETTING_CONFIG_PATH = QStringLiteral("/admin/config/statsetting");
using update::UPDATE_CONFIG_PATH;
using update::UPDATE_URL_CONFIG_PATH;
// Kept for stored installations; nothing reads it and nothing may change it.
inline const QString SANDBOX_CONFIG_PATH = QStringLiteral("/admin/config/sandbox");
inline const QString CLOUD_CONFIG_PATH = QStringLiteral("/admin/config/cloud");
inline const QString DIAGNOSTICS_CONFIG_PATH = QStringLiteral("/admin/config/diagnostics");
inline const QString STATISTIC_CONFIG_PATH = QStringLiteral("/admin/config/statistic");
inline const QString EMAIL_CONFIG_PATH = QStringLiteral("/admin/config/email");
inline const QString PROXY_CONFIG_PATH = QStringLiteral("/admin/config/proxy");
// The logo of exported PDF reports: "type" and the "filepath" of the image.
inline const QString LOGO_PDF_CONFIG_PATH = QStringLiteral("/admin/config/logopdf");
inline const QString SYNC_FILE_SCAN_CONFIG_PATH = QStringLiteral("/admin/config/file/sync");

} // namespace tesk::core
