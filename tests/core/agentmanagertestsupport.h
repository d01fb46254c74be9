#pragma once

// The core's agent communication manager as the agent-facing tests run it:
// on a runtime folder of the test's own (its local socket there) and, when a
// port is given, on that loopback TCP port, feeding the agent pool.

#include "common/foundation/config/configtestsupport.h"
#include "common/foundation/serviceregistry.h"
#include "communication/channeltestsupport.h"
#include "core/agents/agentpool.h"
#include "core/config/coreconfigloader.h"
#include "core/agents/corecommunicationmanager.h"

#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace agenttest {

class RunningAgentManager
{
public:
    // Starts the manager; running() tells whether its thread took up work
    // within a minute. Pool and registry stay the caller's.
    RunningAgentManager(tesk::core::AgentPool* pool, tesk::ServiceRegistry* services, quint16 tcpPort = 0)
    {
        QByteArray text = "[internal]\nruntime_directory=" + m_runtimeDir.path().toUtf8() + "\n";
        if (tcpPort != 0)
            text += "[global]\naddress=127.0.0.1\nport=" + QByteArray::number(tcpPort) + "\n";
        const QString path = m_files.writeNew(text);
        m_loader = std::make_unique<tesk::core::CoreConfigLoader>(QSettings(path, QSettings::IniFormat), path);
        m_manager = std::make_unique<Manager>(m_loader.get(), nullptr, pool);
        m_manager->setContext(services);
        m_manager->start();
        std::atomic<bool> running{false};
        QMetaObject::invokeMethod(m_manager.get(), [&running] { running = true; }, Qt::QueuedConnection);
        // The bound only ends a start that broke; a loaded sanitizer run needs long.
        channeltest::waitUntil([&] { return running || m_manager->isFinished(); }, 60000);
        m_running = running;
    }

    bool running() const { return m_running; }
    tesk::core::communication::CoreCommunicationManager* manager() const { return m_manager.get(); }
    QString socketPath() const { return m_runtimeDir.path() + QStringLiteral("/quillon.sock"); }

private:
    // Its destruction waits for its thread.
    class Manager : public tesk::core::communication::CoreCommunicationManager
    {
    public:
        using CoreCommunicationManager::CoreCommunicationManager;
        ~Manager() override { waitForeverForQuit(); }
    };

    QTemporaryDir m_runtimeDir;
    testsupport::IniFiles m_files;
    std::unique_ptr<tesk::core::CoreConfigLoader> m_loader;
    std::unique_ptr<Manager> m_manager;
    bool m_running = false;
};

} // namespace agenttest
