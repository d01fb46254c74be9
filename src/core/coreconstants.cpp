/*
 * Defines the fixed tables and texts that the core's code shares, each held once for the whole
 * program. The include matters: a const at namespace scope is private to its source file unless an
 * extern declaration has been seen first, so without the header other files would fail to link.
 * The maps and the set are filled during static initialisation, so a global in another source file
 * must not read them from its own initialiser, where they may still be empty.
 */
#include "core/coreconstants.h"

namespace tesk {

// A lookup with value() gives an empty list for a mode without an entry, which looks like "no path
// served"; test contains() first to tell an unrestricted mode apart.
const QMap<CoreMode, QList<QString>> REST_URLS_BY_MODE = {
    {MIGRATION,
     {QStringLiteral("/migration/stat"), QStringLiteral("/migration/finish"), QStringLiteral("/upgrade/stat"),
      QStringLiteral("/status/coremode"), QStringLiteral("/version")}},
    {NO_DATABASE,
     {QStringLiteral("/status/coremode"), QStringLiteral("/dbconfig/testpgconnection"),
      QStringLiteral("/dbconfig/savepgconnection"), QStringLiteral("/pincode"), QStringLiteral("/pincode/test")}},
};

const QString EVENT_UPDATE_ENGINE = QStringLiteral("EVENT_UPDATE_ENGINE");
const QString EVENT_TEST_ENGINE = QStringLiteral("EVENT_TEST_ENGINE");
const QString EVENT_TEST_DATABASE = QStringLiteral("EVENT_TEST_DATABASE");
const QString EVENT_REMOVE_ENGINE = QStringLiteral("EVENT_REMOVE_ENGINE");
const QString EVENT_RELOAD_ENGINE_CONFIG = QStringLiteral("EVENT_RELOAD_ENGINE_CONFIG");
const QString EVENT_UPDATE_SANDBOX_PROCESSES = QStringLiteral("EVENT_UPDATE_SANDBOX_PROCESSES");
const QString EVENT_SANDBOX_QUARANTINED_FILE = QStringLiteral("EVENT_SANDBOX_QUARANTINED_FILE");
const QString EVENT_UPDATE_CLOUD_PROCESSES = QStringLiteral("EVENT_UPDATE_CLOUD_PROCESSES");
const QString EVENT_CLOUD_QUARANTINED_FILE = QStringLiteral("EVENT_CLOUD_QUARANTINED_FILE");
const QString EVENT_REPORT_STATISTIC_INFO = QStringLiteral("EVENT_REPORT_STATISTIC_INFO");

namespace core {

// Keyed by plain numbers, so renumbering an engine type must be repeated here by hand. value(8)
// gives "yara" and value(12) an empty string; the reverse, key() with an unknown name, gives 0,
// which is also "archive".
const QMap<int, QString> engineTypeToString = {
    {0, QStringLiteral("archive")},   {1, QStringLiteral("av")},       {2, QStringLiteral("filetype")},
    {3, QStringLiteral("util")},      {4, QStringLiteral("ds")},       {5, QStringLiteral("quenta")},
    {6, QStringLiteral("whitelist")}, {7, QStringLiteral("dlp")},      {8, QStringLiteral("yara")},
    {9, QStringLiteral("sandbox")},   {10, QStringLiteral("cloud")},   {11, QStringLiteral("compression")},
};

// Encryption and data leak prevention have texts for failure and timeout only, and quarantine has
// none for a timeout.
const QString ACTION_SANITIZE = QStringLiteral("Sanitized");
const QString ACTION_SANITIZE_PARTIALLY = QStringLiteral("Sanitized Partially");
const QString ACTION_SANITIZE_FAILED = QStringLiteral("Sanitization Failed");
const QString ACTION_SANITIZE_TIMEOUT = QStringLiteral("Sanitization Timed Out");
const QString ACTION_SANITIZE_SKIPPED = QStringLiteral("Sanitization Skipped");
const QString ACTION_ENCRYPT_FAILED = QStringLiteral("Encryption Failed");
const QString ACTION_ENCRYPT_TIMEOUT = QStringLiteral("Encryption Timed Out");
const QString ACTION_QUARANTINE = QStringLiteral("Quarantined");
const QString ACTION_QUARANTINE_FAILED = QStringLiteral("Quarantine Failed");
const QString ACTION_PREVENT_DATA_LEAK_FAILED = QStringLiteral("Prevent Data Leak Failed");
const QString ACTION_PREVENT_DATA_LEAK_TIMEOUT = QStringLiteral("Prevent Data Leak Timed Out");

// A set has no order, so membership ranks neither verdict above the other.
const QSet<Verdict> highestPriorities = {Verdict::Whitelisted, Verdict::Blacklisted};

const QMap<DownloadStatus, QString> DOWNLOAD_STATUS_TO_STRING = {
    {DownloadStatus::Downloading, QStringLiteral("Downloading")},
    {DownloadStatus::DownloadSuccess, QStringLiteral("Download Success")},
    {DownloadStatus::DownloadTimeout, QStringLiteral("Download Timeout")},
    {DownloadStatus::DownloadFailed, QStringLiteral("Download Failed")},
    {DownloadStatus::DownloadCancelled, QStringLiteral("Download Cancelled")},
};

const QString REPORT_PDF_DIR_NAME = QStringLiteral("report_pdf");
const QString IMEX_DIR_NAME = QStringLiteral("imex");
const QString TOO_FEW_AV_ENGINES =
    QStringLiteral("Failed to request scan. Insufficient number of anti-malware engines active. Try again later.");
// PostgreSQL normally creates this database with a new server, so connecting to it does not depend
// on the application's own database existing yet.
const QString POSTGRES_DB_NAME_DEFAULT = QStringLiteral("postgres");

const QString KEY_CHANNEL_ID = QStringLiteral("channel_id");
const QString KEY_MESSAGE_ID = QStringLiteral("message_id");

} // namespace core
} // namespace tesk
