#include "core/syncscan/syncfilescanmonitor.h"

#include "core/download/cancelscanblock.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"

#include "BackendMsg.pb.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/textutils.h"
#include "communication/frontendtimeout.h"
#include "communication/restchannel.h"

#include <QtCore/QMutexLocker>
#include <QtCore/QSocketNotifier>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <cerrno>
#include <ctime>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tesk::core {

namespace {

const QString DATA_ID_PARAMETER = QStringLiteral("data_id");
const QString WORKFLOW_ID_PARAMETER = QStringLiteral("workflow_id");
const QString DESCRIPTOR_PARAMETER = QStringLiteral("socket despcriptor");
const QString DATA_ID_KEY = QStringLiteral("data_id");
constexpr int SYNC_SCAN_TIMEOUT_CODE = 408;
constexpr int EVENTS_PER_TURN = 64;
// What a leaving front end may have sent: its cancel frame.
constexpr size_t LEFT_BYTES_DROPPED = 4096;

// A connection event's tag: the entry's serial, with the low bit clear.
quint64 tagOf(quint64 serial)
{
    return serial << 1;
}

// Whether the client is gone already: the front end sends nothing while it
// holds a client but the cancel frame, which comes only when it has left.
bool clientGone(const tesk::communication::RestChannel& channel)
{
    if (channel.holdsReadAhead())
        return true;
    const int fd = channel.socketDescriptor();
    char next;
    const ssize_t peeked = ::recv(fd, &next, 1, MSG_PEEK | MSG_DONTWAIT);
    return peeked >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Reads what arrived, so that the close is an orderly end for the front end
// rather than a reset over unread bytes.
void dropWhatArrived(int fd)
{
    char dropped[LEFT_BYTES_DROPPED];
    ::recv(fd, dropped, sizeof dropped, MSG_DONTWAIT);
}

// The tag of the shared timer's events: no entry has the serial 0.
constexpr quint64 TIMER_TAG = 1;
constexpr qint64 NS_PER_MS = 1000000;
constexpr qint64 NS_PER_S = 1000000000;

qint64 monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

// Sets the timer to go off at the time (CLOCK_MONOTONIC nanoseconds, never
// 0: an all-zero value would disarm it); a time passed goes off at once.
bool setTimer(int timer, qint64 dueNs)
{
    itimerspec due{};
    due.it_value.tv_sec = time_t(dueNs / NS_PER_S);
    due.it_value.tv_nsec = long(dueNs % NS_PER_S);
    return ::timerfd_settime(timer, TFD_TIMER_ABSTIME, &due, nullptr) == 0;
}

} // namespace

SyncFileScanMonitor::SyncFileScanMonitor(ServiceRegistry* registry)
    : m_registry(registry)
    , m_epoll(::epoll_create1(EPOLL_CLOEXEC))
    , m_timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
    epoll_event watched{};
    watched.events = EPOLLIN;
    watched.data.u64 = TIMER_TAG;
    // Without its watch the timer would end no wait: every wait then ends
    // at once, as when no timer could be made.
    if (m_timer != -1 && (m_epoll == -1 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timer, &watched) != 0)) {
        ::close(m_timer);
        m_timer = -1;
    }
}

SyncFileScanMonitor::~SyncFileScanMonitor()
{
    // Left only when the thread never ran its stop.
    for (SyncFileScanInfo* entry : std::as_const(m_pending)) {
        release(entry);
        entry->channel->closeSocket();
        delete entry->channel;
        delete entry;
    }
    if (m_timer != -1)
        ::close(m_timer);
    if (m_epoll != -1)
        ::close(m_epoll);
}

