#pragma once

#include <QtCore/QMap>
#include <QtCore/QObject>

#include <functional>

class QTimer;

namespace tesk::rest {

class DownloadHandlerTestAccess;

// One-time download ids: a download id bound to a user and to the client
// address that asked for it, resolved to that user once by a later request
// from the same client (two loopback addresses count as one) and then
// gone. A user holds at most one pending id. An id unused for 10 seconds is
// swept at the next tick of a timer that runs only while ids are pending,
// so it lasts at most about 20 seconds. In memory only; ids never reach a
// log line.
//
// The ids belong to the thread that constructs the handler, which must run
// an event loop. Every operation may be called from any thread: on that
// thread it runs at once, from another one the caller waits while it runs
// there, so none may be called from a thread the handler's thread waits
// for. Delete the handler on its own thread or after that thread has ended.
class DownloadHandler : public QObject
{
    Q_OBJECT

public:
    DownloadHandler();
    ~DownloadHandler() override;

    // False, without a log line, for user id 0, an empty text or a user
    // with a pending id (that one stays as it was; logged).
    bool addDownloadId(quint64 userId, const QString& downloadId, const QString& source);
    // Whether the user had a pending id, which is gone now.
    bool removeDownloadId(quint64 userId);
    // The user the id was given to, 0 when none; the id is used up. Of two
    // users holding the same text, the lower user id wins.
    quint64 getUserIdForDownload(const QString& downloadId, const QString& source);

private Q_SLOTS:
    // The operations on the handler's thread.
    void addDownloadId_slot(quint64 userId, const QString& downloadId, const QString& source, bool* result);
    void removeDownloadId_slot(quint64 userId, bool* result);
    void getUserIdForDownload_slot(const QString& downloadId, const QString& source, quint64* result);
    // A tick of the timer.
    void cleanUpDownloadId_slot();

private:
    friend class DownloadHandlerTestAccess;

    struct DownloadIdentity
    {
        QString downloadId;
        QString source;
        // Milliseconds since the epoch.
        qint64 timestamp = 0;
    };

    // Stops the timer when no id is pending.
    void checkToStopTimer();
    qint64 now() const { return clock(); }

    // By user id, so the lowest id is found first.
    QMap<quint64, DownloadIdentity> entries;
    QTimer* const cleanupTimer;
    // Milliseconds since the epoch; tests set their own clock.
    std::function<qint64()> clock;
};

} // namespace tesk::rest
