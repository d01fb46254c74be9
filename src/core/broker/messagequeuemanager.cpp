#include "core/broker/messagequeuemanager.h"

#include "common/extension/extensionmanager.h"
#include "common/extension/mqrbwire.h"
#include "common/foundation/globalasset.h"
#include "core/coreworkflowmanager.h"
#include "core/logcategory.h"
#include "core/status/partconnection.h"

#include <exception>

namespace tesk::core {

namespace {

const QString MQRB_MODULE = tesk::mqrb::moduleName();
const QString DEPLOYMENT_ID = tesk::mqrb::setting::deploymentId();
const QString CHANNEL_ID_KEY = tesk::mqrb::key::channelId();
const QString MESSAGE_ID_KEY = tesk::mqrb::key::messageId();
const QString REQUEUE_KEY = tesk::mqrb::key::requeue();
const QString MID_KEY = tesk::mqrb::key::mid();
const QString DATA_KEY = tesk::mqrb::key::data();
const QString CONNECTED_KEY = tesk::mqrb::key::connected();

// The broker's outages: found, ended.
constexpr PartConnection::LogIds BROKER_LOG_IDS{9306, 9307};

QString serverOf(const QVariantMap& config)
{
    namespace setting = tesk::mqrb::setting;
    return QStringLiteral("%1:%2").arg(config.value(setting::server()).toString().trimmed(),
                                       config.value(setting::port()).toString());
}

// Before init() there is no extension manager to send through.
const QString NOT_INITIALISED = QStringLiteral("The broker client is not initialised");

namespace Internal {

using Callback = void (*)(QVariantMap*, void*);

void responseCome(QVariantMap* message, void* context)
{
    static_cast<MessageQueueManager*>(context)->onMessageCome(message);
}

bool invokeFunction(tesk::Extension::ExtensionManager* manager, unsigned short mid, QVariantMap&& input,
                    QVariantMap& output, QString& error)
{
    namespace key = tesk::mqrb::key;
    if (!manager) {
        error = NOT_INITIALISED;
        return false;
    }
    try {
        QVariantMap answer;
        manager->invoke({{key::module(), MQRB_MODULE}, {key::mid(), int(mid)}, {key::input(), std::move(input)}},
                        answer);
        output = answer.value(key::output()).toMap();
        // Also on success: callers read a module's remark from here.
        error = output.value(key::error()).toString();
        const int rc = answer.contains(key::rc()) ? answer.value(key::rc()).toInt() : 0;
        if (rc >= 0)
            return true;
        error = answer.value(key::error()).toString();
        return false;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
        return false;
    } catch (...) {
        return false;
    }
}

// The answer of a booking or unbooking; one without "rc" is a refusal.
bool bookingAnswered(const QVariantMap& answer, QString& error)
{
    namespace key = tesk::mqrb::key;
    const int rc = answer.contains(key::rc()) ? answer.value(key::rc()).toInt() : -1;
    if (rc >= 0)
        return true;
    error = answer.value(key::error()).toString();
    return false;
}

QVariantMap bookingRequest(unsigned short event, QVariantMap&& input)
{
    namespace key = tesk::mqrb::key;
    return {{key::module(), MQRB_MODULE}, {key::event(), int(event)}, {key::input(), std::move(input)}};
}

// Sends one booking or unbooking through the manager and reads its answer.
template<typename Send>
bool sendBooking(tesk::Extension::ExtensionManager* manager, Send&& send, QString& error)
{
    if (!manager) {
        error = NOT_INITIALISED;
        return false;
    }
    try {
        QVariantMap answer;
        send(answer);
        return bookingAnswered(answer, error);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
        return false;
    } catch (...) {
        error = QStringLiteral("Unknown exception throw");
        return false;
    }
}

bool bookEvent(tesk::Extension::ExtensionManager* manager, Callback callback, void* context, unsigned short event,
               QVariantMap&& input, QString& error)
{
    return sendBooking(
        manager,
        [&](QVariantMap& answer) { manager->book(bookingRequest(event, std::move(input)), callback, context, answer); },
        error);
}

// The callback is always responseCome, the one both events are booked with.
bool unbookEvent(tesk::Extension::ExtensionManager* manager, Callback callback, unsigned short event,
                 QVariantMap&& input, QString& error)
{
    return sendBooking(
        manager, [&](QVariantMap& answer) { manager->unbook(bookingRequest(event, std::move(input)), callback, answer); },
        error);
}

} // namespace Internal

} // namespace

MessageQueueManager::MessageQueueManager(const QVariantMap& config)
    : m_initConfig(config)
    , m_connection(std::make_unique<PartConnection>(QStringLiteral("broker"), serverOf(config), workflowLogCategory(),
                                                    BROKER_LOG_IDS))
{
    m_initConfig.insert(DEPLOYMENT_ID, tesk::GlobalAsset::deploymentId());
}

MessageQueueManager::~MessageQueueManager() = default;

QVariantMap MessageQueueManager::getInitConfig() const
{
    QVariantMap config = m_initConfig;
    // The core reads the credential record after building the client and
    // before setting the modules up.
    if (config.value(DEPLOYMENT_ID).toString().isEmpty())
        config.insert(DEPLOYMENT_ID, tesk::GlobalAsset::deploymentId());
    return config;
}

void MessageQueueManager::init(tesk::Extension::ExtensionManager* extensionManager,
                               tesk::core::WorkflowManager* workflowManager)
{
    // Both before the first booking: a delivery may come as soon as it is taken.
    m_extensionManager = extensionManager;
    m_workflowManager = workflowManager;
    _registListenToMessage();
    m_listening = true;
}

void MessageQueueManager::deinit()
{
    if (m_listening)
        _unregistListenToMessage();
    m_listening = false;
}

bool MessageQueueManager::_registListenToMessage()
{
    QString error;
    QVariantMap output;
    // A booking fails only without the module: a core that uses no broker.
    if (!Internal::bookEvent(m_extensionManager, &Internal::responseCome, this, tesk::mqrb::event::WorkMessage, {},
                             error)
        || !Internal::bookEvent(m_extensionManager, &Internal::responseCome, this,
                                tesk::mqrb::event::BroadcastMessage, {}, error))
        return false;
    const bool started =
        Internal::invokeFunction(m_extensionManager, tesk::mqrb::mid::StartConsuming, {}, output, error);
    // The module keeps the wish to consume and starts once it connects;
    // the checks see when.
    m_connection->record(started, started ? QString() : error);
    return started;
}

bool MessageQueueManager::checkConnection() const
{
    // Before init() nothing is known yet: no outage to log.
    if (!m_extensionManager)
        return false;
    QString error;
    QVariantMap output;
    const bool answered =
        Internal::invokeFunction(m_extensionManager, tesk::mqrb::mid::ConnectionState, {}, output, error);
    return m_connection->recordAnswer(answered, output, CONNECTED_KEY, error);
}

bool MessageQueueManager::_unregistListenToMessage()
{
    QString error;
    QVariantMap output;
    // Delivery stops first, so that a message that comes meanwhile still
    // finds its handler; the module hands back what comes after the stop.
    // The bookings go even when the stop failed: they point at this client.
    const bool stopped = Internal::invokeFunction(m_extensionManager, tesk::mqrb::mid::StopConsuming, {}, output, error);
    const bool unbooked =
        Internal::unbookEvent(m_extensionManager, &Internal::responseCome, tesk::mqrb::event::WorkMessage, {}, error)
        && Internal::unbookEvent(m_extensionManager, &Internal::responseCome, tesk::mqrb::event::BroadcastMessage, {},
                                 error);
    return stopped && unbooked;
}

bool MessageQueueManager::sendMessage(QString&& data, QString& error) const
{
    QVariantMap output;
    return Internal::invokeFunction(m_extensionManager, tesk::mqrb::mid::Send,
                                    {{MID_KEY, tesk::mqrb::mid::Send}, {DATA_KEY, std::move(data)}}, output, error);
}

bool MessageQueueManager::broadcastMessage(QString&& data, QString& error) const
{
    QVariantMap output;
    return Internal::invokeFunction(m_extensionManager, tesk::mqrb::mid::Broadcast,
                                    {{MID_KEY, tesk::mqrb::mid::Broadcast}, {DATA_KEY, std::move(data)}}, output,
                                    error);
}

bool MessageQueueManager::ackMessage(quint16 channelId, quint64 messageId, QString& error) const
{
    QVariantMap output;
    return Internal::invokeFunction(m_extensionManager, tesk::mqrb::mid::Ack,
                                    {{CHANNEL_ID_KEY, uint(channelId)}, {MESSAGE_ID_KEY, qulonglong(messageId)}},
                                    output, error);
}

bool MessageQueueManager::rejectMessage(quint16 channelId, quint64 messageId, bool requeue, QString& error) const
{
    QVariantMap output;
    return Internal::invokeFunction(
        m_extensionManager, tesk::mqrb::mid::Reject,
        {{CHANNEL_ID_KEY, uint(channelId)}, {MESSAGE_ID_KEY, qulonglong(messageId)}, {REQUEUE_KEY, requeue}}, output,
        error);
}

void MessageQueueManager::onMessageCome(QVariantMap* message)
{
    if (m_workflowManager && message)
        m_workflowManager->startWorkflow(*message);
}

} // namespace tesk::core
