/*
 * Writes audit entries to the database, reads them back in pages and deletes those past a
 * retention range, through named "audit." calls made with invoke(). A configuration change takes
 * two steps: prepareConfigChangeAuditLog() compares the values and returns masked rows, and
 * insertConfigAuditLog() masks them again and stores them as the JSON message of one entry.
 * Retention settings arrive in notify() and pass through a queued signal to the slot that sets the
 * timer and the range, while doCleanup() does the deleting batch by batch. Database failures end
 * up in the log, and the caller gets an empty or zero result.
 */
#include "common/extension/auditlog.h"

#include "common/extension/logcategory.h"
#include "common/extension/pgdbversion.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/secretmask.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include <algorithm>
#include <limits>

namespace tesk::audit {

namespace {

const QString CONFIGURATION_PATH = QStringLiteral("/admin/config/auditlog");
// Kept in 64 bits so that hours times this value is computed in 64 bits; the value itself still
// fits the int that QTimer takes.
constexpr qint64 MS_PER_HOUR = 3600000;
constexpr int CLEANUP_INTERVAL_MS = 500;
constexpr int CLEANUP_BATCH = 100;
// Zero can't serve as the wildcard because it is a real level, the one stored with configuration
// changes.
constexpr AuditLogLevel ANY_LEVEL = -1;

// Masked at the top level of the maps of users' directories (LDAP, SSO).
const QList<QString> g_sensitive_keys = {
    QStringLiteral("password"),     QStringLiteral("client_id"),        QStringLiteral("client_secret"),
    QStringLiteral("redirect_url"), QStringLiteral("private_key"),      QStringLiteral("idp_redirect_url"),
    QStringLiteral("sp_post_url"),
};

bool isMap(const QVariant& value)
{
    return value.typeId() == QMetaType::QVariantMap || value.typeId() == QMetaType::QVariantHash
           || value.typeId() == QMetaType::QJsonObject;
}

bool isList(const QVariant& value)
{
    // Exact type ids are compared because a conversion test would be too generous: QVariant can
    // also turn a plain text into a string list, and the text would then be treated as a list.
    return value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList
           || value.typeId() == QMetaType::QJsonArray;
}

QString compactJson(const QVariant& value)
{
    // Only a map or a list may come in. A plain number or text makes a null document, whose JSON
    // text is empty.
    return QString::fromUtf8(QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact));
}

// The value under the key as the change row keeps it, and its text for the
// log, by the rules of the changed thing's type.
QVariant masked(const QString& type, const QString& key, const QVariant& value, QString* text)
{
    // The secret keys include the user's "password" and "api_key".
    QVariant result = isAuditSecretName(key) ? QVariant(SECRET_MASK) : maskAuditSecrets(value);

    // A map has no plain text form, so for a user the log shows an empty text for one, while the
    // returned row value still holds the masked map.
    if (type == QLatin1String("user")) {
        *text = result.toString();
        return result;
    }
    if ((type == QLatin1String("LDAP") || type == QLatin1String("directory")) && isMap(result)) {
        QVariantMap map = result.toMap();
        // Only keys already present are overwritten, so the stored map never gains a setting the
        // directory lacks. {"client_id": "app1"} becomes a map with the mask under "client_id" and
        // no "password" key. The text for the log is made after this step, so it carries the masks
        // too.
        for (const QString& sensitive : g_sensitive_keys) {
            if (map.contains(sensitive))
                map.insert(sensitive, SECRET_MASK);
        }
        result = map;
    }
    *text = isMap(result) || isList(result) ? compactJson(result) : result.toString();
    return result;
}

qint64 currentTime()
{
    // Counted from the epoch in UTC, so stored times don't depend on the time zone of the machine.
    return QDateTime::currentMSecsSinceEpoch();
}

// Turns an unused filter into a null. Presence is decided by the caller's test and not by the
// value, so level 0 or start time 0 remains a real filter.
QVariant nullUnless(bool present, const QVariant& value)
{
    return present ? value : QVariant();
}

} // namespace

