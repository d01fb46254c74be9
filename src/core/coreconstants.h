#pragma once

#include "common/foundation/globalasset.h"
#include "common/foundation/util/verdict.h"
#include "core/scandb/scanrequest.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>

namespace tesk {

// The REST paths still served in each restricted core mode; normal mode has
// no entry, so it restricts nothing.
extern const QMap<CoreMode, QList<QString>> REST_URLS_BY_MODE;

// Names of the internal events that start event workflows; each holds its own name.
extern const QString EVENT_UPDATE_ENGINE;
extern const QString EVENT_TEST_ENGINE;
extern const QString EVENT_TEST_DATABASE;
extern const QString EVENT_REMOVE_ENGINE;
extern const QString EVENT_RELOAD_ENGINE_CONFIG;
extern const QString EVENT_UPDATE_SANDBOX_PROCESSES;
extern const QString EVENT_SANDBOX_QUARANTINED_FILE;
extern const QString EVENT_UPDATE_CLOUD_PROCESSES;
extern const QString EVENT_CLOUD_QUARANTINED_FILE;
extern const QString EVENT_REPORT_STATISTIC_INFO;

namespace core {

// Engine type number to its name; unknown numbers have none.
extern const QMap<int, QString> engineTypeToString;

// The outcomes of post-processing actions, as recorded with a file's result.
extern const QString ACTION_SANITIZE;
extern const QString ACTION_SANITIZE_PARTIALLY;
extern const QString ACTION_SANITIZE_FAILED;
extern const QString ACTION_SANITIZE_TIMEOUT;
extern const QString ACTION_SANITIZE_SKIPPED;
extern const QString ACTION_ENCRYPT_FAILED;
extern const QString ACTION_ENCRYPT_TIMEOUT;
extern const QString ACTION_QUARANTINE;
extern const QString ACTION_QUARANTINE_FAILED;
extern const QString ACTION_PREVENT_DATA_LEAK_FAILED;
extern const QString ACTION_PREVENT_DATA_LEAK_TIMEOUT;

// Verdicts that override every other: once a request's verdict is one of
// them it stays, and one arriving replaces any verdict without a priority
// comparison.
extern const QSet<Verdict> highestPriorities;

// The text of each download state; a state without one reads as empty text.
extern const QMap<DownloadStatus, QString> DOWNLOAD_STATUS_TO_STRING;

// Folders below the data directory that every start empties.
extern const QString REPORT_PDF_DIR_NAME;
extern const QString IMEX_DIR_NAME;
// The 503 text of a scan refused because too few anti-malware engines are
// active, whether on the agents or in the core.
extern const QString TOO_FEW_AV_ENGINES;

// The database the start-up connects to first to learn whether the server is usable.
extern const QString POSTGRES_DB_NAME_DEFAULT;

// Keys of a broker message's channel id and message id, shared by the
// executor of broker-started workflows and the blocks that acknowledge or
// reject the message.
extern const QString KEY_CHANNEL_ID;
extern const QString KEY_MESSAGE_ID;

} // namespace core
} // namespace tesk
