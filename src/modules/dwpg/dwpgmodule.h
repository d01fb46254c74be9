#pragma once

#include "warehousemethods.h"
#include "modules/dbpg/pgconnection.h"

#include <QtCore/QVariant>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace tesk::dwpg {

// One set-up of the statistics warehouse: a connection for the methods, a
// refresh thread with a connection of its own, and this core's instance id.
// The entry points share it; every call is thread-safe.
class DwpgModule
{
    friend class DwpgModuleTestAccess;

public:
    // Reads the database module's setup map (host, port, user, password,
    // dbname, instance_name), applies the warehouse schema for the instance,
    // which the database module must have registered, and starts the refresh
    // thread. Sets answer to {"rc": 0, "module": "dwpg", "instance_id": id}
    // and returns the module, or sets it to a failure and returns null.
    static std::shared_ptr<DwpgModule> create(const QVariantMap& setup, QVariantMap* answer);

    ~DwpgModule();

    // A method call {"mid", "input"}: checks the input, refreshes the
    // aggregates, then answers the method's rows. Blocks; calls run one at a
    // time on the connection.
    QVariantMap invoke(const QVariantMap& message);

    // Ends the refresh thread and closes the connections; calls in flight or
    // waiting answer a failure. Not from a module thread; idempotent.
    void shutdown();

private:
    DwpgModule(const dbpg::ConnectionSettings& settings, std::chrono::milliseconds refreshInterval);

    static std::shared_ptr<DwpgModule> create(const QVariantMap& setup, QVariantMap* answer,
                                              std::chrono::milliseconds refreshInterval);
    void refreshLoop();
    // A checked call, under the call lock: refreshes, then runs it.
    QVariantMap answerLocked(const MethodCall& call);

    dbpg::ConnectionSettings m_settings; // written by create() only
    const std::chrono::milliseconds m_refreshInterval;

    // Set once by shutdown(); read between statements.
    std::atomic<bool> m_stopRequested{false};
    std::mutex m_callMutex; // one call at a time on m_connection
    dbpg::PgConnection m_connection;

    std::mutex m_stateMutex; // guards m_stopping, wakes the refresh thread
    std::condition_variable m_wake;
    bool m_stopping = false;
    dbpg::PgConnection m_refreshConnection; // the refresh thread's alone
    std::thread m_refreshThread;
};

} // namespace tesk::dwpg
