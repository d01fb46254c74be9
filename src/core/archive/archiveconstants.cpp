/*
 * Holds the fixed tables behind the archive code's result texts, ranks and error details, and the
 * small functions that read or build them. The tables are constants filled during static
 * initialisation, and a lookup through value() returns a fallback for an unknown code without
 * adding an entry. Every error detail built here goes through one JSON helper, so the details all
 * have the same two members.
 */
#include "core/archive/archiveconstants.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tesk::core {

namespace {

QString engineErrorJson(const QString& details)
{
    const QJsonObject error{{ekm::key::errCategory(), QStringLiteral("Engine error")},
                            {ekm::key::errDetails(), details}};
    return QString::fromUtf8(QJsonDocument(error).toJson(QJsonDocument::Compact));
}

} // namespace

const QMap<YvoEkmExtractResult, QString> EXTRACT_RESULT_TO_STRING_MAP = {
    {OK, QStringLiteral("OK")},
    {NOT_ARCHIVE, QStringLiteral("NOT_ARCHIVE")},
    {CORRUPTED_ARCHIVE, QStringLiteral("CORRUPTED_ARCHIVE")},
    {UNSUPPORTED_ARCHIVE, QStringLiteral("UNSUPPORTED_ARCHIVE")},
    {EXTRACT_NO_MORE_FILE, QStringLiteral("EXTRACT_NO_MORE_FILE")},
    {EXTRACT_TIMEOUT, QStringLiteral("EXTRACT_TIMEOUT")},
    {EXTRACT_PASSWORD, QStringLiteral("EXTRACT_PASSWORD")},
    {EXTRACT_PARTIALLY_EXTRACTED, QStringLiteral("EXTRACT_PARTIALLY_EXTRACTED")},
    {EXTRACT_ERROR, QStringLiteral("EXTRACT_ERROR")},
    {EXTRACT_SYMLINK_FILE, QStringLiteral("EXTRACT_SYMLINK_FILE")},
    {EXTRACT_FAST_SYMLINK, QStringLiteral("EXTRACT_FAST_SYMLINK")},
    {EXTRACT_PERSISTENT_SYMLINK, QStringLiteral("EXTRACT_PERSISTENT_SYMLINK")},
    {EXTRACT_EXCEED_MAX_DEPTH, QStringLiteral("EXTRACT_EXCEED_MAX_DEPTH")},
    {EXTRACT_EXCEED_MAX_NUMBER, QStringLiteral("EXTRACT_EXCEED_MAX_NUMBER")},
    {EXTRACT_EXCEED_MAX_SIZE, QStringLiteral("EXTRACT_EXCEED_MAX_SIZE")},
    {EXTRACT_FAILED, QStringLiteral("EXTRACT_FAILED")},
};

// A new enumerator needs its own row in the map above, or its description comes out as a null
// string.
QString convertExtractResultToString(YvoEkmExtractResult result)
{
    return EXTRACT_RESULT_TO_STRING_MAP.value(result);
}

const QMap<YvoEkmExtractResult, int> ARCHIVE_DETAILS_VERDICT_PRIORITY_MAP = {
    {EXTRACT_PARTIALLY_EXTRACTED, 1},
    {CORRUPTED_ARCHIVE, 2},
    {UNSUPPORTED_ARCHIVE, 3},
    {EXTRACT_ERROR, 4},
};

// With CORRUPTED_ARCHIVE at 2 and EXTRACT_PARTIALLY_EXTRACTED at 1, the partial extraction wins;
// OK has no row, gets 255 and loses to every ranked problem. The cast is defined for any int
// because the enum's underlying type is fixed.
int archiveDetailsPriority(int result)
{
    return ARCHIVE_DETAILS_VERDICT_PRIORITY_MAP.value(static_cast<YvoEkmExtractResult>(result), 255);
}

const QString DEFAULT_ERROR_JSON = engineErrorJson(QStringLiteral("Archive engine process was not available"));

QString CUSTOM_ENGINE_ERROR_JSON(const QString& failureText)
{
    return engineErrorJson(failureText);
}

YvoEkmExtractResult nextErrorResult(const QString& errorInfo)
{
    // Text that does not parse gives an empty object, so the lookup below falls back to -1. A code
    // sent as a string, such as "7", also reads as -1, since toInt() converts JSON numbers only.
    const QJsonObject error = QJsonDocument::fromJson(errorInfo.toUtf8()).object();
    switch (error.value(ARCHIVE_ERROR_CODE_KEY).toInt(-1)) {
    case ekm::errcode::UnsupportedArchive:
        return UNSUPPORTED_ARCHIVE;
    case ekm::errcode::ExceedMaxSize:
        return EXTRACT_EXCEED_MAX_SIZE;
    default:
        return EXTRACT_ERROR;
    }
}

// The named keys are constants of the included header, so they are initialised before this list
// copies them.
const QStringList REMOVE_FROM_DATASTORE_STRINGS = {
    QStringLiteral("sanitize_failed"),
    QStringLiteral("sanitize_classification"),
    EXTRACTED_FILE_DETAILS,
    EXTRACTED_WORKFLOWS,
    ARCHIVE_OVERALL_VERDICT,
    ARCHIVE_OVERALL_ALLOWED,
    ARCHIVE_TOTAL_EXTRACTED_COUNT,
    EXTRACTED_BLOCKED_REASON,
    ARCHIVE_BLOCKED_REASON,
    ARCHIVE_COMPRESS_LIST,
    PARENT_ARCHIVE_FILE_ID,
    PARENT_ARCHIVE_DATA_ID,
    ENCRYPT_AFTER_SANITIZE_STRING,
    WORST_DATA_ID_STRING,
    WORST_COUNT_STRING,
    NOT_SUPPORT_SANITIZE_STRING,
    IS_EXTRACT_OFFICE_STRING,
    QStringLiteral("direct_parent_archive_file_type"),
    WHITE_LISTED,
    BLACK_LISTED,
};

} // namespace tesk::core
