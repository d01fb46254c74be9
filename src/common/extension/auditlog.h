#pragma once

#include "common/extension/dbprivate.h"
#include "rest/configdb.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QVariant>

namespace tesk::audit {

// Level stored with each entry: 0 for configuration changes, 1 and 2 for
// failures; -1 in a query or count means any level.
using AuditLogLevel = int;

// One audit entry as read back.
struct AuditLogItem
{
    quint64 timestamp = 0; // milliseconds since the epoch
    QString system;
    QString module;
    QString submodule;
    int level = 0;
    QString message; // empty unless the query asked for messages
    QString source;
    QString instanceName;
};

// The audit trail in the database schema "audit": entries written by the
// configuration store and the update pools, paged queries for the REST API,
// and deletion of entries older than the retention range that
// "/admin/config/auditlog" gives in hours under "cleanuprange".
//
// Lives on the thread that constructs it (which runs an event loop). The
// write, query and clear calls may be made from any thread at once after
// init(); they report failures only in the log.
class AuditLog : public QObject, public sql::DbPrivate, public rest::ConfigDb::Listener
{
    Q_OBJECT

public:
    // noCleanup: never delete entries (a database mode without retention);
    // retention settings are still accepted.
    explicit AuditLog(bool noCleanup);
    ~AuditLog() override;

    // Checks the schema version (throws tesk::Exception on a mismatch) and
    // registers the retention clean-up unless noCleanup. Call once, on the
    // object's thread, after initCleanup().
    void init(Extension::ExtensionManager* extensionManager) override;

    // Takes the retention range from the "cleanuprange" hours of the
    // configuration; applied on the object's own thread. Any thread.
    void notify(const QString& key, const QVariantMap& configuration) override;
    // {"/admin/config/auditlog"}
    QList<QString> registerFor() override;

    // One retention batch: 0 deletes every entry of this instance at once
    // (and is never repeated); a later point deletes up to 100 older entries.
    // Runs on the clean-up thread.
    bool doCleanup(qint64 point) override;

    // Writes one entry stamped with the current time.
    void insertAuditLog(const QString& system, const QString& module, const QString& submodule,
                        AuditLogLevel level, const QString& message, const QString& source) const;
    // Writes one "config" entry whose message is the change rows as JSON;
    // writes nothing for no rows. Secrets in the rows are masked first.
    void insertConfigAuditLog(const QString& type, const QString& action, const QString& user,
                              const QList<QList<QVariant>>& rows) const;
    // The change rows {"<item> <key>", old, new} of every key whose value
    // differs from the old one, in key order, with secrets masked; logs each
    // change. Writes nothing to the database.
    QList<QList<QVariant>> prepareConfigChangeAuditLog(const QString& type, qulonglong id,
                                                       const QVariantMap& newValues, const QString& item,
                                                       const QString& user, const QVariantMap& oldValues,
                                                       const QString& action) const;

    // One page of entries, newest first. Empty texts and -1 numbers filter
    // nothing; system "" means every system. view "instance" keeps this
    // core's entries only, "" or "all" keeps every instance's. The search
    // term matches module, submodule, message or source as a literal,
    // case-insensitive substring.
    QList<AuditLogItem> queryAuditLog(const QString& system, qulonglong offset, uint limit, AuditLogLevel level,
                                      const QString& searchTerm, qint64 startTime, qint64 endTime,
                                      const QString& source, const QString& view, bool needMessage) const;
    // The number of entries matching the same filters; 0 on failure.
    qulonglong auditLogItemCount(const QString& system, AuditLogLevel level, const QString& searchTerm,
                                 qint64 startTime, qint64 endTime, const QString& source,
                                 const QString& view) const;
    // Deletes this instance's entries with these values from the last few
    // seconds.
    void clearRecentAuditLogs(const QString& system, const QString& module, const QString& submodule) const;

Q_SIGNALS:
    void modifyCleanupRange_signal(qint64 hours);

private Q_SLOTS:
    void setupCleanupRange_slot(qint64 hours);
    void remindCleanup_slot();

private:
    friend class AuditLogTestAccess;

    // The filter map of "audit.getLogs" and "audit.countLogs"; empty with
    // the error set when the view is not one the module knows.
    QVariantMap filterMap(const QString& system, AuditLogLevel level, const QString& searchTerm, qint64 startTime,
                          qint64 endTime, const QString& source, const QString& view, QString* error) const;

    QTimer reminderTimer;
    const bool noCleanup;
};

} // namespace tesk::audit