void SyncFileScanMonitor::addItem(const LogInfo& info, quint64 workflowId, const QString& dataId,
                                  tesk::communication::RestChannel* channel)
{
    auto* entry = new SyncFileScanInfo{dataId, channel, 0, ++m_lastSerial};
    const int descriptor = channel->socketDescriptor();
    if (clientGone(*channel)) {
        TESK_LOG(Log::INFO, 4478, workflowLogCategory(), QStringLiteral("Synchronous scan: client disconnected before"),
                 Log::LogParameter(DATA_ID_PARAMETER, dataId), Log::createLogParameter(WORKFLOW_ID_PARAMETER, workflowId),
                 Log::createLogParameter(DESCRIPTOR_PARAMETER, descriptor));
        // Off the run's thread, as every other cancellation.
        QMetaObject::invokeMethod(this, [this, entry] { cancel(entry); }, Qt::QueuedConnection);
        return;
    }

    // Until the entry leaves the table: the reply is built from the cached
    // request, which other files finishing meanwhile would otherwise evict.
    if (ScanDb* const scans = scanDb())
        scans->holdInCache(dataId);
    SyncFileScanInfo* older = nullptr;
    // Read under the lock: once it is released, another thread may end the entry.
    const quint64 serial = entry->serial;
    bool timed = false;
    {
        QMutexLocker locker(&m_mutex);
        older = m_pending.take(workflowId);
        if (older) {
            m_workflowOfSerial.erase(older->serial);
            dropDeadline(older);
        }
        m_pending.insert(workflowId, entry);
        m_workflowOfSerial.emplace(entry->serial, workflowId);
        // Under the lock: a taker on another thread finds the watches set.
        timed = watchDeadline(entry);
        epoll_event watched{};
        watched.events = EPOLLIN | EPOLLRDHUP;
        watched.data.u64 = tagOf(entry->serial);
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, descriptor, &watched);
    }
    if (older) {
        release(older);
        answerTimeout(older);
    }

    TESK_LOG(Log::INFO, 4477, workflowLogCategory(), QStringLiteral("Synchronous scan: channel connected, start timer"),
             Log::LogParameter(QStringLiteral("filepath"), requestHeaderForLog(info.filePath, true)),
             Log::LogParameter(QStringLiteral("filename"), requestHeaderForLog(info.fileName, true)),
             Log::LogParameter(QStringLiteral("downloadfrom"), requestHeaderForLog(info.downloadFrom, false)),
             Log::LogParameter(DATA_ID_PARAMETER, dataId), Log::createLogParameter(WORKFLOW_ID_PARAMETER, workflowId),
             Log::createLogParameter(DESCRIPTOR_PARAMETER, descriptor));
    // A timer that could not be made must not leave the client waiting forever.
    if (!timed)
        QMetaObject::invokeMethod(this, [this, workflowId, serial] { endAsTimeout(workflowId, serial); },
                                  Qt::QueuedConnection);
}

void SyncFileScanMonitor::sendResult(quint64 workflowId, int code, const std::string& body, const bool& last,
                                     const QMap<QString, QString>& headers)
{
    if (SyncFileScanInfo* const entry = take(workflowId, 0))
        answer(entry, buildResponse(code, body, last, headers));
}

void SyncFileScanMonitor::handleTimeout(quint64 workflowId)
{
    endAsTimeout(workflowId, 0);
}

void SyncFileScanMonitor::handleClientDisconnected(quint64 workflowId)
{
    endAsDisconnected(workflowId, 0);
}

int SyncFileScanMonitor::pendingCount() const
{
    QMutexLocker locker(&m_mutex);
    return int(m_pending.size());
}

protocol::BackendMsg* SyncFileScanMonitor::buildResponse(int code, const std::string& body, const bool& last,
                                                         const QMap<QString, QString>& headers)
{
    auto message = std::make_unique<protocol::BackendMsg>();
    protocol::BackendMsg::RestResponse* response = message->mutable_response();
    response->set_code(code);
    response->set_body(body);
    response->set_last(last);
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        protocol::BackendMsg::RestResponse::ResponseHeader* header = response->add_headers();
        header->set_key(it.key().toStdString());
        header->set_value(it.value().toStdString());
    }
    return message.release();
}

void SyncFileScanMonitor::init()
{
    if (m_epoll == -1) {
        raiseException(new tesk::Exception(
            QStringLiteral("Could not watch the clients of synchronous scans: %1").arg(qt_error_string(errno)), 0));
        return;
    }
    m_watches = new QSocketNotifier(qintptr(m_epoll), QSocketNotifier::Read, this);
    connect(m_watches, &QSocketNotifier::activated, this, &SyncFileScanMonitor::serveWatches);
}

void SyncFileScanMonitor::deinit()
{
    QMap<quint64, SyncFileScanInfo*> left;
    {
        QMutexLocker locker(&m_mutex);
        left.swap(m_pending);
        m_workflowOfSerial.clear();
        m_deadlines.clear();
    }
    for (SyncFileScanInfo* entry : std::as_const(left)) {
        release(entry);
        entry->channel->closeSocket();
        delete entry->channel;
        delete entry;
    }
    delete m_watches;
    m_watches = nullptr;
    EventLoopThread::deinit();
}

void SyncFileScanMonitor::serveWatches()
{
    epoll_event events[EVENTS_PER_TURN];
    int count = 0;
    do {
        count = ::epoll_wait(m_epoll, events, EVENTS_PER_TURN, 0);
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == TIMER_TAG) {
                endDueWaits();
                continue;
            }
            const quint64 serial = events[i].data.u64 >> 1;
            quint64 workflowId = 0;
            {
                QMutexLocker locker(&m_mutex);
                const auto it = m_workflowOfSerial.find(serial);
                if (it == m_workflowOfSerial.end())
                    continue;
                workflowId = it->second;
            }
            endAsDisconnected(workflowId, serial);
        }
    } while (count == EVENTS_PER_TURN);
}

bool SyncFileScanMonitor::watchDeadline(SyncFileScanInfo* entry)
{
    if (m_timer == -1)
        return false;
    const qint64 now = monotonicNs();
    const qint64 waitMs = std::max<qint64>(getTimeout(), 0);
    // A wait too long to count in nanoseconds ends at the latest time there is.
    const qint64 latest = std::numeric_limits<qint64>::max() - 1;
    const qint64 due = waitMs > (latest - now) / NS_PER_MS ? latest : now + waitMs * NS_PER_MS;
    if (due < m_timerDue) {
        if (!setTimer(m_timer, due))
            return false;
        m_timerDue = due;
    }
    entry->due = due;
    m_deadlines.emplace(due, entry->serial);
    return true;
}

