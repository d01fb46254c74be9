/*
 * Turns the results of single commands into one log line per start and end of an outage, without a
 * lock. failed() and reached() may race on many threads; the exchange() on m_down lets just one of
 * them make each change and log it, while m_began separates commands sent before the outage from
 * later ones.
 */
#include "common/extension/outage.h"

#include "common/extension/logcategory.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"

namespace tesk::Extension {

Outage& Outage::database()
{
    static Outage outage(QStringLiteral("database"), DATABASE_UNAVAILABLE, 5200, 5201);
    return outage;
}

Outage& Outage::sharedCache()
{
    static Outage outage(QStringLiteral("shared cache"), SHARED_CACHE_UNAVAILABLE, 5202, 5203);
    return outage;
}

Outage::Outage(const QString& part, const QString& unavailableText, int startId, int endId)
    : m_part(part)
    , m_text(unavailableText)
    , m_startId(startId)
    , m_endId(endId)
{
}

void Outage::failed(const QString& reason)
{
    // Counted even while the part is down, since Watch compares this number.
    const quint64 failures = m_failures.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (m_down.load(std::memory_order_acquire))
        return;
    // Set before the outage shows, so that no answer of an earlier command ends it.
    m_began.store(failures, std::memory_order_release);
    if (m_down.exchange(true, std::memory_order_acq_rel))
        return;
    TESK_LOG(Log::WARNING, m_startId, outageLogCategory(), QStringLiteral("Cannot reach the %1").arg(m_part),
             Log::createLogParameter(QStringLiteral("reason"), reason));
}

// If the eighth failure starts an outage, m_began is 8: an answer to a command sent at 7 is
// ignored, one sent at 8 ends it.
void Outage::reached(quint64 failuresWhenSent)
{
    // The common case, every command while all is well, only reads.
    if (!m_down.load(std::memory_order_acquire) || failuresWhenSent < m_began.load(std::memory_order_acquire)
        || !m_down.exchange(false, std::memory_order_acq_rel))
        return;
    TESK_LOG(Log::WARNING, m_endId, outageLogCategory(), QStringLiteral("The %1 answers again").arg(m_part));
}

void Outage::refuse() const
{
    throw RestException(OUTAGE_STATUS, m_text);
}

} // namespace tesk::Extension
