#include "common/extension/dbprivate.h"

#include "common/extension/dbpgwire.h"
#include "common/extension/extensionmanager.h"
#include "common/extension/logcategory.h"
#include "common/extension/outage.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/secretmask.h"

#include <QtCore/QDateTime>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace tesk::sql {

namespace {

const QMap<int, QString> g_error_code_to_error_string_map = {
    {dbpg::rc::UniqueViolation, QStringLiteral("UNIQUE")},
};

QVariantMap moduleMessage(int mid, const QVariantMap& input)
{
    return {
        {dbpg::key::module(), dbpg::moduleName()},
        {dbpg::key::mid(), mid},
        {dbpg::key::input(), input},
    };
}

// A thread's command message, filled in place for each command: two maps
// built and freed per statement cost more than the client's own work on it.
// Only the outermost command of a thread takes it, and only while nobody
// else shares its maps (a log line may keep a copy); otherwise a command
// builds its own.
class CommandMessage
{
public:
    CommandMessage() { build(); }
    ~CommandMessage() { gone = true; }

    // Set once the thread's message is destroyed at the thread's (or the
    // program's) end: a command sent after that, from a destructor, builds
    // its own.
    static inline thread_local bool gone = false;

    // The message of the command, or null when this one is in use or shared.
    // The arguments are moved in; release() lets them go.
    const QVariantMap* take(const QString& command, QVariant&& arguments, bool lowPriority)
    {
        if (m_busy || !unshared())
            return nullptr;
        m_busy = true;
        *m_command = command;
        *m_arguments = std::move(arguments);
        *m_lowPriority = lowPriority;
        return &m_message;
    }

    void release()
    {
        // A copy kept elsewhere keeps what it saw; this thread goes on with new maps.
        if (unshared())
            *m_arguments = QVariant();
        else
            build();
        m_busy = false;
    }

private:
    void build()
    {
        m_message = moduleMessage(dbpg::CommandMid, {
                                                        {QStringLiteral("command"), QString()},
                                                        {QStringLiteral("arguments"), QVariant()},
                                                        {QStringLiteral("low_priority"), false},
                                                    });
        // Written in place later: the pointers name this object's own nodes,
        // which nothing shares while unshared() holds.
        m_input = static_cast<QVariantMap*>(m_message[dbpg::key::input()].data());
        m_command = &(*m_input)[QStringLiteral("command")];
        m_arguments = &(*m_input)[QStringLiteral("arguments")];
        m_lowPriority = &(*m_input)[QStringLiteral("low_priority")];
    }

    bool unshared() const { return m_message.isDetached() && m_input->isDetached(); }

    QVariantMap m_message;
    QVariantMap* m_input = nullptr;
    QVariant* m_command = nullptr;
    QVariant* m_arguments = nullptr;
    QVariant* m_lowPriority = nullptr;
    bool m_busy = false;
};

thread_local CommandMessage t_commandMessage;

// Positional arguments carry no names that could tell a secret apart, so a
// logged command shows none of them.
QVariant loggable(QVariantMap message)
{
    QVariantMap input = message.value(dbpg::key::input()).toMap();
    if (input.contains(QStringLiteral("arguments"))) {
        input.insert(QStringLiteral("arguments"), QStringLiteral("***"));
        message.insert(dbpg::key::input(), input);
    }
    return maskSecrets(message);
}

// Runs on a thread of the module: nothing may unwind into its C frames.
void dbEventCallback(QVariantMap* event, void* context) noexcept
{
    try {
        static_cast<DbPrivate*>(context)->handleEvent(*event);
    } catch (const Exception& e) {
        TESK_LOG(Log::ERROR, 4455, dbLogCategory(), QStringLiteral("Database event handler failed"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()));
    } catch (const std::exception& e) {
        TESK_LOG(Log::ERROR, 4455, dbLogCategory(), QStringLiteral("Database event handler failed"),
                 Log::createLogParameter(QStringLiteral("reason"), e.what()));
    } catch (...) {
        TESK_LOG(Log::ERROR, 4455, dbLogCategory(), QStringLiteral("Database event handler failed"),
                 Log::createLogParameter(QStringLiteral("reason"), QStringLiteral("unknown exception")));
    }
}

// The clean-up thread and the object its ticks are queued to.
struct DbCleanup
{
    DbCleanup() { context.moveToThread(&thread); }