void SyncFileScanMonitor::dropDeadline(const SyncFileScanInfo* entry)
{
    // The timer stays set: going off for a wait already ended, it only sets
    // itself to the next one.
    if (entry->due != 0)
        m_deadlines.erase({entry->due, entry->serial});
}

void SyncFileScanMonitor::endDueWaits()
{
    // Read only to clear the event; what is due is told by the deadlines.
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t cleared = ::read(m_timer, &expirations, sizeof expirations);
    std::vector<std::pair<quint64, quint64>> due;
    {
        QMutexLocker locker(&m_mutex);
        const qint64 now = monotonicNs();
        auto dueEnd = std::find_if(m_deadlines.begin(), m_deadlines.end(),
                                   [now](const auto& deadline) { return deadline.first > now; });
        m_timerDue = std::numeric_limits<qint64>::max();
        if (dueEnd != m_deadlines.end() && setTimer(m_timer, dueEnd->first))
            m_timerDue = dueEnd->first;
        else
            // A wait the timer cannot be set for must still end: at once.
            dueEnd = m_deadlines.end();
        for (auto it = m_deadlines.begin(); it != dueEnd; ++it) {
            const auto workflow = m_workflowOfSerial.find(it->second);
            if (workflow != m_workflowOfSerial.end())
                due.emplace_back(workflow->second, it->second);
        }
    }
    for (const auto& [workflowId, serial] : due)
        endAsTimeout(workflowId, serial);
}

SyncFileScanInfo* SyncFileScanMonitor::take(quint64 workflowId, quint64 serial)
{
    SyncFileScanInfo* entry = nullptr;
    {
        QMutexLocker locker(&m_mutex);
        const auto it = m_pending.find(workflowId);
        if (it == m_pending.end() || (serial != 0 && it.value()->serial != serial))
            return nullptr;
        entry = it.value();
        m_pending.erase(it);
        m_workflowOfSerial.erase(entry->serial);
        dropDeadline(entry);
    }
    release(entry);
    return entry;
}

ScanDb* SyncFileScanMonitor::scanDb() const
{
    return m_registry ? m_registry->get<ScanDb>() : nullptr;
}

void SyncFileScanMonitor::release(SyncFileScanInfo* entry)
{
    if (ScanDb* const scans = scanDb())
        scans->releaseFromCache(entry->dataId);
    // Before anything is written: the connection may go on to another
    // request, whose bytes are not this entry's to see.
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, entry->channel->socketDescriptor(), nullptr);
}

void SyncFileScanMonitor::endAsTimeout(quint64 workflowId, quint64 serial)
{
    if (SyncFileScanInfo* const entry = take(workflowId, serial))
        answerTimeout(entry);
}

void SyncFileScanMonitor::endAsDisconnected(quint64 workflowId, quint64 serial)
{
    if (SyncFileScanInfo* const entry = take(workflowId, serial))
        cancel(entry);
}

void SyncFileScanMonitor::answer(SyncFileScanInfo* entry, protocol::BackendMsg* reply)
{
    std::unique_ptr<SyncFileScanInfo> ended(entry);
    std::unique_ptr<tesk::communication::RestChannel> channel(entry->channel);
    bool sent = false;
    try {
        sent = channel->waitForWrite(reply, tesk::communication::getFrontendTimeout());
    } catch (const Exception&) {
        sent = false;
    }
    if (!sent)
        TESK_LOG(Log::WARNING, 4476, workflowLogCategory(),
                 QStringLiteral("Synchronous scan: Cannot send message to Frontend"));
    // Nothing left to close when the reply let the connection go on.
    channel->closeSocket();
}

void SyncFileScanMonitor::answerTimeout(SyncFileScanInfo* entry)
{
    const QString body = mapToJson({{DATA_ID_KEY, entry->dataId}});
    TESK_LOG(Log::INFO, 4474, workflowLogCategory(), QStringLiteral("Synchronous scan: timeout happened"),
             Log::LogParameter(QStringLiteral("dataId"), entry->dataId));
    answer(entry, buildResponse(SYNC_SCAN_TIMEOUT_CODE, body.toUtf8().toStdString(), true, {}));
}

void SyncFileScanMonitor::cancel(SyncFileScanInfo* entry)
{
    std::unique_ptr<SyncFileScanInfo> ended(entry);
    std::unique_ptr<tesk::communication::RestChannel> channel(entry->channel);
    QString error;
    CancelScanBlock::handleCancel(m_registry, {entry->dataId}, error);
    if (channel->socketDescriptor() != -1)
        dropWhatArrived(channel->socketDescriptor());
    channel->closeSocket();
}

} // namespace tesk::core