AuditLog::AuditLog(bool noCleanup)
    : QObject(nullptr)
    , DbPrivate(pgdb_version::AUDIT_SCHEMA, pgdb_version::schemaNameAndVersionNumMap.value(pgdb_version::AUDIT_SCHEMA))
    , noCleanup(noCleanup)
{
    // Queued because notify() may run on another thread, and a QTimer may be started or stopped
    // only on the thread it lives on. The slot therefore runs later, from this object's event
    // loop.
    connect(this, &AuditLog::modifyCleanupRange_signal, this, &AuditLog::setupCleanupRange_slot,
            Qt::QueuedConnection);
    // Without this connection the timer may still be started by a retention setting, but its
    // timeout reaches nobody.
    if (!noCleanup)
        connect(&reminderTimer, &QTimer::timeout, this, &AuditLog::remindCleanup_slot);
}

AuditLog::~AuditLog() = default;

void AuditLog::init(Extension::ExtensionManager* manager)
{
    // Runs first because it throws on a schema mismatch; no clean-up is then registered against a
    // schema of the wrong version.
    DbPrivate::init(manager);
    if (!noCleanup)
        registerCleanup(CLEANUP_INTERVAL_MS);
}

void AuditLog::notify(const QString&, const QVariantMap& configuration)
{
    bool numeric = false;
    // A missing or non-numeric value leaves the flag false and is sent on as 0, which turns
    // retention off. A numeric text such as "24" converts and counts as 24 hours.
    const qint64 hours = configuration.value(QStringLiteral("cleanuprange")).toLongLong(&numeric);
    Q_EMIT modifyCleanupRange_signal(numeric ? hours : 0);
}

QList<QString> AuditLog::registerFor()
{
    return {CONFIGURATION_PATH};
}

void AuditLog::setupCleanupRange_slot(qint64 hours)
{
    // Zero and negative ranges switch retention off: the hourly reminder stops and the range
    // becomes -1.
    if (hours < 1) {
        reminderTimer.stop();
        setCleanupRange(-1);
        return;
    }
    // Starting a running timer restarts it, so each new setting begins a fresh hour.
    reminderTimer.start(int(MS_PER_HOUR));
    // A range too large to express in milliseconds keeps everything.
    const qint64 longest = std::numeric_limits<qint64>::max() / MS_PER_HOUR;
    // Capping before multiplying prevents signed overflow. The largest usable range is
    // 2562047788015 hours; an ordinary 24 hours becomes 86400000 ms.
    setCleanupRange(std::min(hours, longest) * MS_PER_HOUR);
}

void AuditLog::remindCleanup_slot()
{
    remindCleanup();
}

