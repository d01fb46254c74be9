#include "common/foundation/eventdispatcherlibev.h"

#include "common/foundation/thread/sanitizerordering.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDebug>
#include <QtCore/QHash>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>

#include <ev.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cxxabi.h>
#include <exception>
#include <utility>
#include <vector>

namespace tesk {

class EventDispatcherLibEvPrivate
{
public:
    struct Timer
    {
        ev_timer watcher;
        EventDispatcherLibEvPrivate* owner;
        QObject* object;
        // Timers of one object form a list, so that unregisterTimers(object)
        // and registeredTimers(object) cost only that object's timers.
        Timer* prevOfObject;
        Timer* nextOfObject;
        qint64 interval;
        double period; // seconds; 0 for a zero-interval timer
        int id;
        Qt::TimerType type;
        bool suspended;
        bool delivering;
    };

    struct Socket
    {
        ev_io watcher;
        EventDispatcherLibEvPrivate* owner;
        QSocketNotifier* notifier;
        bool suspended;
    };

    // One per timer event being delivered, innermost first. Releasing a timer
    // clears its frame, so the delivering code knows not to touch it again.
    struct TimerFrame
    {
        Timer* timer;
        TimerFrame* outer;
    };

    EventDispatcherLibEvPrivate();
    ~EventDispatcherLibEvPrivate();

    Timer* acquireTimer();
    void releaseTimer(Timer* timer);
    Socket* acquireSocket();
    void releaseSocket(Socket* socket);

    void suspend(Timer* timer);
    void suspend(Socket* socket);
    void resumeSuspended(QEventLoop::ProcessEventsFlags flags);

    void deliverTimer(Timer* timer);
    void deliverSocket(Socket* socket, int revents);
    template<typename Deliver>
    void guarded(Deliver&& deliver);

    static double timerPeriod(qint64 interval, Qt::TimerType type);
    template<typename T>
    static void eraseOne(std::vector<T*>& list, T* item);

    static void onTimer(struct ev_loop* loop, ev_timer* watcher, int revents);
    static void onSocket(struct ev_loop* loop, ev_io* watcher, int revents);
    static void onWakeUp(struct ev_loop* loop, ev_async* watcher, int revents);

    struct ev_loop* loop = nullptr;
    ev_async wakeUpWatcher;
    std::atomic<bool> interrupted{false};

    QEventLoop::ProcessEventsFlags flags;
    // Anything handed to the application (or a wake-up) bumps this; a pass
    // that leaves it unchanged processed nothing.
    quint64 delivered = 0;
    std::exception_ptr pendingException;
    TimerFrame* timerFrames = nullptr;

    QHash<int, Timer*> timers;
    QHash<QObject*, Timer*> timersByObject;
    QHash<QSocketNotifier*, Socket*> sockets;

    // Watchers that became ready while their kind was excluded or while an
    // exception was on its way out; stopped until the next pass that may
    // deliver them.
    std::vector<Timer*> suspendedTimers;
    std::vector<Socket*> suspendedSockets;

