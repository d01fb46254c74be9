#pragma once

#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QVariant>

#include <atomic>
#include <memory>
#include <mutex>

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::sql {

// Starts the one clean-up thread of the process, on which every object's
// retention passes run. Call before any object registers a clean-up; an
// earlier clean-up thread is stopped and released (its objects get no more
// ticks).
void initCleanup();
// Stops the clean-up thread and waits for it: a batch in progress finishes,
// later ticks run no batch. Call from any thread but the clean-up thread.
void deinitCleanup();

// Base of every database-backed class: each database operation is a named
// command with positional arguments, run by the "dbpg" extension module.
// init() runs once before the object is shared; afterwards every operation
// may run on any thread at once. handleEvent() runs on a thread of the module.
//
// Retention: a class that keeps expiring records calls registerCleanup()
// after init() and implements doCleanup(); batches then run on the clean-up
// thread, one per tick, whenever setCleanupRange()/remindCleanup() or
// cleanupOnDemand() set a start point. Such an object is destroyed on its own
// thread and, while its doCleanup() may still run, only after deinitCleanup().
class DbPrivate
{
public:
    DbPrivate(const QString& schemaName, int expectedVersion);
    virtual ~DbPrivate();

    DbPrivate(const DbPrivate&) = delete;
    DbPrivate& operator=(const DbPrivate&) = delete;

    // Learns the instance id from the module and checks the stored version
    // of this class's schema, recording it when none is stored. Throws
    // tesk::Exception when the module reported no configuration or the
    // stored version differs from the expected one.
    virtual void init(Extension::ExtensionManager* extensionManager);

    // Stores the retention range in milliseconds (negative: retention off)
    // and re-arms the periodic clean-up from it. Any thread.
    virtual void setCleanupRange(qint64 range);

    // The events this object booked; the base ignores them.
    virtual void handleEvent(const QVariantMap& event);

    // Deletes one batch of records older than the point (milliseconds since
    // the epoch; 0: every record). true: not finished (or failed), call again
    // at the next tick with the same point; false: nothing older is left.
    // Runs on the clean-up thread. The base deletes nothing and returns true.
    virtual bool doCleanup(qint64 point);

    // Starts a periodic pass deleting what is older than the range, unless an
    // on-demand pass is pending or retention is off. Any thread.
    void remindCleanup();
    // Starts a pass deleting records older than age milliseconds, or every
    // record when age is 0 or negative; replaces a pending periodic pass.
    // Any thread.
    void cleanupOnDemand(qint64 age);
    // True once deinitCleanup() began: a long doCleanup() may return early.
    static bool shouldStop();

    // Runs one command; true when the module's code is 0 or positive. On
    // success result holds the command's rows; on failure error holds the
    // module's text. code (may be null) receives the module's code, or -1
    // when the module could not be called. The arguments are consumed.
    bool invoke(const QString& command, QVariant&& arguments, QVariant& result, QString& error,
                int* code = nullptr, bool lowPriority = false) const;

    // Subscribes handleEvent() to a database event; false when the module
    // could not be asked. Withdrawn again by withdrawBookings(); the
    // extension manager must outlive an object that booked.
    bool book(const QString& event);

    // The stored version of the schema, or -1 when none is stored or it
    // cannot be read.
    int getDbSchemaVersion(const QString& schemaName) const;
    // An empty name means this object's own schema.
    void setDbSchemaVersion(int version, const QString& schemaName = QString()) const;

    // Replaces an error text by the name of its class: "UNIQUE" for a
    // violated uniqueness, else "INTERNAL" (a text was given) or "NOTEXISTS".
    static void convertErrorCodeToString(int code, QString& text);

    quint16 getInstanceId() const;

protected:
    // Cancels this object's own bookings and waits for a delivery to it that
    // is running on another thread; other objects' bookings of the same
    // events stay. The destructor runs it, but by then handleEvent() of a
    // derived class is gone: a class that books calls it first in its own
    // destructor. Any thread but the one delivering to this object.
    void withdrawBookings();
    // Waits for a pass of this object running on the clean-up thread and
    // lets no later tick reach it. The destructor runs it too late for a
    // derived doCleanup(): a class that implements it calls this first in its
    // own destructor. Any thread but the clean-up thread.
    void stopCleanup();

    // Paces this object's passes: every interval (ms) a tick reaches the
    // clean-up thread while a start point is pending. Call once, on the
    // object's thread (which runs an event loop), after init(); throws
    // tesk::Exception when initCleanup() has not run.
    void registerCleanup(int interval);
    // One tick: runs doCleanup() for the pending start point and clears the
    // point once the pass is finished. Runs on the clean-up thread.
    void onCleanup();

    Extension::ExtensionManager* extensionManager = nullptr;
    const QString schemaName;
    const int expectedVersion;

private:
    friend class DbPrivateTestAccess;
    struct TickTarget;

    // Lives in the constructing thread; fires while registered, but its ticks
    // only reach the clean-up thread while cleanupGate is open.
    QTimer cleanupTimer;
    // Guards startPoint and the decisions that open or close cleanupGate.
    std::mutex cleanupMutex;
    // -1: nothing due; 0 or more: on-demand point; below -1: periodic point,
    // stored as cleanupRange minus the time it was set.
    qint64 startPoint = -1;
    std::atomic<qint64> cleanupRange{-1};
    std::atomic<bool> cleanupGate{false};
    // Lets queued ticks find out that this object is gone.
    std::shared_ptr<TickTarget> tickTarget;

    std::mutex bookedMutex;
    QList<QString> bookedEvents;

protected:
    quint16 instanceId = 0;
};

} // namespace tesk::sql
