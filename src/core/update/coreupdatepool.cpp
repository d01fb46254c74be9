// The core update pool's frame: construction, start-up and shutdown, the
// engine kernel's events, the settings and the two timers.
#include "core/update/coreupdatepool.h"

#include "common/extension/ekmwire.h"
#include "common/extension/extensionmanager.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/teskevent.h"
#include "core/config/coreconfigpaths.h"
#include "core/coreconstants.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"
#include "rest/reportingvalidators.h"
#include "rest/updatevalidators.h"
#include "update/updatepoolprivate.h"
#include "update/updatesettings.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QTime>

#include <memory>

namespace tesk::core {

namespace {

namespace key = ekm::key;

constexpr int BROADCAST_INTERVAL_MS = 5000;
// Serves both to wrap a negative wait into the next day and as the repeat interval of the report.
constexpr int DAY_MS = 86400000;

// The process states that count as a crash of the engine.
bool isAbnormalProcessStatus(const QString& status)
{
    return status == QLatin1String("Process timed out") || status == QLatin1String("Process crashed");
}

// Booked with the engine kernel; the map is the module's and lives only
// during the call.
void handleEngineEvent(QVariantMap* event, void* context)
{
    // handleEkmEvent() captures the map by value before it returns, so the pool thread does not
    // depend on the module's map.
    if (event && context)
        static_cast<UpdatePool*>(context)->handleEkmEvent(*event);
}

} // namespace

UpdatePool::UpdatePool(const QString& updatesPath, audit::AuditLog* auditLog, QObject* eventReceiver,
                       CoreStatusManager* statusManager, CoreEngineKernel* engineKernel, bool reportingEnabled)
    : update::UpdatePool(updatesPath, auditLog)
    , eventReceiver(eventReceiver)
    , statusManager(statusManager)
    , reportingEnabled(reportingEnabled)
    , engineKernel(engineKernel)
    , clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    // The pool object already lives in its thread; the timers follow it so
    // that they start, stop and fire there.
    broadcastTimer.moveToThread(this);
    // A Qt timer can only be started and stopped from the thread it lives in, and a member without
    // a parent does not move along with the pool object.
    reportTimer.moveToThread(this);
    disableDatabaseOnly();
}

UpdatePool::~UpdatePool()
{
    // Nothing of this class may go while the thread still runs.
    waitForeverForQuit();
    // Covers a pool whose thread never ran and so never reached deinit(); after deinit() the list
    // is empty and the call does nothing.
    withdrawBookings();
}

void UpdatePool::init(Extension::ExtensionManager* extensions, CoreEngineKernel* kernel)
{
    update::UpdatePool::init(extensions);
    {
        std::lock_guard locker(bookingMutex);
        // Stored before the first booking, so that withdrawBookings() has a manager for whatever
        // gets booked below.
        this->extensions = extensions;
    }
    // A null kernel keeps the one given to the constructor.
    if (kernel)
        engineKernel = kernel;
    // Without a kernel nothing is booked and no warning is logged.
    if (!engineKernel)
        return;
    QString error;
    bool booked = engineKernel->bookEventEngineRestartFailed(handleEngineEvent, this, error);
    if (booked) {
        // Recorded right after its own success: if the second booking is refused, this one is
        // still withdrawn later.
        std::lock_guard locker(bookingMutex);
        bookedEvents.append(ekm::event::EngineRestartFailed);
    }
    // After a refused first booking the second is not tried, so error still holds the first
    // refusal when it is logged.
    booked = booked && engineKernel->bookEventEngineStatusChanged(handleEngineEvent, this, error);
    if (booked) {
        std::lock_guard locker(bookingMutex);
        bookedEvents.append(ekm::event::EngineStatusChanged);
    } else {
        TESK_LOG(Log::WARNING, 4732, updatePoolLogCategory(), QStringLiteral("Failed while booking yvoekm event"),
                 Log::createLogParameter(QStringLiteral("error"), error));
    }
}

void UpdatePool::withdrawBookings()
{
    QList<quint16> events;
    Extension::ExtensionManager* manager = nullptr;
    {
        std::lock_guard locker(bookingMutex);
        // Taking the list out under the lock lets a second call find it empty, so no event is
        // unbooked twice. The lock is released before the calls into the module.
        events.swap(bookedEvents);
        manager = extensions;
    }
    if (!manager)
        return;
    for (const quint16 event : std::as_const(events)) {
        const QVariantMap message{
            {key::module(), ekm::moduleName()}, {key::event(), int(event)}, {key::input(), QVariantMap()}};
        QVariantMap answer;
        // Caught per event, so a failure at the first does not keep the second from being
        // withdrawn.
        try {
            manager->unbook(message, handleEngineEvent, this, answer);
        } catch (const Exception& e) {
            // A module that cannot be reached delivers nothing either.
            TESK_LOG(Log::INFO, 9182, updatePoolLogCategory(),
                     QStringLiteral("Could not withdraw the booking of event %1: %2").arg(event).arg(e.message()));
        }
    }
}