    // QTimer::start() on a running timer and QAbstractSocket's write notifier
    // re-register all the time; recycling keeps that free of allocations.
    std::vector<Timer*> spareTimers;
    std::vector<Socket*> spareSockets;
    static constexpr std::size_t MaxSpare = 256;
};

double EventDispatcherLibEvPrivate::timerPeriod(qint64 interval, Qt::TimerType type)
{
    if (type == Qt::VeryCoarseTimer && interval > 0) {
        // Whole seconds, but a running timer must not turn into a zero timer.
        interval = std::max<qint64>(1000, (interval + 500) / 1000 * 1000);
    }
    return double(interval) / 1000.0;
}

template<typename T>
void EventDispatcherLibEvPrivate::eraseOne(std::vector<T*>& list, T* item)
{
    const auto it = std::find(list.begin(), list.end(), item);
    if (it != list.end())
        list.erase(it);
}

EventDispatcherLibEvPrivate::EventDispatcherLibEvPrivate()
    : loop(ev_loop_new(EVFLAG_AUTO))
{
    if (!loop)
        qFatal("EventDispatcherLibEv: cannot create a libev loop");
    ev_async_init(&wakeUpWatcher, &EventDispatcherLibEvPrivate::onWakeUp);
    wakeUpWatcher.data = this;
    ev_async_start(loop, &wakeUpWatcher);
    suspendedTimers.reserve(16);
    suspendedSockets.reserve(16);
    spareTimers.reserve(16);
    spareSockets.reserve(16);
}

EventDispatcherLibEvPrivate::~EventDispatcherLibEvPrivate()
{
    for (Timer* timer : std::as_const(timers)) {
        ev_timer_stop(loop, &timer->watcher);
        delete timer;
    }
    for (Socket* socket : std::as_const(sockets)) {
        ev_io_stop(loop, &socket->watcher);
        delete socket;
    }
    for (Timer* timer : spareTimers)
        delete timer;
    for (Socket* socket : spareSockets)
        delete socket;
    ev_async_stop(loop, &wakeUpWatcher);
    ev_loop_destroy(loop);
}

EventDispatcherLibEvPrivate::Timer* EventDispatcherLibEvPrivate::acquireTimer()
{
    if (spareTimers.empty())
        return new Timer;
    Timer* timer = spareTimers.back();
    spareTimers.pop_back();
    return timer;
}

void EventDispatcherLibEvPrivate::releaseTimer(Timer* timer)
{
    // Stopping also drops a pending invocation, so libev never calls back
    // into memory that is recycled here.
    ev_timer_stop(loop, &timer->watcher);
    timers.remove(timer->id);

    if (timer->prevOfObject)
        timer->prevOfObject->nextOfObject = timer->nextOfObject;
    else if (timer->nextOfObject)
        timersByObject.insert(timer->object, timer->nextOfObject);
    else
        timersByObject.remove(timer->object);
    if (timer->nextOfObject)
        timer->nextOfObject->prevOfObject = timer->prevOfObject;

    if (timer->suspended)
        eraseOne(suspendedTimers, timer);
    for (TimerFrame* frame = timerFrames; frame; frame = frame->outer) {
        if (frame->timer == timer)
            frame->timer = nullptr;
    }

    if (spareTimers.size() < MaxSpare)
        spareTimers.push_back(timer);
    else
        delete timer;
}

EventDispatcherLibEvPrivate::Socket* EventDispatcherLibEvPrivate::acquireSocket()
{
    if (spareSockets.empty())
        return new Socket;
    Socket* socket = spareSockets.back();
    spareSockets.pop_back();
    return socket;
}

void EventDispatcherLibEvPrivate::releaseSocket(Socket* socket)
{
    ev_io_stop(loop, &socket->watcher);
    sockets.remove(socket->notifier);
    if (socket->suspended)
        eraseOne(suspendedSockets, socket);
    if (spareSockets.size() < MaxSpare)
        spareSockets.push_back(socket);
    else
        delete socket;
}

void EventDispatcherLibEvPrivate::suspend(Timer* timer)
{
    ev_timer_stop(loop, &timer->watcher);
    if (!timer->suspended) {
        timer->suspended = true;
        suspendedTimers.push_back(timer);
    }
}

void EventDispatcherLibEvPrivate::suspend(Socket* socket)
{
    ev_io_stop(loop, &socket->watcher);
    if (!socket->suspended) {
        socket->suspended = true;
        suspendedSockets.push_back(socket);
    }
}

void EventDispatcherLibEvPrivate::resumeSuspended(QEventLoop::ProcessEventsFlags passFlags)
{
    if (!(passFlags & QEventLoop::X11ExcludeTimers) && !suspendedTimers.empty()) {
        for (Timer* timer : suspendedTimers) {
            timer->suspended = false;
            // It expired already: due at once, then on its usual period.
            ev_timer_set(&timer->watcher, 0., timer->period);
            ev_timer_start(loop, &timer->watcher);
        }
        suspendedTimers.clear();
    }
    if (!(passFlags & QEventLoop::ExcludeSocketNotifiers) && !suspendedSockets.empty()) {
        // Level-triggered: a socket that is still ready fires again.
        for (Socket* socket : suspendedSockets) {
            socket->suspended = false;
            ev_io_start(loop, &socket->watcher);
        }
        suspendedSockets.clear();
    }
}

template<typename Deliver>
void EventDispatcherLibEvPrivate::guarded(Deliver&& deliver)
{
    try {
        deliver();
    } catch (abi::__forced_unwind&) {
        // Thread cancellation must keep unwinding.
        throw;
    } catch (...) {
        // libev's frames cannot carry an exception: park it and let
        // processEvents() rethrow it once ev_run() has returned.
        if (!pendingException)
            pendingException = std::current_exception();
        ev_break(loop, EVBREAK_ONE);
    }
}

void EventDispatcherLibEvPrivate::deliverTimer(Timer* timer)
{
    if (timer->delivering)
        return;
    if (pendingException || (flags & QEventLoop::X11ExcludeTimers)) {
        suspend(timer);
        return;
    }

    ++delivered;
    TimerFrame frame{timer, timerFrames};
    timerFrames = &frame;
    timer->delivering = true;
    QObject* const object = timer->object;
    QTimerEvent event(timer->id);
    guarded([&] { QCoreApplication::sendEvent(object, &event); });
    timerFrames = frame.outer;

    Timer* const alive = frame.timer;
    if (!alive)
        return;
    alive->delivering = false;
    // libev repeats only positive periods; a zero timer is re-armed after each
    // delivery, which makes it due on the next pass and never in this one.
    if (alive->period == 0. && !alive->suspended && !ev_is_active(&alive->watcher)) {
        ev_timer_set(&alive->watcher, 0., 0.);
        ev_timer_start(loop, &alive->watcher);
    }
}

void EventDispatcherLibEvPrivate::deliverSocket(Socket* socket, int revents)
{
    if (revents & EV_ERROR) {
        // libev has stopped the watcher (typically a closed descriptor).
        qWarning("EventDispatcherLibEv: socket %d cannot be watched, notifier disabled",
                 socket->watcher.fd);
        ev_io_stop(loop, &socket->watcher);
        return;
    }
    if (pendingException || (flags & QEventLoop::ExcludeSocketNotifiers)) {
        suspend(socket);
        return;
    }

    ++delivered;
    QSocketNotifier* const notifier = socket->notifier;
    QEvent event(QEvent::SockAct);
    guarded([&] { QCoreApplication::sendEvent(notifier, &event); });
}

void EventDispatcherLibEvPrivate::onTimer(struct ev_loop*, ev_timer* watcher, int)
{
    auto* timer = static_cast<Timer*>(watcher->data);
    timer->owner->deliverTimer(timer);
}

void EventDispatcherLibEvPrivate::onSocket(struct ev_loop*, ev_io* watcher, int revents)
{
    auto* socket = static_cast<Socket*>(watcher->data);
    socket->owner->deliverSocket(socket, revents);
}

void EventDispatcherLibEvPrivate::onWakeUp(struct ev_loop*, ev_async* watcher, int)
{
    // Only ends the wait; posted events go out at the start of the next pass.
    ++static_cast<EventDispatcherLibEvPrivate*>(watcher->data)->delivered;
}

EventDispatcherLibEv::EventDispatcherLibEv(QObject* parent)
    : QAbstractEventDispatcher(parent)
    , m_impl(std::make_unique<EventDispatcherLibEvPrivate>())
{
}

EventDispatcherLibEv::~EventDispatcherLibEv() = default;

bool EventDispatcherLibEv::processEvents(QEventLoop::ProcessEventsFlags flags)
{
    EventDispatcherLibEvPrivate& d = *m_impl;

    // Nested loops may run with other flags; each pass restores the caller's,
    // on an exception too.
    struct FlagsScope
    {
        EventDispatcherLibEvPrivate& d;
        QEventLoop::ProcessEventsFlags saved;
        ~FlagsScope() { d.flags = saved; }
    } scope{d, std::exchange(d.flags, flags)};

    d.interrupted.store(false, std::memory_order_relaxed);
    Q_EMIT awake();
    QCoreApplication::sendPostedEvents();

    d.resumeSuspended(flags);

    const bool canWait = (flags & QEventLoop::WaitForMoreEvents)
                         && !d.interrupted.load(std::memory_order_acquire);
    if (canWait)
        Q_EMIT aboutToBlock();
    if (d.interrupted.load(std::memory_order_acquire))
        return false;

    const quint64 before = d.delivered;
    for (;;) {
        ev_run(d.loop, canWait ? EVRUN_ONCE : EVRUN_NOWAIT);
        if (d.pendingException)
            std::rethrow_exception(std::exchange(d.pendingException, nullptr));
        // The backend may return a little before the nearest timer is due:
        // a waiting caller wants an event, so wait again.
        if (!canWait || d.delivered != before || d.interrupted.load(std::memory_order_acquire))
            break;
    }
    return d.delivered != before;
}

void EventDispatcherLibEv::registerSocketNotifier(QSocketNotifier* notifier)
{
    Q_ASSERT(notifier);
    Q_ASSERT(notifier->thread() == thread() && thread() == QThread::currentThread());
    EventDispatcherLibEvPrivate& d = *m_impl;

    const qintptr fd = notifier->socket();
    if (fd < 0 || fd > INT_MAX) {
        qWarning("EventDispatcherLibEv: cannot watch invalid socket %lld", qlonglong(fd));
        return;
    }
    if (d.sockets.contains(notifier))
        return;

    int events = 0;
    switch (notifier->type()) {
    case QSocketNotifier::Read:
        events = EV_READ;
        break;
    case QSocketNotifier::Write:
        events = EV_WRITE;
        break;
    case QSocketNotifier::Exception:
        // Kept registered but never started: libev has no exceptional condition.
        break;
    }

    EventDispatcherLibEvPrivate::Socket* socket = d.acquireSocket();
    socket->owner = &d;
    socket->notifier = notifier;
    socket->suspended = false;
    ev_io_init(&socket->watcher, &EventDispatcherLibEvPrivate::onSocket, int(fd), events);
    socket->watcher.data = socket;
    if (events)
        ev_io_start(d.loop, &socket->watcher);
    d.sockets.insert(notifier, socket);
}

void EventDispatcherLibEv::unregisterSocketNotifier(QSocketNotifier* notifier)
{
    Q_ASSERT(notifier);
    Q_ASSERT(notifier->thread() == thread() && thread() == QThread::currentThread());
    EventDispatcherLibEvPrivate& d = *m_impl;
    if (EventDispatcherLibEvPrivate::Socket* socket = d.sockets.value(notifier))
        d.releaseSocket(socket);
}

void EventDispatcherLibEv::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                         QObject* object)
{
    if (timerId < 1 || interval < 0 || !object) {
        qWarning("EventDispatcherLibEv: invalid timer id %d, interval %lld or object", timerId,
                 qlonglong(interval));
        return;
    }
    Q_ASSERT(object->thread() == thread() && thread() == QThread::currentThread());
    EventDispatcherLibEvPrivate& d = *m_impl;

    if (EventDispatcherLibEvPrivate::Timer* previous = d.timers.value(timerId)) {
        qWarning("EventDispatcherLibEv: timer id %d registered twice", timerId);
        d.releaseTimer(previous);
    }

    EventDispatcherLibEvPrivate::Timer* timer = d.acquireTimer();
    timer->owner = &d;
    timer->object = object;
    timer->interval = interval;
    timer->period = EventDispatcherLibEvPrivate::timerPeriod(interval, timerType);
    timer->id = timerId;
    timer->type = timerType;
    timer->suspended = false;
    timer->delivering = false;

    EventDispatcherLibEvPrivate::Timer*& head = d.timersByObject[object];
    timer->prevOfObject = nullptr;
    timer->nextOfObject = head;
    if (head)
        head->prevOfObject = timer;
    head = timer;
    d.timers.insert(timerId, timer);

    ev_timer_init(&timer->watcher, &EventDispatcherLibEvPrivate::onTimer, timer->period,
                  timer->period);
    timer->watcher.data = timer;
    // The loop time is from the start of the current pass; counting from it
    // would make a timer registered late in a pass fire early.
    ev_now_update(d.loop);
    ev_timer_start(d.loop, &timer->watcher);
}

