#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QVariantMap>

#include <atomic>
#include <memory>

namespace tesk::Extension {
class ExtensionManager;
}

namespace tesk::core {

class PartConnection;
class WorkflowManager;

// The core's client of the message broker: every operation is one extension
// message to the module "mqrb", and every message the broker delivers to
// this instance (work or broadcast) is handed to the core workflow manager.
//
// Threads: init() and deinit() run on the core's thread. The message
// operations and checkConnection() may run on any threads at once and take
// no lock of the client's: they only read the extension manager's pointer,
// which init() sets before anything is booked. Deliveries arrive on the
// module's thread. Neither manager is owned; both must outlive deinit(),
// which comes before either goes.
//
// Failures: a message operation returns false with the module's or the
// extension manager's text and logs nothing. A start of consuming that the
// module refuses, and a check that finds the broker disconnected, log one
// ERROR line per outage with the broker's address and the reason (see
// PartConnection); the module keeps trying to connect and consumes once it
// can. A failed end of listening, and a start without the module (a core
// that uses no broker), are silent.
class MessageQueueManager : public QObject
{
    Q_OBJECT

public:
    // The broker settings, to which "deployment_id" is added from the
    // process-wide state.
    explicit MessageQueueManager(const QVariantMap& config);
    ~MessageQueueManager() override;

    // The set-up map of the module: the settings and "deployment_id", taken
    // again from the process-wide state when it was still empty at
    // construction.
    QVariantMap getInitConfig() const;

    // Books both delivery events and starts delivery; the listening flag is
    // set whatever the module answered. A start that the module refuses
    // counts as the broker being disconnected.
    void init(tesk::Extension::ExtensionManager* extensionManager, tesk::core::WorkflowManager* workflowManager);
    // Stops delivery, then cancels both bookings, when listening: a message
    // delivered before the stop is handled, one after it goes back to the
    // broker. Sends nothing otherwise.
    void deinit();

    bool sendMessage(QString&& data, QString& error) const;
    bool broadcastMessage(QString&& data, QString& error) const;
    bool ackMessage(quint16 channelId, quint64 messageId, QString& error) const;
    bool rejectMessage(quint16 channelId, quint64 messageId, bool requeue, QString& error) const;

    // Asks the module whether it is connected (and consuming, once asked
    // to), records the answer and logs a change; whether it is. False before
    // init() and without the module.
    bool checkConnection() const;

    // What a delivery does: hands the message, which stays the module's, to
    // the core workflow manager.
    void onMessageCome(QVariantMap* message);

private:
    friend class MessageQueueManagerTestAccess;

    bool _registListenToMessage();
    bool _unregistListenToMessage();

    // Atomic: a check may run on another thread while init() sets it.
    std::atomic<tesk::Extension::ExtensionManager*> m_extensionManager{nullptr};
    tesk::core::WorkflowManager* m_workflowManager = nullptr;
    QVariantMap m_initConfig;
    bool m_listening = false;
    const std::unique_ptr<PartConnection> m_connection;
};

} // namespace tesk::core