void UpdatePool::init()
{
    update::UpdatePool::init();
    loadAllEnginesDependencyInfo();
    connect(&broadcastTimer, &QTimer::timeout, this, &UpdatePool::broadcastProductionEngines_slot);
    // Qt calls slots in the order they were connected, so on each tick the cleanup follows the
    // broadcast. The first tick comes one full interval after the start.
    connect(&broadcastTimer, &QTimer::timeout, this, &UpdatePool::cleanupAfterEngineDisable_slot);
    broadcastTimer.setInterval(BROADCAST_INTERVAL_MS);
    broadcastTimer.start();
    {
        // The flag changes under the mutex the waiter holds while testing it; otherwise the
        // notification could fall between its test and its wait and be lost.
        std::lock_guard locker(startMutex);
        initialized = true;
    }
    startChanged.notify_all();
    connect(&reportTimer, &QTimer::timeout, this, &UpdatePool::reportStatInfo_slot);
}

void UpdatePool::deinit()
{
    // deinit() still runs on the pool thread, the one from which these timers may be stopped.
    broadcastTimer.stop();
    reportTimer.stop();
    withdrawBookings();
    {
        std::lock_guard locker(startMutex);
        // Releases a waiter even when start-up never got as far as setting initialized.
        threadEnded = true;
    }
    startChanged.notify_all();
}

bool UpdatePool::waitForInitialized()
{
    std::unique_lock locker(startMutex);
    // The condition is tested before the first wait, so a call made after start-up returns at
    // once.
    startChanged.wait(locker, [&] { return initialized || threadEnded; });
    // Once the thread has started and ended, both flags are set and the answer is still true.
    return initialized;
}

void UpdatePool::postEvent(TESKEvent* event)
{
    std::unique_ptr<TESKEvent> owned(event);
    // Released only on the way into Qt's queue, which deletes the event after delivery; in the
    // other case the unique_ptr deletes it here.
    if (eventReceiver && owned)
        QCoreApplication::postEvent(eventReceiver, owned.release(), Qt::NormalEventPriority);
}

bool UpdatePool::isDownloading()
{
    return onPoolThread(false, [&] {
        return !engineStore->getFolders(update::PackageState::downloading).isEmpty()
               || !databaseStore->getFolders(update::PackageState::downloading).isEmpty();
    });
}

void UpdatePool::engineDisabled(const QString& /*engineId*/)
{
}

QList<QString> UpdatePool::registerFor()
{
    QList<QString> paths = update::UpdatePool::registerFor();
    // A path that notify() handles must be listed here or by the package pool.
    paths << DIAGNOSTICS_CONFIG_PATH << STATISTIC_CONFIG_PATH;
    return paths;
}

void UpdatePool::notify(const QString& path, const QVariantMap& values)
{
    update::UpdatePool::notify(path, values);
    // The values reach the pool thread as queued calls, in the order of the
    // notifications; the thread alone reads them.
    if (path == update::UPDATE_CONFIG_PATH) {
        QList<rest::DisabledTime> windows
            = rest::ConfigDb::getDisabledTimes(values.value(rest::UPDATE_DISABLED_TIMES_KEY).toList());
        const bool manual = values.value(rest::UPDATE_SOURCE_KEY).toString() == rest::UPDATE_SOURCE_MANUAL;
        // Both values travel in one call, so the pool thread never sees new windows together with
        // the old source setting.
        QMetaObject::invokeMethod(
            this,
            [this, windows = std::move(windows), manual] {
                disabledUpdateTimes = windows;
                manualUpdateSource = manual;
            },
            Qt::QueuedConnection);
    } else if (path == DIAGNOSTICS_CONFIG_PATH) {
        const bool reporting = values.value(rest::REPORTING_KEY, false).toBool();
        QMetaObject::invokeMethod(
            this, [this, reporting] { reportingEnabled = reporting; }, Qt::QueuedConnection);
    } else if (path == STATISTIC_CONFIG_PATH) {
        const bool reporting = values.value(rest::REPORTING_KEY).toBool();
        const QString time = values.value(rest::REPORT_TIME_KEY).toString();
        // The time goes over as text and is checked in the slot, because the report timer may only
        // be changed on the pool thread.
        QMetaObject::invokeMethod(
            this, [this, reporting, time] { modifyReportStatInfoInterval_slot(reporting, time); },
            Qt::QueuedConnection);
    }
}

