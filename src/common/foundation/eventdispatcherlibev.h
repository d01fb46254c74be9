#pragma once

#include <QtCore/QAbstractEventDispatcher>

#include <memory>

namespace tesk {

class EventDispatcherLibEvPrivate;

// Qt event dispatcher running on a private libev loop, so that a worker
// thread waits in epoll with one watcher per timer and per socket notifier.
//
// Install it on a QThread before the thread starts:
//     thread->setEventDispatcher(new tesk::EventDispatcherLibEv());
// Everything is called on the thread the dispatcher lives on, except wakeUp()
// and interrupt(), which any thread may call.
//
// Behaviour worth knowing:
// - An exception thrown by a timer, socket notifier or posted-event handler
//   leaves processEvents() (and so QEventLoop::exec() / QThread::exec()) on the
//   thread that runs the loop; it never crosses libev's C frames. Events that
//   were ready in the same pass are kept and delivered by the next pass.
// - QSocketNotifier::Exception notifiers are accepted but never fire: libev
//   watches only readability and writability. Firing them on readability
//   instead would spin a handler that expects out-of-band data.
// - Qt::VeryCoarseTimer intervals are rounded to whole seconds (at least one);
//   CoarseTimer is served as precisely as PreciseTimer. No timer fires early.
// - Zero-interval timers fire once per processEvents() pass, as with Qt's own
//   dispatchers, so a loop with such a timer never blocks.
// - A timer is never re-entered: while its handler runs a nested loop, its
//   further expiries are dropped.
// - QEventLoop::ExcludeUserInputEvents has nothing to exclude on a server
//   thread; the timer and socket exclusions hold ready watchers back until a
//   pass that allows them.
class EventDispatcherLibEv final : public QAbstractEventDispatcher
{
    Q_OBJECT

public:
    explicit EventDispatcherLibEv(QObject* parent = nullptr);
    ~EventDispatcherLibEv() override;

    bool processEvents(QEventLoop::ProcessEventsFlags flags) override;

    void registerSocketNotifier(QSocketNotifier* notifier) override;
    void unregisterSocketNotifier(QSocketNotifier* notifier) override;

    using QAbstractEventDispatcher::registerTimer;
    void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType, QObject* object) override;
    bool unregisterTimer(int timerId) override;
    bool unregisterTimers(QObject* object) override;
    QList<TimerInfo> registeredTimers(QObject* object) const override;
    // Milliseconds until the timer is due, 0 if it is due now, -1 for an unknown id.
    int remainingTime(int timerId) override;

    void wakeUp() override;
    void interrupt() override;
    // A finishing thread's last step of ours: see the definition.
    void closingDown() override;

private:
    std::unique_ptr<EventDispatcherLibEvPrivate> m_impl;
};

} // namespace tesk
