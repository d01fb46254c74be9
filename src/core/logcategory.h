#pragma once

#include "rest/logcategory.h"

#include <QtCore/QString>

// Categories of the log lines of the core.
namespace tesk::core {

inline QString postgresLogCategory() { return QStringLiteral("core.postgres"); }
inline QString configLogCategory() { return QStringLiteral("core.config"); }
inline QString workflowLogCategory() { return rest::coreWorkflowLogCategory(); }
// The sanitization block's own lines beside its "core.workflow" ones.
inline QString sanitizeLogCategory() { return QStringLiteral("core.sanitize"); }
// Also the database migration's and the old databases' backup.
inline QString scanDbLogCategory() { return QStringLiteral("core.db"); }
inline QString agentPoolLogCategory() { return QStringLiteral("core.agentpool"); }
// The first-start configuration belongs to the configuration store.
inline QString ignitionLogCategory() { return QStringLiteral("common.ignition"); }
inline QString networkLogCategory() { return QStringLiteral("core.network"); }
inline QString hashLookupLogCategory() { return QStringLiteral("core.corvane"); }
// The stores' file writer; the foundation's file registry logs as "common.filestore".
inline QString storedFileLogCategory() { return QStringLiteral("core.filestore"); }
// The cloud request store and the cloud sending service.
inline QString cloudLogCategory() { return QStringLiteral("core.cloud"); }
// The hub-mode caching worker and its shared-cache commands.
inline QString cachingLogCategory() { return QStringLiteral("core.caching"); }
// The core's update pool; its package stores log as "common.update".
inline QString updatePoolLogCategory() { return QStringLiteral("core.update"); }
// The result preferences engines report, as the core update pool stores them.
inline QString resultPreferenceLogCategory() { return QStringLiteral("core.result_preference"); }
// The YARA rule sources store and the package generator.
inline QString yaraGeneratorLogCategory() { return QStringLiteral("core.yaragenerator"); }
// The webhook delivery services.
inline QString webhookLogCategory() { return QStringLiteral("core.webhook"); }

} // namespace tesk::core