void UpdatePool::modifyReportStatInfoInterval_slot(bool enabled, const QString& time)
{
    if (!enabled) {
        reportTimer.stop();
        return;
    }
    const QTime target = QTime::fromString(time, rest::REPORT_TIME_FORMAT);
    if (!target.isValid()) {
        // A report at an unknown hour would go out at once and then daily.
        reportTimer.stop();
        TESK_LOG(Log::WARNING, 9181, updatePoolLogCategory(),
                 QStringLiteral("Could not schedule the statistics report: invalid time \"%1\"").arg(time));
        return;
    }
    // The conversion gives local time, so the configured time is read as local time of day.
    const QTime now = QDateTime::fromMSecsSinceEpoch(clock()).time();
    int interval = now.msecsTo(target);
    // A target already past today moves to tomorrow: at 22:00 with target 01:30 the difference is
    // -73800000 ms, plus a day 12600000 ms, or 3.5 hours. A target equal to the current time gives
    // 0 and reports at once.
    if (interval < 0)
        interval += DAY_MS;
    reportTimer.setInterval(interval);
    reportTimer.start();
}

void UpdatePool::reportStatInfo_slot()
{
    postEvent(std::make_unique<TESKEvent>(EVENT_REPORT_STATISTIC_INFO, QVariantMap(), this,
                                          EVENT_REPORT_STATISTIC_INFO)
                  .release());
    // A freshly scheduled wait is at most 86399999 ms, so a shorter interval marks the first
    // report after scheduling. From then on the timer repeats daily and this branch is skipped.
    if (reportTimer.interval() < DAY_MS) {
        reportTimer.setInterval(DAY_MS);
        reportTimer.start();
    }
}

void UpdatePool::handleEkmEvent(const QVariantMap& event)
{
    // Queued even when called on the pool thread itself, so events are handled in the order they
    // were handed over.
    QMetaObject::invokeMethod(
        this, [this, event] { handleEkmEvent_slot(event); }, Qt::QueuedConnection);
}

void UpdatePool::handleEkmEvent_slot(const QVariantMap& event)
{
    // An event queued before the stop request can still arrive here; it is dropped before it
    // touches the stores or the status manager.
    if (isStopping())
        return;
    const auto number = quint16(event.value(key::event()).toUInt());
    const QVariantMap payload = event.value(key::payload()).toMap();
    if (number == ekm::event::EngineStatusChanged)
        _handleEngineStatusChangeEvent(payload);
    else if (number == ekm::event::EngineRestartFailed)
        _handleEngineRestartFailedEvent(payload);
}

void UpdatePool::_handleEngineStatusChangeEvent(const QVariantMap& payload)
{
    const QString operation = payload.value(key::operation()).toString();
    const QString engineId = payload.value(key::engineId()).toString();
    if (operation == ekm::status::remove()) {
        if (statusManager)
            statusManager->removeEngineStatus(engineId);
        return;
    }
    if (operation != ekm::status::update())
        return;
    // The engine's status is nested under its own id, while the operation and the process status
    // sit beside it at the top level. A missing status reads as an empty map and is still passed
    // on.
    const QVariantMap status = payload.value(engineId).toMap();
    if (statusManager)
        statusManager->setEngineStatus(engineId, {{engineId, status}});
    if (isAbnormalProcessStatus(payload.value(key::processStatus()).toString()))
        increaseEngineCrashedStat(engineId);
    const QString preference = status.value(ekm::status::resultPreference()).toString();
    // An update without a preference ends here, with nothing saved and nothing logged.
    if (preference.isEmpty())
        return;
    QString error;
    // The answer can be true with text in error, when only some templates could not be saved, so
    // the log lines carry both.
    const bool saved = _saveResultPreference(preference, &error);
    const auto logged = [&](Log::Level level, quint64 id) {
        TESK_LOG(level, id, resultPreferenceLogCategory(), QStringLiteral("Save result preference with status"),
                 Log::createLogParameter(QStringLiteral("engine_id"), engineId),
                 Log::createLogParameter(QStringLiteral("result"), saved),
                 Log::createLogParameter(QStringLiteral("error"), error),
                 Log::createLogParameter(QStringLiteral("result_preference"), preference));
    };
    logged(Log::DEBUG, 4910);
    // A failed save is logged a second time at the higher level, so it shows without debug
    // logging.
    if (!saved)
        logged(Log::INFO, 4911);
}

void UpdatePool::_handleEngineRestartFailedEvent(const QVariantMap& payload)
{
    // Both production packages go back through the next test cycle.
    const QString engineId = payload.value(key::engineId()).toString();
    // Both calls run whatever the first one answers: an engine lacking one of the two production
    // packages still has the other marked.
    _registerProductionPackageFailed(engineStore.get(), engineId);
    _registerProductionPackageFailed(databaseStore.get(), engineId);
}

} // namespace tesk::core
