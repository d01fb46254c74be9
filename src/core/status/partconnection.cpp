/*
 * Turns repeated checks of one part into a remembered state and a log line when an outage begins
 * or ends. recordAnswer() reduces a module's reply to connected or not and hands it to record(),
 * which swaps the state and logs under one lock.
 */
#include "core/status/partconnection.h"

#include "common/foundation/log/logger.h"

#include <utility>

namespace tesk::core {

PartConnection::PartConnection(QString part, QString server, QString category, LogIds ids)
    : m_part(std::move(part))
    , m_server(std::move(server))
    , m_category(std::move(category))
    , m_ids(ids)
{
}

void PartConnection::record(bool connected, const QString& reason)
{
    if (!connected && reason.isEmpty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const State now = connected ? State::Connected : State::Disconnected;
    const State before = std::exchange(m_state, now);
    if (now == before)
        return;
    // A first success, coming from Unknown, is not logged because no outage came before it.
    if (!connected) {
        TESK_LOG(Log::ERROR, m_ids.lost, m_category,
                 QStringLiteral("Cannot use the %1 at \"%2\": %3").arg(m_part, m_server, reason));
    } else if (before == State::Disconnected) {
        TESK_LOG(Log::INFO, m_ids.regained, m_category,
                 QStringLiteral("The %1 at \"%2\" is connected again").arg(m_part, m_server));
    }
}

bool PartConnection::recordAnswer(bool answered, const QVariantMap& output, const QString& connectedKey,
                                  const QString& error)
{
    const bool connected = answered && output.value(connectedKey).toBool();
    record(connected, error);
    // This check's own result, which may differ from connected(): an unanswered call with an empty
    // error returns false but leaves a stored Connected in place.
    return connected;
}

bool PartConnection::connected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state == State::Connected;
}

} // namespace tesk::core