    ~DbCleanup()
    {
        // A thread still running at release time is stopped first: destroying
        // a running QThread aborts the process.
        if (thread.isRunning()) {
            stop = true;
            thread.quit();
            thread.wait();
        }
    }

    QThread thread;
    QObject context;
    std::atomic<bool> stop{false};
};

std::mutex g_cleanupLock;
std::shared_ptr<DbCleanup> g_cleanup;

std::shared_ptr<DbCleanup> currentCleanup()
{
    std::lock_guard locker(g_cleanupLock);
    return g_cleanup;
}

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

void initCleanup()
{
    auto fresh = std::make_shared<DbCleanup>();
    fresh->thread.setObjectName(QStringLiteral("db-cleanup"));
    fresh->thread.start(QThread::InheritPriority);
    std::shared_ptr<DbCleanup> previous;
    {
        std::lock_guard locker(g_cleanupLock);
        previous = std::exchange(g_cleanup, std::move(fresh));
    }
}

void deinitCleanup()
{
    const std::shared_ptr<DbCleanup> cleanup = currentCleanup();
    if (!cleanup)
        return;
    cleanup->stop = true;
    cleanup->thread.requestInterruption();
    cleanup->thread.quit();
    cleanup->thread.wait();
}

// Shared between an object and the ticks queued for it, which may still be
// delivered after the object is gone.
struct DbPrivate::TickTarget
{
    std::mutex mutex;
    DbPrivate* object = nullptr;
};

DbPrivate::DbPrivate(const QString& schemaName, int expectedVersion)
    : schemaName(schemaName)
    , expectedVersion(expectedVersion)
    , tickTarget(std::make_shared<TickTarget>())
{
    tickTarget->object = this;
}

DbPrivate::~DbPrivate()
{
    withdrawBookings();
    stopCleanup();
}

void DbPrivate::stopCleanup()
{
    // Waits for a tick that is running this object's pass.
    std::lock_guard locker(tickTarget->mutex);
    tickTarget->object = nullptr;
}

void DbPrivate::init(Extension::ExtensionManager* manager)
{
    extensionManager = manager;
    const QVariant config = extensionManager->config(dbpg::moduleName());
    if (!config.isValid())
        throw Exception(QStringLiteral("Invalid config result"), 0);
    instanceId = static_cast<quint16>(config.toMap().value(QStringLiteral("instance_id")).toUInt());

    const int storedVersion = getDbSchemaVersion(schemaName);
    if (storedVersion < 0) {
        setDbSchemaVersion(expectedVersion, schemaName);
    } else if (storedVersion != expectedVersion) {
        throw Exception(QStringLiteral("Schema version doesn't match expected version, expected = %1, actually = "
                                       "%2. Schema = %3")
                            .arg(QString::number(expectedVersion), QString::number(storedVersion), schemaName), 0);
    }
}

void DbPrivate::setCleanupRange(qint64 range)
{
    cleanupRange.exchange(range);
    remindCleanup();
}

void DbPrivate::handleEvent(const QVariantMap&)
{
}

bool DbPrivate::doCleanup(qint64)
{
    return true;
}

void DbPrivate::registerCleanup(int interval)
{
    const std::shared_ptr<DbCleanup> cleanup = currentCleanup();
    if (!cleanup)
        throw Exception(QStringLiteral("No clean-up thread to register the clean-up of schema %1").arg(schemaName), 0);

    // The gate is checked here, on the timer's own thread, so that an idle
    // object sends nothing to the clean-up thread.
    QObject::connect(&cleanupTimer, &QTimer::timeout, &cleanupTimer,
                     [this, weakCleanup = std::weak_ptr<DbCleanup>(cleanup), target = tickTarget] {
                         if (!cleanupGate.load())
                             return;
                         const std::shared_ptr<DbCleanup> cleanupNow = weakCleanup.lock();
                         if (!cleanupNow)
                             return;
                         QMetaObject::invokeMethod(
                             &cleanupNow->context,
                             [target] {
                                 std::lock_guard locker(target->mutex);
                                 DbPrivate* const object = target->object;
                                 if (!object)
                                     return;
                                 TESK_LOG(Log::DEBUG, 4117, dbLogCategory(), QStringLiteral("cleanup timeout"),
                                          Log::createLogParameter(QStringLiteral("Schema"), object->schemaName));
                                 object->onCleanup();
                             },
                             Qt::QueuedConnection);
                     });
    cleanupTimer.setInterval(interval);
    cleanupTimer.start();
}

void DbPrivate::remindCleanup()
{
    std::lock_guard locker(cleanupMutex);
    if (startPoint >= 0) {
        TESK_LOG(Log::DEBUG, 4115, dbLogCategory(),
                 QStringLiteral("Ondemand cleaning up is working, wait for the next chance"),
                 Log::createLogParameter(QStringLiteral("schema"), schemaName));
        return;
    }
    const qint64 range = cleanupRange.load();
    if (range < 0) {
        TESK_LOG(Log::DEBUG, 4116, dbLogCategory(), QStringLiteral("Retention off"),
                 Log::createLogParameter(QStringLiteral("schema"), schemaName));
        startPoint = -1;
        cleanupGate = false;
        return;
    }
    // A range reaching back before the epoch would otherwise read as "nothing
    // due" or as an on-demand point; nothing is that old, so a point just
    // after the epoch is the same pass.
    startPoint = std::min(range - now(), qint64(-2));
    cleanupGate = true;
}

void DbPrivate::cleanupOnDemand(qint64 age)
{
    std::lock_guard locker(cleanupMutex);
    // An age beyond the epoch must not turn into 0 ("everything") or into a
    // negative, periodic-looking value.
    startPoint = age > 0 ? std::max(now() - age, qint64(1)) : 0;
    cleanupGate = true;
}

bool DbPrivate::shouldStop()
{
    const std::shared_ptr<DbCleanup> cleanup = currentCleanup();
    return cleanup && cleanup->stop.load();
}

void DbPrivate::onCleanup()
{
    qint64 point = 0;
    {
        std::lock_guard locker(cleanupMutex);
        if (startPoint == -1)
            return;
        point = std::abs(startPoint);
    }
    if (!shouldStop()) {
        TESK_LOG(Log::DEBUG, 4118, dbLogCategory(), QStringLiteral("Start cleaning up"),
                 Log::createLogParameter(QStringLiteral("schema"), schemaName),
                 Log::createLogParameter(QStringLiteral("point"), point));
        if (doCleanup(point))
            return;
    }
    {
        std::lock_guard locker(cleanupMutex);
        // A reminder or an on-demand request set a new point meanwhile.
        if (std::abs(startPoint) != point)
            return;
        startPoint = -1;
        // Closed under the lock, so that a point set right after is not silenced.
        cleanupGate = false;
    }
    TESK_LOG(Log::DEBUG, 4119, dbLogCategory(), QStringLiteral("No new start point setup"),
             Log::createLogParameter(QStringLiteral("schema"), schemaName),
             Log::createLogParameter(QStringLiteral("point"), point));
}

bool DbPrivate::invoke(const QString& command, QVariant&& arguments, QVariant& result, QString& error, int* code,
                       bool lowPriority) const
{
    // Before the start (or without one) there is no module to ask.
    if (!extensionManager) {
        arguments = QVariant();
        error = QStringLiteral("The database client is not started");
        return false;
    }
    QVariantMap own;
    const QVariantMap* taken =
        CommandMessage::gone ? nullptr : t_commandMessage.take(command, std::move(arguments), lowPriority);
    if (!taken) {
        own = moduleMessage(dbpg::CommandMid, {
                                                  {QStringLiteral("command"), command},
                                                  {QStringLiteral("arguments"), std::move(arguments)},
                                                  {QStringLiteral("low_priority"), lowPriority},
                                              });
    }
    arguments = QVariant();
    const auto releaseTaken = qScopeGuard([taken] {
        if (taken)
            t_commandMessage.release();
    });
    const QVariantMap& message = taken ? *taken : own;

    QVariantMap answer;
    int rc = 0;
    Extension::Outage& outage = Extension::Outage::database();
    const quint64 failuresWhenSent = outage.failures();
    try {
        extensionManager->invoke(message, answer);
        rc = dbpg::answerCode(answer);
        if (rc < 0) {
            error = dbpg::answerError(answer);
            // The outage logs itself once; each command that meets it only
            // at DEBUG.
            const bool unreachable = rc == dbpg::rc::ConnectionFailed;
            if (unreachable)
                outage.failed(error);
            else if (dbpg::rc::answeredByServer(qint16(rc)))
                outage.reached(failuresWhenSent);
            TESK_LOG(unreachable ? Log::DEBUG : Log::INFO, 4110, dbLogCategory(), QStringLiteral("invoke failed"),
                     Log::createLogParameter(QStringLiteral("out"), maskSecrets(answer)));
        } else {
            outage.reached(failuresWhenSent);
            result = dbpg::answerResults(answer);
        }
    } catch (const Exception& e) {
        TESK_LOG(Log::DEBUG, 4111, dbLogCategory(), QStringLiteral("Failed to invoke extension"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()),
                 Log::createLogParameter(QStringLiteral("input"), loggable(message)),
                 Log::createLogParameter(QStringLiteral("output"), maskSecrets(answer)));
        rc = -1;
    }
    if (code)
        *code = rc;
    return rc >= 0;
}

bool DbPrivate::book(const QString& event)
{
    const QVariantMap message = moduleMessage(dbpg::EventMid, {{QStringLiteral("event"), event}});
    QVariantMap answer;
    try {
        extensionManager->book(message, &dbEventCallback, this, answer);
    } catch (const Exception& e) {
        TESK_LOG(Log::INFO, 4453, dbLogCategory(), QStringLiteral("Failed to set notifier to extension"),
                 Log::createLogParameter(QStringLiteral("reason"), e.message()),
                 Log::createLogParameter(QStringLiteral("input"), QVariant(message)),
                 Log::createLogParameter(QStringLiteral("output"), maskSecrets(answer)));
        return false;
    }
    std::lock_guard locker(bookedMutex);
    bookedEvents.append(event);
    return true;
}

void DbPrivate::withdrawBookings()
{
    QList<QString> events;
    {
        std::lock_guard locker(bookedMutex);
        events.swap(bookedEvents);
    }
    for (const QString& event : std::as_const(events)) {
        const QVariantMap message = moduleMessage(dbpg::EventMid, {{QStringLiteral("event"), event}});
        QVariantMap answer;
        try {
            extensionManager->unbook(message, &dbEventCallback, this, answer);
        } catch (const Exception& e) {
            // A module that cannot be reached delivers nothing either.
            TESK_LOG(Log::INFO, 4454, dbLogCategory(), QStringLiteral("Could not withdraw the booking of event \"%1\": %2")
                                                       .arg(event, e.message()));
        }
    }
}

int DbPrivate::getDbSchemaVersion(const QString& name) const
{
    QVariant result;
    QString error;
    if (!invoke(QStringLiteral("utils.getSchemaVersion"), QVariantList{instanceId, name}, result, error)) {
        TESK_LOG(Log::DEBUG, 4112, dbLogCategory(), QStringLiteral("Failed to run get schema version"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return -1;
    }
    const QVariantList rows = result.toList();
    const QVariantList firstRow = rows.isEmpty() ? QVariantList() : rows.constFirst().toList();
    if (firstRow.isEmpty() || !firstRow.constFirst().isValid()) {
        TESK_LOG(Log::DEBUG, 4113, dbLogCategory(), QStringLiteral("No schema version found"),
                 Log::createLogParameter(QStringLiteral("schema"), name),
                 Log::createLogParameter(QStringLiteral("error"), error));
        return -1;
    }
    return firstRow.constFirst().toInt();
}

void DbPrivate::setDbSchemaVersion(int version, const QString& name) const
{
    QVariant result;
    QString error;
    const QVariantList arguments{instanceId, name.isEmpty() ? schemaName : name,
                                 QVariant::fromValue(static_cast<quint8>(version))};
    if (!invoke(QStringLiteral("utils.setSchemaVersion"), arguments, result, error)) {
        TESK_LOG(Log::ERROR, 4114, dbLogCategory(), QStringLiteral("Failed to run set schema version"),
                 Log::createLogParameter(QStringLiteral("schema"), schemaName),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
}

void DbPrivate::convertErrorCodeToString(int code, QString& text)
{
    const auto known = g_error_code_to_error_string_map.constFind(code);
    if (known != g_error_code_to_error_string_map.cend())
        text = known.value();
    else
        text = text.isEmpty() ? QStringLiteral("NOTEXISTS") : QStringLiteral("INTERNAL");
}

quint16 DbPrivate::getInstanceId() const
{
    return instanceId;
}

} // namespace tesk::sql
