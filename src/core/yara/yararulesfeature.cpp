/*
 * Keeps the YARA rule sources and their issues in the database through named commands, each sent
 * with the instance id in front. The writing methods go through write(), which turns a failure
 * into a log record and false; the two readers call invoke() themselves and convert the returned
 * rows with the static row helpers. init() has to come first: it prepares the database base and
 * then adds the row with the empty source text, which holds the issues that belong to no single
 * source. The clock is the one member, so results reflect what the database answers at that
 * moment.
 */
#include "core/yara/yararulesfeature.h"

#include "core/logcategory.h"

#include "common/extension/pgdbversion.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"

#include <QtCore/QDateTime>

namespace tesk::core {

namespace {

const QString INSERT_SOURCE = QStringLiteral("yara.insertSourceQuery");
const QString UPDATE_SOURCE = QStringLiteral("yara.updateSourceQuery");
const QString REMOVE_SOURCE = QStringLiteral("yara.removeSourceQuery");
const QString UPDATE_TIME = QStringLiteral("yara.updateTimeQuery");
const QString SET_ISSUES = QStringLiteral("yara.setIssuesQuery");
const QString RESET_ISSUES = QStringLiteral("yara.resetIssuesQuery");
const QString ISSUES_MAP = QStringLiteral("yara.issuesMapQuery");
const QString GET_SOURCES = QStringLiteral("yara.getSourcesQuery");

// The key under which the general row's issues are reported.
const QString GENERAL_KEY = QStringLiteral("general");

// The id is what tells the failed operations apart in the log, as they share one category and one
// parameter.
void logFailure(quint64 id, const QString& message, const QString& error)
{
    TESK_LOG(Log::WARNING, id, yaraGeneratorLogCategory(), message,
             Log::createLogParameter(QStringLiteral("error"), error));
}

} // namespace

YaraRulesFeature::YaraRulesFeature()
    : tesk::sql::DbPrivate(pgdb_version::YARA_SCHEMA,
                           pgdb_version::schemaNameAndVersionNumMap.value(pgdb_version::YARA_SCHEMA))
    , clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
}

YaraRulesFeature::~YaraRulesFeature() = default;

void YaraRulesFeature::init(tesk::Extension::ExtensionManager* extensionManager)
{
    tesk::sql::DbPrivate::init(extensionManager);
    // A later start finds the row there: the failure is only logged.
    insertSource(YaraSource());
}

QVariant YaraRulesFeature::instanceArgument() const
{
    // fromValue() keeps the id a 16-bit variant; a QVariant constructed directly from a qint16
    // would hold an int.
    return QVariant::fromValue(qint16(getInstanceId()));
}

bool YaraRulesFeature::write(const QString& command, QVariantList arguments, quint64 logId, const QString& message)
{
    // Callers list only their own values: an update of source "a" to "enabled" is sent as
    // (instance id, "a", "enabled").
    arguments.prepend(instanceArgument());
    QVariant result;
    QString error;
    if (invoke(command, QVariant(std::move(arguments)), result, error))
        return true;
    logFailure(logId, message, error);
    return false;
}

bool YaraRulesFeature::insertSource(const YaraSource& source)
{
    // lastUpdate is not sent, so a time the caller set in the value is not stored.
    return write(INSERT_SOURCE, {source.source, source.type, source.state}, 4205,
                 QStringLiteral("Can not insert sources from database"));
}

bool YaraRulesFeature::updateSource(const YaraSource& source)
{
    return write(UPDATE_SOURCE, {source.source, source.state}, 4206,
                 QStringLiteral("Can not update sources from database"));
}

bool YaraRulesFeature::removeSource(const YaraSource& source)
{
    return write(REMOVE_SOURCE, {source.source}, 4207, QStringLiteral("Can not remove sources from database"));
}

bool YaraRulesFeature::updateTime(const YaraSource& source)
{
    // Whole seconds, truncated: a second is not yet over until it is.
    const qint64 seconds = clock() / 1000;
    // A clock of 1700000000999 ms is sent as 1700000000.
    return write(UPDATE_TIME, {source.source, seconds}, 4208, QStringLiteral("Can not update time from database"));
}

bool YaraRulesFeature::setIssues(const YaraSource& source, const QList<QVariant>& issues)
{
    // The list travels as one JSON text, the form processIssuesRecord() parses back. A source with
    // empty text addresses the general row.
    return write(SET_ISSUES, {source.source, listToJson(issues)}, 4209,
                 QStringLiteral("Can not set issues from database"));
}

bool YaraRulesFeature::resetIssues()
{
    return write(RESET_ISSUES, {}, 4210, QStringLiteral("Can not reset issues from database"));
}

QVariantMap YaraRulesFeature::getAllIssues()
{
    QVariant result;
    QString error;
    QVariantMap issues;
    // A failed command and a database without issues both give the caller an empty map; the log
    // record is the only difference.
    if (!invoke(ISSUES_MAP, QVariantList{instanceArgument()}, result, error)) {
        logFailure(3277, QStringLiteral("Can not get issues from database"), error);
        return issues;
    }
    const QVariantList rows = result.toList();
    for (const QVariant& row : rows)
        processIssuesRecord(row.toList(), issues);
    return issues;
}

QList<YaraSource> YaraRulesFeature::getSources()
{
    QVariant result;
    QString error;
    QList<YaraSource> sources;
    // As with the issues, an empty list can mean a failed read, so a caller must not take it as
    // proof that no source is stored.
    if (!invoke(GET_SOURCES, QVariantList{instanceArgument()}, result, error)) {
        logFailure(3276, QStringLiteral("Can not get sources from database"), error);
        return sources;
    }
    const QVariantList rows = result.toList();
    sources.reserve(rows.size());
    for (const QVariant& row : rows)
        sources.append(processRow(row.toList()));
    return sources;
}

YaraSource YaraRulesFeature::processRow(const QVariantList& row)
{
    // value() past the end of the row yields an invalid variant, so a short row needs no size
    // check.
    YaraSource source;
    source.source = row.value(0).toString();
    source.type = row.value(1).toString();
    source.state = row.value(2).toString();
    // 64 bits: a time after 2038 reads back whole. Not a number reads as 0.
    source.lastUpdate = row.value(3).toLongLong();
    return source;
}

void YaraRulesFeature::processIssuesRecord(const QVariantList& row, QVariantMap& issues)
{
    // A row ("", "[{...}]") is entered under "general", while ("/rules", "[]") leaves the map as
    // it was.
    const QString key = row.value(0).toString();
    const QVariantList list = jsonToList(row.value(1).toString());
    if (list.isEmpty())
        return;
    issues.insert(key.isEmpty() ? GENERAL_KEY : key, list);
}

} // namespace tesk::core
