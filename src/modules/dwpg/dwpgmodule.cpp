/*
 * Runs the warehouse's method calls on one connection while a background thread refreshes the
 * aggregates on another. create() goes from settings to connection, schema, instance id, second
 * connection and finally the thread, and a failing step destroys the half-built module. The call
 * lock serializes method calls, and the state lock guards only the thread's stop flag. shutdown()
 * raises both stop flags and cancels running statements before it waits for the thread and the
 * current call.
 */
#include "dwpgmodule.h"

#include "warehouseinstaller.h"
#include "modules/dbpg/boundcommand.h"
#include "warehousemethods.h"
#include "warehouserefresh.h"
#include "common/extension/dwpgwire.h"

namespace tesk::dwpg {

namespace {

// The aggregates follow the scan rows at least this often between calls.
constexpr std::chrono::milliseconds RefreshInterval{60000};

// The warehouse's connections tell themselves apart in pg_stat_activity.
dbpg::ConnectionSettings withName(dbpg::ConnectionSettings settings, const char* name)
{
    settings.applicationName = QLatin1String(name);
    return settings;
}


} // namespace

DwpgModule::DwpgModule(const dbpg::ConnectionSettings& settings, std::chrono::milliseconds refreshInterval)
    : m_settings(settings)
    , m_refreshInterval(refreshInterval)
{
}

DwpgModule::~DwpgModule()
{
    // Also runs for a module that create() gives up on, where no thread exists yet. Destroying a
    // std::thread that is still joinable would end the process, so the join in shutdown() must
    // come first.
    shutdown();
}

std::shared_ptr<DwpgModule> DwpgModule::create(const QVariantMap& setup, QVariantMap* answer)
{
    return create(setup, answer, RefreshInterval);
}

std::shared_ptr<DwpgModule> DwpgModule::create(const QVariantMap& setup, QVariantMap* answer,
                                               std::chrono::milliseconds refreshInterval)
{
    dbpg::ConnectionSettings settings;
    settings.host = setup.value(QStringLiteral("host")).toString();
    settings.user = setup.value(QStringLiteral("user")).toString();
    settings.password = setup.value(QStringLiteral("password")).toString();
    settings.dbname = setup.value(QStringLiteral("dbname")).toString();
    const QString instanceName = setup.value(QStringLiteral("instance_name")).toString();
    const QVariant port = setup.value(QStringLiteral("port"));
    // An absent port or an empty string counts as valid and leaves the default in settings.port.
    bool portOk = !port.isValid() || (port.typeId() == QMetaType::QString && port.toString().isEmpty());
    if (!portOk) {
        // toInt() also converts types such as doubles, so the type is checked as well as the
        // range. The string "5433" gives 5433, while 70000 is refused by the range and "abc" by
        // the conversion.
        settings.port = port.toInt(&portOk);
        portOk = portOk && settings.port >= 0 && settings.port <= 65535
            && (dbpg::isInteger(port) || port.typeId() == QMetaType::QString);
    }
    // Only the first bad setting is named, in the order port, dbname, instance_name. Host, user
    // and password are not checked here.
    QString invalid;
    if (!portOk)
        invalid = QStringLiteral("port");
    else if (settings.dbname.isEmpty())
        invalid = QStringLiteral("dbname");
    else if (instanceName.isEmpty())
        invalid = QStringLiteral("instance_name");
    if (!invalid.isEmpty()) {
        *answer = failureAnswer(rc::BadSetup,
                                QStringLiteral("dwpg setup: the setting \"%1\" is missing or invalid").arg(invalid));
        return nullptr;
    }

    // The constructor is private, so std::make_shared could not reach it.
    std::shared_ptr<DwpgModule> module(new DwpgModule(withName(settings, "quillon-dwpg"), refreshInterval));
    QString error;
    if (!module->m_connection.open(module->m_settings, &error)) {
        *answer = failureAnswer(rc::BadSetup, QStringLiteral("dwpg setup: ") + error);
        return nullptr;
    }
    const int instanceId = installWarehouse(module->m_connection, instanceName, &error);
    if (instanceId < 0) {
        *answer = failureAnswer(rc::BadSetup, QStringLiteral("dwpg setup: ") + error);
        return nullptr;
    }
    // Must precede the copy of the settings for the refresh connection and the start of the
    // thread; both then see the final id without a lock.
    module->m_settings.instanceId = instanceId;
    if (!module->m_refreshConnection.open(withName(module->m_settings, "quillon-dwpg-refresh"), &error)) {
        *answer = failureAnswer(rc::BadSetup, QStringLiteral("dwpg setup: ") + error);
        return nullptr;
    }
    // Started last, so that no failure return leaves a running thread behind. It captures a raw
    // pointer because a shared_ptr would let the thread keep its own module alive; the join in
    // shutdown() keeps the pointer valid.
    module->m_refreshThread = std::thread([raw = module.get()] { raw->refreshLoop(); });
    *answer = {{key::rc(), int(rc::Ok)}, {key::module(), moduleName()}, {QStringLiteral("instance_id"), instanceId}};
    return module;
}

QVariantMap DwpgModule::invoke(const QVariantMap& message)
{
    bool ok = false;
    const int mid = message.value(key::mid()).toInt(&ok);
    if (!ok || !dbpg::isInteger(message.value(key::mid())))
        return failureAnswer(rc::BadInput, QStringLiteral("dwpg: the message has no method id \"mid\""));

    std::lock_guard<std::mutex> call(m_callMutex);
    // A call may have waited for the lock while shutdown() closed the connections. Without this
    // check answerLocked() would open one again.
    if (m_stopRequested)
        return failureAnswer(rc::NotRunning, QStringLiteral("dwpg: the module is being torn down"));
    QVariantMap refusal;
    const std::optional<MethodCall> checked =
        checkMethod(m_settings.instanceId, mid, message.value(key::input()), &refusal);
    if (!checked)
        return refusal;
    QVariantMap answer = answerLocked(*checked);
    // A statement cancelled by the teardown is no answer of the warehouse.
    if (m_stopRequested)
        return failureAnswer(rc::NotRunning, QStringLiteral("dwpg: the module is being torn down"));
    return answer;
}

QVariantMap DwpgModule::answerLocked(const MethodCall& call)
{
    QString error;
    // A lost connection is replaced before the call, not in the middle of it. If the refresh below
    // fails, the method is not run, so stale aggregates are not passed off as an answer.
    if ((!m_connection.isOpen() || !m_connection.checkAlive()) && !m_connection.reopen(&error))
        return failureAnswer(rc::DatabaseError, QStringLiteral("dwpg: ") + error);
    if (!refreshWarehouse(m_connection, &error, &m_stopRequested))
        return failureAnswer(rc::DatabaseError, QStringLiteral("dwpg: could not refresh the warehouse: ") + error);
    return runMethod(m_connection, call);
}

void DwpgModule::refreshLoop()
{
    std::unique_lock<std::mutex> state(m_stateMutex);
    while (!m_stopping) {
        // Returns true once m_stopping is set and false after a full interval. The predicate
        // absorbs spurious wake-ups and a stop requested before the wait began.
        if (m_wake.wait_for(state, m_refreshInterval, [this] { return m_stopping; }))
            break;
        // The database work runs without the state lock; otherwise shutdown() could not set
        // m_stopping or cancel until the refresh was over.
        state.unlock();
        QString error;
        // A failure is dropped here, and the next round tries again.
        if ((m_refreshConnection.isOpen() && m_refreshConnection.checkAlive()) || m_refreshConnection.reopen(&error))
            refreshWarehouse(m_refreshConnection, &error, &m_stopRequested);
        state.lock();
    }
}

void DwpgModule::shutdown()
{
    {
        std::lock_guard<std::mutex> state(m_stateMutex);
        // Set under the lock, so the change cannot fall between the thread's check of the
        // predicate and its sleep, where the notification would be lost.
        m_stopping = true;
    }
    // Raised before the cancels, so that a call whose statement is cancelled finds the flag set
    // and answers NotRunning instead of a database error.
    m_stopRequested = true;
    m_wake.notify_all();
    m_connection.cancel();
    m_refreshConnection.cancel();
    if (m_refreshThread.joinable())
        m_refreshThread.join();
    // Waits for the call in flight to finish before its connection is closed.
    std::lock_guard<std::mutex> call(m_callMutex);
    m_connection.close();
    m_refreshConnection.close();
}

} // namespace tesk::dwpg