bool EventDispatcherLibEv::unregisterTimer(int timerId)
{
    EventDispatcherLibEvPrivate& d = *m_impl;
    EventDispatcherLibEvPrivate::Timer* timer = d.timers.value(timerId);
    if (!timer)
        return false;
    Q_ASSERT(timer->object->thread() == thread() && thread() == QThread::currentThread());
    d.releaseTimer(timer);
    return true;
}

bool EventDispatcherLibEv::unregisterTimers(QObject* object)
{
    EventDispatcherLibEvPrivate& d = *m_impl;
    bool found = false;
    while (EventDispatcherLibEvPrivate::Timer* timer = d.timersByObject.value(object)) {
        d.releaseTimer(timer);
        found = true;
    }
    return found;
}

QList<QAbstractEventDispatcher::TimerInfo> EventDispatcherLibEv::registeredTimers(QObject* object) const
{
    QList<TimerInfo> result;
    for (const EventDispatcherLibEvPrivate::Timer* timer = m_impl->timersByObject.value(object); timer;
         timer = timer->nextOfObject) {
        result.append(TimerInfo(timer->id, int(timer->interval), timer->type));
    }
    return result;
}

int EventDispatcherLibEv::remainingTime(int timerId)
{
    EventDispatcherLibEvPrivate& d = *m_impl;
    EventDispatcherLibEvPrivate::Timer* timer = d.timers.value(timerId);
    if (!timer)
        return -1;
    if (timer->suspended || timer->period == 0. || !ev_is_active(&timer->watcher))
        return 0;
    ev_now_update(d.loop);
    const double seconds = ev_timer_remaining(d.loop, &timer->watcher);
    return std::max(0, int(std::lround(seconds * 1000.0)));
}

void EventDispatcherLibEv::wakeUp()
{
    // ev_async_send is safe from any thread and cheap when a wake-up is
    // already on its way.
    ev_async_send(m_impl->loop, &m_impl->wakeUpWatcher);
}

void EventDispatcherLibEv::interrupt()
{
    m_impl->interrupted.store(true, std::memory_order_release);
    wakeUp();
}

void EventDispatcherLibEv::closingDown()
{
    // A finishing QThread calls this after its last signal (finished, whose
    // queued connections still read the thread object) and before it marks
    // itself finished under the lock that wait() takes: whoever deletes the
    // thread object once wait() has returned comes after all the thread did.
    orderingReleased(QThread::currentThread());
}

} // namespace tesk