void AuditLog::insertAuditLog(const QString& system, const QString& module, const QString& submodule,
                              AuditLogLevel level, const QString& message, const QString& source) const
{
    QVariant result;
    QString error;
    // The call takes its arguments by position, so this order must match what "audit.insertLog"
    // expects.
    const QVariantList arguments{instanceId, system, module, submodule, message, currentTime(), level, source};
    if (!invoke(QStringLiteral("audit.insertLog"), arguments, result, error)) {
        TESK_LOG(Log::WARNING, 828, auditDbLogCategory(), QStringLiteral("Can't write audit log item"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
}

void AuditLog::insertConfigAuditLog(const QString& type, const QString& action, const QString& user,
                                    const QList<QList<QVariant>>& rows) const
{
    if (rows.isEmpty()) {
        TESK_LOG(Log::DEBUG, 1811, auditConfigLogCategory(), QStringLiteral("Trying to write audit without modification"),
                 Log::createLogParameter(QStringLiteral("type"), type),
                 Log::createLogParameter(QStringLiteral("action"), action),
                 Log::createLogParameter(QStringLiteral("user"), user));
        return;
    }
    // Callers may build rows themselves: their values are masked again, and a
    // label ending in a secret name ("<item> <key>", the key possibly dotted
    // as "option_values.a.api_key") hides both values.
    QVariantList list;
    list.reserve(rows.size());
    for (const QList<QVariant>& row : rows) {
        QVariantList stored;
        stored.reserve(row.size());
        // value(0) also copes with an empty row, giving an empty label where at(0) would be out of
        // range.
        const QString label = row.value(0).toString();
        // For "Main password" the last space is at index 4, so the text from index 5, "password",
        // is tested. Without a space lastIndexOf() gives -1, and the whole label is tested from
        // index 0.
        const bool secret = isAuditSecretName(label.mid(label.lastIndexOf(QLatin1Char(' ')) + 1));
        for (qsizetype i = 0; i < row.size(); ++i)
            // An absent value (a parameter added or removed) hides nothing.
            stored.append(i == 0                         ? row.at(i)
                          : secret && !row.at(i).isNull() ? QVariant(SECRET_MASK)
                                                          : maskAuditSecrets(row.at(i)));
        list.append(QVariant(stored));
    }
    // The changed thing's type is stored as the module, the action as the submodule and the user
    // as the source, which is how queries find and filter these entries.
    insertAuditLog(QStringLiteral("config"), type, action, 0, compactJson(list), user);
}

QList<QList<QVariant>> AuditLog::prepareConfigChangeAuditLog(const QString& type, qulonglong id,
                                                             const QVariantMap& newValues, const QString& item,
                                                             const QString& user, const QVariantMap& oldValues,
                                                             const QString& action) const
{
    QList<QList<QVariant>> rows;
    // The walk covers newValues alone, so a key present only in oldValues yields no row. A key
    // missing from oldValues is compared with an invalid value.
    for (auto it = newValues.cbegin(); it != newValues.cend(); ++it) {
        const QVariant oldValue = oldValues.value(it.key());
        // The raw values are compared, before masking. A password changed from "a" to "b" thus
        // still yields a row, though both sides show the same mask.
        if (oldValue == it.value())
            continue;
        QString oldText;
        QString newText;
        const QVariant maskedOld = masked(type, it.key(), oldValue, &oldText);
        const QVariant maskedNew = masked(type, it.key(), it.value(), &newText);
        TESK_LOG(Log::INFO, 1810, auditConfigLogCategory(), QStringLiteral("Configuration change"),
                 Log::createLogParameter(QStringLiteral("type"), type),
                 Log::createLogParameter(QStringLiteral("action"), action),
                 Log::createLogParameter(QStringLiteral("id"), QString::number(id)),
                 Log::createLogParameter(QStringLiteral("item"), item),
                 Log::createLogParameter(QStringLiteral("parameter"), it.key()),
                 Log::createLogParameter(QStringLiteral("old"), oldText),
                 Log::createLogParameter(QStringLiteral("new"), newText),
                 Log::createLogParameter(QStringLiteral("user"), user));
        // The two-argument arg() fills both places in one pass, so an item name that itself
        // contains "%2" is kept literally; chained calls would replace it.
        rows.append({QStringLiteral("%1 %2").arg(item, it.key()), maskedOld, maskedNew});
    }
    return rows;
}

QVariantMap AuditLog::filterMap(const QString& system, AuditLogLevel level, const QString& searchTerm,
                                qint64 startTime, qint64 endTime, const QString& source, const QString& view,
                                QString* error) const
{
    // An empty map can signal the error because a successful result always holds its eight keys,
    // even when their values are null.
    if (!view.isEmpty() && view != QLatin1String("all") && view != QLatin1String("instance")) {
        *error = QStringLiteral("unknown audit log view '%1'").arg(view);
        return {};
    }
    // The module binds every filter by name; one left out is sent as null.
    return {
        {QStringLiteral("system"), system},
        {QStringLiteral("level"), nullUnless(level != ANY_LEVEL, level)},
        {QStringLiteral("source"), nullUnless(!source.isEmpty(), source)},
        {QStringLiteral("search_term"), nullUnless(!searchTerm.isEmpty(), searchTerm)},
        {QStringLiteral("start_time"), nullUnless(startTime != -1, startTime)},
        {QStringLiteral("end_time"), nullUnless(endTime != -1, endTime)},
        {QStringLiteral("view"), nullUnless(!view.isEmpty(), view)},
        {QStringLiteral("instance_id"), int(instanceId)},
    };
}

QList<AuditLogItem> AuditLog::queryAuditLog(const QString& system, qulonglong offset, uint limit,
                                            AuditLogLevel level, const QString& searchTerm, qint64 startTime,
                                            qint64 endTime, const QString& source, const QString& view,
                                            bool needMessage) const
{
    QString error;
    QVariantMap filters = filterMap(system, level, searchTerm, startTime, endTime, source, view, &error);
    QVariant result;
    // Must be read before the paging keys go in, since those would make a refused, empty map look
    // filled.
    bool done = !filters.isEmpty();
    if (done) {
        filters.insert(QStringLiteral("limit"), limit);
        filters.insert(QStringLiteral("offset"), offset);
        filters.insert(QStringLiteral("need_message"), needMessage);
        done = invoke(QStringLiteral("audit.getLogs"), filters, result, error);
    }
    if (!done) {
        // Serves both failures: the text comes from filterMap() for an unknown view and from
        // invoke() otherwise. The empty list returned looks the same to the caller as a page
        // without entries.
        TESK_LOG(Log::WARNING, 827, auditDbLogCategory(), QStringLiteral("Can't read audit log items"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return {};
    }

    const QVariantList rows = result.toList();
    QList<AuditLogItem> items;
    items.reserve(rows.size());
    for (const QVariant& rowValue : rows) {
        const QVariantList row = rowValue.toList();
        // Without the message a row may also keep its (empty) message column.
        const int after = needMessage || row.size() >= 8 ? 1 : 0;
        AuditLogItem item;
        item.system = row.value(0).toString();
        item.module = row.value(1).toString();
        item.submodule = row.value(2).toString();
        if (needMessage)
            item.message = row.value(3).toString();
        // With eight columns the timestamp is at index 4 and the instance name at 7; with seven
        // they are at 3 and 6. Columns missing from a short row read as zero or empty text.
        item.timestamp = row.value(3 + after).toULongLong();
        item.level = row.value(4 + after).toInt();
        item.source = row.value(5 + after).toString();
        item.instanceName = row.value(6 + after).toString();
        items.append(item);
    }
    return items;
}

qulonglong AuditLog::auditLogItemCount(const QString& system, AuditLogLevel level, const QString& searchTerm,
                                       qint64 startTime, qint64 endTime, const QString& source,
                                       const QString& view) const
{
    QString error;
    // Built by the same function as the query's filters so that the count and the pages agree;
    // limit and offset are left out, as the count spans all pages.
    const QVariantMap filters = filterMap(system, level, searchTerm, startTime, endTime, source, view, &error);
    QVariant result;
    if (filters.isEmpty() || !invoke(QStringLiteral("audit.countLogs"), filters, result, error)) {
        TESK_LOG(Log::WARNING, 829, auditDbLogCategory(), QStringLiteral("Can't read audit log items count"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return 0;
    }
    const QVariantList rows = result.toList();
    return rows.isEmpty() ? 0 : rows.constFirst().toList().value(0).toULongLong();
}

void AuditLog::clearRecentAuditLogs(const QString& system, const QString& module, const QString& submodule) const
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("audit.clearRecentLogs"), QVariantList{int(instanceId), system, module, submodule},
                result, error)) {
        TESK_LOG(Log::WARNING, 4800, auditDbLogCategory(), QStringLiteral("Can't remove recent audit log items"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
}

bool AuditLog::doCleanup(qint64 point)
{
    TESK_LOG(Log::DEBUG, 4061, auditDbLogCategory(), QStringLiteral("Cleanup audit"),
             Log::createLogParameter(QStringLiteral("in_start_point"), QString::number(point)));
    QVariant result;
    QString error;
    // Point 0 is a command to clear everything, not a time. It returns false even after a failure,
    // which is only logged.
    if (point == 0) {
        if (!invoke(QStringLiteral("audit.clearall"), QVariantList{instanceId}, result, error)) {
            TESK_LOG(Log::WARNING, 4375, auditDbLogCategory(), QStringLiteral("Could not delete all records"),
                     Log::createLogParameter(QStringLiteral("reason"), error));
        }
        // A total clear is never repeated.
        return false;
    }

    // The return value isn't used; an answer without rows is what marks the failure below.
    invoke(QStringLiteral("audit.clear"), QVariantList{instanceId, point, CLEANUP_BATCH}, result, error, nullptr,
           true);
    const QVariantList rows = result.toList();
    // Returning true asks for another batch, so a failed one is tried again and doesn't end the
    // clean-up.
    if (rows.isEmpty()) {
        TESK_LOG(Log::WARNING, 4062, auditDbLogCategory(), QStringLiteral("Could not delete records"),
                 Log::createLogParameter(QStringLiteral("reason"), error));
        return true;
    }
    // A non-zero first cell means the work goes on; the run ends only when a batch reports 0.
    if (rows.constFirst().toList().value(0).toLongLong() != 0)
        return true;
    TESK_LOG(Log::DEBUG, 4063, auditDbLogCategory(), QStringLiteral("No more records to delete"));
    return false;
}

} // namespace tesk::audit
