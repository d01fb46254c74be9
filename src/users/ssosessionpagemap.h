#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <functional>
#include <map>
#include <utility>

namespace tesk::rest {

class SsoSessionPageMapTestAccess;

// The page a user asked for before a single-sign-on login, kept under the
// login attempt's id until the login finishes. Entries older than five
// minutes go at the next insert or take; logins need no caller, so beyond
// MAX_PAGES entries an insert drops the oldest. Any thread.
class SsoSessionPageMap
{
public:
    SsoSessionPageMap();
    virtual ~SsoSessionPageMap();

    static constexpr int MAX_PAGES = 10000;

    // Replaces the page of an id that has one.
    void insert(const QString& id, QString page);
    // The page of the id, removed; empty when there is none. An entry too
    // old that no purge has reached yet is still returned.
    QString take(const QString& id);
    void clear();

    struct SessionPage
    {
        QString page;
        QDateTime time;
        // The entry's place in byAge.
        quint64 serial = 0;
    };

private:
    friend class SsoSessionPageMapTestAccess;

    // Under mutex.
    void _cleanupSessionTimeout();
    void remove(QMap<QByteArray, SessionPage>::iterator entry);
    QDateTime now() const;

    QMutex mutex;
    // Keyed by the SHA-256 digest of the id.
    QMap<QByteArray, SessionPage> pages;
    // The keys of pages by insertion time (ms) and serial, oldest first.
    std::map<std::pair<qint64, quint64>, QByteArray> byAge;
    quint64 serial = 0;
    // Milliseconds since the epoch; tests move it.
    std::function<qint64()> clock;
};

} // namespace tesk::rest
