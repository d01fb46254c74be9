#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <functional>

namespace tesk::rest {

class SsoSessionPageMapTestAccess;

// The page a user asked for before a single-sign-on login, kept under the
// login attempt's id until the login finishes. Entries older than five
// minutes go at the next insert or take. Any thread.
class SsoSessionPageMap
{
public:
    SsoSessionPageMap();
    virtual ~SsoSessionPageMap();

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
    };

private:
    friend class SsoSessionPageMapTestAccess;

    // Under mutex.
    void _cleanupSessionTimeout();
    QDateTime now() const;

    QMutex mutex;
    // Keyed by the SHA-256 digest of the id.
    QMap<QByteArray, SessionPage> pages;
    // Milliseconds since the epoch; tests move it.
    std::function<qint64()> clock;
};

} // namespace tesk::rest
