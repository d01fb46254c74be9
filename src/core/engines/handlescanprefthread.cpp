#include "core/engines/handlescanprefthread.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "common/foundation/util/engineid.h"
#include "core/engines/handlescanprefblock.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "core/update/coreupdatepool.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

namespace tesk::core {

namespace scanprefthread {

constexpr int MAX_POLLS = 30;
// What stop() waits before it says that it waits for a conversion step.
constexpr int STOP_GRACE_MS = 1000;
// The block is given no preference schema version of its own.
const QString PREF_SCHEMA_VERSION = QStringLiteral("0");
// Engine ids of each kind start with these.
const QString DLP_ID_PREFIX = QStringLiteral("dlp");
const QString DS_ID_PREFIX = QStringLiteral("ds");

void info(quint64 id, const QString& text)
{
    TESK_LOG(Log::INFO, id, updatePoolLogCategory(), text);
}

// The first id with the prefix (case-sensitive); empty for none.
QString firstWithPrefix(const QList<QString>& ids, const QString& prefix)
{
    for (const QString& id : ids) {
        if (id.startsWith(prefix))
            return id;
    }
    return QString();
}

} // namespace scanprefthread

// The values by which the two conversions differ.
struct HandleScanPrefThread::Kind
{
    QString prefix;
    quint32 engineType;
    quint64 startId;
    quint64 noEngineId;
    quint64 noDatabaseId;
    quint64 timeoutId;
    quint64 foundId;
    QString noEngineText;
    QString timeoutText;
    QString foundText;
};

HandleScanPrefThread::HandleScanPrefThread(ServiceRegistry* services)
    : services(services)
{
}

HandleScanPrefThread::~HandleScanPrefThread() = default;

QPointer<HandleScanPrefThread> HandleScanPrefThread::launch(ServiceRegistry* services)
{
    return launch(services, [](HandleScanPrefThread&) {});
}

QPointer<HandleScanPrefThread> HandleScanPrefThread::launch(ServiceRegistry* services,
                                                            const std::function<void(HandleScanPrefThread&)>& prepare)
{
    // Owned by its own deleteLater once finished; the pointer only watches.
    QPointer<HandleScanPrefThread> thread(new HandleScanPrefThread(services));
    connect(thread.data(), &QThread::finished, thread.data(), &QObject::deleteLater);
    prepare(*thread);
    thread->start(QThread::InheritPriority);
    return thread;
}

void HandleScanPrefThread::stop(const QPointer<HandleScanPrefThread>& thread)
{
    if (!thread)
        return;
    // The deletion runs on this thread's loop, so the pointer stays good here.
    thread->requestInterruption();
    thread->quit();
    if (thread->wait(QDeadlineTimer(scanprefthread::STOP_GRACE_MS)))
        return;
    TESK_LOG(Log::INFO, 9197, updatePoolLogCategory(),
             QStringLiteral("Waiting for the scan preference conversion to finish its request to the engine"));
    thread->wait();
}

void HandleScanPrefThread::runInternal()
{
    if (isInterruptionRequested() || !servicesPresent())
        return;
    storeDSConfig();
    runDLP();
    runDS();
}

bool HandleScanPrefThread::servicesPresent() const
{
    const auto missing = [](const char* service) {
        TESK_LOG(Log::WARNING, 9196, updatePoolLogCategory(),
                 QStringLiteral("Cannot convert scan preferences: service \"%1\" is not registered")
                     .arg(QLatin1String(service)));
        return false;
    };
    if (!services || !services->get<UpdatePool>())
        return missing(UpdatePool::staticMetaObject.className());
    if (!services->get<CoreStatusManager>())
        return missing(CoreStatusManager::staticMetaObject.className());
    return true;
}

void HandleScanPrefThread::storeDSConfig()
{
    UpdatePool* pool = services->get<UpdatePool>();
    const QString engineId =
        scanprefthread::firstWithPrefix(pool->getAvailableEngines(), scanprefthread::DS_ID_PREFIX);
    // Once a stop has begun the pool answers its stop marker, which the
    // sanitization side would take for an older engine-wide configuration.
    if (engineId.isEmpty() || isInterruptionRequested())
        return;
    const auto [configuration, schema] = pool->getEngineConfiguration(getEngineId(engineId));
    // A stored configuration may read like the marker; the schema never does.
    if (configuration == UpdatePool::STOPPING_VALUE && schema == UpdatePool::STOPPING_VALUE) {
        requestInterruption();
        return;
    }
    dsConfig = configuration;
}

void HandleScanPrefThread::runDLP()
{
    static const Kind dlp{scanprefthread::DLP_ID_PREFIX,
                          DLP_ENGINE,
                          3766,
                          3767,
                          3768,
                          3769,
                          3770,
                          QStringLiteral("DLP engine is not in used."),
                          QStringLiteral("Timeout, cannot find DLP engine."),
                          QStringLiteral("Found DLP engine. Start to handle scan preferences for DLP")};
    runKind(dlp, QString());
}

void HandleScanPrefThread::runDS()
{
    static const Kind ds{scanprefthread::DS_ID_PREFIX,
                         DS_ENGINE,
                         4312,
                         4313,
                         4314,
                         4315,
                         4316,
                         QStringLiteral("DS engine is not in used."),
                         QStringLiteral("Timeout, cannot find DS engine."),
                         QStringLiteral("Found DS engine. Start to handle scan preferences for DS")};
    runKind(ds, dsConfig);
}

void HandleScanPrefThread::runKind(const Kind& kind, const QString& engineConfig)
{
    if (isInterruptionRequested())
        return;
    scanprefthread::info(kind.startId, QStringLiteral("Start thread to handle scan preferences"));
    UpdatePool* pool = services->get<UpdatePool>();
    if (scanprefthread::firstWithPrefix(pool->getAvailableEngines(), kind.prefix).isEmpty()) {
        scanprefthread::info(kind.noEngineId, kind.noEngineText);
        return;
    }
    if (scanprefthread::firstWithPrefix(pool->getAvailableDatabases(), kind.prefix).isEmpty()) {
        scanprefthread::info(kind.noDatabaseId, kind.noEngineText);
        return;
    }

    QString engineId;
    int engineInterfaceVersion = 0;
    for (int poll = 1; poll <= scanprefthread::MAX_POLLS; ++poll) {
        if (isInterruptionRequested())
            return;
        const QList<CoreEngineStatus> active = services->get<CoreStatusManager>()->getEngineStatus(kind.engineType);
        if (active.size() == 1) {
            engineId = active.first().id;
            engineInterfaceVersion = active.first().engineInterfaceVersion;
            break;
        }
        if (polled)
            polled(kind.engineType, poll);
        // The wait follows the last poll too.
        if (!pause())
            return;
    }
    if (engineId.isEmpty()) {
        scanprefthread::info(kind.timeoutId, kind.timeoutText);
        return;
    }
    if (isInterruptionRequested())
        return;
    scanprefthread::info(kind.foundId, kind.foundText);

    workflow::WorkflowContext context;
    context.m_services = services;
    HandleScanPrefBlock block(engineId, scanprefthread::PREF_SCHEMA_VERSION, engineConfig, engineInterfaceVersion,
                              context);
    // The block logs its own failures; the other kind runs all the same.
    block.doJob();
}

bool HandleScanPrefThread::pause()
{
    if (isInterruptionRequested())
        return false;
    QEventLoop loop;
    QTimer::singleShot(pollIntervalMs, &loop, &QEventLoop::quit);
    // stop()'s quit() ends the loop at once, and an exec() after it returns
    // at once: no request that comes between the test and exec() is lost.
    loop.exec();
    return !isInterruptionRequested();
}

} // namespace tesk::core
